#!/usr/bin/env python3
"""Writes an image of SIZE bytes made of one kind of damage that once made
the scan's cost grow with the square of its size:

  zipunit    a 41-byte local header unit (stored, sizes 10/10, name "a",
             10 bytes of data) repeated, no directory;
  cutoff     a real archive of small entries (written by Python's zipfile)
             whose central directory is cut off;
  manyzip    a real archive of small entries with its directory intact; from
             65,535 entries on its end record says 0xFFFF and it is refused;
  pdfnotrail "%PDF-1.4\\n", 100 bytes, "%%EOF\\n" repeated (no "startxref");
  random     pseudo-random bytes, the yardstick.

Usage: damage.py KIND SIZE OUT
"""
import io
import random
import struct
import sys
import zipfile


def zipunit(size):
    unit = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, 0, 10, 10, 1, 0) + b"a" + b"0123456789"
    assert len(unit) == 41
    return unit * (size // len(unit) + 1)


def archive(size, cut):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        n = 0
        # A stored entry with a short name and 8 bytes costs 47 bytes of
        # local entry and 55 of directory.
        per = 47 if cut else 102
        while n * per < size:
            z.writestr("f%05x" % n, b"%08x" % n)
            n += 1
    data = buf.getvalue()
    if cut:
        end = data.rfind(b"PK\x05\x06")
        (cd,) = struct.unpack_from("<I", data, end + 16)
        if data.rfind(b"PK\x06\x06") >= 0:  # 64-bit end record: its own offset field
            z64 = data.rfind(b"PK\x06\x06")
            (cd,) = struct.unpack_from("<Q", data, z64 + 48)
        data = data[:cd]
    return data


def pdfnotrail(size):
    unit = b"%PDF-1.4\n" + bytes(random.Random(5).randrange(32, 127) for _ in range(100)) + b"%%EOF\n"
    return unit * (size // len(unit) + 1)


def main():
    kind, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "random":
        data = random.Random(1).randbytes(size)
    elif kind == "zipunit":
        data = zipunit(size)
    elif kind == "cutoff":
        data = archive(size, True)
    elif kind == "manyzip":
        data = archive(size, False)
    elif kind == "pdfnotrail":
        data = pdfnotrail(size)
    else:
        sys.exit("unknown kind " + kind)
    data = data[:size]
    data += random.Random(2).randbytes(size - len(data))
    open(out, "wb").write(data)


if __name__ == "__main__":
    main()
