#!/bin/bash
# A slow destination: the same deep scan of random data with the
# destination in RAM, once as it is and once with every flush delayed by
# 15 ms (bench/slowflush.cpp, loaded with LD_PRELOAD), as a USB stick or an
# external disk would keep it. Prints both rates and their ratio, measured
# in one run, best of QM_BENCH_REPEAT (default 3) each.
#
#   bench/slowdest.sh                          512 MiB image under /tmp
#   QM_BENCH_SIZE=2147483648 bench/slowdest.sh
#   QM_BENCH_ARGS="--threads 1" bench/slowdest.sh   one scan thread
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${QM_BENCH_SIZE:-536870912}
DISK=${QM_BENCH_DIR:-/tmp}
RAM=${QM_BENCH_RAM:-/dev/shm}
REPEAT=${QM_BENCH_REPEAT:-3}
DELAY=${QM_FLUSH_DELAY_MS:-15}
read -r -a ARGS <<<"${QM_BENCH_ARGS:-}"
source "$ROOT/bench/lib.sh"

workdirs slowdest
buildrelease
SHIM=$WORK/slowflush.so
g++ -O2 -shared -fPIC -o "$SHIM" "$ROOT/bench/slowflush.cpp" -ldl

IMG=$WORK/random.img
python3 "$ROOT/bench/makeimage.py" random "$SIZE" "$IMG" "$ROOT/tests/fixtures" >/dev/null
cat "$IMG" >/dev/null

plain=$(best "$Q" scan "$IMG" "$RAMWORK/dest" "${ARGS[@]}")
slow=$(best env LD_PRELOAD="$SHIM" QM_FLUSH_DELAY_MS="$DELAY" "$Q" scan "$IMG" "$RAMWORK/dest" "${ARGS[@]}")
awk -v size="$SIZE" -v p="$plain" -v s="$slow" -v d="$DELAY" 'BEGIN {
  printf "deep scan random, dest RAM                 %7.3f s %8.1f MB/s\n", p, size / p / 1e6
  printf "the same, every flush delayed by %d ms     %7.3f s %8.1f MB/s\n", d, s, size / s / 1e6
  printf "slow destination keeps %.3f of the rate (target >= 0.5): %s\n", p / s, (p / s >= 0.5) ? "met" : "MISSED"
}'
