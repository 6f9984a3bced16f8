#!/bin/bash
# Whole-scan throughput, in one run: builds quillmarsh (-O2, Release), makes
# two disk images (random bytes with every fixture planted at odd offsets;
# text and zeros), and times `cat IMAGE > /dev/null`, deep and fast scans
# with the destination in RAM (/dev/shm) and on the images' disk, and a
# restore of every find. Prints MB/s (10^6 bytes), the ratio to cat and the
# peak memory of each, then the targets met or missed. Removes the images
# and destinations at the end.
#
#   bench/throughput.sh                 2 GiB images under /tmp
#   QM_BENCH_SIZE=268435456 bench/throughput.sh    a quicker run
#   QM_BENCH_DIR=/some/disk bench/throughput.sh    images and disk destination elsewhere
#   QM_BENCH_REPEAT=7 bench/throughput.sh          best of 7 runs (default 5)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${QM_BENCH_SIZE:-2147483648}
DISK=${QM_BENCH_DIR:-/tmp}
RAM=${QM_BENCH_RAM:-/dev/shm}
BUILD=$ROOT/build-throughput
CHUNK=4194304

WORK=$(mktemp -d "$DISK/qm-throughput.XXXXXX")
RAMWORK=$(mktemp -d "$RAM/qm-throughput.XXXXXX")
cleanup() { rm -rf "$WORK" "$RAMWORK"; }
trap cleanup EXIT INT TERM

echo "== build (Release, -O2)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j3 --target quillmarsh >/dev/null
Q=$BUILD/cli/quillmarsh

echo "== images: $SIZE bytes each in $WORK"
RANDOM_IMG=$WORK/random.img
TEXT_IMG=$WORK/text.img
SMALL_IMG=$WORK/small.img
planted=$(python3 "$ROOT/bench/makeimage.py" random "$SIZE" "$RANDOM_IMG" "$ROOT/tests/fixtures")
python3 "$ROOT/bench/makeimage.py" text "$SIZE" "$TEXT_IMG" /usr/share/common-licenses /usr/include
# The same random bytes, an eighth as long: the memory of a scan must not
# grow with the source.
head -c $((SIZE / 8)) "$RANDOM_IMG" >"$SMALL_IMG"
# Written back now, so that the images' own write-back does not land on the
# checkpoints' flushes; then read twice, so that every run reads from RAM.
sync "$RANDOM_IMG" "$TEXT_IMG" "$SMALL_IMG"
for i in 1 2; do cat "$RANDOM_IMG" "$TEXT_IMG" "$SMALL_IMG" >/dev/null; done
echo "random image: $planted fixture copies planted"

# Arithmetic on decimals, where the shell has only integers.
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

SECONDS_=0 PEAK=0 CPU=0
# run CMD...: wall time in SECONDS_, processor time (user and system) in
# CPU, peak resident memory (KiB) in PEAK.
run() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$WORK/peak" "$@" >/dev/null 2>"$WORK/err" || {
    echo "failed: $*" >&2
    cat "$WORK/err" >&2
    exit 1
  }
  t1=$(date +%s%N)
  SECONDS_=$(calc "($t1 - $t0) / 1000000000")
  read -r PEAK user sys < <(tail -1 "$WORK/peak")
  CPU=$(calc "$user + $sys")
}

REPEAT=${QM_BENCH_REPEAT:-5}
# timed DEST CMD...: runs CMD REPEAT times, DEST (unless empty) made anew
# before each, and keeps the shortest wall time and the largest peak: the
# machine is shared, and a run that another process slowed says nothing
# about the scan.
timed() {
  local dest=$1 best="" cpu="" peak=0 i
  shift
  for ((i = 0; i < REPEAT; i++)); do
    if [ -n "$dest" ]; then
      rm -rf "$dest"
      mkdir -p "$dest"
    fi
    run "$@"
    if [ -z "$best" ] || [ "$(awk "BEGIN { print ($SECONDS_ < $best) ? 1 : 0 }")" = 1 ]; then best=$SECONDS_; fi
    if [ -z "$cpu" ] || [ "$(awk "BEGIN { print ($CPU < $cpu) ? 1 : 0 }")" = 1 ]; then cpu=$CPU; fi
    if [ "$PEAK" -gt "$peak" ]; then peak=$PEAK; fi
  done
  SECONDS_=$best
  CPU=$cpu
  PEAK=$peak
}

declare -A CAT RATE
row() {  # LABEL BYTES CATKEY
  local mbs ratio
  mbs=$(calc "$2 / $SECONDS_ / 1000000")
  ratio=$(calc "$mbs / ${CAT[$3]}")
  RATE[$1]=$mbs
  printf '%-38s %7.3f s %9.1f MB/s %6.3f x cat %7.3f s cpu %6d KiB peak\n' "$1" "$SECONDS_" "$mbs" "$ratio" "$CPU" "$PEAK"
}
catrow() {  # KEY IMAGE
  timed "" cat "$2"
  CAT[$1]=$(calc "$SIZE / $SECONDS_ / 1000000")
  RATE[cat $1]=${CAT[$1]}
  printf '%-38s %7.3f s %9.1f MB/s %6.3f x cat %7.3f s cpu %6d KiB peak\n' "cat $1" "$SECONDS_" "${CAT[$1]}" 1 "$CPU" "$PEAK"
}
scanrow() {  # LABEL IMAGE CATKEY DEST [--fast]
  timed "$4" "$Q" scan "$2" "$4" "${@:5}"
  row "$1" "$SIZE" "$3"
}

echo
echo "== runs (wall and processor time each the best of $REPEAT, every scan with a fresh destination;"
echo "   the restore once)"
catrow random "$RANDOM_IMG"
scanrow "deep scan random, dest RAM" "$RANDOM_IMG" random "$RAMWORK/deep"
deepram=$SECONDS_
deeppeak=$PEAK
scanrow "deep scan random, dest disk" "$RANDOM_IMG" random "$WORK/deep"
deepdisk=$SECONDS_
scanrow "fast scan random, dest RAM" "$RANDOM_IMG" random "$RAMWORK/fast" --fast
fastram=$SECONDS_
scanrow "fast scan random, dest disk" "$RANDOM_IMG" random "$WORK/fast" --fast
fastdisk=$SECONDS_

finds=$(find "$WORK/deep" -name hits.dat -printf '%s\n' | awk '{print $1 / 24}')
cmp -s "$(find "$WORK/deep" -name hits.dat)" "$(find "$RAMWORK/deep" -name hits.dat)" ||
  { echo "the two deep scans of one image left different indexes" >&2; exit 1; }

if "$Q" --help 2>&1 | grep -q 'quillmarsh restore'; then
  "$Q" list "$RANDOM_IMG" "$WORK/deep" >"$WORK/list"
  restored=$(awk -F'\t' '{s += $3} END {print s + 0}' "$WORK/list")
  run "$Q" restore "$RANDOM_IMG" "$WORK/deep" --all
  if [ "$restored" -gt 0 ]; then
    row "restore all $finds finds, dest disk" "$restored" random
    printf '    (%d bytes in %d files: %.0f files/s, each written, flushed and renamed)\n' "$restored" \
      "$(wc -l <"$WORK/list")" "$(calc "$(wc -l <"$WORK/list") / $SECONDS_")"
  fi
else
  echo "restore: this build has no restore command"
fi

catrow text "$TEXT_IMG"
scanrow "deep scan text, dest RAM" "$TEXT_IMG" text "$RAMWORK/tdeep"
scanrow "fast scan text, dest RAM" "$TEXT_IMG" text "$RAMWORK/tfast" --fast
scanrow "deep scan text, dest disk" "$TEXT_IMG" text "$WORK/tdeep"

timed "$RAMWORK/small" "$Q" scan "$SMALL_IMG" "$RAMWORK/small"
smallpeak=$PEAK
echo "deep scan of an image 1/8 as long: $smallpeak KiB peak (the full image: $deeppeak KiB)"

chunks=$(((SIZE + CHUNK - 1) / CHUNK + 1))
echo
echo "== checkpoints"
echo "$chunks per scan (one per 4 MiB chunk and the first); their share of the scan time, from the"
echo "same scan with the destination on disk instead of in RAM:"
for m in deep fast; do
  if [ $m = deep ]; then r=$deepram d=$deepdisk; else r=$fastram d=$fastdisk; fi
  printf '  %s: %.1f%% of the time on disk, %.2f ms per checkpoint\n' "$m" \
    "$(calc "100 * ($d - $r) / $d")" "$(calc "1000 * ($d - $r) / $chunks")"
done

echo
echo "== targets"
check() {  # TEXT CONDITION
  if [ "$(awk "BEGIN { print ($2) ? 1 : 0 }")" = 1 ]; then echo "  met:    $1"; else echo "  MISSED: $1"; fi
}
check "deep scan random, dest RAM >= 2000 MB/s (${RATE[deep scan random, dest RAM]})" \
  "${RATE[deep scan random, dest RAM]} >= 2000"
check "deep scan random, dest RAM >= 0.25 x cat (cat ${CAT[random]})" \
  "${RATE[deep scan random, dest RAM]} >= 0.25 * ${CAT[random]}"
check "fast scan random, dest RAM >= 0.5 x cat (${RATE[fast scan random, dest RAM]})" \
  "${RATE[fast scan random, dest RAM]} >= 0.5 * ${CAT[random]}"
check "deep scan text, dest RAM >= 1000 MB/s (${RATE[deep scan text, dest RAM]})" \
  "${RATE[deep scan text, dest RAM]} >= 1000"
check "memory does not grow with the image ($smallpeak KiB -> $deeppeak KiB)" \
  "$deeppeak <= $smallpeak + 1024"
