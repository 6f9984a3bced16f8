// The PNG chunk walk over byte-built files: chunk order rules, lengths,
// CRCs and the chunk limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {

// Bit-at-a-time CRC-32 as PNG defines it, kept independent of the walker's.
uint32_t crc32of(const Bytes& b) {
  // Reflected CRC-32 with polynomial EDB88320, started at all ones and inverted at the end, one
  // bit per inner step. chunk passes it the type and the data, not the length.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}
// Appends v big-endian: put32(b, 13) adds 00 00 00 0D.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A chunk is the data length (type and CRC not counted), the four type bytes, the data, then the
// CRC over type and data.
Bytes chunk(const char* type, const Bytes& data) {
  Bytes c;
  put32(c, static_cast<uint32_t>(data.size()));
  Bytes body = cat({bytesof(type), data});
  c.insert(c.end(), body.begin(), body.end());
  put32(c, crc32of(body));
  return c;
}
// Thirteen data bytes: width, height, bit depth 8, then zeros for colour type, compression, filter
// and interlace.
Bytes ihdr(uint32_t w, uint32_t h) {
  Bytes d;
  put32(d, w);
  put32(d, h);
  d.insert(d.end(), {8, 0, 0, 0, 0});
  return chunk("IHDR", d);
}

const Bytes SIG = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes IHDR = ihdr(4, 3);
const Bytes IDAT = chunk("IDAT", {0x78, 0x9C, 0x01, 0x02, 0x03});
const Bytes IEND = chunk("IEND", {});

int64_t walk(const Bytes& b) {
  MemSource s{b};
  SourceView v = s.view();
  return png(&v, 0);
}

struct Case {
  const char* name;
  Bytes source;
  int64_t length;
};

}  // namespace

TEST(PngWalk, ChunkChain) {
  const Bytes plain = cat({SIG, IHDR, IDAT, IEND});
  const Bytes spread = cat({SIG, IHDR, chunk("gAMA", {0, 1, 0x86, 0xA0}), IDAT, chunk("zzZz", {1, 2}), IDAT,
                            chunk("tEXt", bytesof(std::string("Comment\0x", 9))), IEND});
  const Bytes bigchunk = cat({SIG, IHDR, chunk("zTXt", randombytes(10000, 4)), IDAT, IEND});
  // Twelve bytes, one short of 13, but with a correct CRC, so only the length can refuse it.
  Bytes wrongihdrlength = chunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 3, 8, 0, 0, 0});
  // The length 0x80000000 has its top bit set, and the source ends long before such a chunk would.
  Bytes toplength = cat({SIG, IHDR, Bytes{0x80, 0, 0, 0}, bytesof("IDAT"), Bytes(64, 0)});
  Bytes pastend = cat({SIG, IHDR, IDAT, chunk("tEXt", Bytes(40, 'a'))});
  // Cutting the last CRC byte leaves the tEXt chunk running past the end of the source.
  pastend.resize(pastend.size() - 1);
  // A later IHDR with width and height 0 is still found, so the IHDR checks apply only to the
  // first chunk.
  const Case cases[] = {
      {"smallest", plain, static_cast<int64_t>(plain.size())},
      {"bytes after IEND are not counted", cat({plain, IEND, randombytes(50, 1)}), static_cast<int64_t>(plain.size())},
      {"unknown chunks and split IDAT", spread, static_cast<int64_t>(spread.size())},
      {"chunk data over several blocks", bigchunk, static_cast<int64_t>(bigchunk.size())},
      {"first chunk not IHDR", cat({SIG, IDAT, IHDR, IDAT, IEND}), 0},
      {"IHDR of length 12", cat({SIG, wrongihdrlength, IDAT, IEND}), 0},
      {"IHDR of length 14", cat({SIG, chunk("IHDR", Bytes(14, 1)), IDAT, IEND}), 0},
      {"width 0", cat({SIG, ihdr(0, 3), IDAT, IEND}), 0},
      {"height 0", cat({SIG, ihdr(4, 0), IDAT, IEND}), 0},
      {"no IDAT", cat({SIG, IHDR, chunk("tEXt", bytesof(std::string("a\0b", 3))), IEND}), 0},
      {"IEND with data", cat({SIG, IHDR, IDAT, chunk("IEND", {0})}), 0},
      {"length with the top bit set", toplength, 0},
      {"chunk running past the source", pastend, 0},
      {"no IEND", cat({SIG, IHDR, IDAT, IDAT}), 0},
      {"a later IHDR is an ordinary chunk", cat({SIG, IHDR, IDAT, ihdr(0, 0), IEND}),
       static_cast<int64_t>(cat({SIG, IHDR, IDAT, ihdr(0, 0), IEND}).size())},
      {"signature only", SIG, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.source), c.length) << c.name;
}

// One damaged byte anywhere after the signature, in a length, a type, the
// data or a CRC, loses the file.
TEST(PngWalk, EveryDamagedByteIsCaught) {
  const Bytes f = cat({SIG, IHDR, chunk("tEXt", bytesof(std::string("Title\0x", 7))), IDAT, IEND});
  ASSERT_EQ(walk(f), static_cast<int64_t>(f.size()));
  // Each byte after the signature is flipped at its lowest and its highest bit. A flipped length
  // moves every later chunk boundary; any other flip leaves a CRC that no longer matches.
  for (size_t i = SIG.size(); i < f.size(); i++) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes bad = f;
      bad[i] ^= flip;
      EXPECT_EQ(walk(bad), 0) << "byte " << i << " flipped by " << int(flip);
    }
  }
}

// At most 99,999 chunks (IHDR and IDAT counted) before IEND.
TEST(PngWalk, ChunkLimit) {
  auto build = [](size_t extra) {
    Bytes f = cat({SIG, IHDR, IDAT});
    const Bytes empty = chunk("teSt", {});
    for (size_t i = 0; i < extra; i++) f.insert(f.end(), empty.begin(), empty.end());
    return cat({f, IEND});
  };
  // IHDR, IDAT and 99,997 empty chunks make 99,999 before IEND; one more is over the limit.
  const Bytes most = build(99997);
  EXPECT_EQ(walk(most), static_cast<int64_t>(most.size()));
  EXPECT_EQ(walk(build(99998)), 0);
}

// A large chunk is checked in bounded blocks, never in one read.
TEST(PngWalk, LargeChunkIsReadInBlocks) {
  const Bytes f = cat({SIG, IHDR, chunk("IDAT", randombytes(50000, 8)), IEND});
  MemSource s{f};
  SourceView v = s.view();
  EXPECT_EQ(png(&v, 0), static_cast<int64_t>(f.size()));
  EXPECT_LE(s.largestRead, 4120u);
  EXPECT_GE(s.bytesRead, f.size() - 8);  // every data byte went through the checksum
}

// A stop request is honoured between the blocks of one large chunk, not
// only once the whole chunk has been checked.
TEST(PngWalk, StopIsHonouredInsideALargeChunk) {
  const Bytes f = cat({SIG, IHDR, chunk("IDAT", randombytes(1 << 20, 9)), IEND});
  MemSource src{f};
  // At no more than 4120 bytes per read, a 1 MiB chunk needs over 250 reads. A 0 within 101 reads
  // shows the stop was seen inside the chunk.
  src.stopAfterReads = 100;
  SourceView v = src.view();
  EXPECT_EQ(png(&v, 0), 0);
  EXPECT_LE(src.reads, 101u);
}

TEST(PngWalk, StopReadFailureAndOffsets) {
  const Bytes f = cat({SIG, IHDR, IDAT, IEND});
  {
    MemSource s{f};
    s.stopNow = 1;
    SourceView v = s.view();
    EXPECT_EQ(png(&v, 0), 0);
  }
  {
    MemSource s{f};
    // The failing byte lies in the CRC of IEND, the last chunk.
    s.failFrom = static_cast<int64_t>(f.size()) - 2;
    s.failTo = s.failFrom + 1;
    SourceView v = s.view();
    EXPECT_EQ(png(&v, 0), 0);
  }
  // With three zero bytes in front, offset 3 gives the file's own length. Offset -3, and an offset
  // with only 4 bytes left, fewer than the signature, give 0.
  MemSource s{cat({Bytes(3, 0), f})};
  SourceView v = s.view();
  EXPECT_EQ(png(&v, 3), static_cast<int64_t>(f.size()));
  EXPECT_EQ(png(&v, -3), 0);
  EXPECT_EQ(png(&v, v.size - 4), 0);
}
