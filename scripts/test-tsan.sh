#!/usr/bin/env bash
# Builds QtBase (Core, Network, Test) with ThreadSanitizer, builds the library, the service libraries
# and the threaded test programs against it with ThreadSanitizer, and runs those programs.
#   bash scripts/test-tsan.sh [BUILD_DIR]          (default build-tsan)
# The instrumented Qt is built from Debian's source package once and kept under
# ~/.cache/dodivadezuz/tsan/<versions>-<options>; DVZ_TSAN_CACHE names another folder.
# DVZ_TSAN_JOBS sets the build jobs (default: all cores). A race, or any other TSan report, fails its
# program (halt_on_error). Ends with the line "N passed, N failed"; exits non-zero when a program
# failed or did not run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build-tsan}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
JOBS=${DVZ_TSAN_JOBS:-$(nproc)}
export DEBIAN_FRONTEND=noninteractive

log() { echo "test-tsan: $*"; }
die() { echo "test-tsan: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

# The same compiler for Qt and for our code: GCC 12 with its libtsan.
CC=gcc
CXX=g++
TSAN_RT=$($CXX -print-file-name=libtsan.so)
[ -e "$TSAN_RT" ] || die "no libtsan for $CXX (package libtsan2)"

# --- 0. Packages: what the build and the tests need, Debian's source lines ---------------------
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
install_host_packages() {
  local need_update=0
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
  local pkgs=(g++ libtsan2 dpkg-dev perl python3 make cmake xz-utils libssl-dev)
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
bash scripts/install-deps.sh
if [ -f scripts/fetch-models.sh ]; then bash scripts/fetch-models.sh; fi

# --- 1. The instrumented QtBase ---------------------------------------------------------------------
srcver() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1; }
QT_SRC=qtbase-opensource-src; QT_VER=$(srcver $QT_SRC)
[ -n "$QT_VER" ] || die "no Debian source version for $QT_SRC (is the deb-src line there?)"

# Options that change the built Qt; a change here makes a new cache entry.
RECIPE=2
# -g1 and -no-strip: function names and lines in the reports (and for the suppressions), at a small cost.
QT_CFLAGS="-g1"
QT_OPTS="-release -shared -opensource -confirm-license -platform linux-g++ -sanitize thread -no-pch -no-strip
  -nomake examples -nomake tests -no-gui -no-widgets -no-opengl -no-dbus -no-icu -no-glib
  -no-feature-sql -no-feature-xml -no-feature-concurrent -openssl-linked -qt-zlib -qt-pcre"
OPTS_HASH=$(printf '%s\n' "$RECIPE" "$($CXX -dumpfullversion)" "$QT_CFLAGS" "$QT_OPTS" | sha256sum | cut -c1-10)
KEY="qt$QT_VER-gcc$($CXX -dumpfullversion)-$OPTS_HASH"
KEY=${KEY//[^A-Za-z0-9.+_-]/_}
CACHE=${DVZ_TSAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/tsan}
case $CACHE in /*) ;; *) CACHE=$ROOT/$CACHE ;; esac
PREFIX=$CACHE/$KEY
WORK=$CACHE/work

fetch_source() { # fetch_source SRCPKG VERSION -> echoes the unpacked folder
  local pkg=$1 ver=$2 dir=$WORK/src
  mkdir -p "$dir"
  local upstream=${ver#*:}; upstream=${upstream%-*}
  local out=$dir/$pkg-$upstream
  if [ ! -f "$out/.unpacked" ]; then
    rm -rf "$out"
    (cd "$dir" && apt-get source --download-only "$pkg=$ver" >/dev/null 2>&1 \
      && dpkg-source -x "${pkg}_${ver#*:}.dsc" "$out" >/dev/null 2>&1) || { echo "test-tsan: apt-get source $pkg=$ver failed" >&2; return 1; }
    touch "$out/.unpacked"
  fi
  echo "$out"
}

# Does this shared object load the TSan runtime?
links_tsan() { readelf -d "$1" 2>/dev/null | grep -q 'NEEDED.*\[libtsan\.so'; }

build_qt() {
  local src; src=$(fetch_source $QT_SRC "$QT_VER")
  local b=$WORK/build-qt; rm -rf "$b"; mkdir -p "$b"
  log "QtBase $QT_VER (configure)"
  # shellcheck disable=SC2086
  (cd "$b" && MAKEFLAGS=-j"$JOBS" OPENSSL_LIBS="-lssl -lcrypto" "$src/configure" -prefix "$PREFIX" $QT_OPTS \
      QMAKE_CFLAGS+="$QT_CFLAGS" QMAKE_CXXFLAGS+="$QT_CFLAGS" >"$b/configure.log" 2>&1) \
    || { tail -40 "$b/configure.log"; return 1; }
  log "QtBase $QT_VER (build)"
  (cd "$b" && make -j"$JOBS" >"$b/make.log" 2>&1) || { grep -m20 -B2 -A5 'error' "$b/make.log"; return 1; }
  (cd "$b" && make install >/dev/null 2>&1)
}

if [ ! -f "$PREFIX/.complete" ]; then
  log "building the instrumented QtBase into $PREFIX"
  start=$SECONDS
  rm -rf "$PREFIX"; mkdir -p "$PREFIX"
  build_qt || die "the QtBase build failed"
  for l in Core Network Test; do
    links_tsan "$PREFIX/lib/libQt5$l.so.5" || die "$PREFIX/lib/libQt5$l.so.5 does not link the TSan runtime"
  done
  touch "$PREFIX/.complete"
  rm -rf "$WORK"
  # Entries of other versions or options are not used again.
  find "$CACHE" -mindepth 1 -maxdepth 1 -type d -name 'qt*' ! -name "$KEY" -exec rm -rf {} +
  log "QtBase built in $((SECONDS - start)) s"
else
  log "QtBase from $PREFIX"
fi
links_tsan "$PREFIX/lib/libQt5Core.so.5" || die "$PREFIX/lib/libQt5Core.so.5 does not link the TSan runtime"

# --- 2. Configure and build the threaded programs against it ---------------------------------------
# The check threads, the store and upload threads, the concurrency query, the log writers, the
# stress and first-call programs and the face service (its server threads and guards).
TESTS=(
  tst_threadbase tst_checkerbase tst_compthread tst_detectthread
  tst_livenesscheckthread tst_livenesscheckurlthread tst_proclivenesschkthread tst_livenessconcurrent
  tst_uploadstep tst_uploadstore tst_folderstore tst_s3store tst_s3rver
  tst_zrinternet tst_vqlog_writers
  tst_stress tst_faceservice tst_guardedserver
)
# Runs of a program above under another name (ctest only).
EXTRA_RUNS=(tst_stress_firstcalls)

log "configuring $BUILD"
mkdir -p "$BUILD"
# A build folder configured against another Qt starts afresh (its cache holds that Qt's paths).
if [ -f "$BUILD/CMakeCache.txt" ] && [ "$(cat "$BUILD/.dvz-tsan-prefix" 2>/dev/null)" != "$PREFIX" ]; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
echo "$PREFIX" >"$BUILD/.dvz-tsan-prefix"
# The instrumented Qt comes first in every run path, before Debian's in the system folders.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX \
  -DDVZ_TSAN=ON -DDVZ_REQUIRE_DEPS=ON -DDVZ_BUILD_BENCH=OFF \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DQt5_DIR="$PREFIX/lib/cmake/Qt5" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath,$PREFIX/lib" -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-rpath,$PREFIX/lib" \
  >"$BUILD/configure-tsan.log" 2>&1 || { cat "$BUILD/configure-tsan.log"; die "configure failed"; }
grep -q "^Qt5Core_DIR:PATH=$PREFIX/" "$BUILD/CMakeCache.txt" || die "the build did not find the instrumented Qt in $PREFIX"
log "building ${TESTS[*]}"
cmake --build "$BUILD" -j"$JOBS" --target "${TESTS[@]}" || die "the build failed"

# Every program must load the instrumented libQt5Core (not Debian's) and the TSan runtime.
for t in "${TESTS[@]}"; do
  exe=$(find "$BUILD/bin" "$BUILD/doubles" -maxdepth 1 -name "$t" -type f 2>/dev/null | head -1)
  [ -n "$exe" ] || die "no program $t in $BUILD"
  core=$(ldd "$exe" | sed -n 's/^\s*libQt5Core\.so\.5 => \(\S*\).*/\1/p')
  [ "$(readlink -f "$core")" = "$(readlink -f "$PREFIX/lib/libQt5Core.so.5")" ] \
    || die "$t loads libQt5Core from ${core:-nowhere}, not from $PREFIX/lib"
  ldd "$exe" | grep -q 'libtsan\.so' || die "$t does not load the TSan runtime"
done

# --- 3. Run them --------------------------------------------------------------------------------
# halt_on_error: the first report ends the program with status 66, which fails it. Reports go to files
# named after the program, so those of the processes a test starts (the face service) are kept too.
REPORTS=$BUILD/tsan-reports
rm -rf "$REPORTS"; mkdir -p "$REPORTS"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4 log_path=$REPORTS/tsan log_exe_name=1 suppressions=$ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}"
names=$(IFS='|'; echo "${TESTS[*]}|${EXTRA_RUNS[*]}")
expected=$(( ${#TESTS[@]} + ${#EXTRA_RUNS[@]} ))
set +e
(cd "$BUILD" && ctest --output-on-failure -j"$JOBS" -R "^($names)\$" 2>&1) | tee "$BUILD/ctest-tsan.log"
set -e
nreports=0
for f in "$REPORTS"/tsan.*; do
  [ -e "$f" ] || continue
  nreports=$((nreports + 1))
  echo "test-tsan: ---- $(basename "$f") ----"
  cat "$f"
done

# --- 4. The closing line --------------------------------------------------------------------------
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$BUILD/ctest-tsan.log" | tail -1 || true)
if [ -z "$summary" ]; then
  echo "0 passed, $expected failed"
  exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
passed=$((total - failed))
# A program of the list that ctest did not know counts as failed.
[ "$total" -ge "$expected" ] || failed=$((failed + expected - total))
# A report from a process whose test still passed fails the run all the same.
if [ "$nreports" -gt 0 ]; then
  log "$nreports TSan report(s) in $REPORTS"
  if [ "$failed" = 0 ]; then passed=$((passed - 1)); failed=1; fi
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
