#!/usr/bin/env bash
# Times deep scans of images made of one kind of damage each (bench/damage.py:
# repeated local header units, an archive with its directory cut off, an
# archive of more than 65,535 entries, PDF headers without a trailer, PDF
# headers each followed by trailers pointing at different places, eight
# and a hundred archives inside each other's data, small archives each with
# an entry on a 512-byte boundary behind one whose end is lost) at 1, 4
# and 16 MiB, each against pseudo-random bytes of the same size, and prints
# the ratio. The scan's cost must grow with the source, not with the square
# of the damage: every ratio should stay within 3. A scan still running
# after QM_DAMAGE_LIMIT seconds (default 300) is stopped and shown as ">".
#
# Usage: bench/damage.sh [SIZES_MIB...]     (default 1 4 16)
#   QM_BIN=path/to/quillmarsh bench/damage.sh   times another build
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1 4 16)
out=bench/out/damage
mkdir -p "$out"
qm=${QM_BIN:-}
limit=${QM_DAMAGE_LIMIT:-300}
if [ -z "$qm" ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
  cmake --build build-bench -j3 --target quillmarsh >/dev/null
  qm=build-bench/cli/quillmarsh
fi

now() { date +%s.%N; }
scan() {  # image: prints seconds and finds
  local dest
  dest=$(mktemp -d /dev/shm/qmdamage.XXXXXX)
  local a b
  a=$(now)
  local rc=0
  timeout "$limit" "$qm" scan "$1" "$dest" >/dev/null 2>"$dest.log" || rc=$?
  b=$(now)
  if [ $rc -eq 124 ]; then
    rm -rf "$dest" "$dest.log"
    echo "> -1"
    return 0
  fi
  [ $rc -eq 0 ] || { cat "$dest.log" >&2; rm -rf "$dest" "$dest.log"; return 1; }
  local finds
  finds=$("$qm" list "$1" "$dest" | wc -l)
  rm -rf "$dest" "$dest.log"
  awk -v a="$a" -v b="$b" -v f="$finds" 'BEGIN { printf "%.3f %d\n", b - a, f }'
}

printf "%-11s %5s %9s %9s %7s %6s\n" kind MiB seconds random ratio finds
for mib in "${sizes[@]}"; do
  for kind in random zipunit cutoff manyzip pdfnotrail pdfpoint pdfwide interleave manywalks zipinzip; do
    img=$out/$kind-${mib}m.img
    [ -f "$img" ] || python3 bench/damage.py "$kind" $((mib * 1048576)) "$img"
  done
  cat "$out"/*-"${mib}"m.img >/dev/null  # warm the page cache
  read -r base _ < <(scan "$out/random-${mib}m.img")
  for kind in zipunit cutoff manyzip pdfnotrail pdfpoint pdfwide interleave manywalks zipinzip; do
    read -r s finds < <(scan "$out/$kind-${mib}m.img")
    if [ "$s" = ">" ]; then
      printf "%-11s %5d %9s %9.3f %7s %6s\n" "$kind" "$mib" ">$limit" "$base" ">" "-"
      continue
    fi
    awk -v k="$kind" -v m="$mib" -v s="$s" -v r="$base" -v f="$finds" \
      'BEGIN { printf "%-11s %5d %9.3f %9.3f %7.1f %6d\n", k, m, s, r, s / r, f }'
  done
done
