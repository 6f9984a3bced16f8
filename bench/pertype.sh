#!/bin/bash
# A disk full of one kind of file, for each of the twenty types: an image made
# only of that type's fixture files back to back (128 MiB by default), deep
# scanned with the destination in RAM. Prints each type's MB/s (10^6 bytes
# of image per second), its ratio to `cat` of the same image in the same
# run, the number of finds, and the slowest type. Images live in a temporary
# folder and are removed at the end.
#
#   bench/pertype.sh                        every type, 128 MiB each
#   bench/pertype.sh flac ogg               some types only
#   QM_BENCH_SIZE=33554432 bench/pertype.sh    smaller images
#   QM_BENCH_REPEAT=5 bench/pertype.sh         best of 5 runs (default 3)
#
# With QM_BENCH_DIGESTS=FILE it also scans every image, the sample image
# and 128 MiB of random bytes for each of the 31 combinations of the five
# categories, deep and fast, and writes the SHA-256 of every hits.dat to
# FILE: two such files from two builds show whether a change altered any
# result. bench/pertype.digests holds those of a build whose differences from
# the walkers before their fast forms were each looked at (a linearized PDF
# now found whole); a full run (every type, default size) is compared with it.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${QM_BENCH_SIZE:-134217728}
DISK=${QM_BENCH_DIR:-/tmp}
RAM=${QM_BENCH_RAM:-/dev/shm}
REPEAT=${QM_BENCH_REPEAT:-3}
DIGESTS=${QM_BENCH_DIGESTS:-}
BUILD=$ROOT/build-pertype
ALLTYPES=(mp3 wav flac m4a ogg aac jpeg png gif webp bmp mp4 avi mkv pdf zip docx xlsx pptx mov)
TYPES=("$@")
[ ${#TYPES[@]} -gt 0 ] || TYPES=("${ALLTYPES[@]}")

WORK=$(mktemp -d "$DISK/qm-pertype.XXXXXX")
RAMWORK=$(mktemp -d "$RAM/qm-pertype.XXXXXX")
cleanup() { rm -rf "$WORK" "$RAMWORK"; }
trap cleanup EXIT INT TERM

echo "== build (Release)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j3 --target quillmarsh >/dev/null
Q=$BUILD/cli/quillmarsh

calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }
now() { date +%s%N; }

# best CMD...: the shortest wall time of REPEAT runs, in seconds, in BEST.
BEST=""
best() {
  local i t0 t1 s
  BEST=""
  for ((i = 0; i < REPEAT; i++)); do
    rm -rf "$RAMWORK/dest"
    mkdir -p "$RAMWORK/dest"
    t0=$(now)
    "$@" >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    t1=$(now)
    s=$(calc "($t1 - $t0) / 1000000000")
    if [ -z "$BEST" ] || [ "$(awk "BEGIN { print ($s < $BEST) ? 1 : 0 }")" = 1 ]; then BEST=$s; fi
  done
}

hitsof() { find "$RAMWORK/dest" -name hits.dat -print -quit; }

# The 31 non-empty sets of categories, as --types lists.
CATS=(music pictures videos documents zip)
MASKS=()
for ((m = 1; m < 32; m++)); do
  list=""
  for ((k = 0; k < 5; k++)); do
    if ((m >> k & 1)); then list="${list:+$list,}${CATS[k]}"; fi
  done
  MASKS+=("$list")
done

digests() {  # LABEL IMAGE
  local list mode
  for list in "${MASKS[@]}"; do
    for mode in deep fast; do
      rm -rf "$RAMWORK/dest"
      mkdir -p "$RAMWORK/dest"
      if [ $mode = fast ]; then
        "$Q" scan "$2" "$RAMWORK/dest" --types "$list" --fast >/dev/null 2>&1
      else
        "$Q" scan "$2" "$RAMWORK/dest" --types "$list" >/dev/null 2>&1
      fi
      printf '%s %s %s %s\n' "$1" "$list" $mode "$(sha256sum <"$(hitsof)" | cut -d' ' -f1)" >>"$DIGESTS"
    done
  done
}

if [ -n "$DIGESTS" ]; then
  : >"$DIGESTS"
  [ -f "$ROOT/sample/sample.img" ] || python3 "$ROOT/scripts/make-sample.py" >/dev/null
  digests sample "$ROOT/sample/sample.img"
  mkdir -p "$WORK/nofixtures"  # random bytes and nothing planted
  python3 "$ROOT/bench/makeimage.py" random "$SIZE" "$WORK/random.img" "$WORK/nofixtures" >/dev/null
  digests random "$WORK/random.img"
  rm -f "$WORK/random.img"
fi

echo
echo "== deep scan, dest in RAM, $SIZE-byte images, each time the best of $REPEAT"
printf '%-6s %8s %9s %10s %9s %8s\n' type files "cat MB/s" "scan MB/s" "x cat" finds
slowest="" slowrate=0 slowratio=0
for t in "${TYPES[@]}"; do
  img=$WORK/$t.img
  files=$(python3 "$ROOT/bench/makeimage.py" type "$t" "$SIZE" "$img" "$ROOT/tests/fixtures")
  cat "$img" >/dev/null
  best cat "$img"
  catrate=$(calc "$SIZE / $BEST / 1000000")
  best "$Q" scan "$img" "$RAMWORK/dest"
  rate=$(calc "$SIZE / $BEST / 1000000")
  finds=$(($(stat -c %s "$(hitsof)") / 24))
  ratio=$(calc "$rate / $catrate")
  printf '%-6s %8d %9.0f %10.0f %9.3f %8d\n' "$t" "$files" "$catrate" "$rate" "$ratio" "$finds"
  if [ -z "$slowest" ] || [ "$(awk "BEGIN { print ($rate < $slowrate) ? 1 : 0 }")" = 1 ]; then
    slowest=$t slowrate=$rate slowratio=$ratio
  fi
  [ -z "$DIGESTS" ] || digests "$t" "$img"
  rm -f "$img"
done
echo
printf 'slowest: %s at %.0f MB/s, %.3f x cat\n' "$slowest" "$slowrate" "$slowratio"
if [ -n "$DIGESTS" ]; then
  echo "digests of every hits.dat: $DIGESTS ($(wc -l <"$DIGESTS") scans)"
  if [ -f "$ROOT/bench/pertype.digests" ] && [ "$SIZE" = 134217728 ] && [ ${#TYPES[@]} = 20 ]; then
    if diff -q "$ROOT/bench/pertype.digests" "$DIGESTS" >/dev/null; then
      echo "every hits.dat is identical to bench/pertype.digests"
    else
      echo "DIFFERENT from bench/pertype.digests (right only if a change was meant to alter results):"
      diff "$ROOT/bench/pertype.digests" "$DIGESTS" | head -20
      exit 1
    fi
  fi
fi
