// MPEG audio Layer III and ADTS AAC: streams without a container, whose end
// is found by chaining frame headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "identify/identify.h"
#include "media/media.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

// One MPEG audio frame: the header bytes h1 and h2 after the FF, a fourth
// header byte, and a zero body up to length. Zero bodies hold no FF, so the
// only headers in a built stream are the ones a test puts there.
void frame(Bytes& out, uint8_t h1, uint8_t h2, int length) {
  // The body is zero-filled first, then the four header bytes are written over its start.
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(length), 0);
  out[at] = 0xFF;
  out[at + 1] = h1;
  out[at + 2] = h2;
  out[at + 3] = 0x64;
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 417 bytes, 418 with padding.
constexpr uint8_t M1 = 0xFB, M1_128K_44 = 0x90, M1_128K_44_PAD = 0x92, M1_128K_48 = 0x94, M1_64K_44 = 0x50;
// 144000 * 128 / 44100 = 417.96, rounded down.
constexpr int L128 = 417;
// 144000 * 128 / 48000
constexpr int L128_48 = 384;
// 144000 * 64 / 44100
constexpr int L64 = 208;

// Each call builds n identical frames, by default MPEG-1 Layer III at 128 kbit/s and 44100 Hz.
Bytes frames(int n, uint8_t h2 = M1_128K_44, int length = L128) {
  Bytes b;
  for (int i = 0; i < n; i++) frame(b, M1, h2, length);
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An ID3v2 header with a synchsafe size and a zero body of that size.
Bytes id3(uint8_t major, uint8_t flags, uint32_t size) {
  // The revision byte 4 stays zero, and the flags are written as given.
  Bytes b(10 + size, 0);
  std::memcpy(b.data(), "ID3", 3);
  b[3] = major;
  b[5] = flags;
  // The size is stored as 7 bits per byte, most significant first. For example, 0x204081 is 2^21 +
  // 2^14 + 2^7 + 1, so each of the four bytes is 1.
  for (int i = 0; i < 4; i++) b[6 + i] = static_cast<uint8_t>(size >> (21 - 7 * i) & 0x7F);
  return b;
}

Bytes trailer(size_t bytes) {
  // A trailer is spaces led by "TAG"; below three bytes, only that many letters of "TAG" fit.
  Bytes b(bytes, 0x20);
  std::memcpy(b.data(), "TAG", bytes < 3 ? bytes : 3);
  return b;
}

// One ADTS frame of length bytes (header included) with the given sampling
// frequency index and channel configuration.
// A length field below 7 still gets a whole header in the data.
void adtsframe(Bytes& out, int rateIndex, int channels, int length, bool crc = false, bool mpeg2 = false) {
  size_t at = out.size();
  // Lengths below 7 still get all seven header bytes in the data, so the declared length and the
  // bytes in the data differ.
  out.resize(at + static_cast<size_t>(length < 7 ? 7 : length), 0);
  uint8_t* h = out.data() + at;
  h[0] = 0xFF;
  // Byte 1 holds the low sync nibble, the MPEG-2 ID bit, zero layer bits, and a protection-absent
  // bit of 1 when there is no CRC.
  h[1] = static_cast<uint8_t>(0xF0 | (mpeg2 ? 0x08 : 0) | (crc ? 0 : 1));
  // The profile field is 1, the frequency index goes in bits 2 to 5, and the top bit of the
  // three-bit channel configuration goes in bit 0.
  h[2] = static_cast<uint8_t>(1 << 6 | (rateIndex & 0xF) << 2 | (channels >> 2 & 1));
  // The frame length is 13 bits spread over bytes 3 to 5; for example, 300 gives 0 here, 0x25 in
  // byte 4 and 0x9F in byte 5.
  h[3] = static_cast<uint8_t>((channels & 3) << 6 | (length >> 11 & 3));
  h[4] = static_cast<uint8_t>(length >> 3 & 0xFF);
  // The low 5 bits here and the top 6 of byte 6 make an all-ones buffer fullness; the last two
  // bits of byte 6 are zero.
  h[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);
  h[6] = 0xFC;
}

// Defaults to twelve-or-more-frame runs at frequency index 4 with two channels and 300-byte
// frames.
Bytes adtsframes(int n, int rateIndex = 4, int channels = 2, int length = 300) {
  Bytes b;
  for (int i = 0; i < n; i++) adtsframe(b, rateIndex, channels, length);
  return b;
}

Bytes cutlast(Bytes b) {
  b.pop_back();
  return b;
}

int64_t fsize(const Bytes& b) { return static_cast<int64_t>(b.size()); }

struct StreamCase {
  const char* name;
  Bytes data;
  // The mask is the set of types enabled for identification; type is compared only when length is
  // above zero.
  uint32_t mask;
  int64_t length;  // 0: nothing found
  uint32_t type;
};

void check(const StreamCase& c) {
  MemSource src{c.data};
  CarveResult r = identifyat(src, 0, c.mask);
  EXPECT_EQ(r.length, c.length) << c.name;
  if (c.length > 0) {
    EXPECT_EQ(r.type, c.type) << c.name;
  }
}

}  // namespace

TEST(MpegAudio, FixturesHaveTheirExactLengthAloneAndInsideOtherBytes) {
  const struct {
    const char* file;
    uint32_t type;
  } cases[] = {
      {"music/mp3_cbr_mpeg1_notag.mp3", TYPE_MP3},  {"music/mp3_cbr_mpeg1_id3v23_id3v1.mp3", TYPE_MP3},
      {"music/mp3_vbr_mpeg1_id3v23.mp3", TYPE_MP3}, {"music/mp3_vbr_mpeg2_notag.mp3", TYPE_MP3},
      {"music/mp3_cbr_mpeg25_id3v1.mp3", TYPE_MP3}, {"music/mp3_cbr_mpeg2_id3v24_id3v1.mp3", TYPE_MP3},
      {"music/aac_adts_stereo.aac", TYPE_AAC},
  };
  for (const auto& c : cases) {
    Bytes file = readfixture(c.file);
    ASSERT_FALSE(file.empty()) << c.file;
    MemSource alone{file};
    CarveResult r = identifyat(alone, 0, TYPE_ALL);
    EXPECT_EQ(r.length, fsize(file)) << c.file;
    EXPECT_EQ(r.type, c.type) << c.file;

    const size_t at = 4099;
    // The embedded copy must be reported at its own length at its offset, not including the bytes
    // around it.
    MemSource inside{embed(file, at, 3001, 11)};
    r = identifyat(inside, static_cast<int64_t>(at), TYPE_ALL);
    EXPECT_EQ(r.length, fsize(file)) << c.file << " embedded";
    EXPECT_EQ(r.type, c.type) << c.file << " embedded";
    // Only its own type enables the branch.
    r = identifyat(inside, static_cast<int64_t>(at), TYPE_ALL & ~c.type);
    EXPECT_EQ(r.length, 0) << c.file << " disabled";
  }
}

TEST(MpegAudio, FixtureCutShortEndsAtItsLastWholeFrame) {
  // The notag file is 22 frames of 417 or 418 bytes; cutting it inside the
  // last frame leaves 21 whole frames, which still form a stream.
  Bytes file = readfixture("music/mp3_cbr_mpeg1_notag.mp3");
  ASSERT_GT(file.size(), 1000u);
  // Cutting 200 bytes lands inside the last frame, so that frame is dropped; whether it was 417 or
  // 418 bytes depends on its padding bit.
  Bytes cut(file.begin(), file.end() - 200);
  MemSource src{cut};
  CarveResult r = identifyat(src, 0, TYPE_MP3);
  EXPECT_TRUE(r.length == fsize(file) - 417 || r.length == fsize(file) - 418) << r.length;
  EXPECT_EQ(r.type, TYPE_MP3);
  // Cut down to eleven frames: too few to report.
  Bytes eleven(file.begin(), file.begin() + 11 * 418);
  MemSource shortsrc{eleven};
  EXPECT_EQ(identifyat(shortsrc, 0, TYPE_MP3).length, 0);
}

TEST(MpegAudio, FrameHeaderTable) {
  const struct {
    const char* name;
    uint8_t h1, h2;
    // Expected lengths follow 144000 (MPEG-1) or 72000 (MPEG-2 and 2.5) times the kbit/s over the
    // sample rate, rounded down, plus one when padded. For example, 72000 * 160 / 22050 = 522.
    int length;  // 0: rejected
    int code;
  } cases[] = {
      {"mpeg-1 128k 44100", 0xFB, 0x90, 417, 12},
      {"mpeg-1 128k 44100 padded", 0xFB, 0x92, 418, 12},
      {"mpeg-1 without crc bit", 0xFA, 0x90, 417, 12},
      {"mpeg-1 320k 32000", 0xFB, 0xE8, 1440, 14},
      {"mpeg-1 32k 48000", 0xFB, 0x14, 96, 13},
      {"mpeg-2 8k 24000, the shortest frame", 0xF3, 0x14, 24, 9},
      {"mpeg-2 160k 22050", 0xF3, 0xE0, 522, 8},
      {"mpeg-2.5 32k 11025", 0xE3, 0x40, 208, 0},
      {"mpeg-2.5 8k 8000", 0xE3, 0x18, 72, 2},
      {"layer II", 0xFD, 0x90, 0, -1},
      {"layer I", 0xFF, 0x90, 0, -1},
      {"layer 00 (adts)", 0xF1, 0x90, 0, -1},
      {"reserved version", 0xEB, 0x90, 0, -1},
      {"free format", 0xFB, 0x00, 0, -1},
      {"bit-rate index 15", 0xFB, 0xF0, 0, -1},
      {"sample-rate index 3", 0xFB, 0x9C, 0, -1},
      {"sync incomplete", 0xDB, 0x90, 0, -1},
  };
  for (const auto& c : cases) {
    const uint8_t h[4] = {0xFF, c.h1, c.h2, 0x64};
    int code = -1;
    EXPECT_EQ(mpframe(h, &code), c.length) << c.name;
    EXPECT_EQ(code, c.code) << c.name;  // left untouched on rejection
  }
  // A first byte other than FF is rejected even though the other three bytes form a valid header.
  const uint8_t notff[4] = {0xFE, 0xFB, 0x90, 0x64};
  int code = -1;
  EXPECT_EQ(mpframe(notff, &code), 0);
}

TEST(MpegAudio, FrameChainTable) {
  Bytes mixed;
  // Six headers cycle over 24 frames: 128k, 64k, 128k padded, 192k (144000 * 192 / 44100 = 626),
  // 64k padded, and 320k padded (1044 + 1).
  const uint8_t vbr[] = {M1_128K_44, M1_64K_44, M1_128K_44_PAD, 0xB0, 0x52, 0xE2};
  const int vbrlen[] = {L128, L64, L128 + 1, 626, L64 + 1, 1045};
  int64_t mixedlen = 0;
  for (int i = 0; i < 24; i++) {
    frame(mixed, M1, vbr[i % 6], vbrlen[i % 6]);
    mixedlen += vbrlen[i % 6];
  }
  Bytes layer2;
  // 0xFD has layer bits for Layer II, so these frames, although well-formed, must not count as
  // MP3.
  for (int i = 0; i < 20; i++) frame(layer2, 0xFD, 0x90, 417);
  Bytes mpeg2;  // 22050 Hz at 64 kbit/s: 72000 * 64 / 22050
  for (int i = 0; i < 15; i++) frame(mpeg2, 0xF3, 0x80, 208);

  // A chain ends at a sample-rate or version switch, at a gap, or at a source end that cuts a
  // frame; the frames before that point count only when there are at least twelve.
  const StreamCase cases[] = {
      {"eleven frames then other data", cat(frames(11), randombytes(2000, 1)), TYPE_MP3, 0, 0},
      {"twelve frames then other data", cat(frames(12), Bytes(2000, 0)), TYPE_MP3, 12 * L128, TYPE_MP3},
      {"twelve frames ending at the end of the source", frames(12), TYPE_MP3, 12 * L128, TYPE_MP3},
      {"last frame cut by the end of the source", cutlast(frames(13)), TYPE_MP3, 12 * L128, TYPE_MP3},
      {"padded frames", frames(12, M1_128K_44_PAD, L128 + 1), TYPE_MP3, 12 * (L128 + 1), TYPE_MP3},
      {"variable bit rate with mixed padding", mixed, TYPE_MP3, mixedlen, TYPE_MP3},
      {"switch from 44100 to 48000 after 20 frames", cat(frames(20), frames(20, M1_128K_48, L128_48)), TYPE_MP3,
       20 * L128, TYPE_MP3},
      {"48000 for eleven frames after a switch", cat(frames(11, M1_128K_48, L128_48), frames(20)), TYPE_MP3, 0, 0},
      {"switch from mpeg-1 to mpeg-2 after 15 frames", cat(frames(15), mpeg2), TYPE_MP3, 15 * L128, TYPE_MP3},
      {"layer II is not mp3", layer2, TYPE_MP3 | TYPE_AAC, 0, 0},
      {"free format is not mp3",
       [] {
         Bytes b;
         for (int i = 0; i < 20; i++) frame(b, M1, 0x00, 417);
         return b;
       }(),
       TYPE_MP3, 0, 0},
      {"a gap between two frames ends the chain", cat(cat(frames(14), Bytes(1, 0)), frames(14)), TYPE_MP3, 14 * L128,
       TYPE_MP3},
      {"mp3 frames with only aac enabled", frames(20), TYPE_AAC, 0, 0},
  };
  for (const auto& c : cases) check(c);
}

TEST(MpegAudio, TagsInFrontAndBehind) {
  const int64_t body = 12 * L128;
  // The footer flag 0x10 in version 4 adds a 10-byte footer, so the tag takes 10 + 50 + 10 = 70
  // bytes.
  Bytes v4footer = id3(4, 0x10, 50);
  Bytes footer = {'3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 50};
  Bytes v3flag = id3(3, 0x10, 50);
  Bytes badsize = id3(3, 0, 100);
  // Byte 8 is the third size byte; 0x80 is no synchsafe value.
  badsize[8] = 0x80;
  // A size byte of 0x80 or more is no synchsafe size, even where reading it
  // as a plain byte would land on a frame.
  Bytes plainsize = id3(3, 0, 128);
  plainsize[8] = 0;
  plainsize[9] = 0x80;
  Bytes revff = id3(3, 0, 100);
  // Revision byte 0xFF makes the tag invalid even though its version and size are fine.
  revff[4] = 0xFF;

  // Every tag length below is 10 plus the size, plus 10 more only for a version 4 footer; a bad
  // tag rejects the stream rather than being skipped.
  const StreamCase cases[] = {
      {"id3v2.3 tag belongs to the file", cat(id3(3, 0, 300), frames(12)), TYPE_MP3, 310 + body, TYPE_MP3},
      {"id3v2.2 tag", cat(id3(2, 0, 21), frames(12)), TYPE_MP3, 31 + body, TYPE_MP3},
      {"id3v2.4 footer is skipped", cat(cat(v4footer, footer), frames(12)), TYPE_MP3, 70 + body, TYPE_MP3},
      {"footer flag of id3v2.3 is ignored", cat(v3flag, frames(12)), TYPE_MP3, 60 + body, TYPE_MP3},
      {"tag size spread over all four size bytes", cat(id3(3, 0, 0x204081), frames(12)), TYPE_MP3, 0x204081 + 10 + body,
       TYPE_MP3},
      {"size byte with its top bit set", cat(badsize, frames(12)), TYPE_MP3 | TYPE_AAC, 0, 0},
      {"size byte 0x80 read as a plain byte", cat(plainsize, frames(12)), TYPE_MP3, 0, 0},
      {"major version 5", cat(id3(5, 0, 100), frames(12)), TYPE_MP3, 0, 0},
      {"major version 1", cat(id3(1, 0, 100), frames(12)), TYPE_MP3, 0, 0},
      {"revision FF", cat(revff, frames(12)), TYPE_MP3, 0, 0},
      {"tag reaching past the end of the source", id3(3, 0, 100), TYPE_MP3, 0, 0},
      {"padding after the tag is not skipped", cat(cat(id3(3, 0, 100), Bytes(16, 0)), frames(12)), TYPE_MP3, 0, 0},
      {"tag followed by eleven frames", cat(id3(3, 0, 100), frames(11)), TYPE_MP3, 0, 0},
      {"id3v1 trailer", cat(frames(12), trailer(128)), TYPE_MP3, body + 128, TYPE_MP3},
      {"trailer then more data", cat(cat(frames(12), trailer(128)), Bytes(500, 0)), TYPE_MP3, body + 128, TYPE_MP3},
      {"trailer cut by the end of the source", cat(frames(12), trailer(127)), TYPE_MP3, body, TYPE_MP3},
      {"three bytes TAG at the end", cat(frames(12), trailer(3)), TYPE_MP3, body, TYPE_MP3},
      {"not a trailer", cat(frames(12), bytesof(std::string("TAX") + std::string(125, ' '))), TYPE_MP3, body, TYPE_MP3},
      {"both tags", cat(cat(id3(3, 0, 40), frames(12)), trailer(128)), TYPE_MP3, 50 + body + 128, TYPE_MP3},
  };
  for (const auto& c : cases) check(c);
}

TEST(Adts, FrameChainTable) {
  Bytes crc;
  // Protection bit 0 means a CRC follows the header; the frame length still counts the whole
  // frame.
  for (int i = 0; i < 12; i++) adtsframe(crc, 3, 2, 209, true);
  Bytes mpeg2;
  for (int i = 0; i < 12; i++) adtsframe(mpeg2, 4, 1, 100, false, true);
  Bytes big;
  for (int i = 0; i < 12; i++) adtsframe(big, 4, 2, 8191);
  Bytes short7;
  // Seven-byte frames are header only and still chain; fourteen of them are reported.
  for (int i = 0; i < 14; i++) adtsframe(short7, 4, 2, 7);
  Bytes eightch;  // channel configuration 7 uses the bit in byte 2
  for (int i = 0; i < 12; i++) adtsframe(eightch, 4, 7, 300);
  // Index 12 is still accepted and 13 is not, so the accepted frequency indexes stop at 12.
  Bytes rate12 = adtsframes(12, 12, 1, 50);
  Bytes rate13 = adtsframes(12, 13, 1, 50);

  // As with MP3, twelve frames is the least reported; any change of frequency index or channels, a
  // length below 7 or set layer bits ends the chain there.
  const StreamCase cases[] = {
      {"twelve frames", adtsframes(12), TYPE_AAC, 12 * 300, TYPE_AAC},
      {"eleven frames", cat(adtsframes(11), Bytes(600, 0)), TYPE_AAC, 0, 0},
      {"frames with crc", crc, TYPE_AAC, 12 * 209, TYPE_AAC},
      {"mpeg-2 id bit", mpeg2, TYPE_AAC, 12 * 100, TYPE_AAC},
      {"longest frames", big, TYPE_AAC, 12 * 8191, TYPE_AAC},
      {"seven-byte frames", short7, TYPE_AAC, 14 * 7, TYPE_AAC},
      {"channel configuration 7", eightch, TYPE_AAC, 12 * 300, TYPE_AAC},
      {"sampling index 12", rate12, TYPE_AAC, 12 * 50, TYPE_AAC},
      {"sampling index 13", rate13, TYPE_AAC, 0, 0},
      {"sampling index 15 after twelve frames", cat(adtsframes(12), adtsframes(3, 15)), TYPE_AAC, 12 * 300, TYPE_AAC},
      {"channels change from 3 to 7 in the bit of byte 2", cat(adtsframes(13, 4, 3), adtsframes(13, 4, 7)), TYPE_AAC,
       13 * 300, TYPE_AAC},
      {"channels change after thirteen frames", cat(adtsframes(13), adtsframes(13, 4, 1)), TYPE_AAC, 13 * 300,
       TYPE_AAC},
      {"sampling frequency change after twelve", cat(adtsframes(12), adtsframes(13, 3)), TYPE_AAC, 12 * 300, TYPE_AAC},
      {"frame length below 7 ends the chain", cat(adtsframes(12), adtsframes(2, 4, 2, 6)), TYPE_AAC, 12 * 300,
       TYPE_AAC},
      {"frame length 0 after one frame", cat(adtsframes(1), adtsframes(20, 4, 2, 0)), TYPE_AAC, 0, 0},
      {"last frame cut by the end of the source", cutlast(adtsframes(13)), TYPE_AAC, 12 * 300, TYPE_AAC},
      {"layer bits set is not adts",
       [] {
         Bytes b = adtsframes(12);
         // Sets a layer bit in byte 1 of every header, each 300 bytes apart.
         for (size_t i = 0; i < b.size(); i += 300) b[i + 1] |= 0x02;
         return b;
       }(),
       TYPE_AAC, 0, 0},
      {"layer bits in the thirteenth header end the chain",
       [] {
         Bytes b = adtsframes(20);
         // Only the thirteenth header gets the layer bit, so the first twelve frames still form a
         // stream.
         b[12 * 300 + 1] |= 0x02;
         return b;
       }(),
       TYPE_AAC, 12 * 300, TYPE_AAC},
      {"aac with only mp3 enabled", adtsframes(20), TYPE_MP3, 0, 0},
  };
  for (const auto& c : cases) check(c);
}

TEST(MpegAudio, StopRequestAndFailedReads) {
  MemSource stop{cat(frames(30), trailer(128))};
  stop.stopNow = 1;
  EXPECT_EQ(identifyat(stop, 0, TYPE_MP3).length, 0);

  MemSource adtsstop{adtsframes(30)};
  adtsstop.stopNow = 1;
  EXPECT_EQ(identifyat(adtsstop, 0, TYPE_AAC).length, 0);

  // A stop that arrives after more than twelve frames were chained still
  // makes the branch fail: nothing found while stopping may be stored.
  for (auto [data, mask] : {std::pair{frames(30), TYPE_MP3}, std::pair{adtsframes(30), TYPE_AAC}}) {
    MemSource late{data};
    SourceView v = late.view();
    // The stop callback fires once more than 15 reads were made, after more than twelve frames
    // were chained.
    v.stop = [](void* c) { return static_cast<MemSource*>(c)->reads > 15 ? 1 : 0; };
    // identify is called directly so that the view carrying the replaced stop callback is the one
    // used.
    CarveResult r = identify(&v, 0, late.data.data(), mask);
    EXPECT_EQ(r.length, 0) << mask;
    EXPECT_GT(late.reads, 12u) << mask;
  }

  // A read that fails ends the chain like the end of the source would; the
  // frames before it still count.
  MemSource fail{frames(30)};
  // The failing byte is the second byte of the 21st header, so the twenty frames before it remain.
  fail.failFrom = 20 * L128 + 1;
  fail.failTo = 20 * L128 + 2;
  EXPECT_EQ(identifyat(fail, 0, TYPE_MP3).length, 20 * L128);
  // The failure falls on the sixth header, leaving five frames, which is under twelve, so nothing
  // is found.
  fail.failFrom = 5 * L128;
  fail.failTo = 5 * L128 + 1;
  EXPECT_EQ(identifyat(fail, 0, TYPE_MP3).length, 0);

  MemSource adtsfail{adtsframes(30)};
  // Byte 6 of the 16th header fails, so fifteen whole frames are reported.
  adtsfail.failFrom = 15 * 300 + 6;
  adtsfail.failTo = 15 * 300 + 7;
  EXPECT_EQ(identifyat(adtsfail, 0, TYPE_AAC).length, 15 * 300);
}

TEST(MpegAudio, DispatchBetweenMp3AndAdts) {
  // An ADTS stream whose first header carries "ftyp" at bytes 4 to 7: the
  // length field then reads 819 and the box size in bytes 0 to 3 is far too
  // large for an ISO file, so the ISO branch fails and ADTS decides.
  Bytes ftyp = adtsframes(12, 4, 2, 819);
  // Byte 4 already holds 'f', since 819 >> 3 = 102; 't' keeps the top three bits 011 = 819 & 7, so
  // the length field stays 819.
  ftyp[5] = 't';
  ftyp[6] = 'y';
  ftyp[7] = 'p';
  ASSERT_EQ(std::memcmp(ftyp.data() + 4, "ftyp", 4), 0);

  // When both types are enabled, the second header byte picks the branch, and a failed MP3 or ID3
  // branch does not fall through to ADTS; only a failed ISO branch does.
  const StreamCase cases[] = {
      {"FF F1 head with mp3 and aac: adts decides", adtsframes(20), TYPE_MP3 | TYPE_AAC, 20 * 300, TYPE_AAC},
      {"FF F9 head (mpeg-2 adts) with mp3 and aac",
       [] {
         Bytes b;
         for (int i = 0; i < 12; i++) adtsframe(b, 4, 2, 100, false, true);
         return b;
       }(),
       TYPE_MP3 | TYPE_AAC, 1200, TYPE_AAC},
      {"FF FB head with mp3 and aac: mp3 decides", frames(20), TYPE_MP3 | TYPE_AAC, 20 * L128, TYPE_MP3},
      {"failed iso branch falls back to adts", ftyp, TYPE_M4A | TYPE_AAC, 12 * 819, TYPE_AAC},
      {"failed iso branch without aac enabled", ftyp, TYPE_M4A, 0, 0},
      {"failed mp3 branch is not adts", frames(11), TYPE_MP3 | TYPE_AAC, 0, 0},
      {"failed id3 tag is not adts", cat(id3(5, 0, 10), adtsframes(20)), TYPE_MP3 | TYPE_AAC, 0, 0},
      {"jpeg head with every sync type enabled is not audio", cat(bytesof("\xFF\xD8\xFF\xE0"), frames(20)),
       TYPE_MP3 | TYPE_AAC, 0, 0},
  };
  for (const auto& c : cases) check(c);
}

TEST(MpegAudio, RandomAndMutatedInputsStayInsideTheSource) {
  // MemSource fails the test on any read outside the source; the sanitizer
  // build catches any other stray access.
  const char* files[] = {"music/mp3_cbr_mpeg1_id3v23_id3v1.mp3", "music/mp3_vbr_mpeg2_notag.mp3",
                         "music/mp3_cbr_mpeg2_id3v24_id3v1.mp3", "music/aac_adts_stereo.aac"};
  uint32_t seed = 1;
  for (const char* f : files) {
    Bytes file = readfixture(f);
    for (int round = 0; round < 200; round++) {
      Bytes m = file;
      Bytes noise = randombytes(16, ++seed);
      // Each round flips eight bytes at positions taken from fresh noise; or-ing with 1 keeps
      // every XOR nonzero, so each chosen byte changes.
      for (int k = 0; k < 8; k++) m[(noise[k] * 977u + noise[k + 8] * 31u + round * 131u) % m.size()] ^= noise[k] | 1;
      // The data then shrinks by 0 to 6 ninths of its size, depending on the round.
      m.resize(m.size() - (round % 7) * (m.size() / 9));
      MemSource src{m};
      CarveResult r = identifyat(src, 0, TYPE_ALL);
      EXPECT_LE(r.length, fsize(m)) << f << " round " << round;
    }
  }
  // Random bytes with a frame sync planted densely: every offset the
  // candidate test passes goes through the dispatch.
  Bytes junk = randombytes(1 << 16, 99);
  // Every 53 bytes, an FF is placed and the top three bits of the next byte are set, forming an
  // 11-bit frame sync.
  for (size_t i = 0; i + 1 < junk.size(); i += 53) {
    junk[i] = 0xFF;
    junk[i + 1] |= 0xE0;
  }
  // ID3 is placed every 4099 bytes, sometimes over a planted sync, so the tag branch is reached as
  // well.
  for (size_t i = 0; i + 3 < junk.size(); i += 4099) std::memcpy(junk.data() + i, "ID3", 3);
  MemSource src{junk};
  // Only offsets with at least 16 bytes left are tried, and only where the candidate test passes;
  // no result may reach past the source end from its offset.
  for (size_t i = 0; i + 16 <= junk.size(); i++) {
    if (!candidate(junk.data() + i, TYPE_MP3 | TYPE_AAC)) continue;
    CarveResult r = identifyat(src, static_cast<int64_t>(i), TYPE_MP3 | TYPE_AAC);
    ASSERT_LE(r.length, fsize(junk) - static_cast<int64_t>(i)) << i;
  }
}
