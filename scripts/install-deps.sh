#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12 (as root, or through sudo),
# then runs each scripts/deps.d/*.sh for the npm pieces. Does nothing where everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake g++ make pkg-config git curl ca-certificates xz-utils
  qtbase5-dev qtbase5-dev-tools
  libopencv-dev opencv-data
  libjpeg62-turbo-dev libpng-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  libbenchmark-dev
  libsqlite3-dev libhnswlib-dev
  g++-mingw-w64-i686
  libc6-dbg
  chromium
  clang-14 libclang-rt-14-dev
  nginx
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

for s in scripts/deps.d/*.sh; do
  [ -e "$s" ] || continue
  bash "$s"
done
