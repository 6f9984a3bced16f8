// The JPEG walk over byte-built files: marker structure, entropy-coded data
// and its block boundaries, the step budget and stop requests.
#include <gtest/gtest.h>

#include <initializer_list>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {

// Joins the parts in order; every test file here is assembled from the pieces below with it.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds FF, the marker, a big-endian 16-bit length, then the payload. The length counts its own
// two bytes plus the payload, so segment(0xFE, {}) is FF FE 00 02. A length of zero or more is
// written as given, with the payload unchanged, to build segments whose stated length is wrong.
Bytes segment(uint8_t marker, const Bytes& payload, int length = -1) {
  int l = length >= 0 ? length : static_cast<int>(payload.size()) + 2;
  Bytes s = {0xFF, marker, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}
// Frame header with precision 8, height and width big-endian, and one component (id 1, sampling
// 0x11, table 0). That is nine payload bytes and length 11, so sof(0xC0, 16, 16) is FF C0 00 0B 08
// 00 10 00 10 01 01 11 00.
Bytes sof(uint8_t marker, uint16_t lines, uint16_t samples) {
  return segment(marker, {8, static_cast<uint8_t>(lines >> 8), static_cast<uint8_t>(lines),
                          static_cast<uint8_t>(samples >> 8), static_cast<uint8_t>(samples), 1, 1, 0x11, 0});
}
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

const Bytes SOI = {0xFF, 0xD8};
const Bytes EOI = {0xFF, 0xD9};
const Bytes SOF0 = sof(0xC0, 16, 16);
// Table segments with filler contents, lengths 67 and 31; files holding them are still expected to
// be found.
const Bytes DQT = segment(0xDB, repeat(0x01, 65));
const Bytes DHT = segment(0xC4, repeat(0x02, 29));
const Bytes SOS = segment(0xDA, {1, 1, 0x00, 0, 63, 0});
// The FF 00 pair is a stuffed data byte, so this data holds no marker and runs on to whatever
// marker follows.
const Bytes DATA = {0x12, 0x34, 0xFF, 0x00, 0x56, 0x78};
// It starts with a second end marker and then a start marker, so a walk that went past the first
// end marker would find more structure.
const Bytes TAIL = {0xFF, 0xD9, 0xFF, 0xD8, 0x00, 0x11};  // bytes after a file that must not count

int64_t walk(const Bytes& b) {
  MemSource s{b};
  SourceView v = s.view();
  return jpeg(&v, 0);
}

struct Case {
  const char* name;
  Bytes source;
  int64_t length;  // expected; 0: not found
};

}  // namespace

TEST(JpegWalk, MarkerStructure) {
  // A complete baseline file; the cases below add or remove pieces of it to show which ones are
  // required.
  const Bytes plain = cat({SOI, DQT, SOF0, DHT, SOS, DATA, EOI});
  // Expected lengths are either the whole built file or 0; no case expects a partial length. A
  // frame segment of length 7 stops after precision, height and width, while length 8 also carries
  // the component count.
  const Case cases[] = {
      {"start and end only", cat({SOI, EOI}), 0},
      {"plain baseline", plain, static_cast<int64_t>(plain.size())},
      {"bytes after the end are not counted", cat({plain, TAIL}), static_cast<int64_t>(plain.size())},
      {"no frame header", cat({SOI, DQT, DHT, SOS, DATA, EOI}), 0},
      {"no scan", cat({SOI, DQT, SOF0, DHT, EOI}), 0},
      {"SOF15 is a frame header too",
       cat({SOI, sof(0xCF, 8, 8), SOS, DATA, EOI}), static_cast<int64_t>(cat({SOI, sof(0xCF, 8, 8), SOS, DATA, EOI}).size())},
      {"DHT, JPG and DAC are not frame headers",
       cat({SOI, segment(0xC4, {1, 0, 1, 0, 1, 0}), segment(0xC8, {1, 0, 1, 0, 1, 0}), segment(0xCC, {1, 0, 1, 0, 1, 0}),
            SOS, DATA, EOI}),
       0},
      {"frame with 0 lines (height left to DNL)", cat({SOI, sof(0xC0, 0, 16), SOS, DATA, EOI}), 0},
      {"frame with 0 samples per line", cat({SOI, sof(0xC2, 16, 0), SOS, DATA, EOI}), 0},
      {"frame segment of length 7", cat({SOI, segment(0xC0, {8, 0, 1, 0, 1}), SOS, DATA, EOI}), 0},
      {"frame segment of length 8 is enough", cat({SOI, segment(0xC0, {8, 0, 1, 0, 1, 1}), SOS, DATA, EOI}),
       static_cast<int64_t>(cat({SOI, segment(0xC0, {8, 0, 1, 0, 1, 1}), SOS, DATA, EOI}).size())},
      // Each of these markers is followed by 00 02, which would pass as an
      // empty segment: only the marker itself can refuse the file.
      {"restart marker between segments", cat({SOI, DQT, Bytes{0xFF, 0xD0, 0x00, 0x02}, SOF0, SOS, DATA, EOI}), 0},
      {"second start of image between segments", cat({SOI, DQT, Bytes{0xFF, 0xD8, 0x00, 0x02}, SOF0, SOS, DATA, EOI}), 0},
      {"stuffing FF 00 between segments", cat({SOI, DQT, Bytes{0xFF, 0x00, 0x00, 0x02}, SOF0, SOS, DATA, EOI}), 0},
      {"TEM FF 01 between segments", cat({SOI, DQT, Bytes{0xFF, 0x01, 0x00, 0x02}, SOF0, SOS, DATA, EOI}), 0},
      {"non-FF where a marker belongs", cat({SOI, DQT, Bytes{0x00}, SOF0, SOS, DATA, EOI}), 0},
      {"fill bytes before a marker", cat({SOI, Bytes{0xFF, 0xFF, 0xFF}, SOF0, SOS, DATA, EOI}),
       static_cast<int64_t>(cat({SOI, Bytes{0xFF, 0xFF, 0xFF}, SOF0, SOS, DATA, EOI}).size())},
      {"segment length 1", cat({SOI, segment(0xFE, {}, 1), SOF0, SOS, DATA, EOI}), 0},
      {"segment length 0", cat({SOI, segment(0xFE, {}, 0), SOF0, SOS, DATA, EOI}), 0},
      {"segment length past the end of the source", cat({SOI, SOF0, segment(0xE1, {1, 2, 3}, 400)}), 0},
      {"marker byte missing at the end", cat({SOI, SOF0, Bytes{0xFF}}), 0},
      {"fill bytes up to the end", cat({SOI, SOF0, Bytes{0xFF, 0xFF, 0xFF}}), 0},
      {"reserved and application markers are plain segments",
       cat({SOI, segment(0x02, {9}), segment(0xE0, {}), segment(0xEF, {1}), segment(0xFE, {0xFF, 0xD9}), SOF0, SOS, DATA,
            EOI}),
       static_cast<int64_t>(cat({SOI, segment(0x02, {9}), segment(0xE0, {}), segment(0xEF, {1}),
                                 segment(0xFE, {0xFF, 0xD9}), SOF0, SOS, DATA, EOI})
                                .size())},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.source), c.length) << c.name;
}

TEST(JpegWalk, EntropyCodedData) {
  // There is no DQT or DHT: a frame header and a scan header are all these files put before the
  // data.
  const Bytes head = cat({SOI, SOF0, SOS});
  auto file = [&](const Bytes& data) { return cat({head, data}); };
  auto whole = [&](const Bytes& data) { return static_cast<int64_t>(file(data).size()); };
  // Restart markers D0, D3 and D7 sit between data bytes, with a stuffed FF 00 at the end; none of
  // them may end the data.
  const Bytes rst = {0x01, 0xFF, 0xD0, 0x02, 0xFF, 0xD3, 0x03, 0xFF, 0xD7, 0x04, 0xFF, 0x00};
  const Bytes fillthenend = {0x05, 0xFF, 0xFF, 0xFF, 0xD9};
  // Two scans: after the first data, a DHT and a second SOS are walked as segments, then more data
  // with a stuffed zero, then the end marker.
  const Bytes progressive = cat({Bytes{0x11, 0x22}, DHT, SOS, Bytes{0x33, 0xFF, 0x00}, DHT, SOS, Bytes{0x44}, EOI});
  // After the data, a segment with marker DC and payload 00 10 is skipped by its length before the
  // end marker.
  const Bytes dnl = cat({Bytes{0x10}, segment(0xDC, {0, 16}), EOI});
  const Case cases[] = {
      {"stuffed zeros and restart markers stay in the data", file(cat({rst, EOI})), whole(cat({rst, EOI}))},
      {"fill bytes before the end marker", file(fillthenend), whole(fillthenend)},
      {"progressive: scans with tables between", file(progressive), whole(progressive)},
      {"a segment after the data is walked like any", file(dnl), whole(dnl)},
      {"data without an ending marker", file({0x10, 0x20, 0xFF, 0x00, 0x30}), 0},
      {"data ending in a lone FF", file({0x10, 0x20, 0xFF}), 0},
      {"data ending in fill bytes", file({0x10, 0xFF, 0xFF, 0xFF}), 0},
      {"second start of image inside the data", file({0x10, 0xFF, 0xD8, 0xFF, 0xD9}), 0},
      {"TEM inside the data ends it and fails", file({0x10, 0xFF, 0x01, 0xFF, 0xD9}), 0},
      {"end marker right after the scan header", file(EOI), whole(EOI)},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.source), c.length) << c.name;
}

// Entropy-coded data is searched block by block; a marker split across two
// blocks, or a block without any FF, must not change the answer.
TEST(JpegWalk, MarkersAcrossBlockBoundaries) {
  // Repeat counts are taken from this size, so each named pair of bytes sits at the edge of a
  // 4096-byte stretch of data.
  const size_t block = 4096;
  struct Boundary {
    const char* name;
    Bytes data;
  };
  const Boundary cases[] = {
      {"FF last in the block, end marker first in the next", cat({repeat(0x11, block - 1), EOI})},
      {"FF 00 split, end later", cat({repeat(0x11, block - 1), Bytes{0xFF, 0x00}, repeat(0x22, 10), EOI})},
      {"fill bytes across the boundary", cat({repeat(0x11, block - 2), Bytes{0xFF, 0xFF, 0xFF}, EOI})},
      {"restart marker split, end two blocks on", cat({repeat(0x11, block - 1), Bytes{0xFF, 0xD4}, repeat(0x33, block), EOI})},
      {"whole blocks without FF", cat({repeat(0x11, 3 * block), EOI})},
      {"end marker first in the data", EOI},
  };
  for (const Boundary& c : cases) {
    Bytes f = cat({SOI, SOF0, SOS, c.data});
    // With the tail added, the length must stop exactly at the end marker, whatever block that
    // marker falls in.
    EXPECT_EQ(walk(cat({f, TAIL})), static_cast<int64_t>(f.size())) << c.name;
    // Dropping the last byte leaves the data ending in a lone FF, which must give 0 and not a
    // shorter length.
    Bytes cut(f.begin(), f.end() - 1);
    EXPECT_EQ(walk(cut), 0) << c.name << " (cut)";
  }
}

TEST(JpegWalk, ThumbnailInsideAnApplicationSegmentDoesNotEndTheFile) {
  const Bytes thumb = cat({SOI, SOF0, SOS, DATA, EOI});
  // The Exif payload holds a complete small JPEG with its own end marker; the APP1 length must
  // carry the walk over it whole.
  const Bytes exif = cat({bytesof("Exif"), Bytes{0, 0}, repeat(0x4D, 12), thumb, repeat(0x00, 5)});
  const Bytes f = cat({SOI, segment(0xE1, exif), DQT, SOF0, DHT, SOS, repeat(0x5A, 300), EOI});
  EXPECT_EQ(walk(cat({f, TAIL})), static_cast<int64_t>(f.size()));
}

// At most 99,999 counted markers: the frame header, each ordinary segment
// and each marker that ends entropy-coded data (here the end marker).
TEST(JpegWalk, StepBudget) {
  // Puts the given number of empty comment segments (FF FE 00 02) between the frame header and the
  // scan.
  auto build = [](size_t comments) {
    Bytes f = cat({SOI, SOF0});
    const Bytes com = segment(0xFE, {});
    for (size_t i = 0; i < comments; i++) f.insert(f.end(), com.begin(), com.end());
    return cat({f, SOS, DATA, EOI});
  };
  // The frame header, 99,997 comments and the end marker make 99,999 counted markers, the most
  // allowed; build(99998) is one over.
  const Bytes most = build(99997);
  EXPECT_EQ(walk(most), static_cast<int64_t>(most.size()));
  EXPECT_EQ(walk(build(99998)), 0);
  EXPECT_EQ(walk(build(99999)), 0);

  // The same limit when the last counted marker is a segment after the data.
  auto after = [](size_t comments) {
    // The comments follow the data here, so the first of them is the marker that ends it; with the
    // frame header and the end marker, 99,997 again make 99,999.
    Bytes f = cat({SOI, SOF0, SOS, DATA});
    const Bytes com = segment(0xFE, {});
    for (size_t i = 0; i < comments; i++) f.insert(f.end(), com.begin(), com.end());
    return cat({f, EOI});
  };
  const Bytes lastsegment = after(99997);
  EXPECT_EQ(walk(lastsegment), static_cast<int64_t>(lastsegment.size()));
  EXPECT_EQ(walk(after(99998)), 0);
}

TEST(JpegWalk, StopReadFailureAndOffsets) {
  const Bytes f = cat({SOI, DQT, SOF0, DHT, SOS, repeat(0x21, 5000), EOI});
  {
    MemSource s{f};
    s.stopNow = 1;
    SourceView v = s.view();
    EXPECT_EQ(jpeg(&v, 0), 0);
  }
  // The segment-level marker after SOI, a byte in the entropy-coded data, the end marker.
  for (int64_t bad : {int64_t{2}, static_cast<int64_t>(f.size() - 2000), static_cast<int64_t>(f.size() - 1)}) {
    MemSource s{f};
    s.failFrom = bad;
    s.failTo = bad + 1;
    SourceView v = s.view();
    EXPECT_EQ(jpeg(&v, 0), 0) << "read failing at " << bad;
  }
  // Seven leading zeros: offset 7 gives the file's own length. A negative offset, the source size,
  // and size - 1, where no marker fits, all give 0.
  MemSource s{cat({repeat(0x00, 7), f})};
  SourceView v = s.view();
  EXPECT_EQ(jpeg(&v, 7), static_cast<int64_t>(f.size()));
  EXPECT_EQ(jpeg(&v, -1), 0);
  EXPECT_EQ(jpeg(&v, v.size), 0);
  EXPECT_EQ(jpeg(&v, v.size - 1), 0);
}

// A stop request must not wait for the end of a long stretch of the walk:
// a start marker followed by an erased stretch (all FF, walked one byte at a
// time), entropy-coded data running over a long zeroed stretch, and a long
// chain of small segments.
TEST(JpegWalk, StopIsHonouredDuringALongWalk) {
  Bytes chain = cat({SOI, SOF0});
  for (int i = 0; i < 20000; i++) chain.insert(chain.end(), {0xFF, 0xFE, 0x00, 0x02});
  struct Long {
    const char* name;
    Bytes file;
  };
  const Long cases[] = {
      {"fill bytes", cat({SOI, repeat(0xFF, 20000), Bytes{0xC0}, Bytes(SOF0.begin() + 2, SOF0.end()), SOS, DATA, EOI})},
      {"entropy-coded data", cat({SOI, SOF0, SOS, repeat(0x00, 1 << 20), EOI})},
      {"segments", cat({chain, SOS, DATA, EOI})},
  };
  for (const Long& c : cases) {
    MemSource plain{c.file};
    SourceView pv = plain.view();
    // The unstopped walk must first find the whole file, so a 0 below comes from the stop and not
    // from the bytes.
    ASSERT_EQ(jpeg(&pv, 0), static_cast<int64_t>(c.file.size())) << c.name;

    MemSource src{c.file};
    // The stop comes after 100 reads; the walk must give 0 with at most one read more, even in the
    // middle of one long stretch.
    src.stopAfterReads = 100;
    SourceView v = src.view();
    EXPECT_EQ(jpeg(&v, 0), 0) << c.name;
    EXPECT_LE(src.reads, 101u) << c.name;
  }
}
