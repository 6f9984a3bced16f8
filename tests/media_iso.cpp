// ISO base media (M4A, MP4, MOV): files made by a real muxer, byte-built
// box layouts for each rule, and damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>

#include "identify/identify.h"
#include "media/iso.h"
#include "media/media.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

// Appends the low 32 bits of v in big-endian order.
void put32(Bytes& b, uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A box with a stated size that need not match its body.
Bytes sized(uint32_t size, const char* type, const Bytes& body = {}) {
  // Writes size exactly as given, so it can disagree with the body; bx below always states 8 + the
  // body length.
  Bytes b;
  put32(b, size);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes bx(const char* type, const Bytes& body = {}) {
  // For example, mdat() gives 8 + 64 = 72 bytes.
  return sized(static_cast<uint32_t>(8 + body.size()), type, body);
}
// A box with a 64-bit largesize.
Bytes large(const char* type, const Bytes& body) {
  // A size field of 1 means a 64-bit largesize follows the type; its high word is 0 and its low
  // word includes the 16-byte header.
  Bytes b;
  put32(b, 1);
  b.insert(b.end(), type, type + 4);
  put32(b, 0);
  put32(b, 16 + body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Major brand, minor version 0x200 and one compatible brand: a 20-byte box.
Bytes ftyp(const char* brand, const char* compatible = "isom") {
  Bytes body(brand, brand + 4);
  put32(body, 0x200);
  body.insert(body.end(), compatible, compatible + 4);
  return bx("ftyp", body);
}
// Version and flags, pre_defined, handler type, three reserved words, name.
Bytes hdlr(const char* handler) {
  // Zeros for version and flags and for pre_defined, so the handler type sits at body bytes 8 to
  // 11.
  Bytes body(8, 0);
  body.insert(body.end(), handler, handler + 4);
  body.resize(body.size() + 12, 0);
  // A single zero byte as an empty name, which makes the box 8 + 25 = 33 bytes.
  body.push_back(0);
  return bx("hdlr", body);
}
// A trak holding tkhd and an mdia whose mdhd comes before hdlr; the handler type decides what kind
// of track it is.
Bytes track(const char* handler) { return bx("trak", cat({bx("tkhd", Bytes(84, 0)), bx("mdia", cat({bx("mdhd", Bytes(24, 0)), hdlr(handler)}))})); }
// mvhd comes first, then the tracks in the order given.
Bytes moov(std::initializer_list<Bytes> tracks) { return bx("moov", cat({bx("mvhd", Bytes(100, 0)), cat(tracks)})); }
Bytes mdat(size_t n = 64) { return bx("mdat", Bytes(n, 0xAB)); }

CarveResult isoat(const Bytes& data, int64_t offset = 0, uint32_t mask = ISO_TYPES) {
  MemSource src{data};
  return identifyat(src, offset, mask);
}

struct FixtureCase {
  const char* file;
  uint32_t type;
};
// Each fixture with the type it must be reported as.
const FixtureCase FIXTURES[] = {
    {"video/tone.m4a", TYPE_M4A},
    {"video/faststart.mp4", TYPE_MP4},
    {"video/moovlast.mp4", TYPE_MP4},
    {"video/clip.mov", TYPE_MOV},
};

}  // namespace

TEST(IsoMedia, MuxedFilesAloneAndInsideRandomBytes) {
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    Bytes file = readfixture(c.file);
    ASSERT_GT(file.size(), 1000u);

    MemSource alone{file};
    CarveResult r = identifyat(alone, 0, ISO_TYPES);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(r.type, c.type);
    // Only box headers are read: the media data is stepped over unread.
    EXPECT_LT(alone.bytesRead, 600u);

    // An odd offset, with the file placed among other bytes.
    const size_t at = 4099;
    MemSource inside{embed(file, at, 3001, 17)};
    // candidate() must accept the bytes at the start of the embedded file.
    EXPECT_TRUE(candidate(inside.data.data() + at, ISO_TYPES));
    r = identifyat(inside, at, ISO_TYPES);
    EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(r.type, c.type);
  }
}

TEST(IsoMedia, TypeSettledByTheFileNotByTheMask) {
  // A video file is reported as a video even when only M4A is looked for;
  // the scan then steps over it without recording it.
  Bytes file = readfixture("video/faststart.mp4");
  // Only M4A is enabled.
  CarveResult r = isoat(file, 0, TYPE_M4A);
  EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
  EXPECT_EQ(r.type, TYPE_MP4);
}

TEST(IsoMedia, FragmentedAndCutShortFilesAreNotFound) {
  EXPECT_EQ(isoat(readfixture("video/fragmented.mp4")).length, 0);
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    Bytes file = readfixture(c.file);
    // Cut inside the last box, and just before it.
    for (size_t cut : {file.size() - 1, file.size() - 9}) {
      // A prefix copy, so the source ends at the cut.
      Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
      EXPECT_EQ(isoat(part).length, 0) << cut;
    }
  }
}

TEST(IsoMedia, AdtsSyncBeforeFtypIsNotAnIsoFile) {
  // FF F1 xx xx as a box size is far above any ftyp size: the ISO branch
  // fails, and with ADTS enabled the ADTS walk decides instead.
  Bytes data = cat({Bytes{0xFF, 0xF1, 0x50, 0x80}, bytesof("ftypisom"), Bytes(4, 0), moov({track("vide")}), mdat()});
  MemSource src{data};
  SourceView v = src.view();
  // isomedia on its own refuses these bytes.
  EXPECT_EQ(isomedia(&v, 0, data.data()).length, 0);
  // With M4A enabled, the whole identification also reports nothing here.
  EXPECT_EQ(isoat(data, 0, TYPE_M4A).length, 0);
}

TEST(IsoMedia, BoxLayouts) {
  const Bytes iso = ftyp("isom");
  const Bytes video = moov({track("vide")});
  const Bytes both = moov({track("soun"), track("vide")});
  const Bytes sound = moov({track("soun")});
  const Bytes free = bx("free", Bytes(20, 0));
  // 8 + 4 + 4084 = 4096 bytes; the 4097 version is one byte longer.
  Bytes ftyp4096 = bx("ftyp", cat({bytesof("isom"), Bytes(4096 - 12, 0)}));
  Bytes ftyp4097 = bx("ftyp", cat({bytesof("isom"), Bytes(4097 - 12, 0)}));
  // A track whose mdia runs past the end of its trak loses its handler.
  Bytes brokenTrak = bx("trak", cat({sized(200, "mdia", hdlr("vide"))}));
  // hdlr boxes are taken only where the walk enters: moov, trak, mdia.
  Bytes inMinf = bx("moov", bx("trak", bx("mdia", bx("minf", hdlr("vide")))));
  // 998 empty free boxes; together with moov and mdat that makes 1000 top-level boxes after ftyp.
  Bytes manyFree;
  for (int i = 0; i < 998; i++) manyFree = cat({manyFree, bx("free")});

  struct Case {
    const char* name;
    Bytes file;
    int64_t length;  // 0: not found
    uint32_t type;
  };
  const Case cases[] = {
      {"video track", cat({iso, video, mdat()}), -1, TYPE_MP4},
      {"quicktime video", cat({ftyp("qt  ", "qt  "), video, mdat()}), -1, TYPE_MOV},
      {"quicktime sound only", cat({ftyp("qt  ", "qt  "), sound, mdat()}), -1, TYPE_M4A},
      {"M4A brand with video", cat({ftyp("M4A "), both, mdat()}), -1, TYPE_MP4},
      {"sound only", cat({ftyp("M4A "), sound, mdat()}), -1, TYPE_M4A},
      {"M4B brand, sound only", cat({ftyp("M4B "), sound, mdat()}), -1, TYPE_M4A},
      {"3gp4", cat({ftyp("3gp4"), video, mdat()}), -1, TYPE_MP4},
      {"dash", cat({ftyp("dash"), video, mdat()}), -1, TYPE_MP4},
      {"moov after mdat, free box after the pair",
       cat({iso, free, mdat(), video, free}), static_cast<int64_t>(iso.size() + free.size() + 72 + video.size()),
       TYPE_MP4},
      {"every allowed top-level box",
       cat({iso, bx("free"), bx("skip"), bx("wide"), bx("uuid", Bytes(16, 1)), bx("pdin", Bytes(4, 0)), video, mdat()}), -1,
       TYPE_MP4},
      {"mdat with largesize", cat({iso, video, large("mdat", Bytes(40, 1))}), -1, TYPE_MP4},
      {"ftyp with largesize", cat({large("ftyp", cat({bytesof("isom"), Bytes(4, 0)})), video, mdat()}), -1, TYPE_MP4},
      {"ftyp of 4096 bytes", cat({ftyp4096, video, mdat()}), -1, TYPE_MP4},
      {"one damaged track, the other counts", cat({iso, bx("moov", cat({brokenTrak, track("soun")})), mdat()}), -1,
       TYPE_M4A},
      {"hdlr straight inside moov", cat({iso, bx("moov", hdlr("vide")), mdat()}), -1, TYPE_MP4},
      {"hdlr that ends right after its handler type",
       cat({iso, bx("moov", bx("hdlr", cat({Bytes(8, 0), bytesof("vide")}))), mdat()}), -1, TYPE_MP4},
      {"1000 boxes after ftyp", cat({iso, manyFree, video, mdat()}), -1, TYPE_MP4},

      {"1001 boxes after ftyp", cat({iso, manyFree, bx("free"), video, mdat()}), 0, 0},
      {"ftyp of 4097 bytes", cat({ftyp4097, video, mdat()}), 0, 0},
      {"ftyp too short for brand and version", cat({bx("ftyp", bytesof("isom")), video, mdat()}), 0, 0},
      {"ftyp of size 0", cat({sized(0, "ftyp", cat({bytesof("isom"), Bytes(8, 0)})), video, mdat()}), 0, 0},
      {"brand outside the list", cat({ftyp("3gp5", "isom"), video, mdat()}), 0, 0},
      {"hint and text tracks only", cat({iso, moov({track("hint"), track("text")}), mdat()}), 0, 0},
      {"no tracks", cat({iso, moov({}), mdat()}), 0, 0},
      {"hdlr in minf is not looked at", cat({iso, inMinf, mdat()}), 0, 0},
      {"hdlr too short for its handler type", cat({iso, bx("moov", bx("hdlr", Bytes(11, 0))), mdat()}), 0, 0},
      {"mdat of size 0", cat({iso, video, sized(0, "mdat", Bytes(64, 1))}), 0, 0},
      {"mdat with only a header", cat({iso, video, bx("mdat")}), 0, 0},
      {"empty mdat with largesize", cat({iso, video, large("mdat", {})}), 0, 0},
      {"largesize with the top bit set",
       cat({iso, video, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0x80, 0, 0, 0, 0, 0, 0, 40}, Bytes(24, 1)}), 0, 0},
      {"box size below its header", cat({iso, sized(7, "free"), video, mdat()}), 0, 0},
      {"moof before the pair", cat({iso, video, bx("moof", Bytes(8, 0)), mdat()}), 0, 0},
      {"meta before the pair", cat({iso, bx("meta", Bytes(8, 0)), video, mdat()}), 0, 0},
      {"sidx before the pair", cat({iso, bx("sidx", Bytes(8, 0)), video, mdat()}), 0, 0},
      {"box inside moov past its end", cat({iso, bx("moov", cat({track("vide"), sized(100, "udta")})), mdat()}), 0, 0},
      {"moov without mdat", cat({iso, video, free}), 0, 0},
      {"mdat without moov", cat({iso, mdat(), free}), 0, 0},
      {"mdat past the end of the source", cat({iso, video, sized(200, "mdat", Bytes(64, 0))}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarveResult r = isoat(c.file);
    // A length of -1 stands for the whole file size.
    int64_t length = c.length < 0 ? static_cast<int64_t>(c.file.size()) : c.length;
    EXPECT_EQ(r.length, length);
    // The type is checked only for files that are found.
    if (length > 0) {
      EXPECT_EQ(r.type, c.type);
    }
  }
}

TEST(IsoMedia, EveryAcceptedBrand) {
  // Each brand is tested on a file with a single sound track.
  for (const char* brand : {"qt  ", "M4A ", "M4B ", "isom", "mp42", "mp41", "iso2", "avc1", "dash", "MSNV", "3gp4"}) {
    Bytes file = cat({ftyp(brand), moov({track("soun")}), mdat()});
    EXPECT_EQ(isoat(file).length, static_cast<int64_t>(file.size())) << brand;
  }
  // Rejected brands, including variants that differ only in case or in one character.
  for (const char* brand : {"3gp5", "mp71", "ISOM", "qt\0\0", "M4V "}) {
    Bytes file = cat({ftyp(brand), moov({track("soun")}), mdat()});
    EXPECT_EQ(isoat(file).length, 0) << brand;
  }
}

TEST(IsoMedia, NestingDepthIsBounded) {
  // A handler is found when walked at depth 5 (five containers inside moov)
  // and not at depth 6.
  for (int wrappers : {4, 5, 6, 7}) {
    Bytes inner = hdlr("vide");
    // The wrappers alternate mdia and trak, built from the inside out.
    for (int i = 0; i < wrappers; i++) inner = bx(i % 2 ? "trak" : "mdia", inner);
    Bytes file = cat({ftyp("isom"), bx("moov", inner), mdat()});
    MemSource src{file};
    SourceView v = src.view();
    // moov starts right after the 20-byte ftyp.
    int64_t moovAt = 20;
    int64_t moovEnd = moovAt + 8 + static_cast<int64_t>(inner.size());
    // media_boxes walks the moov body from depth 0; the handler is reported with 5 wrappers and
    // not with 6.
    EXPECT_EQ(media_boxes(&v, moovAt + 8, moovEnd, 0), wrappers <= 5 ? HANDLER_VIDE : 0) << wrappers;
    // The whole identification agrees with media_boxes at each depth.
    EXPECT_EQ(isoat(file).length, wrappers <= 5 ? static_cast<int64_t>(file.size()) : 0) << wrappers;
  }
}

TEST(IsoMedia, MediaBoxesRange) {
  // Two tracks back to back, the sound track first.
  Bytes body = cat({track("soun"), track("vide")});
  MemSource src{body};
  SourceView v = src.view();
  const int64_t n = static_cast<int64_t>(body.size());
  struct Case {
    const char* name;
    int64_t start, end;
    int depth;
    int flags;
  };
  const Case cases[] = {
      {"whole range", 0, n, 0, HANDLER_SOUN | HANDLER_VIDE},
      {"first track only", 0, static_cast<int64_t>(track("soun").size()), 0, HANDLER_SOUN},
      {"empty range", 10, 10, 0, 0},
      {"reversed range", n, 0, 0, 0},
      {"range cuts the last box", 0, n - 1, 0, 0},
      {"called at the depth limit", 0, n, 6, 0},
  };
  // The result combines HANDLER_SOUN and HANDLER_VIDE for the tracks found. A range that cuts the
  // last box gives 0 overall, not just the first track's flag, and a call at depth 6 gives 0.
  for (const Case& c : cases) EXPECT_EQ(media_boxes(&v, c.start, c.end, c.depth), c.flags) << c.name;
}

TEST(IsoMedia, BoxHeader) {
  struct Case {
    const char* name;
    Bytes data;
    int64_t p, limit;
    int64_t size;  // 0: no box
    int header;
  };
  // A largesize of 24: the 16-byte header plus 8 body bytes.
  Bytes big = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 24};
  big.resize(24, 0);
  const Case cases[] = {
      {"plain", sized(12, "free", Bytes(4, 0)), 0, 12, 12, 8},
      {"header only", sized(8, "free"), 0, 8, 8, 8},
      {"largesize", big, 0, 24, 24, 16},
      {"size 0", sized(0, "mdat", Bytes(8, 0)), 0, 16, 0, 0},
      {"size 7", sized(7, "free", Bytes(8, 0)), 0, 16, 0, 0},
      {"size 2", sized(2, "free", Bytes(8, 0)), 0, 16, 0, 0},
      {"largesize below 16", cat({Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 15}, Bytes(8, 0)}), 0, 24,
       0, 0},
      {"largesize with only 8 bytes left", Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0}, 0, 12, 0, 0},
      {"largesize past the limit", big, 0, 20, 0, 0},
      {"size past the limit", sized(12, "free", Bytes(4, 0)), 0, 11, 0, 0},
      {"less than a header before the limit", sized(8, "free"), 0, 7, 0, 0},
      {"negative offset", sized(8, "free"), -1, 8, 0, 0},
      {"offset beyond the limit", sized(8, "free"), 8, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MemSource src{c.data};
    SourceView v = src.view();
    uint8_t buf[16];
    int header = 0;
    // box returns the box size, or 0 when there is no box, and stores a header length of 8 or 16.
    EXPECT_EQ(box(&v, c.p, c.limit, buf, &header), c.size) << c.name;
    if (c.size > 0) {
      EXPECT_EQ(header, c.header) << c.name;
      // The header bytes are copied into buf exactly as they stand in the source.
      EXPECT_EQ(std::memcmp(buf, c.data.data(), static_cast<size_t>(header)), 0) << c.name;
    }
  }
}

TEST(IsoMedia, FailedReadsRejectTheFile) {
  Bytes file = readfixture("video/moovlast.mp4");
  // Fail the reads of the ftyp brand, of a top-level header, and of the
  // movie box headers in turn.
  for (int64_t at : {int64_t{8}, int64_t{32}, int64_t{6281 - 1394}, int64_t{6281 - 1394 + 8}}) {
    MemSource src{file};
    // One failing byte per run.
    src.failFrom = at;
    src.failTo = at + 1;
    EXPECT_EQ(identifyat(src, 0, ISO_TYPES).length, 0) << at;
  }
}

namespace {
// Lets the stop test answer yes from its n-th call on.
struct LateStop {
  // The view that every read is passed on to.
  SourceView inner;
  int calls = 0;
  // The number of stop tests that answer no before every later one answers yes.
  int after = 0;
};
int latestopread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<LateStop*>(ctx);
  // Reads go unchanged to the in-memory source.
  return s->inner.read(s->inner.context, offset, dest, count);
}
int latestop(void* ctx) {
  auto* s = static_cast<LateStop*>(ctx);
  // With after = n, the first n calls return 0 and every later call returns 1; with after = 0 the
  // very first test stops.
  return ++s->calls > s->after;
}
}  // namespace

TEST(IsoMedia, StopNeverYieldsADifferentFind) {
  // mdat comes before moov and the sound track before the video track, so a walk stopped between
  // the tracks could have seen only sound.
  Bytes file = cat({ftyp("isom"), mdat(), moov({track("soun"), track("vide")})});
  MemSource src{file};
  // A stop is requested from the start.
  src.stopNow = 1;
  EXPECT_EQ(identifyat(src, 0, ISO_TYPES).length, 0);

  // A stop at any moment gives either nothing or the whole, correct find:
  // never a sound file because the video track was not reached.
  for (int after = 0;; after++) {
    MemSource mem{file};
    LateStop late{mem.view(), 0, after};
    // Size, read function, context and stop function, in that order.
    SourceView v{static_cast<int64_t>(file.size()), latestopread, &late, latestop};
    CarveResult r = isomedia(&v, 0, file.data());
    if (r.length != 0) {
      EXPECT_EQ(r.length, static_cast<int64_t>(file.size()));
      EXPECT_EQ(r.type, TYPE_MP4) << after;
      EXPECT_GT(after, 5);  // every stop test was passed
      break;
    }
    // A bound on the loop in case no find ever appears.
    ASSERT_LT(after, 100);
  }
}

TEST(IsoMedia, RandomAndMutatedInputStayInsideTheSource) {
  std::mt19937 rng(5);
  // Random bytes behind an ftyp head: every box size is arbitrary.
  for (int i = 0; i < 2000; i++) {
    // A random body of 64 to 575 bytes.
    Bytes data = randombytes(64 + rng() % 512, static_cast<uint32_t>(i));
    std::memcpy(data.data() + 4, "ftyp", 4);
    // Odd rounds get an ftyp size of 20.
    if (i % 2) std::memcpy(data.data(), "\0\0\0\x14", 4);
    // Rounds with i % 4 == 1 are odd as well, so they get both size 20 and the brand isom.
    if (i % 4 == 1) std::memcpy(data.data() + 8, "isom", 4);
    CarveResult r = isoat(data);
    EXPECT_LE(r.length, static_cast<int64_t>(data.size()));
  }
  // Real files with a few bytes changed or cut anywhere.
  for (const FixtureCase& c : FIXTURES) {
    Bytes file = readfixture(c.file);
    for (int i = 0; i < 500; i++) {
      Bytes data = file;
      for (int k = 0; k < 3; k++) data[rng() % data.size()] = static_cast<uint8_t>(rng());
      // A third of the copies are resized to between 16 and size + 15 bytes, so some of them grow
      // with zero bytes.
      if (i % 3 == 0) data.resize(rng() % data.size() + 16);
      CarveResult r = isoat(data);
      EXPECT_LE(r.length, static_cast<int64_t>(data.size()));
      if (r.length > 0) {
        // Any find must carry one of the three ISO types.
        EXPECT_TRUE(r.type == TYPE_M4A || r.type == TYPE_MP4 || r.type == TYPE_MOV);
      }
    }
  }
}
