// Container-less audio streams: MPEG audio Layer III (with an ID3v2 tag in
// front and an ID3v1 trailer behind) and AAC in ADTS framing. Neither stream
// states its own length, so both walkers chain frame headers: each header
// gives its frame's length, the next header must begin exactly where that
// frame ends, and the stream ends where no acceptable header follows.
#include "identify/bytes.h"
#include "media/media.h"

namespace {

// Fewer chained frames than this is too likely to be a chance run of bytes
// that happen to look like headers.
constexpr int MIN_FRAMES = 12;

// The shortest Layer III frame a real header can describe (MPEG-2, 8 kbit/s,
// 24000 Hz); anything shorter cannot hold its own side information.
constexpr int MIN_MP3_FRAME = 24;

constexpr int ID3V2_HEADER = 10;
constexpr int ID3V2_FOOTER = 10;
constexpr int ID3V1_TRAILER = 128;

constexpr int ADTS_HEADER = 7;
// Sampling-frequency indexes 13 and 14 are reserved and 15 means an explicit
// frequency, which ADTS cannot carry.
constexpr int ADTS_MAX_RATE_INDEX = 12;

int isadtssync(const uint8_t* h) { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

// Where the audio of an MP3 file begins: right after an ID3v2 tag when the
// head carries one, else at the offset itself. -1 when the head is neither
// an acceptable tag nor an acceptable frame header.
int64_t audiostart(int64_t offset, const uint8_t* head) {
  if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') {
    int major = head[3];
    if (major < 2 || major > 4 || head[4] == 0xFF) return -1;
    // The size is synchsafe: a set top bit means this is not a tag header.
    for (int i = 6; i < 10; i++)
      if (head[i] >= 0x80) return -1;
    int64_t size = static_cast<int64_t>(head[6]) << 21 | head[7] << 14 | head[8] << 7 | head[9];
    int64_t start = offset + ID3V2_HEADER + size;
    if (major == 4 && (head[5] & 0x10)) start += ID3V2_FOOTER;
    return start;
  }
  int code = 0;
  return mpframe(head, &code) > 0 ? offset : -1;
}

}  // namespace

namespace {

// Frame length (before the padding byte) and sample-rate code of every
// version, rate index and bit-rate index, worked out once: the division
// would otherwise be most of the walk's time. 0 where the header is refused.
struct FrameTable {
  int32_t length[4][4][16];
  int8_t code[4][4];
};

constexpr FrameTable frametable() {
  constexpr int32_t b1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  constexpr int32_t b2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  constexpr int32_t sr[4] = {44100, 48000, 32000, 0};
  FrameTable t{};
  for (int version = 0; version < 4; version++)
    for (int rateIndex = 0; rateIndex < 4; rateIndex++) {
      // Version 1 is reserved; rate index 3 is reserved.
      if (version == 1 || rateIndex == 3) continue;
      int32_t rate, coefficient;
      const int32_t* bitrates;
      if (version == 3) {  // MPEG-1
        rate = sr[rateIndex];
        bitrates = b1;
        coefficient = 144000;
        t.code[version][rateIndex] = static_cast<int8_t>(rateIndex + 12);
      } else {  // MPEG-2 (2) and MPEG-2.5 (0)
        rate = version == 2 ? sr[rateIndex] / 2 : sr[rateIndex] / 4;
        bitrates = b2;
        coefficient = 72000;
        t.code[version][rateIndex] = static_cast<int8_t>(version == 2 ? rateIndex + 8 : rateIndex);
      }
      // Free format (0) gives no length to chain on; 15 is forbidden.
      for (int bitIndex = 1; bitIndex < 15; bitIndex++)
        t.length[version][rateIndex][bitIndex] = coefficient * bitrates[bitIndex] / rate;
    }
  return t;
}
constexpr FrameTable FRAMES = frametable();

}  // namespace

int mpframe(const uint8_t* h, int* rateCode) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  if (((h[1] >> 1) & 3) != 1) return 0;  // Layer III only
  int version = (h[1] >> 3) & 3;         // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  int rateIndex = (h[2] >> 2) & 3;
  int32_t length = FRAMES.length[version][rateIndex][h[2] >> 4];
  if (length == 0) return 0;
  *rateCode = FRAMES.code[version][rateIndex];
  return length + ((h[2] >> 1) & 1);
}

CarveResult mp3(const SourceView* view, int64_t offset, const uint8_t* head) {
  int64_t start = audiostart(offset, head);
  if (start < 0 || remaining(view, start) < 4) return CarveResult{0, 0};

  int count = 0;
  int64_t cur = start, end = start;
  int firstCode = -1;
  for (;;) {
    if (stopped(view)) break;
    uint8_t copy[4];
    const uint8_t* h = look(view, cur, copy, 4);
    if (h == nullptr) break;
    int code = 0;
    int length = mpframe(h, &code);
    if (length < MIN_MP3_FRAME || length > remaining(view, cur)) break;
    // Bit rate and padding may change from frame to frame (variable bit
    // rate); a change of version or sample rate means another stream.
    if (firstCode >= 0 && code != firstCode) break;
    firstCode = code;
    count++;
    cur += length;
    end = cur;
    if (remaining(view, cur) < 4) break;
  }
  if (stopped(view) || count < MIN_FRAMES) return CarveResult{0, 0};

  uint8_t tag[3];
  if (remaining(view, end) >= ID3V1_TRAILER && fetch(view, end, tag, 3) && tag[0] == 'T' && tag[1] == 'A' &&
      tag[2] == 'G')
    end += ID3V1_TRAILER;
  return CarveResult{end - offset, TYPE_MP3};
}

CarveResult adts(const SourceView* view, int64_t offset, const uint8_t* head) {
  if (!isadtssync(head)) return CarveResult{0, 0};

  int count = 0;
  int64_t cur = offset;
  int config = -1;
  for (;;) {
    uint8_t copy[ADTS_HEADER];
    const uint8_t* h = look(view, cur, copy, ADTS_HEADER);
    if (h == nullptr) break;
    if (stopped(view)) break;
    if (!isadtssync(h)) break;
    int rateIndex = (h[2] >> 2) & 0xF;
    if (rateIndex > ADTS_MAX_RATE_INDEX) break;
    // 13 bits, header (and CRC, when present) included.
    int length = (h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5;
    if (length < ADTS_HEADER || length > remaining(view, cur)) break;
    // A change of sampling frequency or channels means another stream.
    int channels = (h[2] & 1) << 2 | h[3] >> 6;
    int frameConfig = rateIndex * 8 + channels;
    if (config >= 0 && frameConfig != config) break;
    config = frameConfig;
    count++;
    cur += length;
  }
  if (count < MIN_FRAMES || stopped(view)) return CarveResult{0, 0};
  return CarveResult{cur - offset, TYPE_AAC};
}
