#!/usr/bin/env bash
# The S3 test server of the storage tests and benchmark: the npm package s3rver, pinned, installed
# into .cache/node-s3rver. Does nothing when that version is already there.
set -euo pipefail
cd "$(dirname "$0")/../.."

S3RVER_VERSION=3.7.1
DEST=.cache/node-s3rver

if [ -f "$DEST/node_modules/s3rver/package.json" ] &&
   grep -q "\"version\": \"$S3RVER_VERSION\"" "$DEST/node_modules/s3rver/package.json"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "storage deps: npm missing, s3rver not installed (the S3 server tests will skip)" >&2
  exit 0
fi
mkdir -p "$DEST"
[ -f "$DEST/package.json" ] || echo '{"name":"dvz-node-s3rver","private":true}' > "$DEST/package.json"
npm install --prefix "$DEST" --no-audit --no-fund --save-exact "s3rver@$S3RVER_VERSION"
