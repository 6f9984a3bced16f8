// GIF: header and logical screen, then blocks up to the trailer. Image data
// and extensions are skipped by their sub-block sizes without being read.
#include "identify/bytes.h"

namespace {

constexpr uint8_t GIF_TRAILER = 0x3B, GIF_EXTENSION = 0x21, GIF_IMAGE = 0x2C;
constexpr uint8_t GIF_HASTABLE = 0x80;

// Bytes of a colour table whose size field is the low three bits of packed.
int64_t tablesize(uint8_t packed) { return 3 * (int64_t{2} << (packed & 7)); }

}  // namespace

int64_t subblocks(const SourceView* view, int64_t position) {
  for (;;) {
    if (stopped(view)) return 0;
    uint8_t n;
    if (position < 0 || position >= view->size || !fetch(view, position, &n, 1)) return 0;
    position++;
    if (n == 0) return position;
    if (n > remaining(view, position)) return 0;
    position += n;
  }
}

int64_t gif(const SourceView* view, int64_t offset) {
  uint8_t screen[13];
  if (offset < 0 || !fetch(view, offset, screen, 13)) return 0;
  if (le16(screen + 6) == 0 || le16(screen + 8) == 0) return 0;
  int64_t position = offset + 13;
  // A table that runs past the source leaves no room for a block introducer;
  // checking here keeps the sum from ever leaving the source.
  if (screen[10] & GIF_HASTABLE) {
    if (tablesize(screen[10]) >= remaining(view, position)) return 0;
    position += tablesize(screen[10]);
  }
  int images = 0;

  for (;;) {
    uint8_t introducer;
    if (!fetch(view, position, &introducer, 1)) return 0;
    if (stopped(view)) return 0;
    if (introducer == GIF_TRAILER) return images > 0 ? position + 1 - offset : 0;

    if (introducer == GIF_EXTENSION) {
      // Introducer and label, then the extension's sub-blocks.
      if (remaining(view, position) <= 2) return 0;
      position = subblocks(view, position + 2);
      if (position == 0) return 0;
      continue;
    }
    if (introducer != GIF_IMAGE) return 0;

    uint8_t image[9];  // left, top, width, height, packed fields
    if (!fetch(view, position + 1, image, 9)) return 0;
    if (le16(image + 4) == 0 || le16(image + 6) == 0) return 0;
    position += 10;
    if (image[8] & GIF_HASTABLE) {
      if (tablesize(image[8]) >= remaining(view, position)) return 0;
      position += tablesize(image[8]);
    }
    // The LZW minimum code size byte comes before the data sub-blocks.
    if (remaining(view, position) <= 1) return 0;
    position = subblocks(view, position + 1);
    if (position == 0) return 0;
    images++;
  }
}
