#!/bin/bash
# The scan on every core, each figure a ratio measured in this one run:
#   deep scan of random data with all cores against `cat` of the image
#   fast scan of the same against `cat`
#   a deep scan of an image dense with real files on 8 threads against 1
# Best of QM_BENCH_REPEAT (default 3) wall times each, destination in RAM.
#
#   bench/pipeline.sh                        1 GiB random, 256 MiB dense, under /tmp
#   QM_BENCH_SIZE=2147483648 bench/pipeline.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${QM_BENCH_SIZE:-1073741824}
DENSE=${QM_BENCH_DENSE:-268435456}
DISK=${QM_BENCH_DIR:-/tmp}
RAM=${QM_BENCH_RAM:-/dev/shm}
REPEAT=${QM_BENCH_REPEAT:-3}
CORES=$(nproc)
source "$ROOT/bench/lib.sh"

workdirs pipeline
buildrelease

RANDOM_IMG=$WORK/random.img
DENSE_IMG=$WORK/dense.img
python3 "$ROOT/bench/makeimage.py" random "$SIZE" "$RANDOM_IMG" "$ROOT/tests/fixtures" >/dev/null
# Real files one after another on sector starts, a few sectors of zeros
# between them, as on a freshly written disk.
python3 - "$DENSE" "$DENSE_IMG" "$ROOT/tests/fixtures" <<'PY'
import os, random, sys
size, out, root = int(sys.argv[1]), sys.argv[2], sys.argv[3]
files = []
for d, _, names in sorted(os.walk(root)):
    for n in sorted(names):
        if n.endswith((".sh", ".py", ".md", ".txt")):
            continue
        with open(os.path.join(d, n), "rb") as f:
            b = f.read()
        if 0 < len(b) < (2 << 20):
            files.append(b)
rng = random.Random(7)
img = bytearray(size)
at, i = 512, 0
while True:
    f = files[i % len(files)]
    i += 1
    if at + len(f) > size:
        break
    img[at:at + len(f)] = f
    at = (at + len(f) + 511) // 512 * 512 + 512 * rng.randrange(4)
with open(out, "wb") as o:
    o.write(img)
PY
cat "$RANDOM_IMG" "$DENSE_IMG" >/dev/null

# What the machine gives right now, for reading the figures on a shared
# one: eight single-thread scans of the dense image at once against one.
together() {
  local i
  for ((i = 0; i < 8; i++)); do
    "$Q" scan "$DENSE_IMG" "$RAMWORK/dest$i" --threads 1 >/dev/null 2>&1 &
  done
  wait
  rm -rf "$RAMWORK"/dest?
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
cat_t=$(best cat "$RANDOM_IMG")
deep1_t=$(best "$Q" scan "$RANDOM_IMG" "$RAMWORK/dest" --threads 1)
deep_t=$(best "$Q" scan "$RANDOM_IMG" "$RAMWORK/dest" --threads "$CORES")
fast_t=$(best "$Q" scan "$RANDOM_IMG" "$RAMWORK/dest" --threads "$CORES" --fast)
one_t=$(best "$Q" scan "$DENSE_IMG" "$RAMWORK/dest" --threads 1)
eight_t=$(best "$Q" scan "$DENSE_IMG" "$RAMWORK/dest" --threads 8)
many_t=$(best together)
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v size="$SIZE" -v dense="$DENSE" -v c="$cat_t" -v d="$deep_t" -v f="$fast_t" -v o="$one_t" -v e="$eight_t" -v d1="$deep1_t" -v m="$many_t" \
  -v cores="$CORES" 'BEGIN {
  printf "cat random                              %7.3f s %8.1f MB/s\n", c, size / c / 1e6
  printf "deep scan random,  1 thread             %7.3f s %8.1f MB/s  %.3f x cat\n", d1, size / d1 / 1e6, c / d1
  printf "deep scan random, %2d threads            %7.3f s %8.1f MB/s  %.3f x cat (target >= 0.7): %s\n", cores, d, size / d / 1e6, c / d, (c / d >= 0.7) ? "met" : "MISSED"
  printf "fast scan random, %2d threads            %7.3f s %8.1f MB/s  %.3f x cat (target >= 0.95): %s\n", cores, f, size / f / 1e6, c / f, (c / f >= 0.95) ? "met" : "MISSED"
  printf "deep scan dense real files, 1 thread    %7.3f s %8.1f MB/s\n", o, dense / o / 1e6
  printf "deep scan dense real files, 8 threads   %7.3f s %8.1f MB/s  %.2f x (target >= 4): %s\n", e, dense / e / 1e6, o / e, (o / e >= 4) ? "met" : "MISSED"
  printf "8 one-thread dense scans at once         %7.3f s: the machine gives %.1f cores to such work now\n", m, 8 * o / m
}'
