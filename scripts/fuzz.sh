#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a fixed time, starting
# from seed corpora made from the test fixtures.
#
#   scripts/fuzz.sh                 every target for 20 s (the CI setting)
#   scripts/fuzz.sh 3600            every target for an hour (the long mode)
#   scripts/fuzz.sh 600 fuzz_index  one target for ten minutes
#   FUZZ_SECONDS=60 scripts/fuzz.sh  the time may also come from the environment
#   FUZZ_JOBS=4 scripts/fuzz.sh 3600   four fuzzing processes per target
#
# The corpus grows in build-fuzz/corpus/<target> and is reused by the next
# run. A crash leaves its input in build-fuzz/artifacts/<target>/ and makes
# the script fail; replay it with build-fuzz/tests/fuzz/<target> <file>, then
# add it as a case to the ordinary tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-20}
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
jobs=${FUZZ_JOBS:-1}
out=$root/build-fuzz

CXX=clang++ CC=clang cmake -S . -B "$out" -DQM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$out"/tests/fuzz/fuzz_*; do
    [ -x "$t" ] && targets+=("$(basename "$t")")
  done
fi

# Seeds: every fixture for identification (after a 4-byte mask of every
# type) and for the metadata readers (after its type); for the scan's cost,
# every fixture as it is, the damage the benchmark times (bench/damage.py)
# and files at odd offsets in random bytes; a real scan's index and
# checkpoint for the index loader; a record of three unreadable runs; a few
# command lines for the argument parser.
seeds=$out/seeds
rm -rf "$seeds"
mkdir -p "$seeds/fuzz_identify" "$seeds/fuzz_index" "$seeds/fuzz_cli" "$seeds/fuzz_cost" "$seeds/fuzz_meta" "$seeds/fuzz_fastpaths" \
  "$seeds/fuzz_unreadable"
python3 - "$root/tests/fixtures" "$seeds" "$out/cli/quillmarsh" "$root/bench/damage.py" <<'PY'
import os, random, struct, subprocess, sys, tempfile
fixtures, seeds, cli, damage = sys.argv[1:5]
files = []
for d, _, names in sorted(os.walk(fixtures)):
    for n in sorted(names):
        if n.endswith(".sh"):
            continue
        data = open(os.path.join(d, n), "rb").read()
        files.append(data)
        open(os.path.join(seeds, "fuzz_identify", n), "wb").write(b"\xff\xff\x0f\x00" + data)
        # The fast paths' target: every type, and a 16-bit stereo FLAC frame shape.
        open(os.path.join(seeds, "fuzz_fastpaths", n), "wb").write(b"\xff\xff\x0f\xc1" + data)
        open(os.path.join(seeds, "fuzz_cost", n), "wb").write(data)
        if n.endswith(".flac"):
            # The frame walk on its own: the stream from its first frame on,
            # after a head that gives the stream's channels and sample size.
            at, channels, width = 4, 0, 0
            while at + 4 <= len(data):
                kind, length = data[at], int.from_bytes(data[at + 1:at + 4], "big")
                if kind & 0x7F == 0:
                    channels = ((data[at + 16] >> 1) & 7) + 1
                    width = ((data[at + 16] & 1) << 4 | data[at + 17] >> 4) + 1
                at += 4 + length
                if kind & 0x80:
                    break
            high = min(15, width - 4)
            head = bytes([0xFF, 0xFF, (width - 4 - high) << 4 | 0x0F, high << 4 | (channels - 1)])
            open(os.path.join(seeds, "fuzz_fastpaths", "frames-" + n), "wb").write(head + data[at:])
        # The metadata readers: the type's bit number first, by extension.
        bits = {"mp3": 0, "wav": 1, "flac": 2, "m4a": 3, "ogg": 4, "opus": 4, "spx": 4, "aac": 5, "jpg": 6,
                "png": 7, "gif": 8, "webp": 9, "bmp": 10, "mp4": 11, "avi": 12, "mkv": 13, "webm": 13,
                "pdf": 14, "zip": 15, "docx": 16, "xlsx": 17, "pptx": 18, "mov": 19}
        kind = n.rsplit(".", 1)[-1]
        if kind in bits and len(data) < 65536:
            open(os.path.join(seeds, "fuzz_meta", n), "wb").write(bytes([bits[kind]]) + data)
for kind in ("zipunit", "cutoff", "manyzip", "pdfnotrail", "pdfpoint", "pdfwide", "interleave", "manywalks", "zipinzip"):
    subprocess.run([sys.executable, damage, kind, "16384", os.path.join(seeds, "fuzz_cost", kind)], check=True)
rng = random.Random(3)
mixed = bytearray()
for data in files:
    if data[:4] in (b"PK\x03\x04", b"%PDF"):
        mixed += rng.randbytes(rng.randrange(1, 600)) + data
open(os.path.join(seeds, "fuzz_cost", "mixed"), "wb").write(bytes(mixed))

# An image of every fixture at 512-byte steps, scanned by the program itself.
with tempfile.TemporaryDirectory() as tmp:
    img = bytearray()
    for data in files:
        img += data
        img += bytes(-len(img) % 512 + 512)
    img = img[: 1 << 20]
    open(os.path.join(tmp, "image"), "wb").write(img)
    hits, progress = b"", bytes(48)
    if os.access(cli, os.X_OK):
        subprocess.run([cli, "scan", os.path.join(tmp, "image"), os.path.join(tmp, "out")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for d, _, names in os.walk(os.path.join(tmp, "out")):
            if "hits.dat" in names:
                hits = open(os.path.join(d, "hits.dat"), "rb").read()
                progress = open(os.path.join(d, "progress.dat"), "rb").read()
    n = len(hits) // 24
    half = progress[:24] + struct.pack("<qqq", (n // 2) and struct.unpack_from("<q", hits, 24 * (n // 2 - 1))[0], 0, n // 2)
    cases = {
        "whole": b"\x07" + progress + hits,
        "fixed": b"\x0f" + progress + hits,
        "torn": b"\x07" + progress + hits + hits[:10],
        "halfcounted": b"\x07" + half + hits,
        "damagedlast": b"\x07" + half + hits[:-1] + bytes([hits[-1] ^ 1]) if hits else b"\x07" + half,
        "nocheckpoint": b"\x04" + bytes(48) + hits,
        "noindex": b"\x03" + progress,
    }
    for name, data in cases.items():
        open(os.path.join(seeds, "fuzz_index", name), "wb").write(data)

# Three unreadable runs, written at position 250000 and counted by a
# checkpoint at 300000: whole, waiting under the temporary name, and as given.
runs = struct.pack("<qqqqqq", 4096, 512, 65536, 8192, 200000, 1024)
record = b"1SELOHMQ" + bytes(16) + struct.pack("<q", 250000) + runs + bytes(16)
for name, flags in (("kept", 0x07), ("waiting", 0x0F), ("given", 0x01)):
    open(os.path.join(seeds, "fuzz_unreadable", name), "wb").write(bytes([flags]) + struct.pack("<qq", 300000, 3) + record)

lines = [
    [b"image.img", b"/tmp/out"],
    [b"image.img", b"/tmp/out", b"--types", b"music,pictures", b"--fast"],
    [b"/dev/sdb", b"/mnt/backup", b"--types=jpeg,png,mkv", b"--skip-unreadable", b"--allow-system-drive"],
    [b"--json", b"a", b"b", b"--all", b"extra"],
    [b"a", b"b", b"--types"],
]
for i, words in enumerate(lines):
    for command in range(3):
        open(os.path.join(seeds, "fuzz_cli", "line%d-%d" % (i, command)), "wb").write(bytes([command]) + b"\0".join(words))
PY

status=0
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t
  artifacts=$out/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  echo "== $t: ${seconds}s x ${jobs}"
  log=$out/$t.log
  set +e
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  # Inputs that once found a fault run first, every time.
  kept=()
  [ -d "$root/tests/fuzz/regressions/$t" ] && kept=("$root/tests/fuzz/regressions/$t")
  "$out/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "${parallel[@]}" \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds/$t" "${kept[@]}" >"$log" 2>&1
  rc=$?
  set -e
  # With -jobs the figures are in the workers' own logs.
  cat "$log" fuzz-*.log 2>/dev/null | grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done )" || true
  rm -f fuzz-*.log
  if [ $rc -ne 0 ] || ls "$artifacts" | grep -q .; then
    echo "!! $t found a fault: see $log and $artifacts"
    status=1
  fi
done
exit $status
