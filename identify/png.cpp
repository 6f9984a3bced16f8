// PNG: the chunk chain from the signature to the IEND chunk, every chunk's
// CRC verified, so that a chain which merely looks right is not taken for a
// file.
#include <algorithm>
#include <array>
#include <cstring>

#include "identify/bytes.h"

namespace {

// Reaching this many chunks before IEND fails the walk: no picture anyone
// wrote has that many.
constexpr int PNG_CHUNKS = 100000;
constexpr uint64_t PNG_BLOCK = 4096;
constexpr uint32_t PNG_NOLENGTH = 0x80000000u;  // lengths are limited to 2^31 - 1

// CRC-32, reflected polynomial 0xEDB88320, eight bytes a step: table k
// gives the effect of a byte followed by k zero bytes. Built at compile time.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables crctables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t n = 0; n < 256; n++) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  return t;
}
constexpr CrcTables CRC = crctables();

uint32_t crcmore(uint32_t crc, const uint8_t* p, uint64_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = CRC[7][lo & 0xFF] ^ CRC[6][(lo >> 8) & 0xFF] ^ CRC[5][(lo >> 16) & 0xFF] ^ CRC[4][lo >> 24] ^
          CRC[3][p[4]] ^ CRC[2][p[5]] ^ CRC[1][p[6]] ^ CRC[0][p[7]];
  }
  for (; n > 0; n--, p++) crc = CRC[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace

int64_t png(const SourceView* view, int64_t offset) {
  if (stopped(view)) return 0;
  if (offset < 0 || remaining(view, offset) < 8) return 0;
  int64_t position = offset + 8;
  int chunks = 0;
  bool idat = false;
  uint8_t block[PNG_BLOCK];

  for (;;) {
    uint8_t header[8];
    if (!fetch(view, position, header, 8)) return 0;
    uint32_t length = be32(header);
    if (length & PNG_NOLENGTH) return 0;
    if (remaining(view, position) - 12 < static_cast<int64_t>(length)) return 0;
    const uint8_t* type = header + 4;

    if (chunks == 0) {
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return 0;
      uint8_t ihdr[13];
      if (!fetch(view, position + 8, ihdr, 13)) return 0;
      if (be32(ihdr) == 0 || be32(ihdr + 4) == 0) return 0;
    }

    uint32_t crc = crcmore(0xFFFFFFFFu, type, 4);
    int64_t at = position + 8;
    uint64_t left = length;
    for (;;) {
      if (stopped(view)) return 0;
      if (left == 0) break;
      uint64_t n = std::min(left, PNG_BLOCK);
      if (!fetch(view, at, block, n)) return 0;
      crc = crcmore(crc, block, n);
      at += static_cast<int64_t>(n);
      left -= n;
    }
    uint8_t stored[4];
    if (!fetch(view, at, stored, 4) || be32(stored) != ~crc) return 0;

    if (std::memcmp(type, "IDAT", 4) == 0) idat = true;
    position = at + 4;
    if (std::memcmp(type, "IEND", 4) == 0) return length == 0 && idat ? position - offset : 0;
    if (++chunks == PNG_CHUNKS || stopped(view)) return 0;
  }
}
