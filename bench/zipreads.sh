#!/bin/bash
# A disk full of small Office files: how many bytes the deep scan reads from
# the source per byte of image, and how long it takes, as the image grows.
# The images are fixture files of one type back to back (as bench/pertype.sh
# makes them); the bytes read are the sum of what every read and pread on
# the source's descriptor returned (strace, page cache warm). A scan whose
# archive searches remember what lies ahead reads each byte about twice
# (once for the scan, once for the first search that runs to the end),
# whatever the size; a memory that gives up reads again and again.
#
#   bench/zipreads.sh                      pptx 128, 512 and 1024 MiB, docx 512 MiB
#   bench/zipreads.sh pptx:128 xlsx:256    TYPE:MiB pairs
#   QM_BENCH_BEFORE=/path/quillmarsh bench/zipreads.sh
#                                          the same images scanned by another
#                                          build too, on the lines marked "before"
#
# Images live in QM_BENCH_RAM (default /dev/shm) one at a time and are
# removed after use; destinations in RAM as well.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DISK=${QM_BENCH_RAM:-/dev/shm}
RAM=${QM_BENCH_RAM:-/dev/shm}
REPEAT=${QM_BENCH_REPEAT:-1}
BEFORE=${QM_BENCH_BEFORE:-}
. "$ROOT/bench/lib.sh"
command -v strace >/dev/null || { echo "zipreads.sh needs strace (apt-get install -y strace)" >&2; exit 1; }

SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(pptx:128 pptx:512 pptx:1024 docx:512)

workdirs zipreads
echo "== build (Release)"
buildrelease

# readof Q IMAGE: the bytes the deep scan of IMAGE read from it.
readof() {
  rm -rf "$RAMWORK/dest"
  mkdir -p "$RAMWORK/dest"
  strace -f -qq -e trace=openat,read,pread64,preadv,preadv2 -o "$WORK/trace" "$1" scan "$2" "$RAMWORK/dest" >/dev/null 2>&1
  # The descriptor the image was opened on, then every read on it (a line
  # cut by another thread's call is joined again as "<... resumed>").
  awk -v img="$2" '
    /openat\(/ && index($0, "\"" img "\"") { if (match($0, /= [0-9]+$/)) fd = substr($0, RSTART + 2) + 0; next }
    fd != "" && /(read|pread64|preadv|preadv2)\(/ && !/unfinished/ {
      if (match($0, /\(([0-9]+),/)) { f = substr($0, RSTART + 1, RLENGTH - 2) + 0; if (f == fd && match($0, /= [0-9]+$/)) sum += substr($0, RSTART + 2) }
      next
    }
    /(read|pread64|preadv|preadv2)\(/ && /unfinished/ { if (match($0, /^[0-9]+/)) { pid = substr($0, RSTART, RLENGTH); if (match($0, /\(([0-9]+),/)) pend[pid] = substr($0, RSTART + 1, RLENGTH - 2) + 0 } next }
    /resumed>/ { if (match($0, /^[0-9]+/)) { pid = substr($0, RSTART, RLENGTH); if (pid in pend && pend[pid] == fd && match($0, /= [0-9]+$/)) sum += substr($0, RSTART + 2); delete pend[pid] } }
    END { printf "%.0f\n", sum }' "$WORK/trace"
  rm -f "$WORK/trace"
}

printf '%-6s %6s %8s %-7s %12s %9s %8s\n' type MiB files build "bytes read" "x image" seconds
for pair in "${SIZES[@]}"; do
  t=${pair%%:*}
  mib=${pair##*:}
  size=$((mib * 1048576))
  img=$DISK/qm-zipreads-$t-$mib.img
  files=$(python3 "$ROOT/bench/makeimage.py" type "$t" "$size" "$img" "$ROOT/tests/fixtures")
  cat "$img" >/dev/null
  for which in ${BEFORE:+before} after; do
    q=$Q
    [ "$which" = after ] || q=$BEFORE
    read=$(readof "$q" "$img")
    secs=$(best "$q" scan "$img" "$RAMWORK/dest")
    printf '%-6s %6d %8d %-7s %12d %9.3f %8.2f\n' "$t" "$mib" "$files" "$which" "$read" \
      "$(awk "BEGIN { print $read / $size }")" "$secs"
  done
  rm -f "$img"
done
