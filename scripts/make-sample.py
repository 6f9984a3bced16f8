#!/usr/bin/env python3
"""Builds the bundled sample disk image, sample/sample.img, and its manifest.

Every fixture file under tests/fixtures/ (real files made by real tools) is
planted at an odd offset between stretches of pseudo-random bytes, the way
deleted files lie on a disk. Skipped: files whose name begins with "bad_",
files listed in a tests/fixtures/*/nofind.txt, and files of no recognised
type (the scripts that made them, notes). The same fixtures always give the
same image, byte for byte: the random bytes come from SHA-256 in counter
mode over a fixed seed, and the fixtures are taken in sorted order.

sample/manifest.tsv has one line per planted file:
offset, length, type (the extension a scan reports), sha256, fixture path.

Usage: python3 scripts/make-sample.py [--out DIR]
"""
import argparse
import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")

# File extension -> the type a scan reports for it.
TYPES = {
    "mp3": "mp3", "wav": "wav", "flac": "flac", "m4a": "m4a", "ogg": "ogg", "oga": "ogg",
    "opus": "ogg", "spx": "ogg", "aac": "aac", "jpg": "jpg", "jpeg": "jpg", "png": "png",
    "gif": "gif", "webp": "webp", "bmp": "bmp", "mp4": "mp4", "avi": "avi", "mkv": "mkv",
    "webm": "mkv", "pdf": "pdf", "zip": "zip", "docx": "docx", "xlsx": "xlsx", "pptx": "pptx",
    "mov": "mov",
}

SEED = b"quillmarsh sample image"


class Stream:
    """Deterministic pseudo-random bytes: SHA-256 of the seed and a counter."""

    def __init__(self, seed):
        self.seed = seed
        self.counter = 0
        self.pending = b""

    def take(self, n):
        while len(self.pending) < n:
            block = hashlib.sha256(self.seed + self.counter.to_bytes(8, "little")).digest()
            self.counter += 1
            self.pending += block
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def number(self, low, high):
        """An integer in [low, high]."""
        span = high - low + 1
        return low + int.from_bytes(self.take(8), "little") % span


def fixtures():
    skipped = set()
    for area in sorted(os.listdir(FIXTURES)):
        listing = os.path.join(FIXTURES, area, "nofind.txt")
        if os.path.isfile(listing):
            with open(listing, encoding="utf-8") as f:
                for line in f:
                    name = line.split("#", 1)[0].strip()
                    if name:
                        skipped.add(os.path.join(area, name))
    found = []
    for area in sorted(os.listdir(FIXTURES)):
        folder = os.path.join(FIXTURES, area)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            rel = os.path.join(area, name)
            ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
            if name.startswith("bad_") or rel in skipped or ext not in TYPES:
                continue
            if os.path.isfile(os.path.join(folder, name)):
                found.append((rel, TYPES[ext]))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "sample"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    rng = Stream(SEED)
    image = bytearray()
    lines = ["# offset\tlength\ttype\tsha256\tfixture"]
    for rel, kind in fixtures():
        with open(os.path.join(FIXTURES, rel), "rb") as f:
            data = f.read()
        # An odd gap, so that no file starts on a sector boundary and only a
        # deep scan finds them all.
        gap = rng.number(20000, 120000) | 1
        image += rng.take(gap)
        if len(image) % 2 == 0:
            image += rng.take(1)
        lines.append("%d\t%d\t%s\t%s\t%s" % (len(image), len(data), kind, hashlib.sha256(data).hexdigest(), rel))
        image += data
    image += rng.take(rng.number(20000, 60000))

    with open(os.path.join(args.out, "sample.img"), "wb") as f:
        f.write(image)
    with open(os.path.join(args.out, "manifest.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("sample.img: %d bytes, %d files" % (len(image), len(lines) - 1), file=sys.stderr)


if __name__ == "__main__":
    main()
