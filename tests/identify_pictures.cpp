// Picture files written by real tools, found with their exact lengths alone
// and inside random bytes; damaged and cut copies are not found; random and
// mutated input never makes a walker read outside the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

constexpr uint32_t PICTURES = TYPE_JPEG | TYPE_PNG | TYPE_GIF | TYPE_BMP;

struct Fixture {
  const char* name;
  uint32_t type;
};
const Fixture FIXTURES[] = {
    {"pictures/baseline.jpg", TYPE_JPEG},     {"pictures/progressive.jpg", TYPE_JPEG},
    {"pictures/exif_thumb.jpg", TYPE_JPEG},   {"pictures/restart.jpg", TYPE_JPEG},
    {"pictures/ancillary.png", TYPE_PNG},     {"pictures/interlaced.png", TYPE_PNG},
    {"pictures/still87a.gif", TYPE_GIF},      {"pictures/animated89a.gif", TYPE_GIF},
    {"pictures/truecolor24.bmp", TYPE_BMP},   {"pictures/palette8.bmp", TYPE_BMP},
    {"pictures/core12.bmp", TYPE_BMP},
};

}  // namespace

TEST(PictureFixtures, FoundWithExactLengthAloneAndPlanted) {
  for (const Fixture& f : FIXTURES) {
    const Bytes file = readfixture(f.name);
    ASSERT_GT(file.size(), 16u) << f.name;
    EXPECT_EQ(candidate(file.data(), f.type), 1) << f.name;

    MemSource alone{file};
    CarveResult r = identifyat(alone, 0, TYPE_ALL);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size())) << f.name;
    EXPECT_EQ(r.type, f.type) << f.name;

    MemSource planted{embed(file, 1001, 777, 42)};
    r = identifyat(planted, 1001, TYPE_ALL);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size())) << f.name << " planted";
    EXPECT_EQ(r.type, f.type) << f.name << " planted";

    // Not enabled: not found, even though the signature is there.
    EXPECT_EQ(identifyat(alone, 0, TYPE_ALL & ~f.type).length, 0) << f.name;
  }
}

// A file that ends early is lost whole: nothing past the end of the source
// is assumed, and no partial length is given.
TEST(PictureFixtures, CutShortIsNotFound) {
  for (const Fixture& f : FIXTURES) {
    const Bytes file = readfixture(f.name);
    for (size_t keep : {file.size() - 1, file.size() - 2, file.size() / 2, size_t{20}}) {
      MemSource s{Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(keep))};
      EXPECT_EQ(identifyat(s, 0, TYPE_ALL).length, 0) << f.name << " cut to " << keep;
    }
  }
}

TEST(PictureFixtures, DamagedPngChecksumIsNotFound) {
  for (const char* name : {"pictures/ancillary.png", "pictures/interlaced.png"}) {
    const Bytes file = readfixture(name);
    // A byte of the IHDR data, of the compressed data, of a late text chunk
    // and of the IEND checksum.
    for (size_t at : {size_t{20}, file.size() / 2, file.size() - 30, file.size() - 1}) {
      MemSource s{file};
      s.data[at] ^= 0x10;
      EXPECT_EQ(identifyat(s, 0, TYPE_PNG).length, 0) << name << " byte " << at;
    }
  }
}

// baseline.jpg as ImageMagick wrote it: APP0 at 2 (length 16), DQT at 0x14,
// the frame header at 0x9E (height at 0xA3, width at 0xA5), SOS at 0x145,
// the end marker last.
TEST(PictureFixtures, DamagedJpegStructureIsNotFound) {
  const Bytes file = readfixture("pictures/baseline.jpg");
  ASSERT_EQ(file[0x14], 0xFF);
  ASSERT_EQ(file[0x15], 0xDB);
  ASSERT_EQ(file[0x9F], 0xC0);
  ASSERT_EQ(file[0xA3], 0x00);  // height 64 and width 96: high bytes 0
  ASSERT_EQ(file[0xA5], 0x00);
  ASSERT_EQ(file[0x146], 0xDA);
  ASSERT_EQ(file[file.size() - 1], 0xD9);
  struct Damage {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Damage damages[] = {
      {"APP0 one byte longer", 0x05, 17},
      {"DQT marker lost its FF", 0x14, 0xFE},
      {"frame height 0", 0xA4, 0x00},
      {"frame width 0", 0xA6, 0x00},
      {"SOS marker lost its FF", 0x145, 0x00},
      {"end marker turned into a start marker", file.size() - 1, 0xD8},
  };
  for (const Damage& d : damages) {
    MemSource s{file};
    s.data[d.at] = d.value;
    EXPECT_EQ(identifyat(s, 0, TYPE_JPEG).length, 0) << d.name;
  }
}

TEST(PictureFixtures, ExifThumbnailEndDoesNotEndTheFile) {
  const Bytes file = readfixture("pictures/exif_thumb.jpg");
  // The thumbnail's own end marker lies well inside the file.
  const uint8_t eoi[2] = {0xFF, 0xD9};
  auto thumbend = std::search(file.begin() + 3, file.end(), eoi, eoi + 2);
  ASSERT_LT(thumbend + 2, file.end());
  MemSource s{file};
  EXPECT_EQ(identifyat(s, 0, TYPE_JPEG).length, static_cast<int64_t>(file.size()));
}

// Head FF D8 FF E0 with the audio syncs enabled too: D8 fails both sync
// tests, so the JPEG branch decides.
TEST(PictureFixtures, JpegHeadWithAudioTypesEnabled) {
  const Bytes file = readfixture("pictures/baseline.jpg");
  const uint32_t mask = TYPE_MP3 | TYPE_AAC | TYPE_JPEG;
  EXPECT_EQ(candidate(file.data(), mask), 1);
  EXPECT_EQ(candidate(file.data(), TYPE_MP3 | TYPE_AAC), 0);
  MemSource s{file};
  CarveResult r = identifyat(s, 0, mask);
  EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
  EXPECT_EQ(r.type, TYPE_JPEG);
}

namespace {

// Walks one source at offset with the picture types enabled and checks what
// must hold whatever the bytes are.
CarveResult survive(const Bytes& data, int64_t offset, const std::string& what) {
  MemSource src{data};
  SourceView v = src.view();
  uint8_t head[16] = {};
  for (size_t i = 0; i < 16 && offset + static_cast<int64_t>(i) < v.size; i++) head[i] = data[offset + i];
  CarveResult r = identify(&v, offset, head, PICTURES);
  EXPECT_GE(r.length, 0) << what;
  EXPECT_LE(r.length, v.size - offset) << what;
  if (r.length > 0) {
    EXPECT_NE(r.type & PICTURES, 0u) << what;
  }
  EXPECT_LE(src.largestRead, 4120u) << what;
  return r;
}

}  // namespace

// Long entropy-coded data is searched in bounded blocks, never in one read.
TEST(PictureRobustness, LongScanDataIsReadInBlocks) {
  Bytes file = readfixture("pictures/baseline.jpg");
  file.insert(file.end() - 2, 20000, 0x11);
  EXPECT_EQ(survive(file, 0, "long scan data").length, static_cast<int64_t>(file.size()));
}

TEST(PictureRobustness, TruncatedMutatedAndRandomInputs) {
  std::mt19937 rng(2024);
  for (const Fixture& f : FIXTURES) {
    const Bytes file = readfixture(f.name);
    for (size_t keep = 16; keep <= file.size(); keep += (keep < 64 ? 1 : 7)) {
      survive(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(keep)), 0, std::string(f.name) + " cut");
    }
    for (int round = 0; round < 400; round++) {
      Bytes m = file;
      int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; c++) m[8 + rng() % (m.size() - 8)] = static_cast<uint8_t>(rng());
      survive(m, 0, std::string(f.name) + " flipped");
    }
    // Length fields replaced by the largest values of their widths.
    for (int round = 0; round < 200; round++) {
      Bytes m = file;
      size_t at = 2 + rng() % (m.size() - 6);
      const uint8_t big[4] = {static_cast<uint8_t>(round % 2 ? 0xFF : 0x7F), 0xFF, 0xFF, 0xFF};
      std::copy(big, big + 4, m.begin() + static_cast<ptrdiff_t>(at));
      survive(m, 0, std::string(f.name) + " huge length");
      m.resize(at + 4);
      survive(m, 0, std::string(f.name) + " huge length, cut");
    }
    // The file planted near the end of a source with its tail missing.
    Bytes planted = embed(file, 333, 0, 9);
    planted.resize(planted.size() - file.size() / 3);
    survive(planted, 333, std::string(f.name) + " planted and cut");
  }

  // Random bytes behind each signature.
  const Bytes heads[] = {
      {0xFF, 0xD8, 0xFF}, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, bytesof("GIF87a"), bytesof("GIF89a"),
      {'B', 'M'},
  };
  for (int round = 0; round < 3000; round++) {
    const Bytes& h = heads[round % std::size(heads)];
    Bytes data = randombytes(16 + rng() % 6000, static_cast<uint32_t>(round));
    std::copy(h.begin(), h.end(), data.begin());
    // A run of fill bytes right after the signature.
    if (round % 3 == 0) std::fill(data.begin() + static_cast<ptrdiff_t>(h.size()), data.begin() + 16, 0xFF);
    survive(data, 0, "random behind a signature, round " + std::to_string(round));
  }
}
