#!/usr/bin/env bash
# Builds the library, the service libraries, the doubles and the tests for 32-bit Windows with the
# MinGW cross compilers and runs the tests under Wine.
#   bash scripts/test-win32.sh [BUILD_DIR]          (default build-win32)
# The cross pieces (QtBase Core/Network/Test, OpenSSL, libcurl, the cpp-httplib header) are built
# from Debian's source packages once and kept under ~/.cache/dodivadezuz/win32/<versions>-<options>;
# DVZ_WIN32_CACHE names another folder. DVZ_WIN32_JOBS sets the build jobs (default: all cores).
# Ends with the line "N passed, N failed"; exits non-zero when a test failed or did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-win32}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
JOBS=${DVZ_WIN32_JOBS:-$(nproc)}
TRIPLE=i686-w64-mingw32
export DEBIAN_FRONTEND=noninteractive

log() { echo "test-win32: $*"; }

# --- 0. Packages: the -posix MinGW compilers, wine32, Debian's source lines ----------------------
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
install_host_packages() {
  local need_update=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need_update=1
  fi
  if ! grep -rqs '^Types: *deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    # The main suites, for apt-get source (the security archive's sources are not always reachable).
    $SUDO tee /etc/apt/sources.list.d/dodivadezuz-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    need_update=1
  fi
  local pkgs=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
              wine wine32 dpkg-dev perl python3 make cmake xz-utils)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ $need_update = 1 ] || [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
install_host_packages

# --- 1. The cross pieces --------------------------------------------------------------------------
srcver() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1; }
QT_SRC=qtbase-opensource-src; QT_VER=$(srcver $QT_SRC)
SSL_SRC=openssl;              SSL_VER=$(srcver $SSL_SRC)
CURL_SRC=curl;                CURL_VER=$(srcver $CURL_SRC)
HTTPLIB_SRC=cpp-httplib;      HTTPLIB_VER=$(srcver $HTTPLIB_SRC)
for v in QT_VER SSL_VER CURL_VER HTTPLIB_VER; do
  [ -n "${!v}" ] || { echo "test-win32: no Debian source version for $v (is the deb-src line there?)" >&2; exit 1; }
done

# Options that change the built pieces; a change here makes a new cache entry.
RECIPE=3
CFLAGS_X="-O2 -msse2 -mfpmath=sse"
# OpenSSL: what TLS 1.2/1.3 clients and servers with current ciphers need; C only (its x86
# assembler files do not assemble for this MinGW target).
SSL_OPTS="mingw shared no-asm no-tests no-engine no-module no-legacy no-capieng no-comp no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-cast no-camellia no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-aria no-bf no-srp no-gost no-ts no-cms no-siphash no-scrypt no-ssl3 no-dtls"
CURL_OPTS="-DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=OFF"
QT_OPTS="-release -shared -opensource -confirm-license -nomake examples -nomake tests -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-feature-sql -no-feature-xml -no-feature-concurrent -openssl-linked -qt-zlib -qt-pcre"
OPTS_HASH=$(printf '%s\n' "$RECIPE" "$($TRIPLE-g++-posix -dumpfullversion)" "$CFLAGS_X" "$SSL_OPTS" "$CURL_OPTS" "$QT_OPTS" | sha256sum | cut -c1-10)
KEY="qt$QT_VER-ssl$SSL_VER-curl$CURL_VER-httplib$HTTPLIB_VER-$OPTS_HASH"
KEY=${KEY//[^A-Za-z0-9.+_-]/_}
CACHE=${DVZ_WIN32_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/win32}
PREFIX=$CACHE/$KEY
WORK=$CACHE/work

# The -posix compilers (the win32 thread model has no std::thread) under the plain names.
TOOLBIN=$CACHE/toolbin
mkdir -p "$TOOLBIN"
ln -sf "$(command -v $TRIPLE-gcc-posix)" "$TOOLBIN/$TRIPLE-gcc"
ln -sf "$(command -v $TRIPLE-g++-posix)" "$TOOLBIN/$TRIPLE-g++"
ln -sf "$(command -v $TRIPLE-g++-posix)" "$TOOLBIN/$TRIPLE-c++"
export PATH=$TOOLBIN:$PATH

fetch_source() { # fetch_source SRCPKG VERSION -> echoes the unpacked folder
  local pkg=$1 ver=$2 dir=$WORK/src
  mkdir -p "$dir"
  local upstream=${ver#*:}; upstream=${upstream%-*}
  local out=$dir/$pkg-$upstream
  if [ ! -f "$out/.unpacked" ]; then
    rm -rf "$out"
    (cd "$dir" && apt-get source --download-only "$pkg=$ver" >/dev/null 2>&1 \
      && dpkg-source -x "${pkg}_${ver#*:}.dsc" "$out" >/dev/null 2>&1) || { echo "test-win32: apt-get source $pkg=$ver failed" >&2; return 1; }
    touch "$out/.unpacked"
  fi
  echo "$out"
}

build_openssl() {
  local src; src=$(fetch_source $SSL_SRC "$SSL_VER")
  local b=$WORK/build-openssl; rm -rf "$b"; mkdir -p "$b"
  log "OpenSSL $SSL_VER"
  (cd "$b" && CFLAGS="$CFLAGS_X" "$src/Configure" $SSL_OPTS --cross-compile-prefix=$TRIPLE- \
      --prefix="$PREFIX" --libdir=lib >/dev/null \
    && make -j"$JOBS" build_libs >/dev/null && make install_dev install_runtime_libs >/dev/null)
}

build_curl() {
  local src; src=$(fetch_source $CURL_SRC "$CURL_VER")
  local b=$WORK/build-curl; rm -rf "$b"
  log "libcurl $CURL_VER"
  cmake -S "$src" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-i686.cmake" -DDVZ_WIN32_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=ON -DCMAKE_C_FLAGS="$CFLAGS_X" \
    -DOPENSSL_ROOT_DIR="$PREFIX" $CURL_OPTS >/dev/null
  cmake --build "$b" -j"$JOBS" >/dev/null
  cmake --install "$b" >/dev/null
}

build_httplib() {
  local src; src=$(fetch_source $HTTPLIB_SRC "$HTTPLIB_VER")
  # The whole header: the library in header-only form, with OpenSSL for the TLS stand-ins.
  install -D -m644 "$src/httplib.h" "$PREFIX/include/httplib.h"
}

build_qt() {
  local src; src=$(fetch_source $QT_SRC "$QT_VER")
  # Windows library names are lower case on a case-sensitive cross host.
  sed -i 's/-lSecur32 -lCrypt32/-lsecur32 -lcrypt32/' "$src/src/network/ssl/ssl.pri"
  local b=$WORK/build-qt; rm -rf "$b"; mkdir -p "$b"
  log "QtBase $QT_VER (configure)"
  (cd "$b" && MAKEFLAGS=-j"$JOBS" OPENSSL_LIBS="-L$PREFIX/lib -lssl -lcrypto" "$src/configure" -prefix "$PREFIX" \
      -xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLE- $QT_OPTS \
      -I "$PREFIX/include" -L "$PREFIX/lib" \
      QMAKE_CFLAGS+="-msse2 -mfpmath=sse" QMAKE_CXXFLAGS+="-msse2 -mfpmath=sse" >"$b/configure.log" 2>&1) \
    || { tail -40 "$b/configure.log"; return 1; }
  log "QtBase $QT_VER (build)"
  (cd "$b" && make -j"$JOBS" >"$b/make.log" 2>&1) || { grep -m20 -B2 -A5 'error' "$b/make.log"; return 1; }
  (cd "$b" && make install >/dev/null 2>&1)
}

if [ ! -f "$PREFIX/.complete" ]; then
  log "building the cross pieces into $PREFIX"
  start=$SECONDS
  rm -rf "$PREFIX"; mkdir -p "$PREFIX"
  build_openssl
  build_curl
  build_httplib
  build_qt
  touch "$PREFIX/.complete"
  rm -rf "$WORK"
  # Entries of other versions or options are not used again.
  find "$CACHE" -mindepth 1 -maxdepth 1 -type d -name 'qt*' ! -name "$KEY" -exec rm -rf {} +
  log "cross pieces built in $((SECONDS - start)) s"
else
  log "cross pieces from $PREFIX"
fi

# --- 2. and 3. Configure and build ----------------------------------------------------------------
RUNTIME_DIR=$(dirname "$($TRIPLE-g++-posix -print-file-name=libstdc++-6.dll)")
PTHREAD_DIR=$(dirname "$($TRIPLE-g++-posix -print-file-name=libwinpthread-1.dll)")
log "configuring $BUILD"
mkdir -p "$BUILD"
# A build folder configured against other cross pieces starts afresh (its cache holds their paths).
if [ -f "$BUILD/CMakeCache.txt" ] && [ "$(cat "$BUILD/.dvz-win32-prefix" 2>/dev/null)" != "$PREFIX" ]; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
echo "$PREFIX" >"$BUILD/.dvz-win32-prefix"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-i686.cmake" \
  -DDVZ_WIN32_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DDVZ_BUILD_BENCH=OFF \
  -DDVZ_WINEPATH="$PREFIX/bin;$RUNTIME_DIR;$PTHREAD_DIR" >"$BUILD/configure-win32.log" 2>&1 \
  || { cat "$BUILD/configure-win32.log"; exit 1; }
grep -E "left out" "$BUILD/configure-win32.log" | sed 's/^-- /test-win32: /' || true
log "building"
cmake --build "$BUILD" -j"$JOBS"

# --- 4. Run the tests under Wine ------------------------------------------------------------------
export WINEPREFIX=${WINEPREFIX:-$CACHE/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installers
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
fi
wineboot -i >/dev/null 2>&1 || true
# A test that fails is run once more (and fails the run if it fails again): a few tests bound a store's
# answer to 50 ms, which Wine on a loaded machine sometimes misses. Both runs show in the log.
set +e
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" --repeat until-pass:2 2>&1) | tee "$BUILD/ctest.log"
set -e
wineserver -k 2>/dev/null || true

# --- 5. The closing line --------------------------------------------------------------------------
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$BUILD/ctest.log" | tail -1 || true)
if [ -z "$summary" ]; then
  echo "0 passed, 1 failed"
  exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
echo "$((total - failed)) passed, $failed failed"
[ "$failed" = 0 ] && [ "$total" -gt 0 ]
