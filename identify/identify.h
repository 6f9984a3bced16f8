#pragma once
// Identification: does a file of an enabled type begin at this offset, and
// if so, which type and exactly how long? Pure functions of the source's
// bytes, read only through a SourceView; nothing is allocated or kept.
#include <cstdint>

#include "identify/catalogue.h"

struct CarveMemo;  // identify/memo.h

struct SourceView {
  int64_t size;  // bytes in the source
  // Copies count bytes at offset into dest; nonzero when all were copied.
  int (*read)(void* context, int64_t offset, uint8_t* dest, uint64_t count);
  void* context;
  int (*stop)(void* context);  // nonzero: abandon the current work; may be null
  // Optional memory of what earlier calls on this source already read,
  // owned by the caller; null reads everything afresh.
  CarveMemo* memo = nullptr;
};

struct CarveResult {
  int64_t length;  // 0: nothing found
  uint32_t type;   // one type bit when length is not 0
};

// Cheap test of the first bytes (at most 10 are looked at, 16 must be
// readable). No reads, no calls.
int candidate(const uint8_t* head, uint32_t mask);

// The closer look at a candidate is `identify`, in signatures/signatures.h.

// ---- A find that another file runs out of ---------------------------------
// File systems start files on multiples of 512. When a file of another type
// begins on such a boundary inside a find and reaches past the find's end,
// the find was fragmented there: it ends at the first such boundary, and
// the scan goes on there. Boundaries are absolute source offsets.
constexpr int64_t BOUNDARY = 512;
using CarveFn = CarveResult (*)(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask);
// The first boundary after offset (offset >= 0).
inline int64_t firstboundary(int64_t offset) { return offset / BOUNDARY * BOUNDARY + BOUNDARY; }
// Nonzero when probe, a file found at boundary, ends the find (offset, found)
// there: another type, beginning inside the find and reaching past its end.
int endsfind(int64_t offset, CarveResult found, int64_t boundary, CarveResult probe);
// One boundary as the scan tests it: the candidate test of head (16 bytes at
// boundary) with mask, then carve (identify, or a stand-in) with mask, and
// endsfind on the answer. The caller judges carve's read failures and stops.
int probeboundary(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
                  uint32_t mask, CarveFn carve);
// The whole rule through the view's own reads, for a find identified again
// outside the scan: found, or found ended at the first boundary that ends
// it; found as it is from a boundary that cannot be read on; length 0 when
// a stop was requested.
CarveResult cutfind(const SourceView* view, int64_t offset, CarveResult found, uint32_t mask);

// Picture and document branches.
int64_t jpeg(const SourceView* view, int64_t offset);
int64_t png(const SourceView* view, int64_t offset);
int64_t gif(const SourceView* view, int64_t offset);
int64_t subblocks(const SourceView* view, int64_t position);
int64_t bmp(const SourceView* view, int64_t offset, const uint8_t* head);
int64_t pdf(const SourceView* view, int64_t offset);
CarveResult zipcarve(const SourceView* view, int64_t offset);
