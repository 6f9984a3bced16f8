// ISO base media files (M4A, MP4, MOV): the top-level boxes are walked by
// their headers until both the movie box and the media data box have been
// seen; the handler types of the tracks tell sound from video.
#include "media/iso.h"

#include <cstring>
#include <iterator>

#include "identify/bytes.h"
#include "media/media.h"

namespace {

// Bounds on the work done on corrupt data: a real ftyp box holds a brand,
// a version and a short brand list; real files have a handful of top-level
// boxes and the handler boxes lie at most moov/trak/mdia/hdlr deep.
constexpr int64_t FTYP_MAX = 4096;
constexpr int TOP_BOXES_MAX = 1000;
constexpr int DEPTH_MAX = 6;

// Compared in this order; the compatible brands are never consulted, so a
// file is judged by what it says it primarily is.
constexpr const char* BRANDS[] = {"qt  ", "M4A ", "M4B ", "isom", "mp42", "mp41",
                                  "iso2", "avc1", "dash", "MSNV", "3gp4"};

// Boxes that may sit at the top level of a complete, unfragmented file
// before it ends. Anything else (fragments, indexes, metadata) means this is
// not a file whose end the walk can establish.
constexpr const char* TOP_TYPES[] = {"free", "skip", "wide", "uuid", "pdin"};

bool is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

bool oneof(const uint8_t* type, const char* const* names, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (is(type, names[i])) return true;
  return false;
}

CarveResult none() { return CarveResult{0, 0}; }

}  // namespace

int64_t box(const SourceView* view, int64_t p, int64_t limit, uint8_t* buf, int* headerLength) {
  if (p < 0 || limit < p || limit - p < 8) return 0;
  if (!fetch(view, p, buf, 8)) return 0;
  uint64_t size = be32(buf);
  int length = 8;
  if (size == 1) {
    if (limit - p < 16 || !fetch(view, p + 8, buf + 8, 8)) return 0;
    // A size that would be negative as a source offset is corrupt, not large.
    if (buf[8] & 0x80) return 0;
    size = be64(buf + 8);
    length = 16;
  }
  // A size of 0 ("up to the end of the file") gives no end to carve by.
  if (size < static_cast<uint64_t>(length) || size > static_cast<uint64_t>(limit - p)) return 0;
  *headerLength = length;
  return static_cast<int64_t>(size);
}

int media_boxes(const SourceView* view, int64_t start, int64_t end, int depth) {
  if (depth >= DEPTH_MAX || start >= end) return 0;
  int flags = 0;
  int64_t cur = start;
  for (;;) {
    if (stopped(view)) return flags;
    uint8_t h[16];
    int length = 0;
    int64_t size = box(view, cur, end, h, &length);
    // Boxes must tile their parent exactly; one that does not means the
    // level cannot be trusted, whatever was found before it.
    if (size == 0) return 0;
    const uint8_t* type = h + 4;
    if (is(type, "hdlr") && length + 12 <= size) {
      uint8_t body[12];  // version and flags, pre_defined, handler_type
      if (fetch(view, cur + length, body, 12)) {
        if (is(body + 8, "soun")) flags |= HANDLER_SOUN;
        if (is(body + 8, "vide")) flags |= HANDLER_VIDE;
      }
    }
    // A damaged track loses only its own handler; the others still count.
    if (is(type, "trak") || is(type, "mdia") || is(type, "moov"))
      flags |= media_boxes(view, cur + length, cur + size, depth + 1);
    cur += size;
    if (cur >= end) return flags;
  }
}

CarveResult isomedia(const SourceView* view, int64_t offset, const uint8_t*) {
  uint8_t h[16];
  int length = 0;
  int64_t ftypSize = box(view, offset, view->size, h, &length);
  // The ftyp body must hold at least the major brand and the minor version.
  if (ftypSize == 0 || !is(h + 4, "ftyp") || ftypSize < length + 8 || ftypSize > FTYP_MAX) return none();
  uint8_t brand[4];
  if (!fetch(view, offset + length, brand, 4)) return none();
  if (!oneof(brand, BRANDS, std::size(BRANDS))) return none();
  bool quicktime = is(brand, "qt  ");

  int64_t cur = offset + ftypSize;
  bool mdatSeen = false;
  int handlers = 0;
  bool complete = false;
  for (int i = 0; i < TOP_BOXES_MAX && !complete; i++) {
    if (stopped(view)) return none();
    int64_t size = box(view, cur, view->size, h, &length);
    if (size == 0) return none();
    const uint8_t* type = h + 4;
    if (is(type, "moov")) {
      handlers = media_boxes(view, cur + length, cur + size, 0);
      if (handlers == 0) return none();
    } else if (is(type, "mdat")) {
      // A header with nothing after it holds no media at all.
      if (size <= length) return none();
      mdatSeen = true;
    } else if (!oneof(type, TOP_TYPES, std::size(TOP_TYPES))) {
      return none();
    }
    cur += size;
    complete = handlers != 0 && mdatSeen;
  }
  if (!complete) return none();
  // A stop inside the movie box leaves its handler types half collected, so
  // the type could be wrong: nothing is accepted while a stop is requested.
  if (stopped(view)) return none();

  uint32_t type = TYPE_M4A;
  if (handlers & HANDLER_VIDE) type = quicktime ? TYPE_MOV : TYPE_MP4;
  return CarveResult{cur - offset, type};
}
