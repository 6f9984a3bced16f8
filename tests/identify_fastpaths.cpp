// Every fast form of identification's inner loops answers exactly what its
// plain form answers: the checksums, the search for the end of JPEG data,
// the test of shifted bits against bits, and the FLAC frame walk with its
// word-wide bit reader, on random bytes of every short length and
// alignment, on crafted frames and on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "identify/kernels.h"
#include "media/flac.h"
#include "media/media.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> kinds() {
  std::vector<std::string> out;
  for (const char* const* k = kernelkinds(); *k; k++) out.push_back(*k);
  return out;
}

// Restores the processor's own choice when a test ends.
struct Forced {
  explicit Forced(const std::string& kind) { EXPECT_TRUE(forcekernels(kind.c_str())) << kind; }
  ~Forced() { forcekernels(nullptr); }
};

Bytes fixturesof(const std::vector<std::string>& exts) {
  Bytes all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(QM_FIXTURES)) {
    if (!e.is_regular_file()) continue;
    std::string x = e.path().extension().string();
    if (std::find(exts.begin(), exts.end(), x) == exts.end()) continue;
    Bytes f = readfixture(std::filesystem::relative(e.path(), QM_FIXTURES).string());
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

struct Sums {
  uint32_t le, be;
  uint16_t be16;
  bool operator==(const Sums&) const = default;
};
Sums sums(const uint8_t* p, uint64_t n, uint32_t seed) {
  return Sums{crc32le(seed, p, n), crc32be(seed, p, n), crc16be(static_cast<uint16_t>(seed), p, n)};
}

TEST(FastPaths, ChecksumsMatchThePlainFormAtEveryLengthAndAlignment) {
  ASSERT_GE(kinds().size(), 2u);
  const Bytes noise = randombytes(70000, 7);
  const Bytes real = fixturesof({".png", ".ogg", ".opus", ".flac", ".jpg"});
  ASSERT_GT(real.size(), 50000u);
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced f(k);
    // The standard check values of the three codes over "123456789".
    const Bytes check = bytesof("123456789");
    EXPECT_EQ(~crc32le(0xFFFFFFFFu, check.data(), 9), 0xCBF43926u);
    EXPECT_EQ(crc32be(0, check.data(), 9), 0x89A1897Fu);
    EXPECT_EQ(crc16be(0, check.data(), 9), 0xFEE8u);

    for (const Bytes* data : {&noise, &real})
      for (uint64_t align = 0; align < 16; align++)
        for (uint64_t n = 0; n <= 320; n++) {
          const uint8_t* p = data->data() + align + n * 97 % 4096;
          uint32_t seed = static_cast<uint32_t>(n * 2654435761u);
          forcekernels("plain");
          Sums want = sums(p, n, seed);
          forcekernels(k.c_str());
          ASSERT_EQ(sums(p, n, seed), want) << "length " << n << " alignment " << align;
          // Carried across two calls split anywhere, as the walkers feed blocks.
          uint64_t cut = n / 3;
          Sums two{crc32le(crc32le(seed, p, cut), p + cut, n - cut), crc32be(crc32be(seed, p, cut), p + cut, n - cut),
                   crc16be(crc16be(static_cast<uint16_t>(seed), p, cut), p + cut, n - cut)};
          ASSERT_EQ(two, want) << "length " << n << " split at " << cut;
        }
    for (uint64_t n : {4096ull, 65536ull, static_cast<unsigned long long>(real.size() - 3)}) {
      forcekernels("plain");
      Sums want = sums(real.data() + 3, n, 0xFFFFFFFFu);
      forcekernels(k.c_str());
      EXPECT_EQ(sums(real.data() + 3, n, 0xFFFFFFFFu), want) << n;
    }
  }
}

// Bytes drawn mostly from those that matter to the search: FF, the stuffed
// 00, restart markers, markers that end the data, and anything else.
Bytes markerish(size_t n, uint32_t seed) {
  static const uint8_t pick[] = {0xFF, 0xFF, 0xFF, 0x00, 0xD0, 0xD7, 0xD8, 0xD9, 0xC4, 0x01, 0xCF, 0xF8};
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = rng() % 3 ? pick[rng() % sizeof pick] : static_cast<uint8_t>(rng());
  return b;
}

TEST(FastPaths, JpegDataEndIsFoundWhereThePlainSearchFindsIt) {
  const Bytes crafted = markerish(8192, 3);
  const Bytes sparse = [] {
    // Long stretches without FF, then an ending marker at every position.
    Bytes b(8192, 0x5A);
    for (size_t i = 700; i < b.size(); i += 331) b[i] = 0xFF, b[i + 1] = static_cast<uint8_t>(i % 3 ? 0x00 : 0xD9);
    return b;
  }();
  const Bytes real = fixturesof({".jpg"});
  ASSERT_GT(real.size(), 5000u);
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced f(k);
    for (const Bytes* data : {&crafted, &sparse, &real})
      for (uint64_t align = 0; align < 32; align++)
        for (uint64_t n = 1; n <= 300; n++) {
          const uint8_t* p = data->data() + align + n * 13 % 4000;
          forcekernels("plain");
          uint64_t want = jpegend(p, n);
          forcekernels(k.c_str());
          ASSERT_EQ(jpegend(p, n), want) << "length " << n << " alignment " << align;
        }
    for (const Bytes* data : {&crafted, &sparse, &real}) {
      forcekernels("plain");
      uint64_t want = jpegend(data->data(), data->size());
      forcekernels(k.c_str());
      EXPECT_EQ(jpegend(data->data(), data->size()), want);
    }
  }
}

// Bits set one in `sparse` on average, so that the first meeting lies
// anywhere from the first word to none at all.
std::vector<uint64_t> sparsebits(size_t words, uint32_t sparse, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> w(words);
  for (auto& x : w)
    for (int b = 0; b < 64; b++)
      if (rng() % sparse == 0) x |= uint64_t{1} << b;
  return w;
}

TEST(FastPaths, ShiftedBitsMeetWhereThePlainTestSaysAtEveryShiftAndLength) {
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced f(k);
    for (uint32_t sparse : {2u, 300u, 5000u, 100000u}) {
      const std::vector<uint64_t> a = sparsebits(400, sparse, sparse), b = sparsebits(400, sparse, sparse + 1);
      for (int shift = 0; shift < 64; shift++)
        for (int64_t n = 0; n <= 130; n++)
          for (int64_t start : {0, 3}) {
            // Every word alignment of both sets, from a few places in them.
            const uint64_t* pa = a.data() + (n * 7 + shift) % 37;
            const uint64_t* pb = b.data() + (n * 11 + shift) % 41;
            const int64_t from = std::min(start, n);
            forcekernels("plain");
            const int64_t want = shiftedmeet(pa, shift, pb, from, n);
            forcekernels(k.c_str());
            ASSERT_EQ(shiftedmeet(pa, shift, pb, from, n), want) << "sparse " << sparse << " shift " << shift << " n " << n;
            // The plain test's own answer against the bits themselves.
            int64_t first = n;
            for (int64_t i = n - 1; i >= from; i--) {
              const unsigned __int128 pair = static_cast<unsigned __int128>(pa[i + 1]) << 64 | pa[i];
              if (static_cast<uint64_t>(pair >> shift) & pb[i]) first = i;
            }
            ASSERT_EQ(want, first) << "sparse " << sparse << " shift " << shift << " n " << n;
          }
    }
  }
}

// ---- the FLAC frame walk ---------------------------------------------------

struct Walk {
  int64_t length;
  int blocksize;
  std::vector<std::pair<int64_t, uint64_t>> reads;
  bool operator==(const Walk&) const = default;
};

// One frame walk over src; the reads it made, in order, are part of the
// answer: the fast walk must ask the source for exactly the same bytes, so
// that a read that fails on a damaged disk fails the same way.
Walk walk(MemSource& src, int64_t at, int channels, int bits, bool plain) {
  src.log.clear();
  src.logging = true;
  SourceView v = src.view();
  int bs = -1;
  int64_t n = plain ? flacframeplain(&v, at, channels, bits, &bs) : flacframe(&v, at, channels, bits, &bs);
  src.logging = false;
  return Walk{n, bs, src.log};
}

// Frame starts of a real stream, found by the reference walk, with the
// stream's channels and sample size.
struct Frames {
  std::vector<int64_t> at;
  int channels = 0, bits = 0;
};
Frames framesof(const Bytes& f) {
  Frames out;
  int64_t cur = 4;
  for (;;) {
    uint8_t type = f[static_cast<size_t>(cur)];
    int64_t len = f[cur + 1] << 16 | f[cur + 2] << 8 | f[cur + 3];
    if ((type & 0x7F) == 0) {
      const uint8_t* si = f.data() + cur + 4;
      out.channels = ((si[12] >> 1) & 7) + 1;
      out.bits = ((si[12] & 1) << 4 | si[13] >> 4) + 1;
    }
    cur += 4 + len;
    if (type & 0x80) break;
  }
  MemSource src;
  src.data = f;
  SourceView v = src.view();
  for (int bs = 0;;) {
    int64_t n = flacframeplain(&v, cur, out.channels, out.bits, &bs);
    if (n == 0) break;
    out.at.push_back(cur);
    cur += n;
  }
  return out;
}

// Both walks over src at at, with and without the view handing out bytes
// in place; all four must agree.
void same(MemSource& src, int64_t at, int channels, int bits, const std::string& what) {
  src.peekable = false;
  const Walk want = walk(src, at, channels, bits, true);
  const Walk got = walk(src, at, channels, bits, false);
  ASSERT_EQ(got.length, want.length) << what;
  ASSERT_EQ(got.blocksize, want.blocksize) << what;
  ASSERT_EQ(got.reads, want.reads) << what;
  src.peekable = true;
  const Walk held = walk(src, at, channels, bits, false);
  ASSERT_EQ(held, want) << what << " (in place)";
  src.peekable = false;
}

TEST(FastPaths, FlacFramesWalkAsTheReferenceWalksThemIntactCutAndDamaged) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QM_FIXTURES) + "/audio"))
    if (e.path().extension() == ".flac") names.push_back("audio/" + e.path().filename().string());
  ASSERT_GE(names.size(), 4u);
  std::sort(names.begin(), names.end());
  // Every kind: the kinds without AVX-512 pass over long partitions with
  // walks of their own.
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced forced(k);
    std::mt19937 rng(11);
    size_t accepted = 0;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const Bytes file = readfixture(name);
      const Frames fr = framesof(file);
      ASSERT_FALSE(fr.at.empty());
      MemSource src;
      for (size_t i = 0; i < fr.at.size(); i++) {
        const int64_t at = fr.at[i];
        const int64_t end = i + 1 < fr.at.size() ? fr.at[i + 1] : static_cast<int64_t>(file.size());
        src.data = file;
        same(src, at, fr.channels, fr.bits, "intact");
        accepted++;
        // The source cut short at every length inside the frame's last bytes
        // and at random ones: the walk runs out of bytes in different places.
        for (int64_t cut = std::max(at + 1, end - 24); cut <= end; cut++) {
          src.data.assign(file.begin(), file.begin() + cut);
          same(src, at, fr.channels, fr.bits, "cut at " + std::to_string(cut));
        }
        for (int k = 0; k < 8; k++) {
          int64_t cut = at + 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(end - at));
          src.data.assign(file.begin(), file.begin() + cut);
          same(src, at, fr.channels, fr.bits, "cut at " + std::to_string(cut));
        }
        // Damage: a few bits flipped anywhere in the frame (the subframe
        // types, the Rice parameters, the quotients change).
        for (int k = 0; k < 24; k++) {
          src.data = file;
          int flips = 1 + static_cast<int>(rng() % 3);
          for (int j = 0; j < flips; j++) {
            size_t pos = static_cast<size_t>(at + 4 + static_cast<int64_t>(rng() % static_cast<uint32_t>(end - at - 4)));
            src.data[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
          }
          same(src, at, fr.channels, fr.bits, "damaged");
        }
        // A read that fails somewhere inside the frame.
        src.data = file;
        src.failFrom = at + static_cast<int64_t>(rng() % static_cast<uint32_t>(end - at));
        src.failTo = src.failFrom + 1;
        same(src, at, fr.channels, fr.bits, "read failing at " + std::to_string(src.failFrom));
        src.failFrom = src.failTo = -1;
      }
    }
    EXPECT_GT(accepted, 20u);
  }
}

// Crafted frames that real encoders write rarely: escape partitions, long
// quotients across the window and across 4096-byte blocks, every Rice
// parameter, wasted bits. Built a bit at a time, CRCs left unmatched: the
// walk's answer up to the CRC and the reads it makes are what is compared.
struct Writer {
  Bytes out;
  int used = 0;
  void put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) {
      if (used == 0) out.push_back(0);
      out.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - used));
      used = (used + 1) & 7;
    }
  }
  void zeros(int64_t n) {
    for (; n > 0; n--) put(0, 1);
  }
};

// params: Rice parameters are drawn below it (0: any); longrun: when not 0,
// the quotient of the middle and the last code of the last partition;
// fixed: when not -1, the parameter of every partition that is not an
// escape; porder: when not -1, the partition order; calm: quotients as
// real encoders mostly write them (0 to 2, now and then up to 12, rarely
// one too long for 64 bits) and no escape partitions.
Bytes craftedframe(std::mt19937& rng, int blocksize, int params = 0, int64_t longrun = 0, int fixed = -1,
                   int porder = -1, bool calm = false) {
  Writer w;
  // Header: 16-bit mono, block size from a 16-bit field, 8 kHz.
  for (uint8_t b : {0xFF, 0xF8, 0x74, 0x08, 0x00}) w.put(b, 8);
  w.put(static_cast<uint64_t>(blocksize - 1), 16);
  // The header CRC-8, computed bitwise here.
  unsigned c = 0;
  for (uint8_t x : w.out) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
  }
  w.put(c, 8);
  const bool wasted = rng() % 4 == 0;
  const int method = fixed >= 15 ? 1 : static_cast<int>(rng() % 2);
  if (porder < 0) porder = static_cast<int>(rng() % 4);
  w.put(0, 1), w.put(8, 6), w.put(wasted, 1);  // fixed predictor, order 0
  if (wasted) w.zeros(rng() % 3), w.put(1, 1);
  w.put(static_cast<uint64_t>(method), 2), w.put(static_cast<uint64_t>(porder), 4);
  const int parambits = method ? 5 : 4, escape = method ? 31 : 15;
  for (int p = 0; p < (1 << porder); p++) {
    int samples = blocksize >> porder;
    const bool last = p == (1 << porder) - 1;
    if (!calm && rng() % 5 == 0 && !(longrun && last)) {
      int size = static_cast<int>(rng() % 32);
      w.put(static_cast<uint64_t>(escape), parambits), w.put(static_cast<uint64_t>(size), 5);
      for (int s = 0; s < samples; s++) w.put(rng(), size);
      continue;
    }
    int param = fixed >= 0 ? fixed : static_cast<int>(rng() % static_cast<uint32_t>(params > 0 ? params : escape));
    w.put(static_cast<uint64_t>(param), parambits);
    for (int s = 0; s < samples; s++) {
      uint32_t r = rng() % 1000;
      int64_t q = r < 900 ? r % 4 : r < 990 ? r % 70 : 3000 + r * 7;  // some quotients span a block
      if (calm) q = r < 985 ? r % 3 : r < 998 ? 3 + r % 10 : 30 + r % 60;
      if (longrun && last && (s == samples / 2 || s == samples - 1)) q = longrun;
      w.zeros(q), w.put(1, 1), w.put(rng(), param);
    }
  }
  if (w.used) w.put(rng() % 8 == 0 ? 1 : 0, 8 - w.used);  // padding, now and then not zero
  w.put(rng(), 16);                                     // the CRC-16, rarely right
  return w.out;
}

TEST(FastPaths, CraftedFlacFramesWalkAsTheReferenceWalksThem) {
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced forced(k);
    std::mt19937 rng(5);
    // The frame behind up to `before` random bytes, whole and cut at a
    // random point.
    auto wholeandcut = [&](const Bytes& f, uint32_t before, uint32_t seed) {
      MemSource src;
      src.data = randombytes(static_cast<size_t>(rng() % before), seed);
      int64_t at = static_cast<int64_t>(src.data.size());
      src.data.insert(src.data.end(), f.begin(), f.end());
      same(src, at, 1, 16, "crafted");
      src.data.resize(static_cast<size_t>(at) + 1 + rng() % f.size());
      same(src, at, 1, 16, "crafted, cut");
    };
    for (int i = 0; i < 300; i++) {
      SCOPED_TRACE(i);
      wholeandcut(craftedframe(rng, 16 + static_cast<int>(rng() % 4000)), 5000, static_cast<uint32_t>(i));
    }
    // Parameters 0 and 1, whose partitions are passed over by counting
    // stop bits a window at a time: partitions ending anywhere in a
    // window, quotients across windows and blocks, and a quotient at the
    // longest run accepted, one bit under it and one over.
    for (int i = 0; i < 200; i++) {
      SCOPED_TRACE("parameters 0 and 1, frame " + std::to_string(i));
      int64_t run = i % 20 == 0 ? FLAC_MAXRUN - 1 + i / 20 % 3 : 0;
      wholeandcut(craftedframe(rng, 16 + static_cast<int>(rng() % 4000), 2, run), 700, static_cast<uint32_t>(i));
    }
    // Every parameter alone, in partitions long enough to be passed over
    // a group or a word at a time, starting at every bit of a byte and
    // ending anywhere in a word, some quotients of seven, eight or more
    // zero bits among them, whole and cut.
    for (int param = 0; param <= 30; param++) {
      SCOPED_TRACE("parameter " + std::to_string(param));
      for (int i = 0; i < 12; i++) {
        wholeandcut(craftedframe(rng, 64 + static_cast<int>(rng() % 4000), 0, 0, param), 300, static_cast<uint32_t>(i));
      }
      // Partitions of one code fewer or more than a group (as many codes
      // as fit in 64 bits with short quotients) and of a few groups, where
      // the group walk hands over to the walk a code at a time.
      const int group = 64 / (param + 3);
      for (int samples : {group - 1, group, group + 1, 2 * group - 1, 2 * group + 1, 3 * group + 2}) {
        if (samples < 1) continue;
        for (int porder = 0; porder < 3; porder++)
          wholeandcut(craftedframe(rng, samples << porder, 0, 0, param, porder), 40, static_cast<uint32_t>(samples));
      }
    }
  }
}

// Long partitions of the short codes real encoders write, for every
// parameter that is walked a group at a time: the walk may run several
// chains at once, the others from guessed places inside the partition, and
// count the codes they found once the first meets them. The end must fall where
// the reference finds it wherever it lies in a group, whether the chains
// meet early, late or never, across 4096-byte blocks, with the now and
// then longer quotient that makes a group be taken a code at a time or
// ends the groups, and with the frame cut short anywhere.
TEST(FastPaths, LongFlacPartitionsOfShortCodesWalkAsTheReferenceWalksThem) {
  struct Case {
    int param, blocksize, porder;
    uint32_t before;  // random bytes ahead of the frame: every bit alignment
    Bytes frame;
  };
  std::vector<Case> cases;
  std::mt19937 rng(23);
  for (int param = 2; param <= 30; param++)
    for (int i = 0; i < 6; i++) {
      Case c{param, 200 + static_cast<int>(rng() % 12000), i % 3, static_cast<uint32_t>(rng() % 300), {}};
      c.frame = craftedframe(rng, c.blocksize, 0, 0, param, c.porder, true);
      cases.push_back(std::move(c));
    }
  for (const std::string& k : kinds()) {
    SCOPED_TRACE(k);
    Forced forced(k);
    for (const Case& c : cases) {
      SCOPED_TRACE("parameter " + std::to_string(c.param) + ", block size " + std::to_string(c.blocksize) +
                   ", partition order " + std::to_string(c.porder));
      MemSource src;
      src.data = randombytes(c.before, static_cast<uint32_t>(c.blocksize));
      const int64_t at = static_cast<int64_t>(src.data.size());
      src.data.insert(src.data.end(), c.frame.begin(), c.frame.end());
      same(src, at, 1, 16, "whole");
      src.data.resize(static_cast<size_t>(at) + 1 + static_cast<size_t>(c.blocksize) % c.frame.size());
      same(src, at, 1, 16, "cut");
    }
  }
}

}  // namespace

namespace {

// Every fixture, whole, cut short and damaged, inside random bytes:
// identification answers the same, and reads the same bytes, whichever
// kernels run and whether or not the view hands out bytes in place.
TEST(FastPaths, EveryWalkerAnswersAsWithThePlainForms) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(QM_FIXTURES)) {
    std::string x = e.path().extension().string();
    if (e.is_regular_file() && x != ".sh" && x != ".txt" && x != ".img" && e.file_size() < 100000)
      names.push_back(std::filesystem::relative(e.path(), QM_FIXTURES).string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_GT(names.size(), 40u);
  std::mt19937 rng(17);
  size_t found = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes file = readfixture(name);
    for (int variant = 0; variant < 12; variant++) {
      MemSource src;
      src.data = embed(file, 1000 + rng() % 7, 3000, static_cast<uint32_t>(variant));
      if (variant >= 4 && variant < 8) {
        src.data.resize(1000 + rng() % (file.size() + 7));  // cut short
      } else if (variant >= 8) {
        for (int j = 0; j < 3; j++) src.data[1000 + rng() % file.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      for (int64_t at : {1000, 1001, 1002, 1003, 1004, 1005, 1006}) {
        if (at + 16 > static_cast<int64_t>(src.data.size())) continue;
        auto run = [&](const std::string& kind, bool peek) {
          forcekernels(kind.c_str());
          src.peekable = peek;
          src.log.clear();
          src.logging = true;
          CarveResult r = identifyat(src, at, TYPE_ALL);
          src.logging = false;
          forcekernels(nullptr);
          return std::make_pair(std::make_pair(r.length, r.type), src.log);
        };
        const auto want = run("plain", false);
        found += want.first.first > 0;
        for (const std::string& k : kinds())
          for (bool peek : {false, true})
            ASSERT_EQ(run(k, peek), want) << k << (peek ? " in place" : "") << " at " << at << " variant " << variant;
      }
    }
  }
  EXPECT_GT(found, names.size());
}

}  // namespace

namespace {

// The frame length of every MPEG audio header comes from a table worked
// out once; it must be what the header's formula gives, for all of them.
TEST(FastPaths, MpegFrameLengthsAreTheFormulasForEveryHeader) {
  static constexpr int b1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr int b2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static constexpr int sr[4] = {44100, 48000, 32000, 0};
  int accepted = 0;
  for (int first : {0xFF, 0xFE})
    for (int second = 0; second < 256; second++)
      for (int third = 0; third < 256; third++) {
        const uint8_t h[3] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second), static_cast<uint8_t>(third)};
        int version = (second >> 3) & 3, rateIndex = (third >> 2) & 3, bitIndex = third >> 4;
        int want = 0, wantCode = -1;
        if (first == 0xFF && (second & 0xE0) == 0xE0 && ((second >> 1) & 3) == 1 && version != 1 && rateIndex != 3 &&
            bitIndex != 0 && bitIndex != 15) {
          bool one = version == 3;
          int rate = one ? sr[rateIndex] : version == 2 ? sr[rateIndex] / 2 : sr[rateIndex] / 4;
          want = (one ? 144000 * b1[bitIndex] : 72000 * b2[bitIndex]) / rate + ((third >> 1) & 1);
          wantCode = one ? rateIndex + 12 : version == 2 ? rateIndex + 8 : rateIndex;
        }
        int code = -1;
        ASSERT_EQ(mpframe(h, &code), want) << std::hex << second << " " << third;
        ASSERT_EQ(code, wantCode) << std::hex << second << " " << third;
        accepted += want > 0;
      }
  EXPECT_EQ(accepted, 3 * 2 * 3 * 14 * 2 * 2);  // versions, protection, rates, bit rates, padding, private bit
}

}  // namespace
