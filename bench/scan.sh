#!/usr/bin/env bash
# Times a deep and a fast scan of a generated 1 GiB image against reading the
# same file with cat, in one run, and prints each scan's time as a multiple
# of cat's. The image (pseudo-random bytes from a fixed key, so every run
# scans the same bytes, with the sample's fixture files planted in it) is
# made once under bench/out/ and kept; the page cache is warmed first, so
# this measures the scan's own cost, not the disk.
#
# Usage: bench/scan.sh [SIZE_MIB]   (default 1024)
# Destinations: one on this disk (every checkpoint is synced to it) and one
# in RAM (/dev/shm), to separate the checkpoints' cost from the scanning.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
out=bench/out
mkdir -p "$out"
img=$out/scan-${size_mib}m.img

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target quillmarsh >/dev/null
qm=build-bench/cli/quillmarsh

if [ ! -f "$img" ] || [ "$(stat -c %s "$img")" -ne $((size_mib * 1048576)) ]; then
  echo "making $img" >&2
  # head closes the pipe once it has enough; openssl's broken pipe is expected.
  (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass pass:quillmarsh-bench -pbkdf2 </dev/zero 2>/dev/null |
    head -c $((size_mib * 1048576)) >"$img.tmp")
  [ "$(stat -c %s "$img.tmp")" -eq $((size_mib * 1048576)) ]
  [ -f sample/sample.img ] || python3 scripts/make-sample.py >/dev/null 2>&1
  # The sample image, fixtures and all, every 128 MiB.
  for ((at = 1; at < size_mib; at += 128)); do
    dd if=sample/sample.img of="$img.tmp" bs=1M seek=$at conv=notrunc status=none
  done
  mv "$img.tmp" "$img"
fi

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

cat "$img" >/dev/null  # warm the page cache
t0=$(now); cat "$img" >/dev/null; t1=$(now)
cat_s=$(seconds "$t0" "$t1")

run() {  # label, destination root, scan options...
  local label=$1 root=$2
  shift 2
  local dest
  dest=$(mktemp -d "$root/qmbench.XXXXXX")
  local a b
  a=$(now)
  "$qm" scan "$img" "$dest" "$@" >/dev/null 2>"$dest.log" || { cat "$dest.log" >&2; rm -rf "$dest" "$dest.log"; return 1; }
  b=$(now)
  local s finds
  s=$(seconds "$a" "$b")
  finds=$("$qm" list "$img" "$dest" "$@" | wc -l)
  rm -rf "$dest" "$dest.log"
  awk -v l="$label" -v s="$s" -v c="$cat_s" -v m="$size_mib" -v f="$finds" \
    'BEGIN { printf "%-28s %8.3f s %9.0f MB/s %7.1f x cat  %6d finds\n", l, s, m * 1.048576 / s, s / c, f }'
}

printf "%-28s %8.3f s %9.0f MB/s\n" "cat $(basename "$img")" "$cat_s" "$(awk -v m="$size_mib" -v s="$cat_s" 'BEGIN { print m * 1.048576 / s }')"
run "deep scan, dest on disk" "$out"
run "deep scan, dest in RAM" /dev/shm
run "fast scan, dest on disk" "$out" --fast
run "fast scan, dest in RAM" /dev/shm --fast
