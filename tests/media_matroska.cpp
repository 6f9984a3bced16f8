// Matroska and WebM: files made by two real muxers, byte-built element
// layouts for each rule, EBML integers, and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>

#include "identify/identify.h"
#include "media/matroska.h"
#include "media/media.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

// Appends each part in order into one buffer; every element layout in this file is built from
// these joins.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A data size in the shortest EBML form that holds it.
Bytes size(uint64_t n) {
  // Picks the fewest bytes whose value range excludes the all-ones pattern, because all ones means
  // an unknown size. For example, n = 126 stays at one byte and becomes 0xFE, but n = 127 needs
  // two bytes and becomes 0x40 0x7F.
  int length = 1;
  while (length < 8 && n >= (uint64_t{1} << (7 * length)) - 1) length++;
  Bytes b;
  // Writes the low length bytes of n most significant first; the marker bit is added on top on the
  // next line.
  for (int i = length - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  // Sets the length marker in the first byte: 0x80 for one byte, 0x40 for two, down to 0x01 for
  // eight.
  b[0] |= static_cast<uint8_t>(0x80 >> (length - 1));
  return b;
}
// A size written in all eight bytes, as muxers that patch it in later do.
Bytes size8(uint64_t n) {
  // The 0x01 marker means eight bytes in all, followed by seven value bytes; for example, 4096
  // becomes 01 00 00 00 00 00 10 00.
  Bytes b{0x01};
  for (int i = 6; i >= 0; i--) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return b;
}
// The eight-byte form with every value bit set, which is the unknown-size pattern rejected by the
// identifier.
const Bytes UNKNOWN = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An element is its ID, then the shortest size that holds the body, then the body.
Bytes el(Bytes id, const Bytes& body) { return join({id, size(body.size()), body}); }

const Bytes EBML = {0x1A, 0x45, 0xDF, 0xA3};
const Bytes SEGMENT = {0x18, 0x53, 0x80, 0x67};
const Bytes INFO = {0x15, 0x49, 0xA9, 0x66};
const Bytes TRACKS = {0x16, 0x54, 0xAE, 0x6B};
const Bytes CLUSTER = {0x1F, 0x43, 0xB6, 0x75};
const Bytes CUES = {0x1C, 0x53, 0xBB, 0x6B};
const Bytes VOID = {0xEC};

// The EBML header element with n filler bytes; the default of 20 gives a 25-byte element.
Bytes header(size_t n = 20) { return el(EBML, Bytes(n, 0x42)); }
Bytes segment(std::initializer_list<Bytes> children) { return el(SEGMENT, join(children)); }
Bytes info() { return el(INFO, Bytes(12, 1)); }
Bytes tracks() { return el(TRACKS, Bytes(30, 2)); }
// The Cluster's body length is a parameter so that cases can vary it; 100 bytes gives a 105-byte
// element.
Bytes cluster(size_t n = 100) { return el(CLUSTER, Bytes(n, 3)); }

// Runs identification at the offset with only TYPE_MKV enabled, so no other format can claim the
// bytes.
CarveResult mkvat(const Bytes& data, int64_t offset = 0) {
  MemSource src{data};
  return identifyat(src, offset, TYPE_MKV);
}

const char* const FIXTURES[] = {"video/clip.mkv", "video/mkvmerge.mkv", "video/clip.webm"};

}  // namespace

TEST(Matroska, MuxedFilesAloneAndInsideRandomBytes) {
  for (const char* name : FIXTURES) {
    SCOPED_TRACE(name);
    Bytes file = readfixture(name);
    ASSERT_GT(file.size(), 1000u);

    // The file alone in its source must be reported at exactly its own length.
    MemSource alone{file};
    CarveResult r = identifyat(alone, 0, TYPE_MKV);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(r.type, TYPE_MKV);
    // Only IDs and sizes are read; element bodies are stepped over.
    EXPECT_LT(alone.bytesRead, 200u);

    // The same file is placed at an offset among other bytes; the candidate check must accept its
    // first bytes there, and the result must stop at the file's end without taking the surrounding
    // bytes.
    const size_t at = 1237;
    MemSource inside{embed(file, at, 2049, 29)};
    EXPECT_TRUE(candidate(inside.data.data() + at, TYPE_MKV));
    r = identifyat(inside, at, TYPE_MKV);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(r.type, TYPE_MKV);
  }
}

TEST(Matroska, LiveAndCutShortFilesAreNotFound) {
  // Written to a pipe: the Segment has the unknown size.
  EXPECT_EQ(mkvat(readfixture("video/live.mkv")).length, 0);
  for (const char* name : FIXTURES) {
    Bytes file = readfixture(name);
    // Both one byte short and half the file leave the Segment's declared size reaching past the
    // source end, so neither may be reported.
    for (size_t cut : {file.size() - 1, file.size() / 2}) {
      Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
      EXPECT_EQ(mkvat(part).length, 0) << name << " cut at " << cut;
    }
  }
}

TEST(Matroska, ElementLayouts) {
  const Bytes body = join({info(), tracks(), cluster()});
  // These two headers sit on either side of the largest EBML header body that is accepted: 4096
  // bytes passes and 4097 fails.
  Bytes header4096 = join({EBML, size8(4096), Bytes(4096, 0x42)});
  Bytes header4097 = join({EBML, size8(4097), Bytes(4097, 0x42)});
  // The last element's header crosses the Segment's end: its ID is inside,
  // its size outside.
  Bytes straddle = join({header(), SEGMENT, size(body.size() + 1), body, VOID, size(0)});
  struct Case {
    const char* name;
    Bytes file;
    int64_t length;  // -1: the whole file; 0: not found
  };
  // Cases before the blank line must be found, and those after it must be rejected; each rejected
  // case differs from a valid layout in one rule.
  const Case cases[] = {
      {"info, tracks, cluster", join({header(), segment({info(), tracks(), cluster()})}), -1},
      {"several clusters and cues", join({header(), segment({info(), tracks(), cluster(), cluster(7), cluster(300), el(CUES, Bytes(9, 4))})}), -1},
      {"cluster before tracks", join({header(), segment({cluster(), tracks()})}), -1},
      {"sizes in eight bytes", join({EBML, size8(20), Bytes(20, 0x42), SEGMENT, size8(body.size()), body}), -1},
      {"void of size 0 at the top level", join({header(), segment({info(), el(VOID, {}), tracks(), cluster()})}), -1},
      {"empty header body", join({header(0), segment({tracks(), cluster()})}), -1},
      {"header of 4096 bytes", join({header4096, segment({tracks(), cluster()})}), -1},
      {"anything after the segment is not part of it",
       join({header(), segment({tracks(), cluster()}), cluster(), header()}),
       static_cast<int64_t>(header().size() + segment({tracks(), cluster()}).size())},

      {"tracks without cluster", join({header(), segment({info(), tracks()})}), 0},
      {"cluster without tracks", join({header(), segment({info(), cluster()})}), 0},
      {"segment of unknown size", join({header(), SEGMENT, UNKNOWN, body}), 0},
      {"cluster of unknown size", join({header(), SEGMENT, size(body.size() + 4 + 8 + 10), body, CLUSTER, UNKNOWN, Bytes(10, 3)}), 0},
      {"one-byte unknown size", join({header(), segment({tracks(), cluster(), join({VOID, Bytes{0xFF}})})}), 0},
      {"header of 4097 bytes", join({header4097, segment({tracks(), cluster()})}), 0},
      {"header past the source", join({EBML, size(200), Bytes(20, 0x42)}), 0},
      {"segment of size 0", join({header(), SEGMENT, size(0), body}), 0},
      {"segment past the source", join({header(), SEGMENT, size(body.size() + 1), body}), 0},
      {"void between header and segment", join({header(), el(VOID, Bytes(4, 0)), segment({tracks(), cluster()})}), 0},
      {"no segment after the header", join({header(), tracks(), cluster()}), 0},
      {"five-byte ID", join({header(), segment({tracks(), cluster(), Bytes{0x08, 1, 2, 3, 4, 0x80}})}), 0},
      {"ID with a zero first byte", join({header(), segment({tracks(), cluster(), Bytes{0x00, 0x80}})}), 0},
      {"element past the segment end", join({header(), SEGMENT, size(body.size()), info(), tracks(), CLUSTER, size(101), Bytes(100, 3)}), 0},
      {"element header across the segment end", straddle, 0},
      {"ID cut by the source end", join({header(), SEGMENT, size(body.size() + 2), body, Bytes{0x1F, 0x43}}), 0},
  };
  for (const Case& c : cases) {
    CarveResult r = mkvat(c.file);
    // A length of -1 stands for the whole file; the type is checked only when something is
    // expected to be found.
    int64_t length = c.length < 0 ? static_cast<int64_t>(c.file.size()) : c.length;
    EXPECT_EQ(r.length, length) << c.name;
    if (length > 0) {
      EXPECT_EQ(r.type, TYPE_MKV) << c.name;
    }
  }
}

TEST(Matroska, VariableLengthIntegers) {
  // idMode 1 reads an ID with its marker kept, and 0 reads a size with the marker removed. The
  // expected value and advance are checked even when ok is 0, because unknown sizes still report
  // their value and move the cursor.
  struct Case {
    const char* name;
    Bytes data;
    int idMode;
    int ok;
    uint64_t value;
    int64_t advance;  // cursor movement; 0: unchanged
  };
  // A first byte of 0x10 announces four bytes, so the three-byte row "cut by the source end" fails
  // before it reads anything. An all-ones byte is refused as a size but accepted as an ID.
  const Case cases[] = {
      {"one-byte ID", {0xEC}, 1, 1, 0xEC, 1},
      {"four-byte ID keeps its marker", {0x1A, 0x45, 0xDF, 0xA3}, 1, 1, 0x1A45DFA3, 4},
      {"two-byte ID", {0x42, 0x86, 0x81}, 1, 1, 0x4286, 2},
      {"five-byte ID", {0x08, 1, 2, 3, 4}, 1, 0, 0, 0},
      {"zero first byte as ID", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 0, 0},
      {"one-byte size", {0x85}, 0, 1, 5, 1},
      {"two-byte size", {0x41, 0x02}, 0, 1, 0x102, 2},
      {"zero size", {0x80}, 0, 1, 0, 1},
      {"eight-byte size", {0x01, 0, 0, 0, 0, 0, 0x12, 0x34}, 0, 1, 0x1234, 8},
      {"largest known eight-byte size", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0, 1, 0xFFFFFFFFFFFFFE, 8},
      {"unknown one-byte size", {0xFF}, 0, 0, 0x7F, 1},
      {"unknown two-byte size", {0x7F, 0xFF}, 0, 0, 0x3FFF, 2},
      {"unknown eight-byte size", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 0xFFFFFFFFFFFFFF, 8},
      {"all ones is an ID like any other", {0xFF}, 1, 1, 0xFF, 1},
      {"zero first byte as size", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0, 0, 0},
      {"cut by the source end", {0x10, 0x00, 0x00}, 1, 0, 0, 0},
      {"eight-byte size cut by the source end", {0x01, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"empty source", {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src{c.data};
    SourceView v = src.view();
    int64_t cursor = 0;
    uint64_t value = 0;
    EXPECT_EQ(vint(&v, &cursor, &value, c.idMode), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor, c.advance);
  }
  // A cursor outside the source reads nothing.
  MemSource src{Bytes{0x81, 0x81}};
  SourceView v = src.view();
  uint64_t value = 0;
  for (int64_t at : {int64_t{-1}, int64_t{2}, int64_t{3}}) {
    int64_t cursor = at;
    EXPECT_EQ(vint(&v, &cursor, &value, 0), 0) << at;
    EXPECT_EQ(cursor, at);
  }
  EXPECT_EQ(src.reads, 0u);
}

TEST(Matroska, FailedReadsAndStopsRejectTheFile) {
  Bytes file = join({header(), segment({info(), tracks(), cluster()})});
  const int64_t segmentAt = static_cast<int64_t>(header().size());
  const Bytes body = join({info(), tracks(), cluster()});
  // The Tracks ID comes after the Segment's ID and its size, which is two bytes for a 157-byte
  // body, and after the 17-byte Info element. This gives 25 + 4 + 2 + 17 = 48.
  const int64_t tracksAt = segmentAt + 4 + static_cast<int64_t>(size(body.size()).size() + info().size());
  ASSERT_TRUE(std::equal(TRACKS.begin(), TRACKS.end(), file.begin() + tracksAt));
  // Each run fails one byte: the ID or the first size byte of the EBML header, of the Segment and
  // of Tracks. Any one of these failures must reject the file.
  for (int64_t at : {int64_t{0}, int64_t{4}, segmentAt, segmentAt + 4, tracksAt, tracksAt + 4}) {
    MemSource src{file};
    src.failFrom = at;
    src.failTo = at + 1;
    EXPECT_EQ(identifyat(src, 0, TYPE_MKV).length, 0) << at;
  }
  MemSource src{file};
  // A stop request before the walk starts must give nothing found.
  src.stopNow = 1;
  EXPECT_EQ(identifyat(src, 0, TYPE_MKV).length, 0);
}

TEST(Matroska, RandomAndMutatedInputStayInsideTheSource) {
  // A fixed seed makes every run use the same inputs.
  std::mt19937 rng(11);
  // Random bytes behind the EBML magic: every integer is arbitrary.
  for (int i = 0; i < 2000; i++) {
    Bytes data = randombytes(16 + rng() % 256, static_cast<uint32_t>(i));
    std::memcpy(data.data(), "\x1A\x45\xDF\xA3", 4);
    // Odd rounds place an empty header and the Segment ID, so the walk reaches an arbitrary
    // Segment size and random children.
    if (i % 2) {
      data[4] = 0x80;  // an empty header, then the Segment ID
      std::memcpy(data.data() + 5, "\x18\x53\x80\x67", 4);
    }
    // The only check here is that the reported length never exceeds the data.
    EXPECT_LE(mkvat(data).length, static_cast<int64_t>(data.size()));
  }
  // Real files with a few bytes changed near their headers or cut anywhere.
  for (const char* name : FIXTURES) {
    Bytes file = readfixture(name);
    for (int i = 0; i < 500; i++) {
      Bytes data = file;
      for (int k = 0; k < 3; k++) {
        // The first change falls in the first 64 bytes, where the header and Segment start are;
        // the other two can fall anywhere.
        size_t at = (k == 0 ? rng() % 64 : rng() % data.size());
        data[at] = static_cast<uint8_t>(rng());
      }
      // Every third round resizes to between 16 and size + 15 bytes, so the data is cut at most
      // points, and a size past the end pads it with zeros.
      if (i % 3 == 0) data.resize(rng() % data.size() + 16);
      EXPECT_LE(mkvat(data).length, static_cast<int64_t>(data.size()));
    }
  }
}
