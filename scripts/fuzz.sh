#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan, UBSan and coverage) in their own build
# folder, builds the image seeds from samples/, and runs every target (or the ones named).
#   bash scripts/fuzz.sh [TARGET...]                 short run: DVZ_FUZZ_SECONDS (20) per target, fresh corpora
#   bash scripts/fuzz.sh --long SECONDS [TARGET...]  long run on persistent corpora in DVZ_FUZZ_CORPUS
#                                                    (default ~/.cache/dodivadezuz/fuzz-corpus), which keep growing
#   bash scripts/fuzz.sh --build-only
# DVZ_FUZZ_BUILD (build-fuzz) names the build folder, DVZ_FUZZ_JOBS (2) how many targets run at once,
# DVZ_BUILD_JOBS (2) the build's parallelism. Exits non-zero when a target crashes, hangs past its
# time-out, leaks or breaks one of its checks; the input is kept in BUILD/fuzz-artifacts.
# Targets: imagedecode detect baidu_reply tencent_reply s3_reply tc3verify faceservice (binaries fuzz_NAME).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

LONG=0
SECONDS_PER_TARGET=${DVZ_FUZZ_SECONDS:-20}
BUILD_ONLY=0
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) LONG=1; SECONDS_PER_TARGET=${2:?--long needs a number of seconds}; shift 2 ;;
    --build-only) BUILD_ONLY=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done

BUILD=${DVZ_FUZZ_BUILD:-build-fuzz}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
JOBS=${DVZ_FUZZ_JOBS:-2}

CXX_BIN=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$CXX_BIN" ]; then
  echo "fuzz.sh: clang is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi

# The models of the detection target; a missing model fails the run (fuzz_detect refuses to start).
if [ -f scripts/fetch-models.sh ]; then bash scripts/fetch-models.sh >/dev/null; fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DDVZ_FUZZ=ON -DBUILD_TESTING=OFF -DDVZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${DVZ_BUILD_JOBS:-2}" --target fuzzers
rm -rf "$BUILD/fuzz-seeds"
"$BUILD/bin/dvz_fuzz_seeds" "$ROOT/samples" "$BUILD/fuzz-seeds"
[ "$BUILD_ONLY" = 1 ] && exit 0

# name | -max_len | -timeout (s) | seed folders | leak checks
# Leak checks are off where replies or requests are JSON: Qt 5.15's JSON parser leaks the value a
# duplicate key replaces (inside Qt, not ours), and Qt's frames carry nothing to tell it apart by.
TABLE="
imagedecode   16384 10 fuzz-seeds/imagedecode                        1
detect         8192 30 fuzz-seeds/detect                             1
baidu_reply    4096 10 @corpus/baidu_reply                           0
tencent_reply  4096 10 @corpus/tencent_reply                         0
s3_reply       4096 10 @corpus/s3_reply                              1
tc3verify      4096 10 @corpus/tc3verify                             1
faceservice    4096 30 @corpus/faceservice,fuzz-seeds/faceservice    0
"
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=($(awk 'NF { print $1 }' <<<"$TABLE"))
fi

CORPUS_ROOT=${DVZ_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/fuzz-corpus}
ARTIFACTS=$BUILD/fuzz-artifacts
LOGS=$BUILD/fuzz-logs
mkdir -p "$ARTIFACTS" "$LOGS"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}

run_target() {
  local name=$1 maxlen timeout seeds leaks line
  line=$(awk -v n="$name" '$1 == n' <<<"$TABLE")
  if [ -z "$line" ]; then
    echo "fuzz.sh: no target $name" >&2
    return 2
  fi
  read -r _ maxlen timeout seeds leaks <<<"$line"
  local dirs=() d
  IFS=',' read -r -a d <<<"$seeds"
  for s in "${d[@]}"; do
    case "$s" in @*) dirs+=("$ROOT/fuzz/${s#@}") ;; *) dirs+=("$BUILD/$s") ;; esac
  done
  # New inputs go to the first folder: a fresh one for the short run, the kept one for a long run.
  local corpus
  if [ "$LONG" = 1 ]; then
    corpus=$CORPUS_ROOT/$name
  else
    corpus=$BUILD/fuzz-corpus/$name
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus"
  local dict=()
  if [ -f "$ROOT/fuzz/dict/$name.dict" ]; then dict=(-dict="$ROOT/fuzz/dict/$name.dict"); fi
  local log=$LOGS/$name.log rc=0
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=$leaks:abort_on_error=1" \
    "$BUILD/bin/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -max_len="$maxlen" -timeout="$timeout" \
    -rss_limit_mb=3072 -detect_leaks="$leaks" -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-" "${dict[@]}" \
    "$corpus" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  if [ "$rc" = 0 ]; then
    echo "fuzz $name: ok, $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$') runs," \
      "$(grep -oE 'cov: [0-9]+' "$log" | tail -1)"
    return 0
  fi
  echo "fuzz $name: FAILED (exit $rc); the end of $log:"
  grep -vE '^#[0-9]+ +(NEW|REDUCE|pulse)|^\s*NEW_FUNC' "$log" | tail -40
  echo "fuzz $name: reproduce with $BUILD/bin/fuzz_$name $ARTIFACTS/$name-<crash|timeout|leak|oom>-*"
  return 1
}

failed=0
pids=()
names=()
for t in "${TARGETS[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
