#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, fetches the face models, builds, runs CTest.
#   bash scripts/test.sh [BUILD_DIR]      (DVZ_SANITIZE=1 for the AddressSanitizer/UBSan build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
SAN=${DVZ_SANITIZE:-0}

bash scripts/install-deps.sh
if [ -f scripts/fetch-models.sh ]; then bash scripts/fetch-models.sh; fi

JOBS=$(nproc)
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVZ_SANITIZE=$([ "$SAN" = 1 ] && echo ON || echo OFF) \
  -DDVZ_REQUIRE_DEPS=ON
cmake --build "$BUILD" -j"$JOBS"

if [ "$SAN" = 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}
fi
cd "$BUILD"
ctest --output-on-failure -j"$JOBS"
