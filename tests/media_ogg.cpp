// Ogg audio: the page chain from the page that opens the logical stream to
// the one that closes it, every page checked by its CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identify/bytes.h"
#include "identify/identify.h"
#include "media/media.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

// Bit by bit, so that it shares nothing with the walker's table; checked
// against pages written by real encoders below.
uint32_t pagecrc(const Bytes& page) {
  uint32_t c = 0;
  for (uint8_t byte : page) {
    c ^= static_cast<uint32_t>(byte) << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

struct Page {
  uint8_t flags;
  uint32_t serial;
  uint32_t sequence;
  Bytes body;
  int version = 0;
};

// One page with a correct checksum; the body is laced in 255-byte segments
// (a body of 255 segments of 255 bytes fills the largest page there is).
Bytes page(const Page& p) {
  Bytes lacing;
  for (size_t left = p.body.size(); left > 0;) {
    uint8_t v = static_cast<uint8_t>(left >= 255 ? 255 : left);
    lacing.push_back(v);
    left -= v;
  }
  Bytes b = {'O', 'g', 'g', 'S', static_cast<uint8_t>(p.version), p.flags};
  b.resize(14, 0);  // granule position
  for (uint32_t v : {p.serial, p.sequence, 0u})
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  b.push_back(static_cast<uint8_t>(lacing.size()));
  b.insert(b.end(), lacing.begin(), lacing.end());
  b.insert(b.end(), p.body.begin(), p.body.end());
  uint32_t c = pagecrc(b);
  for (int i = 0; i < 4; i++) b[22 + i] = static_cast<uint8_t>(c >> (8 * i));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes body(const char* id, size_t n, size_t total) {
  Bytes b(id, id + n);
  b.resize(total, 0x5A);
  return b;
}

const Bytes OPUS = body("OpusHead", 8, 19);
const Bytes VORBIS = body("\x01vorbis", 7, 30);
constexpr uint32_t S = 0x1234ABCD;

// A three-page stream: identifier, a data page, a closing page.
Bytes stream(uint32_t serial, uint32_t first = 0) {
  return cat({page({0x02, serial, first, OPUS}), page({0x00, serial, first + 1, Bytes(700, 1)}),
              page({0x04, serial, first + 2, Bytes(300, 2)})});
}

int64_t fsize(const Bytes& b) { return static_cast<int64_t>(b.size()); }

int64_t oggat(const Bytes& data, int64_t offset = 0) {
  MemSource src{data};
  CarveResult r = identifyat(src, offset, TYPE_OGG);
  if (r.length > 0) {
    EXPECT_EQ(r.type, TYPE_OGG);
  }
  return r.length;
}

const char* const FIXTURES[] = {"music/ogg_vorbis.ogg", "music/ogg_opus.opus", "music/ogg_speex.spx"};

}  // namespace

TEST(Ogg, FixturesHaveTheirExactLengthAloneAndInsideOtherBytes) {
  for (const char* f : FIXTURES) {
    Bytes file = readfixture(f);
    ASSERT_FALSE(file.empty()) << f;
    EXPECT_EQ(oggat(file), fsize(file)) << f;
    const size_t at = 2049;
    Bytes inside = embed(file, at, 1777, 5);
    EXPECT_EQ(oggat(inside, static_cast<int64_t>(at)), fsize(file)) << f << " embedded";
    MemSource src{inside};
    EXPECT_EQ(identifyat(src, static_cast<int64_t>(at), TYPE_ALL & ~TYPE_OGG).length, 0) << f << " disabled";
  }
}

TEST(Ogg, PageBuilderAgreesWithRealEncoders) {
  // Rebuilding the first page of each fixture must give its stored checksum,
  // or the byte-built cases below would test nothing.
  for (const char* f : FIXTURES) {
    Bytes file = readfixture(f);
    ASSERT_GT(file.size(), 27u);
    size_t len = 27 + file[26];
    for (size_t i = 0; i < file[26]; i++) len += file[27 + i];
    Bytes first(file.begin(), file.begin() + static_cast<long>(len));
    uint32_t stored = le32(first.data() + 22);
    std::memset(first.data() + 22, 0, 4);
    EXPECT_EQ(pagecrc(first), stored) << f;
  }
}

TEST(Ogg, ChainedStreamsReportOnlyTheFirstAndInterleavedNone) {
  Bytes vorbis = readfixture("music/ogg_vorbis.ogg");
  Bytes opus = readfixture("music/ogg_opus.opus");
  EXPECT_EQ(oggat(cat({vorbis, opus})), fsize(vorbis));
  EXPECT_EQ(oggat(cat({opus, vorbis})), fsize(opus));
  // Every page is sound, but the second page opens another stream.
  Bytes two = readfixture("music/ogg_two_streams_interleaved.ogg");
  ASSERT_GT(two.size(), 100u);
  EXPECT_EQ(oggat(two), 0);
}

TEST(Ogg, DamagedOrCutShortFixturesAreNotReported) {
  Bytes file = readfixture("music/ogg_vorbis.ogg");
  // One flipped bit anywhere: in a capture pattern, a number, a lacing value
  // or a body, the page no longer passes.
  for (size_t at = 0; at < file.size(); at += 23) {
    Bytes m = file;
    m[at] ^= static_cast<uint8_t>(1 << (at % 8));
    EXPECT_EQ(oggat(m), 0) << "bit flipped at " << at;
  }
  // Cut short by the end of the source, by one byte or by the whole last page.
  EXPECT_EQ(oggat(Bytes(file.begin(), file.end() - 1)), 0);
  Bytes opus = readfixture("music/ogg_opus.opus");
  for (size_t cut = opus.size() - 1; cut > 0; cut /= 2)
    EXPECT_EQ(oggat(Bytes(opus.begin(), opus.begin() + static_cast<long>(cut))), 0) << cut;
}

TEST(Ogg, PageChainTable) {
  const Bytes three = stream(S);
  Bytes big(65025, 7);
  std::memcpy(big.data(), "OpusHead", 8);
  Bytes nosegments = {'O', 'g', 'g', 'S', 0, 0x02};

  const struct {
    const char* name;
    Bytes data;
    int64_t length;  // 0: not reported
  } cases[] = {
      {"three pages", three, fsize(three)},
      {"three pages then other data", cat({three, randombytes(500, 3)}), fsize(three)},
      {"one page that opens and closes the stream", page({0x06, S, 9, OPUS}), fsize(page({0x06, S, 9, OPUS}))},
      {"vorbis identifier; byte 7 is not compared", page({0x06, S, 0, body("\x01vorbisX", 8, 30)}), 58},
      {"speex identifier", page({0x06, S, 0, body("Speex   ", 8, 80)}), 108},
      {"speex identifier without its spaces", page({0x06, S, 0, body("Speex  X", 8, 80)}), 0},
      {"vorbis comment header first", page({0x06, S, 0, body("\x03vorbis", 7, 30)}), 0},
      {"theora identifier", page({0x06, S, 0, body("\x80theora", 7, 42)}), 0},
      {"flac identifier", page({0x06, S, 0, body("\177FLAC", 5, 51)}), 0},
      {"first page body shorter than the identifier", page({0x06, S, 0, Bytes(OPUS.begin(), OPUS.begin() + 7)}), 0},
      {"identifier completed by the byte after a 7-byte first page",
       cat({page({0x06, S, 0, Bytes(OPUS.begin(), OPUS.begin() + 7)}), bytesof("d")}), 0},
      {"first page with no segments", page({0x06, S, 0, Bytes()}), 0},
      {"first page without the opening flag", cat({page({0x00, S, 0, OPUS}), page({0x04, S, 1, Bytes(9, 1)})}), 0},
      {"version 1", page({0x06, S, 0, OPUS, 1}), 0},
      {"later page with no segments",
       cat({page({0x02, S, 0, OPUS}), page({0x00, S, 1, Bytes()}), page({0x04, S, 2, Bytes(5, 1)})}),
       fsize(page({0x02, S, 0, OPUS})) + 27 + 28 + 5},
      {"closing page with no segments", cat({page({0x02, S, 0, OPUS}), page({0x04, S, 1, Bytes()})}),
       fsize(page({0x02, S, 0, OPUS})) + 27},
      {"largest page body, read in pieces", cat({page({0x02, S, 0, big}), page({0x04, S, 1, big})}),
       2 * (27 + 255 + 65025)},
      {"continued-packet flag on the middle page",
       cat({page({0x02, S, 0, OPUS}), page({0x01, S, 1, Bytes(9, 1)}), page({0x04, S, 2, Bytes(9, 1)})}),
       fsize(page({0x02, S, 0, OPUS})) + 2 * (28 + 9)},
      {"gap in the sequence numbers",
       cat({page({0x02, S, 0, OPUS}), page({0x00, S, 2, Bytes(9, 1)}), page({0x04, S, 3, Bytes(9, 1)})}), 0},
      {"repeated sequence number",
       cat({page({0x02, S, 0, OPUS}), page({0x00, S, 0, Bytes(9, 1)}), page({0x04, S, 1, Bytes(9, 1)})}), 0},
      {"sequence numbers wrap around", stream(S, 0xFFFFFFFEu), fsize(stream(S, 0xFFFFFFFEu))},
      {"two streams interleaved",
       cat({page({0x02, S, 0, OPUS}), page({0x02, S + 1, 0, VORBIS}), page({0x04, S, 1, Bytes(9, 1)}),
            page({0x04, S + 1, 1, Bytes(9, 1)})}),
       0},
      {"page of another stream in the expected place",
       cat({page({0x02, S, 0, OPUS}), page({0x00, S + 1, 1, Bytes(9, 1)}), page({0x04, S, 2, Bytes(9, 1)})}), 0},
      {"last page missing", cat({page({0x02, S, 0, OPUS}), page({0x00, S, 1, Bytes(700, 1)})}), 0},
      {"last page beyond the end of the source", Bytes(three.begin(), three.end() - 1), 0},
      {"page header cut by the end of the source", cat({page({0x02, S, 0, OPUS}), nosegments}), 0},
      {"not a page", bytesof("OggS but nothing like a page header at all"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(oggat(c.data), c.length) << c.name;
}

TEST(Ogg, StopRequestAndFailedReads) {
  Bytes file = readfixture("music/ogg_vorbis.ogg");
  MemSource stop{file};
  stop.stopNow = 1;
  EXPECT_EQ(identifyat(stop, 0, TYPE_OGG).length, 0);

  // A stop between pages, after the stream is well under way.
  MemSource late{file};
  SourceView v = late.view();
  v.stop = [](void* c) { return static_cast<MemSource*>(c)->reads > 6 ? 1 : 0; };
  EXPECT_EQ(identify(&v, 0, late.data.data(), TYPE_OGG).length, 0);
  EXPECT_GT(late.reads, 6u);

  MemSource fail{file};
  fail.failFrom = fsize(file) - 10;
  fail.failTo = fsize(file) - 9;
  EXPECT_EQ(identifyat(fail, 0, TYPE_OGG).length, 0);
}

TEST(Ogg, RandomAndMutatedInputsStayInsideTheSource) {
  // MemSource fails the test on any read outside the source; the sanitizer
  // build catches any other stray access.
  uint32_t seed = 40;
  for (const char* f : FIXTURES) {
    Bytes file = readfixture(f);
    for (int round = 0; round < 200; round++) {
      Bytes m = file;
      Bytes noise = randombytes(16, ++seed);
      for (int k = 0; k < 4; k++)
        m[(noise[k] * 977u + noise[k + 8] * 31u + round * 131u) % m.size()] ^= noise[k + 4] | 1;
      m.resize(m.size() - (round % 5) * (m.size() / 7));
      MemSource src{m};
      EXPECT_EQ(identifyat(src, 0, TYPE_OGG).length, 0) << f << " round " << round;
    }
  }
  // Random bytes with capture patterns planted at random places.
  Bytes junk = randombytes(1 << 16, 77);
  for (size_t i = 0; i + 6 <= junk.size(); i += 97 + junk[i] % 50) std::memcpy(junk.data() + i, "OggS\0\2", 6);
  MemSource src{junk};
  for (size_t i = 0; i + 16 <= junk.size(); i++) {
    if (!candidate(junk.data() + i, TYPE_OGG)) continue;
    ASSERT_EQ(identifyat(src, static_cast<int64_t>(i), TYPE_OGG).length, 0) << i;
  }
}
