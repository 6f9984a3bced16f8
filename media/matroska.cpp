// Matroska and WebM files: the length is the end of the Segment, and the
// Segment's top-level elements are walked to make sure that it holds tracks
// and at least one cluster of media.
#include "media/matroska.h"

#include <bit>

#include "identify/bytes.h"
#include "media/media.h"

namespace {

constexpr uint64_t ID_EBML = 0x1A45DFA3;
constexpr uint64_t ID_SEGMENT = 0x18538067;
constexpr uint64_t ID_TRACKS = 0x1654AE6B;
constexpr uint64_t ID_CLUSTER = 0x1F43B675;

// The EBML header holds a few short version and document-type fields; a
// larger one is not a header.
constexpr uint64_t HEADER_MAX = 4096;
constexpr int ID_LENGTH_MAX = 4;

CarveResult none() { return CarveResult{0, 0}; }

}  // namespace

int vint(const SourceView* view, int64_t* cursor, uint64_t* value, int idMode) {
  int64_t c = *cursor;
  uint8_t b[8];
  if (c < 0 || c >= view->size || !fetch(view, c, b, 1)) return 0;
  if (b[0] == 0) return 0;  // would be longer than 8 bytes
  int length = std::countl_zero(b[0]) + 1;
  if (idMode && length > ID_LENGTH_MAX) return 0;
  if (length > 1 && !fetch(view, c + 1, b + 1, static_cast<uint64_t>(length - 1))) return 0;
  uint64_t v = 0;
  for (int i = 0; i < length; i++) v = v << 8 | b[i];
  uint64_t all = (uint64_t{1} << (7 * length)) - 1;
  if (!idMode) v &= all;
  *value = v;
  *cursor = c + length;
  if (idMode) return 1;
  // All value bits set is the unknown size of a live recording: there is no
  // end to carve by.
  return v != all;
}

CarveResult matroska(const SourceView* view, int64_t offset, const uint8_t*) {
  int64_t cur = offset;
  uint64_t id = 0, size = 0;
  if (!vint(view, &cur, &id, 1) || id != ID_EBML) return none();
  if (!vint(view, &cur, &size, 0) || size > HEADER_MAX || size > static_cast<uint64_t>(remaining(view, cur)))
    return none();
  cur += static_cast<int64_t>(size);

  // The Segment must follow the header directly; anything between the two
  // is not a file this walk knows.
  if (!vint(view, &cur, &id, 1) || id != ID_SEGMENT) return none();
  if (!vint(view, &cur, &size, 0) || size == 0 || size > static_cast<uint64_t>(remaining(view, cur)))
    return none();
  int64_t segmentEnd = cur + static_cast<int64_t>(size);

  bool tracks = false, cluster = false;
  while (cur < segmentEnd) {
    if (stopped(view)) return none();
    if (!vint(view, &cur, &id, 1) || !vint(view, &cur, &size, 0)) return none();
    // An element header that itself straddles the Segment's end leaves no
    // room at all; nothing is trimmed to make a damaged file fit.
    if (cur > segmentEnd || size > static_cast<uint64_t>(segmentEnd - cur)) return none();
    if (id == ID_TRACKS) tracks = true;
    if (id == ID_CLUSTER) cluster = true;
    cur += static_cast<int64_t>(size);
  }
  if (!tracks || !cluster || stopped(view)) return none();
  return CarveResult{segmentEnd - offset, TYPE_MKV};
}
