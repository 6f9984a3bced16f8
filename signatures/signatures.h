#pragma once
// The signature table (signatures/table.h): which bytes at the start of a
// file pick which walker; the candidate test and the prefilter derived from
// it; and the closer look at a candidate that walks it. The one place that
// knows both the picture and document walkers (identify/) and the music and
// video walkers (media/); the engine calls it, no walker does.
//
// A new signature is one entry in signatures/table.h plus its walker.
#include <cstddef>
#include <cstdint>

#include "identify/identify.h"
#include "signatures/table.h"

// Cheap test of a head (16 readable bytes) at every offset the scan visits:
// 1 when a screen of the table admits it under mask. No reads, no calls.
int candidate(const uint8_t* head, uint32_t mask);

// The closer look at a candidate: walks the first enabled entry that head
// matches. The type found may lie outside mask when a family entry settles
// on a sibling type; the caller decides what to do with it.
CarveResult identify(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask);
// identify where only an answer of another type than own matters (a
// boundary inside a find of type own): gives identify's answer whenever its
// type is not own; walks that can give nothing but own are not taken, so a
// stream walked once is not walked again from every boundary inside it.
CarveResult identifyother(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask, uint32_t own);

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
// boundary) with mask, then identify with mask, and endsfind on the answer.
// The caller judges identification's read failures and stops.
int probeboundary(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
                  uint32_t mask);
// The same with carve, a stand-in for identify, in its place.
int probeboundary(const SourceView* view, int64_t offset, CarveResult found, int64_t boundary, const uint8_t* head,
                  uint32_t mask, CarveFn carve);
// The whole rule through the view's own reads, for a find identified again
// outside the scan: found, or found ended at the first boundary that ends
// it; found as it is from a boundary that cannot be read on; length 0 when
// a stop was requested.
CarveResult cutfind(const SourceView* view, int64_t offset, CarveResult found, uint32_t mask);
