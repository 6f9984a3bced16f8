#pragma once
// A miniature scan over bytes held in memory, for measuring what the scan's
// identification reads: the candidate test and identification at every
// offset the deep scan visits (past each find), then at every 512-byte
// boundary inside each find (as a scan that looks for files starting inside
// a find does), then the fast scan's 512-byte steps, all with one search
// memory, as a scan lends it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "identify/identify.h"
#include "identify/memo.h"
#include "signatures/prefilter.h"
#include "signatures/signatures.h"

// A source's scattered reads go through a cache of one block of this size:
// what the device reads is whole blocks.
constexpr int64_t MINI_BLOCK = 65536;

struct MiniSource {
  const uint8_t* data;
  int64_t size;
  uint64_t bytesread;
  uint64_t calls;
  // The device's side: the bytes of the blocks read into a one-block
  // cache, for requests outside the scan's buffer, taken here as the block
  // of the offset being identified and the next.
  uint64_t blockbytes = 0;
  int64_t near = 0;
  int64_t cached = -1;
};

inline int minisourceread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<MiniSource*>(ctx);
  // Identification promises never to ask outside the source.
  if (offset < 0 || offset > s->size || count > static_cast<uint64_t>(s->size - offset)) std::abort();
  std::memcpy(dest, s->data + offset, count);
  s->bytesread += count;
  const int64_t buffer = s->near / MINI_BLOCK * MINI_BLOCK;
  if (count > 0 && (offset < buffer || offset + static_cast<int64_t>(count) > buffer + 2 * MINI_BLOCK))
    for (int64_t b = offset / MINI_BLOCK; b <= (offset + static_cast<int64_t>(count) - 1) / MINI_BLOCK; b++)
      if (b != s->cached) {
        s->cached = b;
        s->blockbytes += static_cast<uint64_t>(std::min(MINI_BLOCK, s->size - b * MINI_BLOCK));
      }
  return 1;
}

// The rooms the memory's lists start with and the most they may grow to:
// its local walks kept in a pool of `links` positions (ZIP_LINKS at most)
// growing up to `linksmost`, its list of end records starting with room
// for `marks` (ZIP_MARKS at most) and growing up to `most`, the local
// headers of the blocks read kept in `heads` entries and `blocks` blocks
// (at most the memory's own) growing up to `headsmost` and `blocksmost`
// (0 headers: none kept).
struct MiniRooms {
  int32_t links = ZIP_LINKS, linksmost = ZIP_LINKS_MOST;
  int32_t marks = ZIP_MARKS, most = ZIP_MARKS_MOST;
  int32_t heads = ZIP_HEADERS, headsmost = ZIP_HEADERS_MOST;
  int32_t blocks = ZIP_BLOCKS, blocksmost = ZIP_BLOCKS_MOST;
};

// Empties the memory and binds it to view, with those rooms.
inline void lendmemo(CarveMemo* memo, const SourceView& view, const MiniRooms& r) {
  memoreset(memo);
  memo->size = view.size;
  memo->read = view.read;
  memo->context = view.context;
  memo->walks.room = r.links;
  memo->walks.most = r.linksmost;
  memo->zip.cap = r.marks < 1 ? 1 : r.marks > ZIP_MARKS ? ZIP_MARKS : r.marks;
  memo->zip.capmost = r.most > memo->zip.cap ? r.most : memo->zip.cap;
  memo->heads.room = r.heads;
  memo->heads.most = r.headsmost;
  memo->heads.blockroom = r.blocks;
  memo->heads.blockmost = r.blocksmost;
}
// The same with a pool of walks that may grow to `links` positions.
inline void lendmemo(CarveMemo* memo, const SourceView& view, int32_t links, int32_t marks = ZIP_MARKS,
                     int32_t most = ZIP_MARKS_MOST) {
  MiniRooms r;
  r.links = std::min(links, ZIP_LINKS), r.linksmost = links, r.marks = marks, r.most = most;
  lendmemo(memo, view, r);
}

// Runs the miniature scan over the source with mask; the memory is reset
// first. Gives the bytes identification read.
inline uint64_t miniscan(MiniSource* src, uint32_t mask, CarveMemo* memo, const MiniRooms& rooms) {
  src->bytesread = src->calls = src->blockbytes = 0;
  src->cached = -1;
  SourceView view{src->size, minisourceread, src, nullptr, memo};
  lendmemo(memo, view, rooms);
  const int64_t last = src->size - 16;  // the scan tests an offset only while 16 bytes remain
  auto at = [&](int64_t i) {
    src->calls++;
    src->near = i;
    return identify(&view, i, src->data + i, mask);
  };
  for (int64_t i = nextcandidate(src->data, 0, last + 1, mask); i <= last;) {
    CarveResult r = at(i);
    if (r.length <= 0) {
      i = nextcandidate(src->data, i + 1, last + 1, mask);
      continue;
    }
    for (int64_t b = (i / 512 + 1) * 512; b < i + r.length && b <= last; b += 512)
      if (candidate(src->data + b, mask)) at(b);
    i = nextcandidate(src->data, i + r.length, last + 1, mask);
  }
  lendmemo(memo, view, rooms);
  for (int64_t i = 0; i <= last; i += 512) {
    if (!candidate(src->data + i, mask)) continue;
    CarveResult r = at(i);
    if (r.length > 0) i += (r.length - 1) / 512 * 512;
  }
  return src->bytesread;
}
inline uint64_t miniscan(MiniSource* src, uint32_t mask, CarveMemo* memo, int32_t links = ZIP_LINKS_MOST,
                         int32_t marks = ZIP_MARKS, int32_t most = ZIP_MARKS_MOST) {
  MiniRooms r;
  r.links = std::min(links, ZIP_LINKS), r.linksmost = links, r.marks = marks, r.most = most;
  return miniscan(src, mask, memo, r);
}
