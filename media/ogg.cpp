// Ogg audio streams (Opus, Vorbis, Speex). An Ogg file carries no overall
// length, so the walker follows the chain of pages from the one that opens
// the logical stream to the one that closes it. Every page must pass its
// CRC, belong to the first page's stream and follow it in sequence; there is
// no tolerance, because a carved file with a damaged or foreign page in the
// middle would not play as one stream.
#include "identify/bytes.h"
#include "identify/kernels.h"
#include "media/media.h"

namespace {

constexpr int PAGE_HEADER = 27;
constexpr int MAX_SEGMENTS = 255;
constexpr int CODEC_ID = 8;
constexpr int BODY_PIECE = 4096;

constexpr uint8_t FLAG_FIRST = 0x02;
constexpr uint8_t FLAG_LAST = 0x04;

// The page checksum is crc32be: polynomial 0x04C11DB7, initial value 0,
// most significant bit first, no final inversion.

// The first page must open a stream of an audio codec the scan looks for;
// other Ogg payloads (video, FLAC-in-Ogg) belong to no music type here.
int audiocodec(const uint8_t* id) {
  static constexpr char opus[] = "OpusHead";
  static constexpr char vorbis[] = "vorbis";
  static constexpr char speex[] = "Speex   ";
  int match = 1;
  for (int i = 0; i < CODEC_ID; i++) match &= id[i] == static_cast<uint8_t>(opus[i]);
  if (match) return 1;
  match = id[0] == 0x01;
  for (int i = 0; i < 6; i++) match &= id[1 + i] == static_cast<uint8_t>(vorbis[i]);
  if (match) return 1;
  match = 1;
  for (int i = 0; i < CODEC_ID; i++) match &= id[i] == static_cast<uint8_t>(speex[i]);
  return match;
}

}  // namespace

int64_t ogg(const SourceView* view, int64_t offset) {
  uint8_t header[PAGE_HEADER + MAX_SEGMENTS];
  uint8_t body[BODY_PIECE];
  int64_t cur = offset;
  int64_t pages = 0;
  uint32_t serial = 0, expected = 0;

  for (;;) {
    if (!fetch(view, cur, header, PAGE_HEADER)) return 0;
    if (stopped(view)) return 0;
    if (header[0] != 'O' || header[1] != 'g' || header[2] != 'g' || header[3] != 'S' || header[4] != 0) return 0;
    uint8_t flags = header[5];
    uint32_t pageSerial = le32(header + 14);
    uint32_t sequence = le32(header + 18);
    if (pages == 0) {
      if (!(flags & FLAG_FIRST)) return 0;
      serial = pageSerial;
    } else if (pageSerial != serial || sequence != expected) {
      return 0;
    }
    expected = sequence + 1;  // wraps like the stored 32-bit field

    int segments = header[26];
    cur += PAGE_HEADER;
    if (!fetch(view, cur, header + PAGE_HEADER, static_cast<uint64_t>(segments))) return 0;
    cur += segments;
    int64_t bodyLength = 0;
    for (int i = 0; i < segments; i++) bodyLength += header[PAGE_HEADER + i];

    if (pages == 0) {
      // An empty first page cannot name its codec.
      if (segments == 0 || bodyLength < CODEC_ID) return 0;
      uint8_t id[CODEC_ID];
      if (!fetch(view, cur, id, CODEC_ID) || !audiocodec(id)) return 0;
    }

    uint32_t stored = le32(header + 22);
    header[22] = header[23] = header[24] = header[25] = 0;
    uint32_t c = crc32be(0, header, static_cast<uint64_t>(PAGE_HEADER + segments));
    for (int64_t left = bodyLength; left > 0;) {
      int64_t piece = left < BODY_PIECE ? left : BODY_PIECE;
      const uint8_t* bytes = look(view, cur, body, static_cast<uint64_t>(piece));
      if (bytes == nullptr) return 0;
      c = crc32be(c, bytes, static_cast<uint64_t>(piece));
      cur += piece;
      left -= piece;
    }
    if (c != stored) return 0;

    pages++;
    if (flags & FLAG_LAST) return cur - offset;
  }
}
