// A find ends where a file of another type begins on a 512-byte boundary
// inside it and runs past its end. File systems start every file on such a
// boundary; a file that starts inside a find and reaches beyond it cannot
// be a part of that find, so the find's file was fragmented there and what
// the walker read after the boundary belongs to other files.
#include "signatures/signatures.h"

int endsfind(int64_t offset, CarveResult found, int64_t boundary, CarveResult probe) {
  // An MP3 frame or an Ogg page on a boundary inside a stream of its own
  // type is that stream going on, wherever it happens to end.
  if (probe.length <= 0 || probe.type == found.type) return 0;
  if (boundary <= offset || boundary >= offset + found.length) return 0;
  return probe.length > offset + found.length - boundary;
}

namespace {

template <class Carve>
int probewith(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
              uint32_t mask, Carve carve) {
  // Like every tested offset, a boundary needs 16 bytes of the source after it.
  if (boundary < 0 || boundary > view->size - 16) return 0;
  if (!candidate(head, mask)) return 0;
  CarveResult probe = carve(view, boundary, head, mask);
  // An answer that does not fit the source or names no single type is no
  // file, as the scan would treat it at that offset.
  if (probe.length <= 0 || probe.length > view->size - boundary) return 0;
  if ((probe.type & TYPE_ALL) == 0 || (probe.type & (probe.type - 1)) != 0) return 0;
  return endsfind(offset, found, boundary, probe);
}

}  // namespace

int probeboundary(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
                  uint32_t mask) {
  auto carve = [found](const SourceView* v, int64_t o, const uint8_t* h, uint32_t m) {
    return identifyother(v, o, h, m, found.type);
  };
  return probewith(view, offset, found, boundary, head, mask, carve);
}

int probeboundary(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
                  uint32_t mask, CarveFn carve) {
  if (carve == identify) return probeboundary(view, offset, found, boundary, head, mask);
  return probewith(view, offset, found, boundary, head, mask, carve);
}

CarveResult cutfind(const SourceView* view, int64_t offset, CarveResult found, uint32_t mask) {
  if (found.length <= 0) return found;
  for (int64_t b = firstboundary(offset); b < offset + found.length; b += BOUNDARY) {
    if (view->stop && view->stop(view->context)) return CarveResult{0, 0};
    if (b > view->size - 16) break;
    uint8_t head[16];
    // Past a boundary that cannot be read nothing is proven either way: the
    // find stands as identified, and copying it meets the same failure.
    if (!view->read(view->context, b, head, sizeof head)) return found;
    if (probeboundary(view, offset, found, b, head, mask)) return CarveResult{b - offset, found.type};
  }
  return found;
}
