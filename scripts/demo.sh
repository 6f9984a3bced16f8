#!/usr/bin/env bash
# The main job, end to end, on the bundled sample image: build the program,
# scan the image into a fresh destination, list what was found, check every
# planted file was found at its offset with its length, (where the
# program can restore) restore everything and check each file's SHA-256,
# and write the gallery page of the finds. QM_DEMO_KEEP=1 keeps the
# destination (and so the page) instead of removing it at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target quillmarsh >/dev/null
qm=build-demo/cli/quillmarsh

[ -f sample/sample.img ] || python3 scripts/make-sample.py
out=$(mktemp -d)
[ "${QM_DEMO_KEEP:-0}" = 1 ] || trap 'rm -rf "$out"' EXIT

echo "== quillmarsh scan sample/sample.img $out"
"$qm" scan sample/sample.img "$out"
echo "== quillmarsh list sample/sample.img $out"
"$qm" list sample/sample.img "$out" | tee "$out/list.tsv"

restore=0
if "$qm" --help | grep -q "quillmarsh restore"; then
  echo "== quillmarsh restore sample/sample.img $out --all"
  "$qm" restore sample/sample.img "$out" --all
  restore=1
fi

gallery=""
if "$qm" --help | grep -q "quillmarsh gallery"; then
  echo "== quillmarsh gallery sample/sample.img $out"
  gallery=$("$qm" gallery sample/sample.img "$out")
  echo "$gallery"
  [ -s "$gallery" ]
fi

python3 - "$out" "$restore" <<'PY'
import glob, hashlib, os, sys
out, restore = sys.argv[1], sys.argv[2] == "1"
listed = {}
for line in open(os.path.join(out, "list.tsv"), encoding="utf-8"):
    number, offset, length, kind, name = line.rstrip("\n").split("\t")[:5]
    listed[int(offset)] = (int(length), kind, name)
folder = glob.glob(os.path.join(out, "Quillmarsh_*"))[0]
bad = 0
planted = 0
for line in open("sample/manifest.tsv", encoding="utf-8"):
    if line.startswith("#"):
        continue
    offset, length, kind, sha, fixture = line.rstrip("\n").split("\t")
    offset, length = int(offset), int(length)
    planted += 1
    got = listed.get(offset)
    if got is None or got[0] != length:
        print("NOT FOUND  %s at %d (%d bytes)%s" % (fixture, offset, length,
              "" if got is None else ": found %d bytes" % got[0]))
        bad += 1
        continue
    if got[1] != kind:
        print("OTHER TYPE %s at %d: %s, expected %s" % (fixture, offset, got[1], kind))
        bad += 1
    if restore:
        path = os.path.join(folder, got[2])
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest() if os.path.exists(path) else "missing"
        if digest != sha:
            print("DIFFERENT  %s restored as %s: %s" % (fixture, got[2], digest))
            bad += 1
extra = len(listed) - (planted - bad)
print("%d of %d planted files found at their offset with their exact length%s; %d other finds"
      % (planted - bad, planted, " and restored byte for byte" if restore else "", max(extra, 0)))
if not restore:
    print("(restore is not in this build: the SHA-256 check was skipped)")
sys.exit(1 if bad else 0)
PY
status=$?
if [ -n "$gallery" ]; then
  if [ "${QM_DEMO_KEEP:-0}" = 1 ]; then
    echo "gallery: $gallery"
  else
    echo "gallery written (removed with the demo's folder; QM_DEMO_KEEP=1 keeps it)"
  fi
fi
exit $status
