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
  // Optional: the count bytes at offset in place, when the caller already
  // holds all of them in memory; null when it does not (read copies them
  // then). The bytes stay valid until the identification call returns.
  const uint8_t* (*peek)(void* context, int64_t offset, uint64_t count) = nullptr;
};

struct CarveResult {
  int64_t length;  // 0: nothing found
  uint32_t type;   // one type bit when length is not 0
};

// The candidate test and the closer look at a candidate (`identify`), which
// walks the signature table, are in signatures/signatures.h.

// Picture and document branches.
int64_t jpeg(const SourceView* view, int64_t offset);
int64_t png(const SourceView* view, int64_t offset);
int64_t gif(const SourceView* view, int64_t offset);
int64_t subblocks(const SourceView* view, int64_t position);
int64_t bmp(const SourceView* view, int64_t offset, const uint8_t* head);
int64_t pdf(const SourceView* view, int64_t offset);
CarveResult zipcarve(const SourceView* view, int64_t offset);
