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
  pdfpoint   PDF headers each followed by four trailers whose numbers point at
             different places, none of them a section (every position and
             number a multiple of 8, so no number meets the "xref" of a
             "startxref");
  pdfwide    the same with about a million different numbers: more than a
             summary of the trailers once held;
  interleave eight archives whose entries hold each other's next headers, so
             that no walk from one meets another's;
  manywalks  the same with a hundred archives, more walks than a memory of a
             fixed number of them keeps;
  zipinzip   small archives back to back (written by Python's zipfile), each
             with a second entry on a 512-byte boundary, behind an entry whose
             end is lost: the searches from those entries meet every later end
             record, as in a disk full of small Office files;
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


def pdfpoint(size, spread=512):
    rng = random.Random(7)
    out = bytearray()
    while len(out) < size:
        out += b"%PDF-1.4\nqqqqqqq"
        for _ in range(4):
            t = b"startxref\n%d\n%%%%EOF\n" % (rng.randrange(spread) * 8)
            out += t + b"q" * (-len(t) % 8)
    return bytes(out)


def interleave(size, k=8):
    step = 40
    n = size // (step * k) + 1
    out = bytearray(step * (k * n + k))
    for i in range(k * n):
        at = step * i
        struct.pack_into("<IHHHHHIIIHH", out, at, 0x04034B50, 20, 0, 0, 0, 0, 0, step * k - 31, step * k - 31, 1, 0)
        out[at + 30] = ord("a")
    return bytes(out)


def zipinzip(size):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a", b"a" * (512 - 31))
        z.writestr("b", b"bb")
    one = buf.getvalue()
    lost = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 0, 0, 0, 0, 0, 0, 1, 0) + b"x"
    # Archives at 512-byte steps: each second entry sits on a boundary.
    return lost + bytes(512 - len(lost)) + (one + bytes(-len(one) % 512)) * (size // 512 + 1)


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
    elif kind == "pdfpoint":
        data = pdfpoint(size)
    elif kind == "pdfwide":
        data = pdfpoint(size, 1 << 20)
    elif kind == "interleave":
        data = interleave(size)
    elif kind == "manywalks":
        data = interleave(size, 100)
    elif kind == "zipinzip":
        data = zipinzip(size)
    else:
        sys.exit("unknown kind " + kind)
    data = data[:size]
    data += random.Random(2).randbytes(size - len(data))
    open(out, "wb").write(data)


if __name__ == "__main__":
    main()
