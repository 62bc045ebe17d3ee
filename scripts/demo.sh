#!/usr/bin/env bash
# From a fresh Debian 12 machine: installs what is missing, fetches the face models, builds the
# command-line host and the offline face service, starts the service on a free local port, runs a
# detection, a comparison and a liveness check on the sample photos with the embedded defaults
# (folder store, local engine, offline service), prints the verdicts and stops the service.
#   bash scripts/demo.sh            (build folder: build, or $DVZ_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DVZ_BUILD_DIR:-build}

bash scripts/install-deps.sh
bash scripts/fetch-models.sh

echo "demo: building facecheck and faceservice in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target facecheck faceservice -j"$(nproc)" >"$BUILD/demo-build.log" 2>&1 \
  || { tail -n 40 "$BUILD/demo-build.log" >&2; echo "demo: build failed (full log: $BUILD/demo-build.log)" >&2; exit 1; }

TMP=$(mktemp -d)
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
    echo "demo: face service stopped"
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Everything else keeps its embedded default; the photos are stored in a temporary folder store,
# from which the face service reads the file:// addresses it is given.
cat >"$TMP/dodivadezuz.ini" <<INI
[storage]
root=$TMP/store
[log]
file=$TMP/dodivadezuz.log
INI

# The offline face service: it picks a free port on 127.0.0.1 and says which.
"$BUILD/bin/faceservice" --port 0 --config "$TMP/dodivadezuz.ini" >"$TMP/service.out" 2>"$TMP/service.err" &
SERVICE_PID=$!
PORT=""
for _ in $(seq 1 300); do
  PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$TMP/service.out" | head -n1)
  [ -n "$PORT" ] && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  cat "$TMP/service.err" >&2
  echo "demo: the face service did not start" >&2
  exit 1
fi
# The two cloud wrappers reach it there.
cat >>"$TMP/dodivadezuz.ini" <<INI
[baidu]
endpoint=http://127.0.0.1:$PORT
[tencent]
endpoint=http://127.0.0.1:$PORT
INI
echo "demo: offline face service on 127.0.0.1:$PORT"

FC=("$BUILD/bin/facecheck" --config "$TMP/dodivadezuz.ini")
S=$ROOT/samples
ran=0
broken=0
run() {
  echo
  echo "\$ facecheck $*"
  local rc=0
  "${FC[@]}" "$@" || rc=$?
  ran=$((ran + 1))
  if [ "$rc" -ge 2 ]; then broken=$((broken + 1)); fi
}
run detect "$S/face_astronaut.jpg"
run compare "$S/face_astronaut.jpg" "$S/face_astronaut_derived.jpg"
run liveness "$S/face_astronaut_derived.jpg" --registered "$S/face_astronaut.jpg"
echo
if [ "$broken" -gt 0 ]; then
  echo "demo: $broken of $ran checks could not run" >&2
  exit 1
fi
echo "demo: $ran checks ran"
echo "demo: next, your own photo: $BUILD/bin/facecheck detect PHOTO --annotate OUT.jpg (see \"What next\" in README.md);"
echo "demo: the liveness commands need a face service: $BUILD/bin/faceservice --config FILE, facecheck --config FILE"
