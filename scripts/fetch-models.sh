#!/usr/bin/env bash
# Fetches the face-engine models (ONNX files of the npm package faceplugin-face-recognition-js, MIT)
# into the model cache: $DVZ_MODEL_DIR, else $XDG_CACHE_HOME/dodivadezuz/models, else
# ~/.cache/dodivadezuz/models. Skips the download when every cached file matches its recorded
# SHA-256, so it works offline once cached. Exits non-zero when the models cannot be had.
set -euo pipefail

PKG=faceplugin-face-recognition-js
VER=0.0.1
TARBALL_SHA256=7ea06031d9a3f83753254fcff60506a07b81b46fc84d4ee024cd041f260ec1ba

# name, path inside the tarball, SHA-256: checked after extraction and on every run.
FILES=(
  "fr_detect.onnx   package/model/fr_detect.onnx   6c0256ccd3164f844736a401faf936ec2930764a87ae39442180887d0c5c8854"
  "fr_landmark.onnx package/model/fr_landmark.onnx f10b0ba1d2a8a099adefede1ebf3733e44fe370715e7303dbeb7f59c02142258"
  "fr_feature.onnx  package/model/fr_feature.onnx  87aacdfe57510db2af90c0251df680e8eec88f122ee94712121d09bcaaaf3581"
  "fr_pose.onnx     package/model/fr_pose.onnx     72d032ec941b7153bf8d3f2c03a4c165453cc7e63d479041ec7c6ef087e5839d"
  "fr_liveness.onnx package/model/fr_liveness.onnx afa783b7e902fdfcf323a7240cac2a1c580c25314ea4161129dc1b0d100dc32d"
  "LICENSE          package/LICENSE                ceb7e9130f684a8e335940a09ccfb81c2fa18f6aa54975d656c54bb7992aee1a"
)

DEST=${DVZ_MODEL_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/models}

cached_ok() {
  local entry name path sum
  for entry in "${FILES[@]}"; do
    read -r name path sum <<<"$entry"
    [ -f "$DEST/$name" ] || return 1
    [ "$(sha256sum "$DEST/$name" | cut -d' ' -f1)" = "$sum" ] || return 1
  done
}

if cached_ok; then
  echo "fetch-models: models present in $DEST"
  exit 0
fi

command -v npm >/dev/null 2>&1 || { echo "fetch-models: npm is missing (run scripts/install-deps.sh)" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
echo "fetch-models: npm pack $PKG@$VER"
(cd "$TMP" && npm pack --silent "$PKG@$VER" >pack.log 2>&1) || { cat "$TMP/pack.log" >&2; echo "fetch-models: npm pack failed" >&2; exit 1; }
TGZ="$TMP/$PKG-$VER.tgz"
[ -f "$TGZ" ] || { echo "fetch-models: no tarball from npm pack" >&2; exit 1; }
got=$(sha256sum "$TGZ" | cut -d' ' -f1)
if [ "$got" != "$TARBALL_SHA256" ]; then
  echo "fetch-models: tarball SHA-256 $got does not match the pinned $TARBALL_SHA256" >&2
  exit 1
fi

paths=()
for entry in "${FILES[@]}"; do
  read -r name path sum <<<"$entry"
  paths+=("$path")
done
mkdir -p "$TMP/x"
tar -xzf "$TGZ" -C "$TMP/x" "${paths[@]}"

mkdir -p "$DEST"
for entry in "${FILES[@]}"; do
  read -r name path sum <<<"$entry"
  [ "$(sha256sum "$TMP/x/$path" | cut -d' ' -f1)" = "$sum" ] || { echo "fetch-models: $name does not match its SHA-256" >&2; exit 1; }
  # Copy then rename, so a concurrent reader never sees half a file.
  cp "$TMP/x/$path" "$DEST/.$name.part"
  mv -f "$DEST/.$name.part" "$DEST/$name"
done
echo "fetch-models: models installed in $DEST"
