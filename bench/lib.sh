# Shared by the benchmarks that time whole scans against `cat`: sourced,
# after ROOT, DISK, RAM and REPEAT are set.

# workdirs NAME: WORK on disk for images, RAMWORK in RAM for destinations,
# both removed on exit.
workdirs() {
  WORK=$(mktemp -d "$DISK/qm-$1.XXXXXX")
  RAMWORK=$(mktemp -d "$RAM/qm-$1.XXXXXX")
  trap 'rm -rf "$WORK" "$RAMWORK"' EXIT INT TERM
}

# The command line as released, in Q.
buildrelease() {
  local build=$ROOT/build-throughput
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
  cmake --build "$build" -j3 --target quillmarsh >/dev/null
  Q=$build/cli/quillmarsh
}

# best CMD...: the shortest wall time in seconds of REPEAT runs, each into
# a destination made anew ($RAMWORK/dest).
best() {
  local b="" t0 t1 s i
  for ((i = 0; i < REPEAT; i++)); do
    rm -rf "$RAMWORK/dest"
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    s=$(awk "BEGIN { printf \"%.4f\", ($t1 - $t0) / 1e9 }")
    if [ -z "$b" ] || awk "BEGIN { exit !($s < $b) }"; then b=$s; fi
  done
  echo "$b"
}
