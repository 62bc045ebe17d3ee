#!/usr/bin/env bash
# Fetches real face frame series and real single face photos for the liveness evaluation from two
# Debian 12 packages (apt-get download, no other source) and lays them out in the cache:
# $DVZ_LIVENESS_DATA, else $XDG_CACHE_HOME/dodivadezuz/liveness-data, else
# ~/.cache/dodivadezuz/liveness-data:
#   series/<source>-<n>/frame_<k>.jpg   five frames of one video, a few frames apart
#   photos/<source>-<n>.jpg             one face per photo
#   manifest.tsv                        every item: kind, id, source, licence, subject, split, ...
#   licences/<package>.copyright        the packages' licence files (CC BY-SA asks for attribution)
# Every source file is checked against its recorded SHA-256. Does nothing when the cache is complete.
# With DVZ_FACECHECK=path/to/facecheck, every frame and photo must also show exactly one face to the
# engine (facecheck detect), else the script fails. Needs apt-get (after an apt-get update), dpkg-deb,
# tar, gzip, ffmpeg and sha256sum. Sources, licences and the split: eval/liveness/SOURCES.md.
set -euo pipefail

# Bump when the selection or the extraction changes, so a cache built by an older script is redone.
DATA_VERSION=1
DEST=${DVZ_LIVENESS_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/dodivadezuz/liveness-data}

# package, version, path inside the package, SHA-256 of that file.
KPA_PKG=kphotoalbum KPA_VER=5.9.1-1
FS_PKG=forensics-samples-files FS_VER=1.1.4-5
KPA_DEMO=usr/share/kphotoalbum/demo
FS_MOVIE=usr/share/forensics-samples/original-files/movie2
FILES=(
  "$KPA_PKG $KPA_VER $KPA_DEMO/movie.avi                4f5fb4ee2319d3bcb9f0fb46f73cb02e5b271e204e078302e50cb30b4e36960b"
  "$KPA_PKG $KPA_VER $KPA_DEMO/anne_helene.jpg          75dea938bf86530e95c6b74dbcc7fb447947fd17d523121634e08f03e0e7304f"
  "$KPA_PKG $KPA_VER $KPA_DEMO/jesper.jpg               5b3b5a6cdf040c238c137fd50d3f4e3aa3f6877b6f031c93ad9b06c45225b7e6"
  "$KPA_PKG $KPA_VER $KPA_DEMO/jesper_2.jpg             e7c5112cad4076c0b16f7a822b0bf559859ad84077705442769afb91c81bcb1b"
  "$KPA_PKG $KPA_VER $KPA_DEMO/new_wave_2.jpg           a262d1ec436c0f41495963cbaaf69cb618da0b56a27fa03c0c1e3206e841a261"
  "$KPA_PKG $KPA_VER usr/share/doc/kphotoalbum/copyright 02b61e99635775716e4be63893470c5da09d918c67aa845c2c0568752826a433"
  "$FS_PKG  $FS_VER  $FS_MOVIE/movie-hello.mp4           68162af4e15b20fb61261e55de79e989f53d6295f6226b4bda1905b8c40e9676"
  "$FS_PKG  $FS_VER  usr/share/doc/forensics-samples-files/copyright 744bec50b43963c789aa30b4157f626d7bd94f8c00de81be83385f5cab32f6de"
  "$FS_PKG  $FS_VER  usr/share/doc/forensics-samples-files/README.md.gz baf4c68b0199c031bad9bc5209e17e3d4070496713dc9c502d434a0926db031d"
)

KPA_LIC="CC-BY-SA-4.0 (upstream REUSE: demo/*.jpg demo/*.avi, (c) 2003-2007 Jesper K. Pedersen); Debian copyright: GPL-2+ for the whole package"
FS_LIC="CC-BY-SA-4.0 (Debian copyright: original-files/*, (c) 2019-2020 Joao Eriberto Mota Filho)"

# id, first frame (0-based), step, what the person does. The kphotoalbum movie is 160x120 at 15 fps
# (face about 63 px), stored scaled x2; the forensics movie is a 1280x720 screencast at 30 fps whose
# webcam inset (252x190 at 114,83, face about 60-95 px) is cut out and stored scaled x2.
KPA_SERIES=(
  "kphotoalbum-1  0 3 talking,head-still"
  "kphotoalbum-2 13 3 talking,head-still"
  "kphotoalbum-3 26 3 talking,head-still"
  "kphotoalbum-4 39 3 talking,head-still"
  "kphotoalbum-5 52 3 talking,head-still"
)
FS_SERIES=(
  "forensics-1   0 4 still"
  "forensics-2  32 4 slight,talking"
  "forensics-3  66 4 turns-head"
  "forensics-4 100 4 slight,looks-down"
  "forensics-5 134 4 turns-head"
  "forensics-6 168 4 still"
  "forensics-7 202 4 slight,nods"
  "forensics-8 230 4 still"
)
FRAMES_PER_SERIES=5
KPA_FILTER="scale=320:240:flags=lanczos"
FS_FILTER="crop=252:190:114:83,scale=504:380:flags=lanczos"

# id, source file, subject, split, note. Photos are copied byte for byte; the forensics still is
# frame 90 of the same movie (outside every series), as the registered photo of that subject.
PHOTOS=(
  "kphotoalbum-1|$KPA_DEMO/anne_helene.jpg|kpa-anne-helene|tuning|400x600, face about 100 px, outdoors, sunglasses"
  "kphotoalbum-2|$KPA_DEMO/jesper.jpg|kpa-jesper|heldout|800x533 close-up, face over 300 px, chin and forehead cut"
  "kphotoalbum-3|$KPA_DEMO/jesper_2.jpg|kpa-jesper|heldout|800x532, face about 320 px"
  "kphotoalbum-4|$KPA_DEMO/new_wave_2.jpg|kpa-jesper|heldout|800x549, face about 285 px, scanned paper print (younger)"
)

die() { echo "fetch-liveness-data: $*" >&2; exit 1; }

manifest_complete() {
  [ -f "$DEST/manifest.tsv" ] && [ "$(cat "$DEST/.version" 2>/dev/null)" = "$DATA_VERSION" ] || return 1
  local kind id rest n
  while IFS=$'\t' read -r kind id rest; do
    case $kind in
      series) for n in $(seq 1 $FRAMES_PER_SERIES); do [ -s "$DEST/series/$id/frame_$n.jpg" ] || return 1; done ;;
      photo) [ -s "$DEST/photos/$id.jpg" ] || return 1 ;;
    esac
  done < <(tail -n +2 "$DEST/manifest.tsv")
}

if manifest_complete && [ -z "${DVZ_FACECHECK:-}" ]; then
  echo "fetch-liveness-data: data present in $DEST"
  exit 0
fi

for tool in apt-get dpkg-deb tar gzip ffmpeg sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (ffmpeg: apt-get install ffmpeg)"
done

mkdir -p "$DEST/debs" "$DEST/src"

# The .deb of a pinned version, downloaded once into debs/.
fetch_deb() {
  local pkg=$1 ver=$2 deb debs
  shopt -s nullglob
  debs=("$DEST/debs/${pkg}_"*.deb)
  deb=${debs[0]:-}
  if [ -n "$deb" ] && [ "$(dpkg-deb -f "$deb" Version)" = "$ver" ]; then
    echo "$deb"
    return
  fi
  rm -f "$DEST/debs/${pkg}_"*.deb
  echo "fetch-liveness-data: apt-get download $pkg=$ver" >&2
  (cd "$DEST/debs" && apt-get download "$pkg=$ver" >"$DEST/debs/$pkg.log" 2>&1) || {
    cat "$DEST/debs/$pkg.log" >&2
    die "apt-get download $pkg=$ver failed (run apt-get update first; the version may be gone)"
  }
  debs=("$DEST/debs/${pkg}_"*.deb)
  deb=${debs[0]:-}
  [ -n "$deb" ] || die "apt-get download $pkg=$ver left no .deb"
  rm -f "$DEST/debs/$pkg.log"
  echo "$deb"
}

# Unpacks the listed files of every package into src/<package>/ and checks each one.
declare -A DEB
for entry in "${FILES[@]}"; do
  read -r pkg ver path sum <<<"$entry"
  out="$DEST/src/$pkg/$path"
  if [ ! -f "$out" ] || [ "$(sha256sum "$out" | cut -d' ' -f1)" != "$sum" ]; then
    [ -n "${DEB[$pkg]:-}" ] || DEB[$pkg]=$(fetch_deb "$pkg" "$ver")
    mkdir -p "$DEST/src/$pkg"
    dpkg-deb --fsys-tarfile "${DEB[$pkg]}" | tar -x -C "$DEST/src/$pkg" "./$path" ||
      die "$path is not in ${DEB[$pkg]}"
  fi
  got=$(sha256sum "$out" | cut -d' ' -f1)
  [ "$got" = "$sum" ] || die "$pkg: $path has SHA-256 $got, not the recorded $sum"
done

# Built aside and swapped in at the end, so a failed run never leaves half a data set behind.
BUILD=$(mktemp -d "$DEST/.build.XXXXXX")
trap 'rm -rf "$BUILD"' EXIT
mkdir -p "$BUILD/series" "$BUILD/photos" "$BUILD/licences"
printf 'kind\tid\tpath\tsource_package\tsource_file\tsource_frames\tlicence\tsubject\tsplit\tmotion\tnote\n' >"$BUILD/manifest.tsv"

# extract_series ID VIDEO FILTER FIRST STEP: frames FIRST, FIRST+STEP, ... as frame_1.jpg ...
extract_series() {
  local id=$1 video=$2 filter=$3 first=$4 step=$5 sel="" frames="" k n
  for k in $(seq 0 $((FRAMES_PER_SERIES - 1))); do
    n=$((first + k * step))
    sel+="${sel:+ + }eq(n\\,$n)"
    frames+="${frames:+,}$n"
  done
  mkdir -p "$BUILD/series/$id"
  ffmpeg -nostdin -v error -i "$video" -vf "select='$sel',$filter" -fps_mode passthrough \
    -frames:v $FRAMES_PER_SERIES -q:v 2 "$BUILD/series/$id/frame_%d.jpg" ||
    die "ffmpeg could not extract $id from $video"
  for k in $(seq 1 $FRAMES_PER_SERIES); do
    [ -s "$BUILD/series/$id/frame_$k.jpg" ] || die "$id: frame_$k.jpg was not written"
  done
  echo "$frames"
}

KPA_MOVIE="$DEST/src/$KPA_PKG/$KPA_DEMO/movie.avi"
for entry in "${KPA_SERIES[@]}"; do
  read -r id first step motion <<<"$entry"
  frames=$(extract_series "$id" "$KPA_MOVIE" "$KPA_FILTER" "$first" "$step")
  printf 'series\t%s\tseries/%s\t%s %s\t%s\t%s\t%s\tkpa-jesper\theldout\t%s\t%s\n' "$id" "$id" \
    "$KPA_PKG" "$KPA_VER" "/$KPA_DEMO/movie.avi" "$frames" "$KPA_LIC" "$motion" \
    "webcam 160x120 15 fps, scaled x2 to 320x240; face about 63 px native, 125 px stored" >>"$BUILD/manifest.tsv"
done

FS_VIDEO="$DEST/src/$FS_PKG/$FS_MOVIE/movie-hello.mp4"
for entry in "${FS_SERIES[@]}"; do
  read -r id first step motion <<<"$entry"
  frames=$(extract_series "$id" "$FS_VIDEO" "$FS_FILTER" "$first" "$step")
  printf 'series\t%s\tseries/%s\t%s %s\t%s\t%s\t%s\tfs-eriberto\ttuning\t%s\t%s\n' "$id" "$id" \
    "$FS_PKG" "$FS_VER" "/$FS_MOVIE/movie-hello.mp4" "$frames" "$FS_LIC" "$motion" \
    "webcam inset of a 30 fps screencast, cut out and scaled x2 to 504x380; face about 60-95 px native, 120-190 px stored" \
    >>"$BUILD/manifest.tsv"
done

for entry in "${PHOTOS[@]}"; do
  IFS='|' read -r id path subject split note <<<"$entry"
  cp "$DEST/src/$KPA_PKG/$path" "$BUILD/photos/$id.jpg"
  printf 'photo\t%s\tphotos/%s.jpg\t%s %s\t/%s\t\t%s\t%s\t%s\t\t%s\n' "$id" "$id" "$KPA_PKG" "$KPA_VER" \
    "$path" "$KPA_LIC" "$subject" "$split" "$note" >>"$BUILD/manifest.tsv"
done
ffmpeg -nostdin -v error -i "$FS_VIDEO" -vf "select='eq(n\\,90)',$FS_FILTER" -fps_mode passthrough \
  -frames:v 1 -q:v 2 "$BUILD/photos/forensics-1.jpg" || die "ffmpeg could not extract the forensics still"
[ -s "$BUILD/photos/forensics-1.jpg" ] || die "photos/forensics-1.jpg was not written"
printf 'photo\tforensics-1\tphotos/forensics-1.jpg\t%s %s\t%s\t90\t%s\tfs-eriberto\ttuning\t\t%s\n' "$FS_PKG" "$FS_VER" \
  "/$FS_MOVIE/movie-hello.mp4" "$FS_LIC" \
  "still of the same movie outside every series (registered-photo stand-in), 504x380, face about 160 px" \
  >>"$BUILD/manifest.tsv"

cp "$DEST/src/$KPA_PKG/usr/share/doc/kphotoalbum/copyright" "$BUILD/licences/$KPA_PKG.copyright"
cp "$DEST/src/$FS_PKG/usr/share/doc/forensics-samples-files/copyright" "$BUILD/licences/$FS_PKG.copyright"
# Its README says who made the movies and under which licence.
gzip -dc "$DEST/src/$FS_PKG/usr/share/doc/forensics-samples-files/README.md.gz" >"$BUILD/licences/$FS_PKG.README.md"

# Optional check by the engine itself: every stored image must show exactly one face.
if [ -n "${DVZ_FACECHECK:-}" ]; then
  [ -x "$DVZ_FACECHECK" ] || die "DVZ_FACECHECK=$DVZ_FACECHECK is not an executable"
  bad=0
  while IFS= read -r img; do
    out=$("$DVZ_FACECHECK" detect "$img" --json --no-keep 2>/dev/null || true)
    case $out in
      *'"iFaceNum":1,'*) ;;
      *) echo "fetch-liveness-data: ${img#"$BUILD"/} does not show exactly one face to the engine: ${out:0:300}" >&2
         bad=1 ;;
    esac
  done < <(find "$BUILD/series" "$BUILD/photos" -name '*.jpg' | sort)
  [ "$bad" = 0 ] || die "some images failed the face check"
  echo "fetch-liveness-data: every image shows one face to $DVZ_FACECHECK"
fi

rm -rf "$DEST/series" "$DEST/photos" "$DEST/licences" "$DEST/manifest.tsv"
mv "$BUILD/series" "$BUILD/photos" "$BUILD/licences" "$BUILD/manifest.tsv" "$DEST/"
echo "$DATA_VERSION" >"$DEST/.version"
n_series=$(grep -c '^series' "$DEST/manifest.tsv")
n_photos=$(grep -c '^photo' "$DEST/manifest.tsv")
echo "fetch-liveness-data: $n_series series of $FRAMES_PER_SERIES frames and $n_photos photos in $DEST"
