// JPEG: the file runs from its start-of-image marker to the end-of-image
// marker that follows a frame header and at least one scan. Marker segments
// are skipped whole by their length fields, so a thumbnail inside an APP1
// segment, with start and end markers of its own, cannot end the file early.
#include <algorithm>
#include <cstring>

#include "identify/bytes.h"
#include "identify/kernels.h"

namespace {

// The counted marker that uses up this budget fails the walk, so a file
// passes at most one fewer. Real files use a few dozen; random data
// that happens to parse as tiny segments is cut off here.
constexpr int JPEG_STEPS = 100000;
// Entropy-coded data is searched for its ending marker in blocks this size.
constexpr int64_t JPEG_BLOCK = 4096;

constexpr uint8_t SOI = 0xD8, EOI = 0xD9, SOS = 0xDA;

bool isframe(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool isrestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// The block of entropy-coded data last read, so that the bytes after an FF
// come from memory when the block already holds them.
struct Block {
  int64_t start;
  int64_t count;
  const uint8_t* bytes;  // copy, or the view's own bytes in place
  uint8_t copy[JPEG_BLOCK];
};

// Makes the block hold position (reading a fresh one from there when it does
// not). Each fresh block is a point at which a stop request is honoured.
int cover(const SourceView* view, Block* b, int64_t position) {
  if (position >= b->start && position - b->start < b->count) return 1;
  int64_t left = remaining(view, position);
  if (left == 0 || stopped(view)) return 0;
  b->start = position;
  b->count = std::min(left, JPEG_BLOCK);
  if (view->peek != nullptr) {
    const uint8_t* held = view->peek(view->context, position, static_cast<uint64_t>(b->count));
    if (held != nullptr) {
      b->bytes = held;
      return 1;
    }
  }
  b->count = fetchupto(view, position, b->copy, 1, b->count);
  b->bytes = b->copy;
  return b->count > 0;
}

// Reads the marker at segment level: FF, any fill bytes FF, then the marker.
int segmentmarker(const SourceView* view, int64_t* position, uint8_t* marker) {
  uint8_t two[2];
  if (!fetch(view, *position, two, 2) || two[0] != 0xFF) return 0;
  *position += 2;
  *marker = two[1];
  while (*marker == 0xFF) {
    // A run of fill bytes can be as long as an erased stretch of the medium.
    if (stopped(view) || !fetch(view, *position, marker, 1)) return 0;
    *position += 1;
  }
  return 1;
}

// Walks entropy-coded data from position to the marker that ends it;
// stuffed zeros and restart markers belong to the data. Leaves position
// just after the marker.
int scanend(const SourceView* view, int64_t* position, uint8_t* marker) {
  Block b;
  b.start = 0;
  b.count = 0;
  b.bytes = b.copy;
  const bool plain = kernelsplain();
  int64_t p = *position;
  for (;;) {
    if (!cover(view, &b, p)) return 0;
    int64_t at = p - b.start;
    if (!plain) {
      // The marker found within the block when its next byte is there too;
      // an FF in the block's last byte is followed below, into the next.
      int64_t i = at + static_cast<int64_t>(jpegend(b.bytes + at, static_cast<uint64_t>(b.count - at)));
      if (i < b.count - 1) {
        *marker = b.bytes[i + 1];
        *position = b.start + i + 2;
        return 1;
      }
      if (b.bytes[i] != 0xFF) {
        p = b.start + b.count;
        continue;
      }
      at = i;
    }
    const void* ff = std::memchr(b.bytes + at, 0xFF, static_cast<size_t>(b.count - at));
    if (ff == nullptr) {
      p = b.start + b.count;
      continue;
    }
    p = b.start + (static_cast<const uint8_t*>(ff) - b.bytes) + 1;
    uint8_t next;
    for (;;) {
      if (!cover(view, &b, p)) return 0;
      next = b.bytes[p - b.start];
      p++;
      if (next != 0xFF) break;
      if (stopped(view)) return 0;
    }
    if (next == 0x00 || isrestart(next)) continue;
    *marker = next;
    *position = p;
    return 1;
  }
}

}  // namespace

int64_t jpeg(const SourceView* view, int64_t offset) {
  if (stopped(view)) return 0;
  if (offset < 0 || remaining(view, offset) < 2) return 0;
  int64_t position = offset + 2;
  int budget = JPEG_STEPS;
  bool frame = false, scan = false;
  uint8_t marker = 0;
  bool pending = false;  // a marker that ended entropy-coded data, not yet dispatched

  for (;;) {
    if (!pending && !segmentmarker(view, &position, &marker)) return 0;
    pending = false;

    if (marker == EOI) return frame && scan ? position - offset : 0;
    // A restart marker belongs inside entropy-coded data and a second SOI
    // means another file: neither can stand between segments.
    if (isrestart(marker) || marker == SOI || marker <= 0x01) return 0;

    uint8_t field[5];
    if (!fetch(view, position, field, 2)) return 0;
    int64_t length = be16(field);  // counts itself, not the marker
    if (length < 2 || length > remaining(view, position)) return 0;

    if (isframe(marker)) {
      // Precision, lines, samples per line. A picture needs both
      // dimensions here; a height left for a later DNL segment is refused.
      if (length < 8 || !fetch(view, position + 2, field, 5)) return 0;
      if (be16(field + 1) == 0 || be16(field + 3) == 0) return 0;
      frame = true;
    }
    position += length;

    if (marker == SOS) {
      if (!scanend(view, &position, &marker)) return 0;
      if (--budget == 0) return 0;
      scan = true;
      if (stopped(view)) return 0;
      pending = true;
      continue;
    }
    if (--budget == 0 || stopped(view)) return 0;
  }
}
