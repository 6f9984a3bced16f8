// RIFF: WAVE, AVI and WebP are accepted only when their top-level chunks
// lead exactly to the length the header states and include what the form
// needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "identify/identify.h"
#include "media/media.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A chunk with its pad byte when the body is odd.
Bytes chunk(const std::string& id, const Bytes& body, bool pad = true) {
  Bytes c = bytesof(id);
  put32(c, static_cast<uint32_t>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  // The size field keeps the odd body length; only the pad byte keeps the chunk's total length
  // even, and pad=false builds the unpadded case.
  if (pad && (body.size() & 1)) c.push_back(0);
  return c;
}

// A RIFF file of the given form whose stated size is right for its chunks
// unless given.
Bytes riff(const std::string& form, const std::vector<Bytes>& chunks, int64_t size = -1) {
  Bytes body = bytesof(form);
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes f = bytesof("RIFF");
  put32(f, static_cast<uint32_t>(size >= 0 ? size : static_cast<int64_t>(body.size())));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes fmt(uint16_t channels, uint32_t rate, size_t size = 16) {
  Bytes b;
  b.push_back(1), b.push_back(0);  // PCM
  b.push_back(static_cast<uint8_t>(channels)), b.push_back(static_cast<uint8_t>(channels >> 8));
  put32(b, rate);
  put32(b, rate * channels * 2);
  b.push_back(static_cast<uint8_t>(channels * 2)), b.push_back(0);
  b.push_back(16), b.push_back(0);
  // Smaller sizes cut fields off (14 drops the bits-per-sample), larger ones add zeros, as in the
  // 40-byte extensible case.
  b.resize(size, 0);
  return chunk("fmt ", b);
}
Bytes data(size_t n) { return chunk("data", Bytes(n, 0x80)); }
// The body is the four-character list type plus extra bytes, so extra = 0 gives a LIST whose size
// is 4.
Bytes list(const std::string& type, size_t extra = 6) {
  Bytes b = bytesof(type);
  b.resize(b.size() + extra, 0x11);
  return chunk("LIST", b);
}

// A fresh MemSource each call, so read counts and failure settings never carry over between calls.
CarveResult find(const Bytes& d, uint32_t mask, int64_t offset = 0) {
  MemSource src;
  src.data = d;
  return identifyat(src, offset, mask);
}

struct Fixture {
  const char* name;
  uint32_t type;
};
const Fixture fixtures[] = {
    {"audio/wav8-mono.wav", TYPE_WAV},  {"audio/wav16-stereo.wav", TYPE_WAV}, {"audio/wav24-mono.wav", TYPE_WAV},
    {"audio/wav16-list.wav", TYPE_WAV}, {"riff/tiny.avi", TYPE_AVI},         {"riff/tiny-audio.avi", TYPE_AVI},
    {"riff/lossy.webp", TYPE_WEBP},     {"riff/lossless.webp", TYPE_WEBP},   {"riff/alpha.webp", TYPE_WEBP},
    {"riff/animated.webp", TYPE_WEBP},
};

struct Case {
  const char* name;
  Bytes file;
  // When true the expected length is the whole file; when false it is 0.
  bool found;
};

void check(const Case* cases, size_t n, uint32_t type) {
  for (size_t i = 0; i < n; i++) {
    const Case& c = cases[i];
    // A little more source after the file, so that only the walk decides.
    Bytes d = c.file;
    // Every source gets at least nine filler bytes after the file and at least 25 bytes in all (19
    // bytes become 28), so a length taken from the source end instead of the stated size would
    // come out too long.
    d.resize(std::max<size_t>(d.size(), 16) + 9, 0x5A);
    CarveResult r = find(d, type);
    EXPECT_EQ(r.length, c.found ? static_cast<int64_t>(c.file.size()) : 0) << c.name;
    if (c.found) {
      EXPECT_EQ(r.type, type) << c.name;
    }
  }
}

}  // namespace

TEST(Riff, ToolMadeFilesAloneAndInsideRandomBytes) {
  for (const Fixture& fx : fixtures) {
    Bytes f = readfixture(fx.name);
    ASSERT_GE(f.size(), 20u) << fx.name;
    // The fixture's own type and every type enabled must give the same type and full length, alone
    // and embedded at offset 333.
    for (uint32_t mask : {fx.type, TYPE_ALL}) {
      CarveResult alone = find(f, mask);
      EXPECT_EQ(alone.length, static_cast<int64_t>(f.size())) << fx.name;
      EXPECT_EQ(alone.type, fx.type) << fx.name;
      CarveResult inside = find(embed(f, 333, 1000, 9), mask, 333);
      EXPECT_EQ(inside.length, static_cast<int64_t>(f.size())) << fx.name;
      EXPECT_EQ(inside.type, fx.type) << fx.name;
    }
  }
}

TEST(Riff, WaveRules) {
  Bytes canonical = riff("WAVE", {fmt(2, 44100), data(4)});
  ASSERT_EQ(canonical.size(), 48u);
  Bytes odd = riff("WAVE", {fmt(1, 8000), data(5)});
  Bytes oddNoPad = riff("WAVE", {fmt(1, 8000), chunk("data", Bytes(5, 1), false)});
  // Stated size 35 ends the file at byte 43, yet the data chunk's header runs from 36 to 44, so
  // the header itself crosses the stated end.
  Bytes tooShort = riff("WAVE", {fmt(1, 8000), data(1)}, 35);
  tooShort.resize(43, 0);

  // The table bounds channels to 1..64 and rates to 1000..768000; a later valid fmt is enough
  // after a bad one; and the stated size 55 falls one byte short of the real 56, cutting the data
  // body.
  const Case cases[] = {
      {"canonical PCM", canonical, true},
      {"LIST between fmt and data", riff("WAVE", {fmt(1, 8000), list("INFO"), data(10)}), true},
      {"fact between fmt and data", riff("WAVE", {fmt(1, 8000), chunk("fact", Bytes(4, 0)), data(10)}), true},
      {"LIST after data", riff("WAVE", {fmt(1, 8000), data(10), list("INFO")}), true},
      {"data before fmt", riff("WAVE", {data(10), fmt(1, 8000)}), true},
      {"extensible fmt of 40 bytes", riff("WAVE", {fmt(6, 48000, 40), data(12)}), true},
      {"RIFF size 35 (43 bytes)", tooShort, false},
      {"no fmt", riff("WAVE", {data(40)}), false},
      {"no data", riff("WAVE", {fmt(1, 8000), list("INFO", 20)}), false},
      {"empty data", riff("WAVE", {fmt(1, 8000), data(0), list("INFO", 20)}), false},
      {"fmt of 14 bytes", riff("WAVE", {fmt(1, 8000, 14), data(20)}), false},
      {"0 channels", riff("WAVE", {fmt(0, 8000), data(20)}), false},
      {"65 channels", riff("WAVE", {fmt(65, 8000), data(20)}), false},
      {"64 channels", riff("WAVE", {fmt(64, 8000), data(20)}), true},
      {"192 Hz", riff("WAVE", {fmt(1, 192), data(20)}), false},
      {"999 Hz", riff("WAVE", {fmt(1, 999), data(20)}), false},
      {"1000 Hz", riff("WAVE", {fmt(1, 1000), data(20)}), true},
      {"768000 Hz", riff("WAVE", {fmt(1, 768000), data(20)}), true},
      {"768001 Hz", riff("WAVE", {fmt(1, 768001), data(20)}), false},
      {"bad fmt, then a good one", riff("WAVE", {fmt(0, 8000), data(20), fmt(2, 8000)}), true},
      {"odd last chunk with its pad byte", odd, true},
      {"odd last chunk without its pad byte", oddNoPad, false},
      {"chunk past the stated end", riff("WAVE", {fmt(1, 8000), data(20)}, 4 + 24 + 8 + 19), false},
      {"chunk size FFFFFFFF", riff("WAVE", {fmt(1, 8000), data(20), bytesof("JUNK\xFF\xFF\xFF\xFF")}), false},
      {"eight zero bytes are an empty chunk", riff("WAVE", {fmt(1, 8000), data(20), Bytes(8, 0)}), true},
  };
  check(cases, std::size(cases), TYPE_WAV);

  // Stray bytes inside the stated size after the last chunk.
  for (size_t n = 1; n <= 7; n++) {
    // One to seven zero bytes, counted in the stated size, are too few for an eight-byte chunk
    // header; eight such bytes pass above as an empty chunk.
    Bytes f = riff("WAVE", {fmt(1, 8000), data(20), Bytes(n, 0)});
    Case c{"trailing zeros", f, false};
    SCOPED_TRACE(n);
    check(&c, 1, TYPE_WAV);
  }
}

TEST(Riff, AviRules) {
  // An AVI needs both a hdrl LIST and a movi LIST at the top level; a plain chunk named movi does
  // not count, while a movi list with only its type (size 4) does.
  const Case cases[] = {
      {"hdrl and movi", riff("AVI ", {list("hdrl"), list("movi"), chunk("idx1", Bytes(16, 0))}), true},
      {"JUNK between", riff("AVI ", {list("hdrl"), chunk("JUNK", Bytes(33, 0)), list("movi")}), true},
      {"header-only fragment", riff("AVI ", {list("hdrl"), chunk("JUNK", Bytes(8, 0))}), false},
      {"movi without hdrl", riff("AVI ", {list("movi")}), false},
      {"movi named by a plain chunk", riff("AVI ", {list("hdrl"), chunk("movi", Bytes(8, 0))}), false},
      {"empty movi list", riff("AVI ", {list("hdrl", 0), list("movi", 0)}), true},
  };
  check(cases, std::size(cases), TYPE_AVI);
}

TEST(Riff, WebpRules) {
  Bytes smallest = riff("WEBP", {chunk("VP8L", {})});
  ASSERT_EQ(smallest.size(), 20u);
  // The 20-byte smallest file is the RIFF header, the form and one empty VP8L header; stated size
  // 11 with 19 bytes puts that header's end one byte past the stated end.
  Bytes belowSmallest = riff("WEBP", {chunk("VP8L", {})}, 11);
  belowSmallest.resize(19);
  const Case cases[] = {
      {"lossy", riff("WEBP", {chunk("VP8 ", Bytes(30, 1))}), true},
      {"lossless", riff("WEBP", {chunk("VP8L", Bytes(25, 2))}), true},
      {"animation of ANMF frames", riff("WEBP", {chunk("VP8X", Bytes(10, 0)), chunk("ANIM", Bytes(6, 0)),
                                                 chunk("ANMF", Bytes(40, 0)), chunk("ANMF", Bytes(41, 0))}),
       true},
      {"no image chunk at the top level", riff("WEBP", {chunk("VP8X", Bytes(10, 0)), chunk("ALPH", Bytes(9, 0))}),
       false},
      {"smallest: 20 bytes", smallest, true},
      {"19 bytes", belowSmallest, false},
  };
  check(cases, std::size(cases), TYPE_WEBP);
}

TEST(Riff, DispatchByFormAndMask) {
  Bytes wave = riff("WAVE", {fmt(1, 8000), data(20)});
  Bytes avi = riff("AVI ", {list("hdrl"), list("movi")});
  Bytes webp = riff("WEBP", {chunk("VP8 ", Bytes(30, 1))});
  struct Route {
    const char* name;
    const Bytes* file;
    uint32_t mask;
    uint32_t type;  // 0: nothing found
  };
  const Route routes[] = {
      {"WAVE, only AVI enabled: entry passed over", &wave, TYPE_AVI, 0},
      {"WAVE, only WebP enabled", &wave, TYPE_WEBP, 0},
      {"WAVE, all RIFF types", &wave, RIFF_TYPES, TYPE_WAV},
      {"AVI, only WAV enabled", &avi, TYPE_WAV, 0},
      {"AVI, all types", &avi, TYPE_ALL, TYPE_AVI},
      {"WebP, only AVI enabled", &webp, TYPE_AVI, 0},
      {"WebP, pictures", &webp, CAT_PICTURES, TYPE_WEBP},
      {"WebP, music only", &webp, CAT_MUSIC, 0},
  };
  for (const Route& r : routes) {
    Bytes d = *r.file;
    // Zero bytes after each file, so any reported length must come from the stated size.
    d.resize(d.size() + 16, 0);
    // The prefilter accepts every route, even where the form's own type is masked off; the walk
    // alone then yields nothing, as a type of 0 records.
    EXPECT_EQ(candidate(d.data(), r.mask), 1) << r.name;
    CarveResult got = find(d, r.mask);
    EXPECT_EQ(got.length, r.type ? static_cast<int64_t>(r.file->size()) : 0) << r.name;
    if (r.type) {
      EXPECT_EQ(got.type, r.type) << r.name;
    }
  }
}

TEST(Riff, SourceLimitsReadsAndStop) {
  // A stated size past the end of the source.
  Bytes f = riff("WAVE", {fmt(1, 8000), data(100)});
  Bytes cut(f.begin(), f.end() - 1);
  EXPECT_EQ(find(cut, TYPE_WAV).length, 0);
  // 0xFFFFFFFF as stated size puts the end far past the source, which must give 0 rather than any
  // partial length.
  Bytes huge = riff("WAVE", {fmt(1, 8000), data(100)}, 0xFFFFFFFF);
  EXPECT_EQ(find(huge, TYPE_WAV).length, 0);

  // Only chunk headers and the fmt body are read: a megabyte of samples
  // costs nothing, and a failed read there goes unnoticed.
  Bytes big = riff("WAVE", {fmt(2, 48000), list("INFO"), data(1 << 20)});
  MemSource src;
  src.data = big;
  src.failFrom = 200, src.failTo = 300;
  EXPECT_EQ(identifyat(src, 0, TYPE_WAV).length, static_cast<int64_t>(big.size()));
  // The bound 4 * 8 + 16 + 8 = 56 bytes covers four 8-byte headers, the 16-byte fmt body and 8
  // more, against more than a megabyte of file; the failure at 200..300 lies among the samples.
  EXPECT_LE(src.bytesRead, 4u * 8 + 16 + 8);

  // A failed read of a chunk header loses the file.
  MemSource bad;
  bad.data = big;
  // 12 bytes of RIFF header and form plus the 24-byte fmt chunk put the LIST chunk at 36, so byte
  // 39 is the last byte of its id.
  bad.failFrom = 12 + 24 + 3, bad.failTo = bad.failFrom + 1;  // inside the LIST header
  EXPECT_EQ(identifyat(bad, 0, TYPE_WAV).length, 0);

  MemSource stop;
  stop.data = readfixture("riff/tiny.avi");
  // A stop requested before the first read must end the search with length 0.
  stop.stopNow = 1;
  EXPECT_EQ(identifyat(stop, 0, TYPE_AVI).length, 0);
}

TEST(Riff, OnlyTheFirstUnitOfAMultiUnitAvi) {
  Bytes first = readfixture("riff/tiny.avi");
  // A second RIFF unit of form AVIX follows at once; the reported length must stop at the end of
  // the first unit.
  Bytes more = riff("AVIX", {list("movi", 40)});
  Bytes all = first;
  all.insert(all.end(), more.begin(), more.end());
  CarveResult r = find(all, TYPE_AVI);
  EXPECT_EQ(r.length, static_cast<int64_t>(first.size()));
  EXPECT_EQ(r.type, TYPE_AVI);
}

TEST(Riff, RandomAndMutatedInputsStayInsideTheSource) {
  // A fixed seed keeps every round the same from run to run.
  std::mt19937 rng(11);
  for (const Fixture& fx : fixtures) {
    Bytes f = readfixture(fx.name);
    for (int round = 0; round < 200; round++) {
      Bytes m = f;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; e++) {
        // Chunk sizes are where a walker goes wrong: aim at the header area
        // half of the time.
        size_t at = (rng() % 2) ? rng() % std::min<size_t>(m.size(), 64) : rng() % m.size();
        m[at] = static_cast<uint8_t>(rng());
      }
      // Truncation keeps between 16 and m.size() bytes, since rng() % (m.size() - 15) is at most
      // m.size() - 16.
      if (rng() % 3 == 0) m.resize(16 + rng() % (m.size() - 15));
      MemSource src;
      src.data = m;
      CarveResult r = identifyat(src, 0, TYPE_ALL);
      // Only the length is checked here: whatever is found, it must not run past the source.
      EXPECT_LE(r.length, static_cast<int64_t>(m.size())) << fx.name;
    }
  }
  const char* forms[] = {"WAVE", "AVI ", "WEBP"};
  for (uint32_t seed = 0; seed < 300; seed++) {
    Bytes m = randombytes(20 + seed, seed);
    std::memcpy(m.data(), "RIFF", 4);
    std::memcpy(m.data() + 8, forms[seed % 3], 4);
    // The stated size ends the file 0 to 4 bytes before the source does: for seed 7 the source is
    // 27 bytes and the size 27 - 8 - 2 = 17, ending at byte 25.
    uint32_t size = static_cast<uint32_t>(m.size() - 8 - seed % 5);
    for (int i = 0; i < 4; i++) m[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    MemSource src;
    src.data = m;
    CarveResult r = identifyat(src, 0, RIFF_TYPES);
    EXPECT_LE(r.length, static_cast<int64_t>(m.size())) << seed;
  }
}
