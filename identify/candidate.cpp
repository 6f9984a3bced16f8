#include <cstring>

#include "identify/identify.h"

// Runs at every offset the scan visits: one selection on the first byte,
// then a few fixed-length comparisons (memcmp of a constant length compiles
// to plain loads).
int candidate(const uint8_t* h, uint32_t mask) {
  if ((mask & ISO_TYPES) && std::memcmp(h + 4, "ftyp", 4) == 0) return 1;
  switch (h[0]) {
    case 0x1A:
      return (mask & TYPE_MKV) && std::memcmp(h, "\x1A\x45\xDF\xA3", 4) == 0;
    case '%':
      return (mask & TYPE_PDF) && std::memcmp(h, "%PDF-", 5) == 0 && (h[5] == '1' || h[5] == '2') &&
             h[6] == '.';
    case 'B':
      // The two reserved 16-bit fields of a BMP file header are zero.
      return (mask & TYPE_BMP) && h[1] == 'M' && (h[6] | h[7] | h[8] | h[9]) == 0;
    case 'G':
      return (mask & TYPE_GIF) && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0);
    case 'I':
      return (mask & TYPE_MP3) && h[1] == 'D' && h[2] == '3';
    case 'O':
      return (mask & TYPE_OGG) && std::memcmp(h, "OggS", 4) == 0;
    case 'P':
      return (mask & ZIP_TYPES) && std::memcmp(h, "PK\x03\x04", 4) == 0;
    case 'R':
      return (mask & RIFF_TYPES) && std::memcmp(h, "RIFF", 4) == 0;
    case 'f':
      return (mask & TYPE_FLAC) && std::memcmp(h, "fLaC", 4) == 0;
    case 0x89:
      return (mask & TYPE_PNG) && std::memcmp(h + 1, "PNG\r\n\x1A\n", 7) == 0;
    case 0xFF:
      if ((mask & TYPE_MP3) && (h[1] & 0xE0) == 0xE0) return 1;  // MPEG audio frame sync
      if ((mask & TYPE_AAC) && (h[1] & 0xF6) == 0xF0) return 1;  // ADTS sync, layer 0
      return (mask & TYPE_JPEG) && h[1] == 0xD8 && h[2] == 0xFF;
    default:
      return 0;
  }
}
