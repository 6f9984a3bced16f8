// RIFF: WAVE audio, AVI video and WebP pictures. The header states the
// length, so the question is only whether this is a real file and not a
// stray "RIFF": its top-level chunks must lead exactly to the stated end and
// include the chunks its form cannot do without.
#include <cstring>

#include "identify/bytes.h"
#include "media/media.h"

namespace {

enum Form { FORM_WAVE, FORM_AVI, FORM_WEBP };

// Requirement bits noted while walking.
constexpr int NEED_FORMAT = 1;  // WAVE: a usable "fmt "
constexpr int NEED_DATA = 2;    // WAVE: a non-empty "data"
constexpr int NEED_HDRL = 1;    // AVI: LIST "hdrl"
constexpr int NEED_MOVI = 2;    // AVI: LIST "movi"
constexpr int NEED_IMAGE = 1;   // WebP: "VP8 ", "VP8L" or "ANMF"

// Channel and rate bounds that no real recording leaves; they tell a WAVE
// file from noise that happens to say "fmt ".
constexpr int WAV_MAXCHANNELS = 64;
constexpr uint32_t WAV_MINRATE = 1000;
constexpr uint32_t WAV_MAXRATE = 768000;

// What one chunk contributes to its form's requirements. Only chunk
// headers and a few body bytes are read; bodies are stepped over.
int note(const SourceView* v, int64_t chunk, const uint8_t* ch, uint32_t body, Form form) {
  if (form == FORM_WAVE) {
    if (std::memcmp(ch, "fmt ", 4) == 0 && body >= 16) {
      uint8_t fmt[16];
      if (!fetch(v, chunk + 8, fmt, sizeof fmt)) return 0;
      uint16_t channels = le16(fmt + 2);
      uint32_t rate = le32(fmt + 4);
      if (channels >= 1 && channels <= WAV_MAXCHANNELS && rate >= WAV_MINRATE && rate <= WAV_MAXRATE)
        return NEED_FORMAT;
      return 0;
    }
    if (std::memcmp(ch, "data", 4) == 0 && body != 0) return NEED_DATA;
    return 0;
  }
  if (form == FORM_AVI) {
    uint8_t list[4];
    if (std::memcmp(ch, "LIST", 4) != 0 || body < 4 || !fetch(v, chunk + 8, list, 4)) return 0;
    if (std::memcmp(list, "hdrl", 4) == 0) return NEED_HDRL;
    if (std::memcmp(list, "movi", 4) == 0) return NEED_MOVI;
    return 0;
  }
  if (std::memcmp(ch, "VP8 ", 4) == 0 || std::memcmp(ch, "VP8L", 4) == 0 || std::memcmp(ch, "ANMF", 4) == 0)
    return NEED_IMAGE;
  return 0;
}

int64_t walk(const SourceView* v, int64_t offset, const uint8_t* head, Form form) {
  const int64_t smallest = form == FORM_WAVE ? 44 : 20;
  const int needed = form == FORM_WEBP ? NEED_IMAGE : (form == FORM_WAVE ? NEED_FORMAT | NEED_DATA : NEED_HDRL | NEED_MOVI);

  // The whole file must lie inside the source; its length is never trimmed
  // or extended to make a damaged file fit.
  int64_t length = static_cast<int64_t>(le32(head + 4)) + 8;
  if (length < smallest || length > remaining(v, offset)) return 0;
  if (stopped(v)) return 0;

  int64_t end = offset + length;
  int64_t cur = offset + 12;
  int have = 0;
  for (;;) {
    uint8_t ch[8];
    if (!fetch(v, cur, ch, sizeof ch)) return 0;
    uint32_t body = le32(ch + 4);
    // Here cur + 8 <= end, so the subtraction cannot go below zero. The pad
    // byte of an odd body is not part of this test: a last chunk that lacks
    // it ends the walk one byte past end and fails below.
    if (body > end - cur - 8) return 0;
    have |= note(v, cur, ch, body, form);
    cur += 8 + static_cast<int64_t>(body) + (body & 1);
    if (end - cur < 8 || stopped(v)) break;
  }
  if (cur != end || (have & needed) != needed || stopped(v)) return 0;
  return length;
}

}  // namespace

CarveResult wav(const SourceView* view, int64_t offset, const uint8_t* head) {
  int64_t length = walk(view, offset, head, FORM_WAVE);
  return CarveResult{length, length > 0 ? TYPE_WAV : 0u};
}

int64_t riffmedia(const SourceView* view, int64_t offset, const uint8_t* head, int type) {
  return walk(view, offset, head, type == static_cast<int>(TYPE_WEBP) ? FORM_WEBP : FORM_AVI);
}
