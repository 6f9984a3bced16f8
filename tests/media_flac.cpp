// FLAC: the length of a stream is found by walking every frame; damaged,
// short or inconsistent streams are not reported at all.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "identify/identify.h"
#include "media/flac.h"
#include "tests/support/support.h"

namespace {

// ---- Building streams bit by bit -------------------------------------------

struct Bits {
  // Bytes written so far; the last byte may be only partly filled, and its unused low bits are
  // still zero.
  Bytes out;
  int used = 0;  // bits used in the last byte (0: start a new byte)
  // Appends the low width bits of v, most significant first, each one landing at bit 7 - used of
  // the current byte; a width of 0 writes nothing, and put(8000, 20) sends the 20 bits of 0x01F40
  // out from high to low.
  void put(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) {
      if (used == 0) out.push_back(0);
      // Shifting a 64-bit value by 64 or more is undefined, so bit positions above 63 give a zero
      // bit instead of being shifted.
      uint64_t bit = i < 64 ? (v >> i) & 1 : 0;  // wide fields are zero-extended
      out.back() |= static_cast<uint8_t>(bit << (7 - used));
      // Goes from 7 back to 0 after the eighth bit, so the next bit pushes a fresh byte.
      used = (used + 1) & 7;
    }
  }
  // Appends n zero bits in three steps: single bits until the current byte is full, then whole
  // zero bytes, then the remainder. With used = 3 and n = 20, five bits finish the byte, one whole
  // byte follows, and seven bits start the next byte.
  void zeros(int64_t n) {
    while (n > 0 && used != 0) put(0, 1), n--;
    out.insert(out.end(), static_cast<size_t>(n / 8), 0);
    put(0, static_cast<int>(n % 8));
  }
  // Unary code as the Rice quotient is written in these streams: z zero bits, then a one, z + 1
  // bits in all, so unary(0) is the single bit 1.
  void unary(int64_t z) { zeros(z), put(1, 1); }
  // Finishes the last byte using the low 8 - used bits of fill, so fill 0x01 sets only the final
  // padding bit; nothing is written when the byte is already full.
  void pad(uint8_t fill = 0) {
    if (used) put(fill, 8 - used);
  }
};

// Bitwise, independently of the walker's tables.
uint8_t crc8(const Bytes& d) {
  // MSB-first CRC-8 with polynomial 0x07 and a start value of zero, taken over every header byte
  // before the CRC byte.
  unsigned c = 0;
  for (uint8_t x : d) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
  }
  return static_cast<uint8_t>(c);
}
// MSB-first CRC-16 with polynomial 0x8005 and a start value of zero, taken over the whole frame
// before its footer, including the header's CRC-8 byte.
uint16_t crc16(const Bytes& d) {
  unsigned c = 0;
  for (uint8_t x : d) {
    c ^= static_cast<unsigned>(x) << 8;
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) & 0xFFFF : (c << 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(c);
}

struct Header {
  // Second sync byte; the header cases accept F8 and F9 and reject FA.
  int sync1 = 0xF8;
  int sizecode = 1;  // 192 samples
  int ratecode = 4;  // 8 kHz, nothing more in the header
  int assign = 0;    // one channel
  int bitscode = 4;  // 16 bits
  int reserved = 0;
  // The coded frame number as raw bytes, so a test can write anything from one to seven bytes,
  // including malformed ones.
  Bytes number = {0x00};
  Bytes extra = {};  // block-size and sample-rate bytes
  uint8_t crcflip = 0;  // spoils the header's CRC-8; the frame's CRC-16 still matches
};

using Body = std::function<void(Bits&)>;

// One frame: header with its CRC-8, the subframes, zero padding to a byte
// (or the given fill), CRC-16.
Bytes frame(const Header& h, const Body& body, uint8_t fill = 0) {
  // The fixed part: FF, the sync byte, then the block-size code over the sample-rate code, then
  // the channel assignment, the sample-size code and the reserved bit packed as 4, 3 and 1 bits.
  Bytes f = {0xFF, static_cast<uint8_t>(h.sync1), static_cast<uint8_t>(h.sizecode << 4 | h.ratecode),
             static_cast<uint8_t>(h.assign << 4 | h.bitscode << 1 | h.reserved)};
  f.insert(f.end(), h.number.begin(), h.number.end());
  f.insert(f.end(), h.extra.begin(), h.extra.end());
  // The CRC covers every header byte written so far; crcflip is applied afterwards, so a nonzero
  // value spoils only this byte.
  f.push_back(static_cast<uint8_t>(crc8(f) ^ h.crcflip));
  Bits b;
  // The subframes continue bit by bit straight after the header's CRC byte.
  b.out = f;
  body(b);
  b.pad(fill);
  // Taken after padding, so it covers the padding bits and an altered CRC-8 byte; a frame with a
  // bad header CRC still has a matching footer.
  uint16_t c = crc16(b.out);
  b.out.push_back(static_cast<uint8_t>(c >> 8));
  b.out.push_back(static_cast<uint8_t>(c));
  return b.out;
}

// Subframe headers: zero bit, 6-bit type, wasted-bits flag.
void constant(Bits& b, int size) { b.put(0, 1), b.put(0, 6), b.put(0, 1), b.put(0x5, size); }
// Verbatim subframe: type 1, then blocksize raw samples of size bits each; a value i * 7 wider
// than size keeps only its low bits.
void verbatim(Bits& b, int blocksize, int size) {
  b.put(0, 1), b.put(1, 6), b.put(0, 1);
  for (int i = 0; i < blocksize; i++) b.put(static_cast<uint64_t>(i * 7), size);
}
// Fixed predictor of the given order; every residual is Rice parameter 2,
// quotient 1 (a zero and the one bit), in one partition.
void fixed(Bits& b, int blocksize, int size, int order) {
  // Type 8 + order selects the fixed predictor, and the final 0 bit means there are no wasted
  // bits.
  b.put(0, 1), b.put(8 + order, 6), b.put(0, 1);
  // order warm-up samples of size bits, all zero; for order 4 at 24 bits, put zero-fills the
  // 96-bit field.
  b.put(0, static_cast<int>(order) * size);
  // Residual coding method 0, partition order 0 (a single partition), Rice parameter 2.
  b.put(0, 2), b.put(0, 4), b.put(2, 4);
  // Each residual is the bits 0 1 1 1, four bits in all, so mono192() carries 190 residuals in 760
  // bits.
  for (int i = order; i < blocksize; i++) b.unary(1), b.put(3, 2);
}

// STREAMINFO values that the tests vary; the defaults match one mono192() frame.
struct Info {
  int rate = 8000;
  int channels = 1;
  int bits = 16;
  int64_t total = 192;
};

// One STREAMINFO metadata block: a 4-byte header holding the last-block flag, type 0 and length
// 34, followed by the packed body.
Bytes streaminfo(const Info& in, bool last) {
  Bytes s = {static_cast<uint8_t>(last ? 0x80 : 0x00), 0, 0, 34};
  Bits b;
  // Minimum and maximum block size of 192 and 4096, then minimum and maximum frame size of 0.
  b.put(192, 16), b.put(4096, 16), b.put(0, 24), b.put(0, 24);
  b.put(static_cast<uint64_t>(in.rate), 20), b.put(static_cast<uint64_t>(in.channels - 1), 3);
  // The fields take 16 + 16 + 24 + 24 + 20 + 3 + 5 + 36 = 144 bits, or 18 bytes, and the two
  // 64-bit zeros below bring the body to the 34 declared bytes.
  b.put(static_cast<uint64_t>(in.bits - 1), 5), b.put(static_cast<uint64_t>(in.total), 36);
  b.put(0, 64), b.put(0, 64);  // signature, not examined
  s.insert(s.end(), b.out.begin(), b.out.end());
  return s;
}

// Lays out "fLaC", STREAMINFO, any raw extra metadata, then the frames. STREAMINFO is marked last
// only when moreblocks is empty, so extra blocks must carry their own last flag.
Bytes stream(const Info& in, const std::vector<Bytes>& frames, const Bytes& moreblocks = {}) {
  Bytes s = bytesof("fLaC");
  Bytes si = streaminfo(in, moreblocks.empty());
  s.insert(s.end(), si.begin(), si.end());
  s.insert(s.end(), moreblocks.begin(), moreblocks.end());
  for (const Bytes& f : frames) s.insert(s.end(), f.begin(), f.end());
  return s;
}

// One valid mono 16-bit frame of 192 samples, using a fixed order-2 subframe.
Bytes mono192() {
  return frame(Header{}, [](Bits& b) { fixed(b, 192, 16, 2); });
}

// Runs the identification on data as an in-memory source at offset, with only the types in mask
// enabled.
CarveResult find(const Bytes& data, int64_t offset = 0, uint32_t mask = TYPE_FLAC) {
  MemSource src;
  src.data = data;
  return identifyat(src, offset, mask);
}

// Calls the frame walker directly at the offset at. It returns the frame's length, or 0 when the
// frame is rejected, and stores the block size through bs.
int64_t frameat(const Bytes& data, int64_t at, int channels, int bits, int* bs) {
  MemSource src;
  src.data = data;
  SourceView v = src.view();
  return flacframe(&v, at, channels, bits, bs);
}

// Offset of the first frame: after the metadata blocks.
int64_t firstframe(const Bytes& f) {
  // Skips the 4-byte "fLaC" marker. Each block then takes 4 header bytes plus its 24-bit length,
  // and the walk ends after the first block whose top flag bit is set; for a plain stream() that
  // is 4 + 4 + 34 = 42.
  int64_t at = 4;
  for (;;) {
    uint8_t flags = f[at];
    at += 4 + (f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]);
    if (flags & 0x80) return at;
  }
}

// Encoder-made files used by the fixture tests.
const char* const fixtures[] = {
    "audio/flac16-mono.flac",     "audio/flac16-stereo-picture.flac", "audio/flac24-stereo.flac",
    "audio/flac16-mixed.flac",
    "audio/ffmpeg16-stereo.flac", "audio/ffmpeg24-mono.flac",
};

}  // namespace

// ---- Files made by real encoders -------------------------------------------

TEST(Flac, EncoderFilesAloneAndInsideRandomBytes) {
  for (const char* name : fixtures) {
    Bytes f = readfixture(name);
    ASSERT_GT(f.size(), 1000u) << name;
    // Even with every type enabled, the file comes out as FLAC and covers exactly the file.
    CarveResult alone = find(f, 0, TYPE_ALL);
    EXPECT_EQ(alone.length, static_cast<int64_t>(f.size())) << name;
    EXPECT_EQ(alone.type, TYPE_FLAC) << name;

    // Bytes after the last frame are not part of the file.
    CarveResult inside = find(embed(f, 1001, 3000, 7), 1001, TYPE_FLAC);
    EXPECT_EQ(inside.length, static_cast<int64_t>(f.size())) << name;
    EXPECT_EQ(inside.type, TYPE_FLAC) << name;
  }
}

TEST(Flac, OneFlippedBitInAnyFrameLosesTheFile) {
  for (const char* name : fixtures) {
    Bytes f = readfixture(name);
    const int64_t size = static_cast<int64_t>(f.size());
    // The STREAMINFO body starts at byte 8. Its bytes 12 and 13 come after 80 bits of block and
    // frame sizes and 20 bits of sample rate, so bits 3..1 of byte 12 hold channels - 1, and the
    // low bit of byte 12 with the high nibble of byte 13 hold bits per sample - 1.
    int channels = (f[8 + 12] >> 1 & 7) + 1;
    int bits = ((f[8 + 12] & 1) << 4 | f[8 + 13] >> 4) + 1;
    int frames = 0;
    // Walks the intact file frame by frame, each step by the length the walker reports, so that
    // every frame gets three damaged copies.
    for (int64_t at = firstframe(f); at < size; frames++) {
      int bs = 0;
      int64_t len = frameat(f, at, channels, bits, &bs);
      ASSERT_GT(len, 0) << name << " frame at " << at;
      // One bit in the header, one in the middle, one in the footer.
      for (int64_t pos : {at + 2, at + len / 2, at + len - 1}) {
        Bytes bad = f;
        // Flips the single bit chosen by pos % 8 in a copy, so the original stays intact for the
        // next frame.
        bad[static_cast<size_t>(pos)] ^= static_cast<uint8_t>(1 << (pos % 8));
        EXPECT_EQ(find(bad).length, 0) << name << " flipped at " << pos;
      }
      at += len;
    }
    // There must be more than one frame, so frames after the first are damaged as well.
    EXPECT_GT(frames, 1) << name;
  }
}

TEST(Flac, StreamCutShortIsNotReported) {
  for (const char* name : fixtures) {
    Bytes f = readfixture(name);
    // Cuts at one and two bytes short (inside the CRC-16), at half the file, 20 bytes into the
    // first frame, exactly at the first frame with no audio at all, and at 30 bytes, which is
    // inside STREAMINFO.
    for (size_t cut : {f.size() - 1, f.size() - 2, f.size() / 2, static_cast<size_t>(firstframe(f)) + 20,
                       static_cast<size_t>(firstframe(f)), size_t{30}}) {
      // A prefix copy, so the source itself ends at the cut.
      Bytes part(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(find(part).length, 0) << name << " cut at " << cut;
    }
  }
}

// ---- Byte-built streams ------------------------------------------------------

TEST(Flac, StreamRules) {
  Info stereo{8000, 2, 16, 192};
  Header st;
  st.assign = 1;
  // Channel assignment 1 gives two independent channels, here one constant and one verbatim
  // subframe.
  Bytes stereoframe = frame(st, [](Bits& b) { constant(b, 16), verbatim(b, 192, 16); });
  Info s24{8000, 1, 24, 192};
  Header code4;  // 16-bit frame
  // Sample-size code 0 takes the bits per sample from STREAMINFO, so it is used in streams of 3,
  // 24 and 32 bits below.
  Header code0;
  code0.bitscode = 0;
  Info s32{8000, 1, 32, 192};
  Header code6;
  // Code 6 marks a 24-bit frame; the cases reject it in a 32-bit stream.
  code6.bitscode = 6;

  // Block header with the last flag and type 1, 24-bit length 5, then the five body bytes.
  Bytes padding = {0x81, 0, 0, 5, 0, 0, 0, 0, 0};  // last block, 5 bytes
  // Type 1, 2 bytes long, without the last flag; when it is the only extra block, nothing ends the
  // metadata.
  Bytes notlast = {0x01, 0, 0, 2, 0, 0};

  struct Case {
    const char* name;
    Bytes data;
    int64_t length;  // 0: not reported
  };
  Bytes good = stream(Info{}, {mono192()});
  // Appends type-1 blocks with a one-byte body after STREAMINFO, and only the final block can
  // carry the last flag. So many(127, true) makes 128 metadata blocks in all and many(128, true)
  // makes 129.
  auto many = [&](int blocks, bool lastflag) {
    Bytes m;
    for (int i = 0; i < blocks; i++) {
      bool last = lastflag && i == blocks - 1;
      Bytes blk = {static_cast<uint8_t>(last ? 0x81 : 0x01), 0, 0, 1, 0x33};
      m.insert(m.end(), blk.begin(), blk.end());
    }
    return stream(Info{}, {mono192()}, m);
  };
  Info rate0;
  rate0.rate = 0;
  Info rateHigh;
  // One above 655350, the largest rate the cases accept.
  rateHigh.rate = 655351;
  Info rateTop;
  rateTop.rate = 655350;
  Info bits3;
  // Three bits per sample; the frame uses size code 0 so that it agrees with the stream, and the
  // stream is still rejected.
  bits3.bits = 3;
  Info above32;  // 2^32 + 192 samples: the top 4 of the 36 bits matter
  above32.total = (int64_t{1} << 32) + 192;
  Header code1;  // 8-bit frame
  code1.bitscode = 1;
  // Raising the length byte to 35 and inserting one zero at the end of the body leaves the frame
  // unchanged, so only the STREAMINFO size differs.
  Bytes longinfo = good;  // STREAMINFO of 35 bytes, the frame after it intact
  longinfo[7] = 35;
  longinfo.insert(longinfo.begin() + 8 + 34, 0);
  Info zero;
  zero.total = 0;
  Info fewer;
  fewer.total = 384;
  Info more;
  more.total = 191;
  Bytes badfirst = good;
  // The flags byte of the first block becomes the last flag with type 1.
  badfirst[4] = 0x81;  // first block is PADDING, not STREAMINFO
  Bytes shortinfo = bytesof("fLaC");
  // Declared last and 33 bytes long; the 200 zero bytes keep the source long enough that only the
  // length rules it out.
  shortinfo.insert(shortinfo.end(), {0x80, 0, 0, 33});
  shortinfo.resize(200, 0);
  // Block header: last flag, type 1, length 0x004000 = 16384 bytes, far past the end of the data.
  Bytes blockpast = stream(Info{}, {mono192()}, {0x81, 0, 0x40, 0});  // longer than the source

  // "fewer" states 384 samples, so its two-frame stream adds up while one frame alone leaves 192
  // missing; "more" states 191, one less than the frame holds.
  const Case cases[] = {
      {"one mono frame", good, static_cast<int64_t>(good.size())},
      {"two frames", stream(fewer, {mono192(), mono192()}),
       static_cast<int64_t>(stream(fewer, {mono192(), mono192()}).size())},
      {"padding block after STREAMINFO", stream(Info{}, {mono192()}, padding),
       static_cast<int64_t>(stream(Info{}, {mono192()}, padding).size())},
      {"total samples 0", stream(zero, {mono192()}), 0},
      {"frames add up to more than stated", stream(more, {mono192()}), 0},
      {"frames add up to fewer, source ends", stream(fewer, {mono192()}), 0},
      {"sample rate 0", stream(rate0, {mono192()}), 0},
      {"sample rate above 655350", stream(rateHigh, {mono192()}), 0},
      {"sample rate 655350", stream(rateTop, {mono192()}), static_cast<int64_t>(good.size())},
      {"3 bits per sample", stream(bits3, {frame(code0, [](Bits& b) { verbatim(b, 192, 3); })}), 0},
      {"total samples above 32 bits, frames for the low 32", stream(above32, {mono192()}), 0},
      {"8-bit frame in a 16-bit stream", stream(Info{}, {frame(code1, [](Bits& b) { verbatim(b, 192, 16); })}), 0},
      {"STREAMINFO of 35 bytes", longinfo, 0},
      {"first block not STREAMINFO", badfirst, 0},
      {"STREAMINFO of 33 bytes", shortinfo, 0},
      {"block longer than the source", blockpast, 0},
      {"metadata without a last block", stream(Info{}, {}, notlast), 0},
      {"mono frame in a stereo stream", stream(stereo, {mono192()}), 0},
      {"stereo frame in a stereo stream", stream(stereo, {stereoframe}),
       static_cast<int64_t>(stream(stereo, {stereoframe}).size())},
      {"16-bit frame in a 24-bit stream", stream(s24, {frame(code4, [](Bits& b) { verbatim(b, 192, 24); })}), 0},
      {"size code 0 in a 24-bit stream", stream(s24, {frame(code0, [](Bits& b) { verbatim(b, 192, 24); })}),
       static_cast<int64_t>(stream(s24, {frame(code0, [](Bits& b) { verbatim(b, 192, 24); })}).size())},
      {"32-bit stream with size code 0", stream(s32, {frame(code0, [](Bits& b) { verbatim(b, 192, 32); })}),
       static_cast<int64_t>(stream(s32, {frame(code0, [](Bits& b) { verbatim(b, 192, 32); })}).size())},
      {"32-bit stream with a 24-bit frame", stream(s32, {frame(code6, [](Bits& b) { verbatim(b, 192, 32); })}), 0},
      {"128 blocks, the last flagged", many(127, true), static_cast<int64_t>(many(127, true).size())},
      {"129 blocks, the 128th not last", many(128, true), 0},
  };
  // A stated length of 0 means not reported, and the type is checked only for streams that are
  // reported.
  for (const Case& c : cases) {
    CarveResult r = find(c.data);
    EXPECT_EQ(r.length, c.length) << c.name;
    if (c.length) {
      EXPECT_EQ(r.type, TYPE_FLAC) << c.name;
    }
  }
}

TEST(Flac, FrameHeaderRules) {
  struct Case {
    const char* name;
    std::function<void(Header&)> edit;
    int channels;
    int blocksize;  // 0: no frame
  };
  const Case cases[] = {
      {"plain", [](Header&) {}, 1, 192},
      {"variable blocking bit", [](Header& h) { h.sync1 = 0xF9; }, 1, 192},
      {"sync F8 needed", [](Header& h) { h.sync1 = 0xFA; }, 1, 0},
      {"reserved bit set", [](Header& h) { h.reserved = 1; }, 1, 0},
      {"block-size code 0", [](Header& h) { h.sizecode = 0; }, 1, 0},
      {"sample-rate code 15", [](Header& h) { h.ratecode = 15; }, 1, 0},
      {"channel assignment 11", [](Header& h) { h.assign = 11; }, 2, 0},
      {"sample-size code 3", [](Header& h) { h.bitscode = 3; }, 1, 0},
      {"sample-size code 7", [](Header& h) { h.bitscode = 7; }, 1, 0},
      {"code 2: 576", [](Header& h) { h.sizecode = 2; }, 1, 576},
      {"code 5: 4608", [](Header& h) { h.sizecode = 5; }, 1, 4608},
      {"code 6: byte + 1", [](Header& h) { h.sizecode = 6, h.extra = {99}; }, 1, 100},
      {"code 7: 0F FF is 4096", [](Header& h) { h.sizecode = 7, h.extra = {0x0F, 0xFF}; }, 1, 4096},
      {"code 8: 256", [](Header& h) { h.sizecode = 8; }, 1, 256},
      {"code 15: 32768", [](Header& h) { h.sizecode = 15; }, 1, 32768},
      {"rate code 12: one byte", [](Header& h) { h.ratecode = 12, h.extra = {44}; }, 1, 192},
      {"rate codes 13, 14: two bytes", [](Header& h) { h.ratecode = 14, h.extra = {1, 2}; }, 1, 192},
      {"longest header", [](Header& h) {
         // A 7-byte coded number led by FE. Size code 7 reads two bytes, 0x0009, giving 9 + 1 = 10
         // samples, and rate code 13 reads two more, so the header is 4 + 7 + 4 + 1 CRC = 16
         // bytes.
         h.number = {0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81};
         h.sizecode = 7, h.ratecode = 13, h.extra = {0, 9, 0x1F, 0x40};
       }, 1, 10},
      {"coded number of two bytes", [](Header& h) { h.number = {0xC2, 0xA5}; }, 1, 192},
      {"coded number 10xxxxxx alone", [](Header& h) { h.number = {0x85}; }, 1, 0},
      {"coded number FF", [](Header& h) { h.number = {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}; }, 1, 0},
      {"header CRC-8 wrong", [](Header& h) { h.crcflip = 0x01; }, 1, 0},
      {"bad continuation byte", [](Header& h) { h.number = {0xE1, 0x80, 0xC0}; }, 1, 0},
  };
  for (const Case& c : cases) {
    Header h;
    c.edit(h);
    // One constant 16-bit subframe for each channel the case names, so only the header decides the
    // outcome.
    Bytes f = frame(h, [&](Bits& b) {
      for (int ch = 0; ch < c.channels; ch++) constant(b, 16);
    });
    Bytes data = f;
    // An accepted frame's length must still be f.size(), not counting these bytes.
    data.resize(data.size() + 16, 0xEE);  // a next frame's header window
    // Starting at -1 tells an untouched block size apart from any real one.
    int got = -1;
    int64_t len = frameat(data, 0, c.channels, 16, &got);
    // An accepted frame must end exactly after its CRC-16 and report the decoded block size; a
    // rejected one must give 0.
    if (c.blocksize) {
      EXPECT_EQ(len, static_cast<int64_t>(f.size())) << c.name;
      EXPECT_EQ(got, c.blocksize) << c.name;
    } else {
      EXPECT_EQ(len, 0) << c.name;
    }
  }
}

TEST(Flac, SubframeRules) {
  struct Case {
    const char* name;
    int assign;
    Body body;
    // Bits used to pad the body to a whole byte; a nonzero fill makes the padding invalid.
    uint8_t fill;
    bool ok;
  };
  const int B = 192;
  const Case cases[] = {
      {"constant", 0, [](Bits& b) { constant(b, 16); }, 0, true},
      {"verbatim", 0, [&](Bits& b) { verbatim(b, B, 16); }, 0, true},
      {"fixed order 4", 0, [&](Bits& b) { fixed(b, B, 16, 4); }, 0, true},
      {"fixed order 0", 0, [&](Bits& b) { fixed(b, B, 16, 0); }, 0, true},
      {"left/side: channel 1 one bit wider", 8, [&](Bits& b) { verbatim(b, B, 16), verbatim(b, B, 17); }, 0, true},
      {"right/side: channel 0 one bit wider", 9, [&](Bits& b) { verbatim(b, B, 17), verbatim(b, B, 16); }, 0, true},
      {"mid/side: channel 1 one bit wider", 10, [&](Bits& b) { verbatim(b, B, 16), verbatim(b, B, 17); }, 0, true},
      {"independent stereo", 1, [&](Bits& b) { verbatim(b, B, 16), verbatim(b, B, 16); }, 0, true},
      {"linear predictor order 3, precision 12",
       0,
       [&](Bits& b) {
         // Type 32 + 2 is a linear predictor of order 3.
         b.put(0, 1), b.put(32 + 2, 6), b.put(0, 1);
         // Three 16-bit warm-up samples, precision code 11 for 12-bit coefficients, three 12-bit
         // coefficients, then a 5-bit shift.
         b.put(0, 3 * 16), b.put(11, 4), b.put(0, 3 * 12), b.put(0, 5);
         // Method 1 gives 5-bit Rice parameters, and partition order 1 splits the 192 samples into
         // two partitions of 96.
         b.put(1, 2), b.put(1, 4);  // 5-bit parameters, two partitions of 96
         // Rice parameter 0 for the first partition.
         b.put(0, 5);
         // The first partition holds 96 - 3 = 93 residuals, since the predictor order is taken off
         // it; each residual is the one-bit quotient 0.
         for (int i = 3; i < 96; i++) b.unary(0);
         // Under 5-bit parameters, 31 is the escape code; the next 5 bits give the raw sample
         // width, here 3 bits for 96 samples, 288 bits.
         b.put(31, 5), b.put(3, 5), b.put(0, 96 * 3);  // escaped partition of 3-bit samples
       },
       0, true},
      {"linear predictor precision 15", 0,
       [&](Bits& b) {
         // A linear predictor of order 1 with one 16-bit warm-up sample and precision code 15 in
         // its 4-bit field.
         b.put(0, 1), b.put(32, 6), b.put(0, 1), b.put(0, 16), b.put(15, 4), b.put(0, 16 + 5);
         b.put(0, 2), b.put(0, 4), b.put(0, 4);
         // 191 one-bit residuals follow the single warm-up sample.
         for (int i = 1; i < B; i++) b.unary(0);
       },
       0, false},
      {"escaped partition of 0-bit samples", 0,
       [&](Bits& b) { b.put(0, 1), b.put(8, 6), b.put(0, 1), b.put(0, 2), b.put(0, 4), b.put(15, 4), b.put(0, 5); },
       0, true},
      {"wasted bits: 3 of 16", 0,
       [&](Bits& b) { b.put(0, 1), b.put(1, 6), b.put(1, 1), b.unary(2), b.put(0, B * 13); }, 0, true},
      {"wasted bits: all 16", 0, [&](Bits& b) { b.put(0, 1), b.put(0, 6), b.put(1, 1), b.unary(15); }, 0, false},
      {"first bit of a subframe set", 0, [&](Bits& b) { b.put(1, 1), b.put(0, 6), b.put(0, 1), b.put(0, 16); }, 0,
       false},
      {"reserved type 2", 0, [&](Bits& b) { b.put(0, 1), b.put(2, 6), b.put(0, 1), b.put(0, 16); }, 0, false},
      {"reserved type 13", 0, [&](Bits& b) { b.put(0, 1), b.put(13, 6), b.put(0, 1), b.put(0, 16); }, 0, false},
      {"reserved type 31", 0, [&](Bits& b) { b.put(0, 1), b.put(31, 6), b.put(0, 1), b.put(0, 16); }, 0, false},
      {"residual coding method 2", 0,
       [&](Bits& b) {
         // Residual coding method 2; the rest of the body matches a valid order-0 subframe of
         // one-bit residuals.
         b.put(0, 1), b.put(8, 6), b.put(0, 1), b.put(2, 2), b.put(0, 4), b.put(0, 5);
         for (int i = 0; i < B; i++) b.unary(0);
       },
       0, false},
      {"partition order does not divide the block", 0,
       [&](Bits& b) { b.put(0, 1), b.put(8, 6), b.put(0, 1), b.put(0, 2), b.put(7, 4); }, 0, false},
      {"nonzero padding bits", 0, [&](Bits& b) { fixed(b, B, 16, 2); }, 0x01, false},
      {"partitions of 3 samples under a predictor of order 4", 0,
       [&](Bits& b) {
         // Fixed order 4 with four 16-bit warm-up samples.
         b.put(0, 1), b.put(8 + 4, 6), b.put(0, 1), b.put(0, 4 * 16);
         // Partition order 6 makes 192 / 64 = 3 samples per partition.
         b.put(0, 2), b.put(6, 4), b.put(0, 4);  // 64 partitions; the first would hold -1 samples
         // Partitions 1 to 63 each get parameter 0 and three one-bit residuals.
         for (int p = 1; p < 64; p++) b.put(0, 4), b.unary(0), b.unary(0), b.unary(0);
       },
       0, false},
      {"one padding bit, set", 0,
       [&](Bits& b) { b.put(0, 1), b.put(8, 6), b.put(0, 1), b.put(0, 2), b.put(0, 4), b.put(15, 4), b.put(0, 5); },
       0x01, false},
  };
  for (const Case& c : cases) {
    Header h;
    h.assign = c.assign;
    // Any assignment other than 0 carries two subframes.
    int channels = c.assign == 0 ? 1 : 2;
    // In the last case the body is 1 + 6 + 1 + 2 + 4 + 4 + 5 = 23 bits, which leaves exactly one
    // padding bit, and fill 0x01 sets it.
    Bytes f = frame(h, c.body, c.fill);
    Bytes data = f;
    data.resize(data.size() + 16, 0);
    int bs = 0;
    EXPECT_EQ(frameat(data, 0, channels, 16, &bs), c.ok ? static_cast<int64_t>(f.size()) : 0) << c.name;
  }
}

TEST(Flac, PredictorOrderAboveTheBlockSize) {
  Header h;
  // Size code 6 reads one byte as the block size minus 1, so 2 gives 3 samples.
  h.sizecode = 6, h.extra = {2};  // 3 samples
  // Type 12 is fixed order 4 and type 35 is linear order 4; both need more warm-up samples than
  // the block holds.
  for (int type : {8 + 4, 32 + 3}) {  // fixed order 4, linear order 4
    // 64 zero bits, the size of four 16-bit warm-up samples.
    Bytes f = frame(h, [&](Bits& b) { b.put(0, 1), b.put(type, 6), b.put(0, 1), b.put(0, 64); });
    f.resize(f.size() + 16, 0);
    int bs = 0;
    EXPECT_EQ(frameat(f, 0, 1, 16, &bs), 0) << type;
  }
}

TEST(Flac, UnaryRunLimit) {
  // A residual quotient of exactly the longest run is accepted, one more
  // zero bit is not; the lead-in bits shift the run across byte boundaries.
  for (int lead : {0, 3, 7}) {
    for (int64_t run : {FLAC_MAXRUN, FLAC_MAXRUN + 1}) {
      Header h;
      // One sample, so the frame holds exactly one residual.
      h.sizecode = 6, h.extra = {0};  // one sample
      Bytes f = frame(h, [&](Bits& b) {
        // Fixed order 0 with the wasted-bits flag set.
        b.put(0, 1), b.put(8, 6), b.put(1, 1);
        b.unary(lead);  // lead + 1 wasted bits move the run's alignment
        // Method 0, partition order 0, Rice parameter 0: the residual is the quotient alone.
        b.put(0, 2), b.put(0, 4), b.put(0, 4);
        b.unary(run);
      });
      // STREAMINFO states one sample, which matches the single frame.
      Bytes s = stream(Info{8000, 1, 16, 1}, {f});
      // The whole stream is found with FLAC_MAXRUN zeros and nothing is found with one more.
      EXPECT_EQ(find(s).length, run == FLAC_MAXRUN ? static_cast<int64_t>(s.size()) : 0) << lead << " " << run;
    }
  }
}

TEST(Flac, ShortLastFrameAtTheVeryEndIsNotReported) {
  Header h;
  h.sizecode = 6, h.extra = {0};  // one sample, constant: an 11-byte frame
  // A constant subframe adds 24 bits of body.
  Bytes tiny = frame(h, [](Bits& b) { constant(b, 16); });
  ASSERT_LT(tiny.size(), 16u);
  Info in{8000, 1, 16, 193};
  // 192 + 1 samples, as STREAMINFO states.
  Bytes s = stream(in, {mono192(), tiny});
  // When the source ends right after this short frame, the stream is not reported.
  EXPECT_EQ(find(s).length, 0);
  Bytes more = s;
  // With 16 more bytes in the source the stream is found, and its length still stops at the end of
  // tiny.
  more.resize(s.size() + 16, 0);
  EXPECT_EQ(find(more).length, static_cast<int64_t>(s.size()));
}

TEST(Flac, FailedReadOrStopLosesTheFile) {
  Bytes f = readfixture("audio/flac16-stereo-picture.flac");
  const int64_t first = firstframe(f);
  {
    MemSource src;
    src.data = f;
    // A single failing byte 100 bytes before the end, among the last frames.
    src.failFrom = static_cast<int64_t>(f.size()) - 100, src.failTo = src.failFrom + 1;
    EXPECT_EQ(identifyat(src, 0, TYPE_FLAC).length, 0);
  }
  {
    MemSource src;
    src.data = f;
    // A single failing byte 5 bytes into the first frame.
    src.failFrom = first + 5, src.failTo = first + 6;
    EXPECT_EQ(identifyat(src, 0, TYPE_FLAC).length, 0);
  }
  {
    MemSource src;
    src.data = f;
    // A stop is requested from the start.
    src.stopNow = 1;
    EXPECT_EQ(identifyat(src, 0, TYPE_FLAC).length, 0);
    // The request is honoured before the first frame, not after the last.
    EXPECT_LE(src.bytesRead, static_cast<uint64_t>(first));
  }
}

TEST(Flac, HostileFrameIsAbandonedOnceTooLong) {
  // A fixed order 0 subframe of 4096 samples whose every residual is a run
  // of 799,999 zero bits: each run is legal, and the frame would go on for
  // hundreds of megabytes. The source holds 24 MB of it; the walk must stop
  // as soon as the frame has passed the longest accepted length.
  Header h;
  h.sizecode = 12;  // 4096 samples
  Bytes head = frame(h, [](Bits&) {});
  // Dropping the CRC-16 leaves only the 6-byte header, because the empty body adds no bytes.
  head.resize(head.size() - 2);  // no body, no footer: just the header
  MemSource src;
  src.data = bytesof("fLaC");
  Bytes si = streaminfo(Info{8000, 1, 16, 4096}, true);
  src.data.insert(src.data.end(), si.begin(), si.end());
  src.data.insert(src.data.end(), head.begin(), head.end());
  // 0x10 is the bits 0, 001000, 0: a fixed order-0 subframe without wasted bits.
  src.data.push_back(0x10);  // subframe: fixed, order 0; then 10 zero bits of residual header
  const size_t start = src.data.size();
  // Everything after this point is zero up to 24 MiB.
  src.data.resize(24u << 20, 0);
  // Each 0x01 byte ends a run: 99,999 zero bytes plus the seven high zero bits of 0x01 make the
  // 799,999 zero bits.
  for (size_t at = start + 99999; at < src.data.size(); at += 100000) src.data[at] = 0x01;

  EXPECT_EQ(identifyat(src, 0, TYPE_FLAC).length, 0);
  // The bytes read stay within FLAC_MAXFRAME plus a small margin, far below the 24 MiB in the
  // source.
  EXPECT_LE(src.bytesRead, static_cast<uint64_t>(FLAC_MAXFRAME) + 2 * 4096 + 64);
}

TEST(Flac, LongestFrameIsAcceptedOneByteMoreIsNot) {
  // One mono frame of 65536 samples whose residual quotients are sized so
  // that the frame is exactly the longest accepted length, or one byte
  // more. The walk gives up early on a frame that is already too long, so
  // the boundary is where an off-by-one would show.
  for (int64_t extra : {0, 1}) {
    Header h;
    // Size code 7 with FF FF gives 65535 + 1 = 65536 samples.
    h.sizecode = 7, h.extra = {0xFF, 0xFF};
    // 8 header bytes, 18 bits of subframe and residual header, the runs,
    // 2 footer bytes; the runs fill the rest exactly.
    const int64_t runbits = (FLAC_MAXFRAME + extra - 10) * 8 - 18;
    Bytes f = frame(h, [&](Bits& b) {
      b.put(0, 1), b.put(8, 6), b.put(0, 1);
      b.put(0, 2), b.put(0, 4), b.put(0, 4);
      // unary(q) costs q + 1 bits, so each residual takes runbits / 65536 bits and the first
      // runbits % 65536 residuals take one bit more, which adds up to exactly runbits.
      for (int64_t i = 0; i < 65536; i++) b.unary(runbits / 65536 - 1 + (i < runbits % 65536 ? 1 : 0));
    });
    // Confirms the frame's size before the walker is tested on it.
    ASSERT_EQ(static_cast<int64_t>(f.size()), FLAC_MAXFRAME + extra);
    Bytes s = stream(Info{8000, 1, 16, 65536}, {f});
    EXPECT_EQ(find(s).length, extra ? 0 : static_cast<int64_t>(s.size())) << extra;
  }
}

TEST(Flac, RandomAndMutatedInputsStayInsideTheSource) {
  // A fixed seed, so every run tests the same inputs.
  std::mt19937 rng(42);
  for (const char* name : fixtures) {
    Bytes f = readfixture(name);
    for (int round = 0; round < 150; round++) {
      Bytes m = f;
      // One to eight random byte overwrites per copy.
      int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; e++) {
        size_t at = rng() % m.size();
        m[at] = static_cast<uint8_t>(rng());
      }
      // A third of the copies are also cut to between 16 and size - 1 bytes.
      if (rng() % 3 == 0) m.resize(16 + rng() % (m.size() - 16));
      MemSource src;
      src.data = m;
      CarveResult r = identifyat(src, 0, TYPE_ALL);
      // The only requirement here is that any find ends inside the source.
      EXPECT_LE(r.length, static_cast<int64_t>(m.size()));
    }
  }
  for (uint32_t seed = 0; seed < 300; seed++) {
    // Random bytes with a "fLaC" marker and a STREAMINFO header of length 34 written over them.
    Bytes m = randombytes(64 + seed * 7, seed);
    std::memcpy(m.data(), "fLaC", 4);
    // Seeds 128 to 255 set the last flag.
    m[4] = static_cast<uint8_t>(seed & 0x80);  // STREAMINFO header, sometimes last
    m[5] = 0, m[6] = 0, m[7] = 34;
    // Odd seeds put FF F8 at byte 42, where a first frame would begin.
    if (seed % 2) m[4 + 4 + 34] = 0xFF, m[4 + 4 + 35] = 0xF8;  // a frame sync after it
    MemSource src;
    src.data = m;
    // Random STREAMINFO contents and frames are never reported.
    EXPECT_EQ(identifyat(src, 0, TYPE_FLAC).length, 0) << seed;
  }
}
