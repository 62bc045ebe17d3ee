#!/usr/bin/env bash
# Proves the installed package: installs the CI build into a temporary prefix, builds the sample
# host of samples/host against it with find_package(DODivaDezuz), and runs one detection with it.
#   bash scripts/ci-extra.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-ci}
[ -d "$BUILD" ] || { echo "ci-extra: no build folder $BUILD" >&2; exit 2; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
PREFIX=$TMP/prefix

echo "ci-extra: cmake --install $BUILD --prefix $PREFIX"
cmake --install "$BUILD" --prefix "$PREFIX" >"$TMP/install.log" || { cat "$TMP/install.log" >&2; exit 1; }
[ -f "$PREFIX/lib/cmake/DODivaDezuz/DODivaDezuzConfig.cmake" ] || { echo "ci-extra: no package config installed" >&2; exit 1; }

# The layout: lib/libdodivadezuz.so.N behind its link name, the six service libraries unversioned
# in the private folder lib/dodivadezuz/ and nowhere else, no internal header installed.
fail() { echo "ci-extra: $*" >&2; exit 1; }
LIB=$PREFIX/lib
real=$(readlink -f "$LIB/libdodivadezuz.so") || fail "no link name lib/libdodivadezuz.so"
[ -L "$LIB/libdodivadezuz.so" ] || fail "lib/libdodivadezuz.so is not a link"
soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libdodivadezuz\.so\.[0-9]+$ ]] || fail "SONAME of libdodivadezuz is '$soname', not libdodivadezuz.so.N"
[ -e "$LIB/$soname" ] || fail "no lib/$soname"
for s in VQLog VQImgProcess VQDownload ZRInternet VQBaidu VQTencent; do
  [ -f "$LIB/dodivadezuz/lib$s.so" ] || fail "no lib/dodivadezuz/lib$s.so"
  [ ! -e "$LIB/lib$s.so" ] || fail "lib$s.so installed outside the private folder"
  name=$(readelf -d "$LIB/dodivadezuz/lib$s.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$name" = "lib$s.so" ] || fail "SONAME of lib$s.so is '$name', not unversioned"
done
for h in dodivadezuz_settings.h vqlogline.h dvzlog_p.h; do
  [ ! -e "$PREFIX/include/dodivadezuz/$h" ] || fail "internal header $h installed"
done
# The installed programs find both folders through their own run path.
for prog in facecheck faceservice; do
  [ -x "$PREFIX/bin/$prog" ] || fail "no bin/$prog installed"
  ! ldd "$PREFIX/bin/$prog" | grep -q "not found" || { ldd "$PREFIX/bin/$prog" >&2; fail "bin/$prog misses a library"; }
done
! grep -q dvz_hostlib_headers "$LIB"/cmake/DODivaDezuz/*.cmake || fail "the package exports dvz_hostlib_headers"

echo "ci-extra: building samples/host against the installed package"
cmake -S "$ROOT/samples/host" -B "$TMP/host" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$TMP/host-cfg.log" \
  || { cat "$TMP/host-cfg.log" >&2; exit 1; }
cmake --build "$TMP/host" -j"$(nproc)" >"$TMP/host-build.log" 2>&1 || { cat "$TMP/host-build.log" >&2; exit 1; }

# The host finds our libraries through the package's run path, not through the build tree.
if ldd "$TMP/host/sample_host" | grep -q "$ROOT/$BUILD"; then
  echo "ci-extra: sample_host loads libraries from the build tree" >&2
  exit 1
fi

# The library loads our service libraries from its private folder.
deps=$(ldd "$TMP/host/sample_host")
for s in VQLog VQImgProcess VQDownload ZRInternet VQBaidu VQTencent; do
  echo "$deps" | grep -q "lib$s.so => $LIB/dodivadezuz/lib$s.so" \
    || { echo "$deps" >&2; fail "sample_host does not load lib$s.so from lib/dodivadezuz/"; }
done

# A photo of one face: the installed engine must find exactly that.
PHOTO=$ROOT/samples/face_astronaut.jpg
[ -f "$PHOTO" ] || { echo "ci-extra: no sample photo $PHOTO" >&2; exit 1; }
# The models as the install step put them into the package.
[ -f "$PREFIX/share/dodivadezuz/models/fr_detect.onnx" ] || { echo "ci-extra: no face models installed in $PREFIX/share/dodivadezuz/models" >&2; exit 1; }
cat >"$TMP/dodivadezuz.ini" <<INI
[storage]
root=$TMP/store
[imgprocess]
modelDir=$PREFIX/share/dodivadezuz/models
INI
echo "ci-extra: sample_host $(basename "$PHOTO")"
if ! out=$(DODIVADEZUZ_CONFIG="$TMP/dodivadezuz.ini" timeout 120 "$TMP/host/sample_host" "$PHOTO" 2>"$TMP/host.err"); then
  cat "$TMP/host.err" >&2
  echo "ci-extra: sample_host failed" >&2
  exit 1
fi
echo "$out"
echo "$out" | grep -q '^faces: 1,' || { echo "ci-extra: unexpected output from sample_host" >&2; exit 1; }
echo "ci-extra: sample_host compare (local engine)"
if ! out=$(DODIVADEZUZ_CONFIG="$TMP/dodivadezuz.ini" timeout 120 "$TMP/host/sample_host" compare "$PHOTO" "$ROOT/samples/face_astronaut_derived.jpg" 2>"$TMP/host.err"); then
  cat "$TMP/host.err" >&2
  echo "$out" >&2
  echo "ci-extra: sample_host compare did not pass" >&2
  exit 1
fi
echo "$out"
echo "ci-extra: the sample host built against the installed package ran cleanly"
