// The BMP header check over byte-built headers, through the dispatch (the
// head carries the file header, the rest is read).
#include <gtest/gtest.h>

#include <algorithm>

#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

// Writes v little-endian, low byte first: 0x1234 puts 0x34 at `at` and 0x12 at `at + 1`. There is
// no bounds check, so the caller must size `b` first.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes v as four little-endian bytes: 0x00000078 puts 0x78 at `at` and zeros in the three bytes
// after it.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The case table fills these by aggregate order: file size, pixel offset, header size, width,
// height, planes, bits.
struct Header {
  uint32_t filesize, pixels, dib;
  int32_t width, height;
  uint16_t planes, bits;
};

// A file of exactly filesize bytes (at least enough for the header fields).
Bytes bitmap(const Header& h) {
  // The buffer is at least 40 bytes, so every field up to byte 29 fits even when the stated size
  // is smaller. For "file size 25" the source holds 40 bytes but the header still says 25.
  Bytes b(std::max<size_t>(h.filesize, 40), 0x00);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, h.filesize);
  put32(b, 10, h.pixels);
  put32(b, 14, h.dib);
  // A header size of 12 takes 16-bit width, height, planes and bits at 18 to 25. Any other size
  // takes 32-bit width and height at 18 and 22, then planes at 26 and bits at 28. The casts keep
  // negative sizes as two's complement.
  if (h.dib == 12) {
    put16(b, 18, static_cast<uint16_t>(h.width));
    put16(b, 20, static_cast<uint16_t>(h.height));
    put16(b, 22, h.planes);
    put16(b, 24, h.bits);
  } else {
    put32(b, 18, static_cast<uint32_t>(h.width));
    put32(b, 22, static_cast<uint32_t>(h.height));
    put16(b, 26, h.planes);
    put16(b, 28, h.bits);
  }
  return b;
}

}  // namespace

TEST(BmpCheck, Headers) {
  struct Case {
    const char* name;
    Header h;
    int64_t length;
  };
  // A length of 0 means not found; otherwise it equals the stated file size. The pixel offset must
  // clear 14 plus the header size: 14 + 40 = 54, so 53 fails, and 14 + 124 = 138, so 137 fails.
  const Case cases[] = {
      {"core header", {32, 26, 12, 1, 1, 1, 24}, 32},
      {"core header, planes 0", {32, 26, 12, 1, 1, 0, 24}, 0},
      {"core header, planes 2", {32, 26, 12, 1, 1, 2, 24}, 0},
      {"core header, width 0", {32, 26, 12, 0, 1, 1, 24}, 0},
      {"core header, height 0", {32, 26, 12, 1, 0, 1, 24}, 0},
      {"pixels not below the file size", {26, 26, 12, 1, 1, 1, 24}, 0},
      {"file size 25", {25, 26, 12, 1, 1, 1, 24}, 0},
      {"pixel offset 25", {64, 25, 12, 1, 1, 1, 24}, 0},
      {"info header, 24 bits, pixels at 54", {120, 54, 40, 4, 4, 1, 24}, 120},
      {"info header, pixels at 53 overlap the header", {120, 53, 40, 4, 4, 1, 24}, 0},
      {"info header, 2 bits", {120, 54, 40, 4, 4, 1, 2}, 0},
      {"info header, 0 bits", {120, 54, 40, 4, 4, 1, 0}, 0},
      {"info header, planes 2", {120, 54, 40, 4, 4, 2, 24}, 0},
      {"info header, top-down (negative height)", {120, 54, 40, 4, -4, 1, 32}, 120},
      {"info header, negative width", {120, 54, 40, -4, 4, 1, 8}, 120},
      {"info header, width 0", {120, 54, 40, 0, 4, 1, 8}, 0},
      {"V2 header", {200, 66, 52, 2, 2, 1, 16}, 200},
      {"V3 header", {200, 70, 56, 2, 2, 1, 1}, 200},
      {"V4 header", {200, 122, 108, 2, 2, 1, 4}, 200},
      {"V5 header", {300, 138, 124, 2, 2, 1, 32}, 300},
      {"V5 header, pixels at 137", {300, 137, 124, 2, 2, 1, 32}, 0},
      {"64-byte header is not one of ours", {300, 78, 64, 2, 2, 1, 24}, 0},
      {"header size 0", {300, 78, 0, 2, 2, 1, 24}, 0},
  };
  for (const Case& c : cases) {
    MemSource s{bitmap(c.h)};
    CarveResult r = identifyat(s, 0, TYPE_BMP);
    EXPECT_EQ(r.length, c.length) << c.name;
    // The type is checked only for finds; nothing is asserted about a failed result's type.
    if (c.length) {
      EXPECT_EQ(r.type, TYPE_BMP) << c.name;
    }
  }
}

// The stated size is the length; it is never cut down to what the source
// holds, nor grown to what the pixels would need.
TEST(BmpCheck, StatedSizeIsTheLength) {
  Bytes f = bitmap({100, 54, 40, 4, 4, 1, 24});
  MemSource whole{f};
  EXPECT_EQ(identifyat(whole, 0, TYPE_BMP).length, 100);
  // One byte short: the stated 100 exceeds the 99-byte source, so nothing is found.
  MemSource shortsrc{Bytes(f.begin(), f.end() - 1)};
  EXPECT_EQ(identifyat(shortsrc, 0, TYPE_BMP).length, 0);
  Bytes more = f;
  // The 4,900 extra 0x77 bytes do not lengthen the find past the stated 100.
  more.resize(5000, 0x77);
  MemSource longsrc{more};
  EXPECT_EQ(identifyat(longsrc, 0, TYPE_BMP).length, 100);
  MemSource huge{f};
  // A stated size of 0xFFFFFFFF lies beyond the 100-byte source, so nothing is found.
  put32(huge.data, 2, 0xFFFFFFFFu);
  EXPECT_EQ(identifyat(huge, 0, TYPE_BMP).length, 0);
}

// The candidate test insists on zero reserved fields; a direct identify
// (as restore makes) does not look at them.
TEST(BmpCheck, ReservedBytesAreLeftToTheCandidateTest) {
  Bytes f = bitmap({120, 54, 40, 4, 4, 1, 24});
  // Byte 7 lies in the reserved bytes 6 to 9, which `bitmap` leaves zero.
  f[7] = 0x01;
  EXPECT_EQ(candidate(f.data(), TYPE_BMP), 0);
  MemSource s{f};
  CarveResult r = identifyat(s, 0, TYPE_BMP);
  EXPECT_EQ(r.length, 120);
  EXPECT_EQ(r.type, TYPE_BMP);
  f[7] = 0x00;
  EXPECT_EQ(candidate(f.data(), TYPE_BMP), 1);
}

TEST(BmpCheck, ReadFailure) {
  MemSource s{bitmap({120, 54, 40, 4, 4, 1, 24})};
  // The failing byte 20 lies inside the 32-bit width field, which is read after the head.
  s.failFrom = 20;
  s.failTo = 21;
  EXPECT_EQ(identifyat(s, 0, TYPE_BMP).length, 0);
}
