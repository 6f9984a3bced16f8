#!/usr/bin/env python3
"""Disk images for the whole-scan benchmark.

  makeimage.py random SIZE OUT FIXTUREDIR...   random bytes with every fixture
                                               file planted several times at odd offsets
  makeimage.py text SIZE OUT CORPUS...         stretches of text and of zeros
  makeimage.py dense SIZE OUT FIXTUREDIR...    fixture files back to back, each starting
                                               on a 4 KiB cluster, like a full file system
  makeimage.py type NAME SIZE OUT FIXTUREDIR   only the fixture files of one type
                                               (jpeg, flac, ...), back to back, in turn
  makeimage.py damaged SIZE OUT                random bytes with runs of archive entries
                                               whose end record is lost and of document
                                               headers without a trailer

Both are the same for the same arguments (a fixed seed), so two runs of the
benchmark scan the same bytes.
"""
import os
import random
import struct
import subprocess
import sys

SLICE = 4 << 20
COPIES = 6  # copies of each fixture in the random image
CORPUS = 32 << 20  # text enough to repeat rarely


def fixtures(dirs):
    out = []
    for d in dirs:
        for root, _, names in os.walk(d):
            for n in sorted(names):
                if n.endswith((".sh", ".py", ".md", ".txt")):
                    continue  # the makers and their notes, not files a user loses
                with open(os.path.join(root, n), "rb") as f:
                    data = f.read()
                if data:
                    out.append((os.path.join(root, n), data))
    return out


def randomfill(out, size, rng):
    # AES in counter mode over zeros: the same bytes for the same key, at
    # several GB/s, where Python's own generator manages a few hundred MB/s.
    try:
        with open(out, "wb") as f:
            enc = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-pass", "pass:quillmarsh",
                                    "-in", "/dev/zero"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            left = size
            while left > 0:
                b = enc.stdout.read(min(SLICE, left))
                if not b:
                    raise OSError("openssl ended early")
                f.write(b)
                left -= len(b)
            enc.kill()
            enc.wait()
        return
    except OSError:
        pass
    with open(out, "wb") as f:
        left = size
        while left > 0:
            n = min(SLICE, left)
            f.write(rng.randbytes(n))
            left -= n


def randomimage(size, out, dirs):
    rng = random.Random(20261216)
    randomfill(out, size, rng)
    with open(out, "r+b") as f:
        files = fixtures(dirs)
        # One plant per stretch of equal width, at an odd offset inside it,
        # so that no two plants overlap and none is aligned to 512.
        plants = [data for _, data in files for _ in range(COPIES)]
        rng.shuffle(plants)
        if not plants:
            return 0
        width = size // len(plants)
        biggest = max(len(p) for p in plants)
        if width <= biggest + 2:
            sys.exit("image too small for the fixtures")
        for i, data in enumerate(plants):
            at = i * width + rng.randrange(0, width - len(data) - 1) | 1
            f.seek(at)
            f.write(data)
        return len(plants)


def textimage(size, out, corpus):
    text = bytearray()
    for path in corpus:
        for root, _, names in os.walk(path) if os.path.isdir(path) else [("", None, [path])]:
            for n in sorted(names):
                p = os.path.join(root, n)
                try:
                    with open(p, "rb") as f:
                        b = f.read()
                except OSError:
                    continue
                if b"\0" not in b[:4096]:  # text only: no fixtures, no objects
                    text += b
                if len(text) >= CORPUS:
                    break
            if len(text) >= CORPUS:
                break
    if len(text) < (1 << 16):
        sys.exit("corpus too small")
    rng = random.Random(20261217)
    zeros = bytes(SLICE)
    with open(out, "wb") as f:
        left = size
        while left > 0:
            n = min(SLICE, left)
            # Like a used disk: about half text and source, the rest zeros,
            # in pieces of 4 KiB to 1 MiB.
            piece = bytearray()
            while len(piece) < n:
                k = min(n - len(piece), rng.choice((4096, 65536, 262144, 1 << 20)))
                if rng.random() < 0.5:
                    piece += zeros[:k]
                else:
                    at = rng.randrange(0, len(text))
                    chunk = text[at:at + k]
                    while len(chunk) < k:
                        chunk += text[:k - len(chunk)]
                    piece += chunk
            f.write(piece)
            left -= n


def denseimage(size, out, dirs):
    rng = random.Random(20261218)
    files = [data for _, data in fixtures(dirs)]
    if not files:
        sys.exit("no fixtures")
    count = 0
    with open(out, "wb") as f:
        at = 0
        order = []
        while True:
            if not order:
                order = files[:]
                rng.shuffle(order)
            data = order.pop()
            room = -len(data) % 4096
            if at + len(data) + room > size:
                break
            f.write(data)
            f.write(bytes(room))
            at += len(data) + room
            count += 1
        f.write(bytes(size - at))
    return count


def damagedimage(size, out):
    rng = random.Random(20261219)
    randomfill(out, size, rng)
    runs = 0
    with open(out, "r+b") as f:
        # Every 16 MiB: 2,000 stored entries of an archive whose central
        # directory and end record are gone, then 1,500 document headers
        # with no trailer anywhere after them.
        for base in range(0, size - (4 << 20), 16 << 20):
            run = bytearray()
            for i in range(2000):
                name = b"part%d.txt" % i
                data = rng.randbytes(40 + rng.randrange(40))
                run += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, len(data), len(data), len(name), 0)
                run += name + data
            for i in range(1500):
                run += b"%PDF-1.4\n" + rng.randbytes(200)
            f.seek(base + 1001)
            f.write(run)
            runs += 1
    return runs


# The fixture file extensions of each type: a disk full of one kind of file.
TYPES = {"mp3": ("mp3",), "wav": ("wav",), "flac": ("flac",), "m4a": ("m4a",), "ogg": ("ogg", "opus", "spx"),
         "aac": ("aac",), "jpeg": ("jpg",), "png": ("png",), "gif": ("gif",), "webp": ("webp",), "bmp": ("bmp",),
         "mp4": ("mp4",), "avi": ("avi",), "mkv": ("mkv", "webm"), "pdf": ("pdf",), "zip": ("zip",),
         "docx": ("docx",), "xlsx": ("xlsx",), "pptx": ("pptx",), "mov": ("mov",)}


def typeimage(name, size, out, dirs):
    exts = tuple("." + e for e in TYPES[name])
    files = [data for path, data in fixtures(dirs) if path.endswith(exts)]
    if not files:
        sys.exit("no fixture of type " + name)
    # The files in turn, whole, until the next would not fit; zeros after.
    with open(out, "wb") as f:
        written = count = 0
        while True:
            data = files[count % len(files)]
            if written + len(data) > size:
                break
            f.write(data)
            written += len(data)
            count += 1
        f.write(bytes(size - written))
    return count


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "type":
        print(typeimage(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]))
        return
    if len(sys.argv) < 4 or sys.argv[1] not in ("random", "text", "dense", "damaged"):
        sys.exit(__doc__)
    size = int(sys.argv[2])
    if sys.argv[1] == "random":
        print(randomimage(size, sys.argv[3], sys.argv[4:]))
    elif sys.argv[1] == "dense":
        print(denseimage(size, sys.argv[3], sys.argv[4:]))
    elif sys.argv[1] == "damaged":
        print(damagedimage(size, sys.argv[3]))
    else:
        textimage(size, sys.argv[3], sys.argv[4:])


main()
