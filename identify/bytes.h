#pragma once
// Small helpers every format walker shares: checked reads through the view
// and fixed-width integers in either byte order.
#include <cstdint>

#include "identify/identify.h"

// Reads count bytes at offset only when the whole range lies inside the
// source; a range outside it counts as a failed read. Written as
// "count <= size - offset" so that no sum can overflow.
inline int fetch(const SourceView* v, int64_t offset, uint8_t* dest, uint64_t count) {
  if (offset < 0 || offset > v->size) return 0;
  if (count > static_cast<uint64_t>(v->size - offset)) return 0;
  if (count == 0) return 1;
  return v->read(v->context, offset, dest, count) != 0;
}

// Reads as many bytes as can be read of count at offset, and at least
// need: a window that reaches past what a walker needs into bytes that
// cannot be read (a bad sector after the file's end) is cut at a 512-byte
// boundary of the source before them. Returns the bytes read, 0 when not
// even need could be.
inline int64_t fetchupto(const SourceView* v, int64_t offset, uint8_t* dest, int64_t need, int64_t count) {
  if (fetch(v, offset, dest, static_cast<uint64_t>(count))) return count;
  for (int64_t n = count;;) {
    int64_t cut = (offset + n / 2) / 512 * 512 - offset;
    if (cut < need) cut = need;
    if (cut >= n) return 0;
    n = cut;
    if (fetch(v, offset, dest, static_cast<uint64_t>(n))) return n;
  }
}

// The count bytes at offset, under the same checks as fetch: in place when
// the view holds them, otherwise copied into dest. Null when they cannot be
// read. Walkers that pass over many bytes use it to spare the copy.
inline const uint8_t* look(const SourceView* v, int64_t offset, uint8_t* dest, uint64_t count) {
  if (offset < 0 || offset > v->size) return nullptr;
  if (count > static_cast<uint64_t>(v->size - offset)) return nullptr;
  if (count == 0) return dest;
  if (v->peek != nullptr) {
    const uint8_t* p = v->peek(v->context, offset, count);
    if (p != nullptr) return p;
  }
  return v->read(v->context, offset, dest, count) != 0 ? dest : nullptr;
}

// The count bytes at offset in place when the view holds them all inside
// the source; null otherwise, without reading anything.
inline const uint8_t* inplace(const SourceView* v, int64_t offset, uint64_t count) {
  if (v->peek == nullptr || count == 0 || offset < 0 || offset > v->size) return nullptr;
  if (count > static_cast<uint64_t>(v->size - offset)) return nullptr;
  return v->peek(v->context, offset, count);
}

// Bytes of the source from offset to its end (0 when offset is outside).
inline int64_t remaining(const SourceView* v, int64_t offset) {
  return (offset < 0 || offset > v->size) ? 0 : v->size - offset;
}

// Reads the count bytes at offset, or when some of them cannot be read, the
// bytes before the first that cannot: a longer prefix reads only if every
// shorter one does, so halving the prefix finds that byte exactly, wherever
// the read began (about 13 reads for a 4 KiB window, and only when the
// whole read failed). Returns the bytes read into dest: count, or fewer;
// 0 when not even the first byte could be read or the range leaves the
// source.
inline int64_t fetchreadable(const SourceView* v, int64_t offset, uint8_t* dest, int64_t count) {
  if (count <= 0) return 0;
  if (fetch(v, offset, dest, static_cast<uint64_t>(count))) return count;
  if (remaining(v, offset) < count) return 0;
  int64_t lo = 0, hi = count;  // a prefix of lo bytes reads, one of hi does not
  int last = 0;                // whether the last read was the one of lo bytes
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    last = fetch(v, offset, dest, static_cast<uint64_t>(mid));
    (last ? lo : hi) = mid;
  }
  // A failed read may have left anything in dest.
  if (lo > 0 && !last && !fetch(v, offset, dest, static_cast<uint64_t>(lo))) return 0;
  return lo;
}

inline int stopped(const SourceView* v) { return v->stop != nullptr && v->stop(v->context) != 0; }

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}
inline uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p + 4)) << 32 | le32(p); }
