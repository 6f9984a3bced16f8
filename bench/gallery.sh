#!/usr/bin/env bash
# The gallery with 100,000 finds: makes an image of 100,000 small real
# pictures (GIF, BMP and WebP fixtures, one every 512 bytes), scans it,
# writes the gallery (timing the thumbnails, then a second run that finds
# them all made), and opens the page in headless chromium, which reports
# how long after the start of navigation the first page of cards was built
# (the rest of the rows are read after it). The target: under a second.
#
# Usage: bench/gallery.sh [FINDS]   (default 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
finds=${1:-100000}
out=$(pwd)/bench/out/gallery-$finds
rm -rf "$out"
mkdir -p "$out"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build-bench -j3 --target quillmarsh >/dev/null
qm=build-bench/cli/quillmarsh

python3 - "$out/image" "$finds" <<'PY'
import sys
path, finds = sys.argv[1], int(sys.argv[2])
names = ["pictures/animated89a.gif", "pictures/core12.bmp", "riff/alpha.webp", "riff/lossless.webp"]
files = [open("tests/fixtures/" + n, "rb").read() for n in names]
with open(path, "wb") as f:
    for i in range(finds):
        b = files[i % len(files)]
        f.write(b + bytes(512 - len(b)))
PY

"$qm" scan "$out/image" "$out/dest" --types pictures >/dev/null 2>&1
start=$EPOCHREALTIME
page=$("$qm" gallery "$out/image" "$out/dest" --types pictures 2>"$out/gallery.err")
mid=$EPOCHREALTIME
"$qm" gallery "$out/image" "$out/dest" --types pictures >/dev/null 2>&1
end=$EPOCHREALTIME
echo "finds:                $("$qm" list "$out/image" "$out/dest" --types pictures | wc -l)"
echo "page:                 $(stat -c %s "$page") bytes"
echo "gallery, first run:   $(python3 -c "print(round($mid - $start, 2))") s ($(tail -1 "$out/gallery.err"))"
echo "gallery, second run:  $(python3 -c "print(round($end - $mid, 2))") s (thumbnails kept)"

if [ ! -x /usr/bin/chromium ]; then
  echo "chromium is not installed: the page's load time was not measured"
  exit 0
fi
for run in 1 2 3; do
  profile=$(mktemp -d)
  body=$( (/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$profile" \
    --dump-dom "file://$page" 2>/dev/null || true) | grep -o '<body[^>]*>' || true)
  rm -rf "$profile"
  first=$(echo "$body" | grep -o 'data-firstpage="[0-9.]*"' | grep -o '[0-9.]*' || true)
  ready=$(echo "$body" | grep -o 'data-ready="[0-9.]*"' | grep -o '[0-9.]*' || true)
  echo "run $run: first page of cards built ${first:-?} ms after navigation began; all finds filterable at ${ready:-?} ms"
done
