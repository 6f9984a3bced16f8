// PNG: the chunk chain from the signature to the IEND chunk, every chunk's
// CRC verified, so that a chain which merely looks right is not taken for a
// file.
#include <algorithm>
#include <cstring>

#include "identify/bytes.h"
#include "identify/kernels.h"

namespace {

// Reaching this many chunks before IEND fails the walk: no picture anyone
// wrote has that many.
constexpr int PNG_CHUNKS = 100000;
constexpr uint64_t PNG_BLOCK = 4096;
constexpr uint32_t PNG_NOLENGTH = 0x80000000u;  // lengths are limited to 2^31 - 1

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

    // CRC-32 over type and data, inverted before and after.
    uint32_t crc = crc32le(0xFFFFFFFFu, type, 4);
    int64_t at = position + 8;
    uint64_t left = length;
    for (;;) {
      if (stopped(view)) return 0;
      if (left == 0) break;
      uint64_t n = std::min(left, PNG_BLOCK);
      const uint8_t* bytes = look(view, at, block, n);
      if (bytes == nullptr) return 0;
      crc = crc32le(crc, bytes, n);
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
