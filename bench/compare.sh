#!/bin/bash
# The scan's speed against another revision's, in one run, on two images
# where a change to how finds are walked would show: one dense with real
# files (every fixture back to back, each on a 4 KiB cluster, as on a full
# file system) and one of damaged archives and documents (entries whose end
# record is lost, document headers without a trailer: the worst case of
# identification's cost). Both revisions are built the same way (Release,
# -O2); the scans alternate between them, destination in RAM, best of N,
# timed by processor time (user and system), which other work on a shared
# machine disturbs less than wall time: there a negative change is slower.
#
#   bench/compare.sh [REVISION]              against REVISION (default main)
#   QM_BENCH_SIZE=268435456 bench/compare.sh  smaller images (default 512 MiB)
#   QM_BENCH_REPEAT=7 bench/compare.sh        best of 7 (default 5)
#
# Where valgrind is installed, it then counts the instructions each scan
# executes on 32 MiB images of the same kinds: the work itself, which no
# other load on the machine changes: there a positive change is more work.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REV=${1:-main}
SIZE=${QM_BENCH_SIZE:-536870912}
REPEAT=${QM_BENCH_REPEAT:-5}
RAM=${QM_BENCH_RAM:-/dev/shm}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qm-compare.XXXXXX")
DEST=$(mktemp -d "$RAM/qm-compare.XXXXXX")
cleanup() { rm -rf "$WORK" "$DEST"; }
trap cleanup EXIT INT TERM

build() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
  cmake --build "$2" -j3 --target quillmarsh >/dev/null
}
echo "== build: $REV and this tree"
mkdir -p "$WORK/base"
git -C "$ROOT" archive "$REV" | tar -x -C "$WORK/base"
build "$WORK/base" "$WORK/base-build"
build "$ROOT" "$WORK/this-build"
OLD=$WORK/base-build/cli/quillmarsh
NEW=$WORK/this-build/cli/quillmarsh

echo "== images: $SIZE bytes each"
files=$(python3 "$ROOT/bench/makeimage.py" dense "$SIZE" "$WORK/dense.img" "$ROOT/tests/fixtures")
runs=$(python3 "$ROOT/bench/makeimage.py" damaged "$SIZE" "$WORK/damaged.img")
echo "dense: $files files; damaged: $runs runs of 2,000 orphaned entries and 1,500 headers"
sync
cat "$WORK/dense.img" "$WORK/damaged.img" >/dev/null

once() {  # BINARY IMAGE [--fast]: processor seconds of one scan into a fresh destination, and its finds
  local dest cpu
  dest=$(mktemp -d "$DEST/d.XXXXXX")
  /usr/bin/time -o "$dest.time" -f "%U %S" "$1" scan "$2" "$dest" "${@:3}" >/dev/null 2>&1
  cpu=$(tail -1 "$dest.time")
  echo "$(awk -v t="$cpu" 'BEGIN { split(t, p, " "); printf "%.4f", p[1] + p[2] }') $("$1" list "$2" "$dest" "${@:3}" | wc -l)"
  rm -rf "$dest" "$dest.time"
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

printf '%-22s %12s %12s %9s %14s\n' "scan" "$REV" "this tree" "change" "finds"
for image in dense damaged; do
  for mode in deep fast; do
    opt=()
    [ $mode = fast ] && opt=(--fast)
    best_old="" best_new=""
    for ((i = 0; i < REPEAT; i++)); do
      read -r s fo < <(once "$OLD" "$WORK/$image.img" "${opt[@]}")
      best_old=$(min "$best_old" "$s")
      read -r s fn < <(once "$NEW" "$WORK/$image.img" "${opt[@]}")
      best_new=$(min "$best_new" "$s")
    done
    awk -v l="$image, $mode" -v o="$best_old" -v n="$best_new" -v s="$SIZE" -v fo="$fo" -v fn="$fn" 'BEGIN {
      printf "%-22s %7.0f MB/s %7.0f MB/s %+8.1f%% %6d -> %-6d\n", l, s / o / 1e6, s / n / 1e6, 100 * (o / n - 1), fo, fn }'
  done
done

command -v valgrind >/dev/null || { echo "(no valgrind: instructions not counted)"; exit 0; }
python3 "$ROOT/bench/makeimage.py" dense 33554432 "$WORK/dense32.img" "$ROOT/tests/fixtures" >/dev/null
python3 "$ROOT/bench/makeimage.py" damaged 33554432 "$WORK/damaged32.img" >/dev/null
count() {  # BINARY IMAGE [--fast]: instructions of one scan
  local dest
  dest=$(mktemp -d "$DEST/c.XXXXXX")
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" scan "$2" "$dest" "${@:3}" 2>&1 >/dev/null |
    awk '/Collected/ { print $NF }'
  rm -rf "$dest"
}
echo
printf '%-22s %14s %14s %9s\n' "instructions, 32 MiB" "$REV" "this tree" "change"
for image in dense damaged; do
  for mode in deep fast; do
    opt=()
    [ $mode = fast ] && opt=(--fast)
    o=$(count "$OLD" "$WORK/${image}32.img" "${opt[@]}")
    n=$(count "$NEW" "$WORK/${image}32.img" "${opt[@]}")
    awk -v l="$image, $mode" -v o="$o" -v n="$n" 'BEGIN { printf "%-22s %14d %14d %+8.2f%%\n", l, o, n, 100 * (n - o) / o }'
  done
done
