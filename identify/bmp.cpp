// BMP: the file header states the length; the DIB header only has to look
// like one a real writer produces.
#include "identify/bytes.h"

namespace {

// Below this neither the file header plus a core header nor pixel data fit.
constexpr uint32_t BMP_SMALLEST = 25;
constexpr uint32_t BMP_COREHEADER = 12;

bool infoheader(uint32_t h) { return h == 40 || h == 52 || h == 56 || h == 108 || h == 124; }
bool bitcount(uint16_t b) { return b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32; }

}  // namespace

int64_t bmp(const SourceView* view, int64_t offset, const uint8_t* head) {
  uint32_t filesize = le32(head + 2);
  uint32_t pixels = le32(head + 10);
  // The stated size is the length found; one larger than what is left of the
  // source is a damaged or foreign header, never a file to shorten.
  if (offset < 0 || filesize <= BMP_SMALLEST || filesize > remaining(view, offset)) return 0;
  if (pixels <= BMP_SMALLEST || pixels >= filesize) return 0;

  uint8_t size[4];
  if (!fetch(view, offset + 14, size, 4)) return 0;
  uint32_t header = le32(size);

  if (header == BMP_COREHEADER) {
    uint8_t core[8];  // width, height, planes, bit count: 16 bits each
    if (!fetch(view, offset + 18, core, 8)) return 0;
    return le16(core) != 0 && le16(core + 2) != 0 && le16(core + 4) == 1 ? filesize : 0;
  }
  if (!infoheader(header)) return 0;
  uint8_t info[16];  // width, height (32 bits), planes, bit count, compression
  if (!fetch(view, offset + 18, info, 16)) return 0;
  // Width and height may be negative (a top-down bitmap); only 0 is refused.
  if (le32(info) == 0 || le32(info + 4) == 0 || le16(info + 8) != 1) return 0;
  if (!bitcount(le16(info + 10))) return 0;
  return pixels >= header + 14 ? filesize : 0;
}
