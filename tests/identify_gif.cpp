// The GIF block walk and its sub-block runs, over byte-built files.
#include <gtest/gtest.h>

#include <initializer_list>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the signature followed by a logical screen descriptor: width and height little-endian,
// the packed byte, then two zero bytes; with packed 0x80 the global table has size field 0, so 3 ×
// 2 = 6 bytes follow.
Bytes screen(const char* version, uint16_t w, uint16_t h, uint8_t packed) {
  Bytes s = bytesof(version);
  s.insert(s.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                     static_cast<uint8_t>(h >> 8), packed, 0, 0});
  return s;
}
// An image descriptor: separator 0x2C, left and top zero, width and height little-endian, then
// packed; packed 0x81 announces a local table of 3 × 2^2 = 12 bytes.
Bytes image(uint16_t w, uint16_t h, uint8_t packed) {
  return {0x2C, 0, 0, 0, 0, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
          static_cast<uint8_t>(h >> 8), packed};
}
const Bytes LZW = {0x02, 0x03, 0x84, 0x2D, 0x05, 0x00};  // code size, one sub-block, terminator
// Graphic control extension: introducer, label, one sub-block of four bytes, then the terminator.
const Bytes GCE = {0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0x00, 0x00};
// Comment extension of two sub-blocks, of 3 and 2 bytes, closed by a zero size.
const Bytes COMMENT = {0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x02, 'd', 'e', 0x00};
const Bytes TRAILER = {0x3B};

// Identifies from offset 0 with only GIF allowed by default; a rejected walk gives length 0.
int64_t walk(const Bytes& b, uint32_t mask = TYPE_GIF) {
  MemSource s{b};
  return identifyat(s, 0, mask).length;
}

struct Case {
  const char* name;
  Bytes source;
  int64_t length;
};

}  // namespace

TEST(GifWalk, BlockChain) {
  const Bytes plain = cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0), LZW, TRAILER});
  // A global table of size field 7 is 768 bytes; filled with trailer bytes,
  // a wrong skip would land on a trailer before any image.
  const Bytes bigtable = cat({screen("GIF89a", 2, 2, 0x87), Bytes(768, 0x3B), image(2, 2, 0), LZW, TRAILER});
  // The 12 trailer bytes fill exactly the local table, so a skip of any other size lands on a
  // trailer before the image data.
  const Bytes localtable = cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0x81), Bytes(12, 0x3B), LZW, TRAILER});
  // The six 0x2C bytes fill the small global table; misread, they would start a bogus image
  // descriptor.
  const Bytes ext87 = cat({screen("GIF87a", 2, 2, 0x80), Bytes(6, 0x2C), COMMENT, image(2, 2, 0), LZW, GCE,
                           image(1, 1, 0), LZW, TRAILER});
  auto whole = [](const Bytes& b) { return static_cast<int64_t>(b.size()); };
  // Rejected cases expect 0, not a partial length.
  const Case cases[] = {
      {"one image", plain, whole(plain)},
      {"bytes after the trailer are not counted", cat({plain, TRAILER, image(2, 2, 0)}), whole(plain)},
      {"global table of 768 bytes", bigtable, whole(bigtable)},
      {"local table", localtable, whole(localtable)},
      {"extensions and two images in a 87a file", ext87, whole(ext87)},
      {"screen 0 wide", cat({screen("GIF89a", 0, 2, 0), image(2, 2, 0), LZW, TRAILER}), 0},
      {"screen 0 high", cat({screen("GIF89a", 2, 0, 0), image(2, 2, 0), LZW, TRAILER}), 0},
      {"image 0 wide", cat({screen("GIF89a", 2, 2, 0), image(0, 2, 0), LZW, TRAILER}), 0},
      {"image 0 high", cat({screen("GIF89a", 2, 2, 0), image(2, 0, 0), LZW, TRAILER}), 0},
      {"trailer without an image", cat({screen("GIF89a", 2, 2, 0), GCE, TRAILER}), 0},
      {"unknown block", cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0), LZW, Bytes{0x00}, TRAILER}), 0},
      {"cut before the trailer", cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0), LZW}), 0},
      {"last sub-block runs past the end", cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0), Bytes{0x02, 0x05, 1, 2, 3}}), 0},
      {"image descriptor cut short", cat({screen("GIF89a", 2, 2, 0), Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2}}), 0},
      {"global table past the end", cat({screen("GIF89a", 2, 2, 0x87), Bytes(500, 0x3B)}), 0},
      {"header only", screen("GIF89a", 2, 2, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.source), c.length) << c.name;
}

// Image data is stepped over by its size bytes, never read.
TEST(GifWalk, ImageDataIsSkippedNotRead) {
  // LZW minimum code size 8, then 200 full sub-blocks of 255 random bytes and a zero terminator,
  // about 51,200 bytes in all.
  Bytes data = {0x08};
  for (int i = 0; i < 200; i++) {
    data.push_back(0xFF);
    Bytes block = randombytes(255, static_cast<uint32_t>(i));
    data.insert(data.end(), block.begin(), block.end());
  }
  data.push_back(0x00);
  const Bytes f = cat({screen("GIF89a", 300, 300, 0), image(300, 300, 0), data, TRAILER});
  MemSource s{f};
  EXPECT_EQ(identifyat(s, 0, TYPE_GIF).length, static_cast<int64_t>(f.size()));
  // The 200 size bytes plus the headers stay under 400, so this bound fails if any data byte is
  // read.
  EXPECT_LT(s.bytesRead, 400u);
}

TEST(GifWalk, SubBlockRuns) {
  // Offsets: 0 terminator; 1 size 3, "abc"; 5 terminator; 6 size 2, "xy"; 9 size 5 with only bytes
  // 10 and 11 after it.
  const Bytes src = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x02, 'x', 'y', 0x05, 1, 2};
  MemSource s{src};
  SourceView v = s.view();
  struct Run {
    int64_t position, after;
  };
  const Run runs[] = {
      {0, 1},                   // the terminator alone
      {1, 6},                   // one block, then the terminator
      {6, 0},                   // a block whose size runs past the source
      {9, 0},                   // size 5 with 2 bytes left
      {11, 0},                  // ends on a data byte read as size 2 with nothing after it
      {static_cast<int64_t>(src.size()), 0},
      {-1, 0},
  };
  // Each run is expected to give the position just past its terminator, or 0 when no terminator is
  // reached within the source.
  for (const Run& r : runs) EXPECT_EQ(subblocks(&v, r.position), r.after) << "from " << r.position;
  // With a stop requested, even the lone terminator at 0 gives 0.
  s.stopNow = 1;
  EXPECT_EQ(subblocks(&v, 0), 0);
}

TEST(GifWalk, StopAndReadFailure) {
  const Bytes f = cat({screen("GIF89a", 2, 2, 0), image(2, 2, 0), LZW, TRAILER});
  MemSource s{f};
  s.stopNow = 1;
  EXPECT_EQ(identifyat(s, 0, TYPE_GIF).length, 0);
  MemSource t{f};
  // Only the trailer's byte fails to read, so everything before it reads and the walk still must
  // answer 0.
  t.failFrom = static_cast<int64_t>(f.size()) - 1;
  t.failTo = t.failFrom + 1;
  EXPECT_EQ(identifyat(t, 0, TYPE_GIF).length, 0);
}
