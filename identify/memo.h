#pragma once
// A memory that the caller of identify may lend through SourceView.memo so
// that consecutive calls on one source stop reading the same bytes again.
// Without it, every local header of an archive whose end record is lost
// walks the rest of the archive and searches to the search limit, and
// every "%PDF-" header without a trailer searches a whole gibibyte: the
// scan's cost grows with the square of such damage. The memory holds only
// facts about the source's bytes, never an answer for one offset, so each
// call still decides exactly as it would without it; when a list is full
// the walkers go on reading as if there were no memory.
//
// The caller owns it, zero-initialises it (or calls memoreset) before the
// first use on a source, and must not share it between threads. It binds
// itself to the view's size, read callback and context and starts afresh
// when any of them changes.
#include <cstdint>

#include "identify/identify.h"

constexpr int PDF_MEMO_MARKS = 4096;
constexpr int ZIP_MEMO_LINKS = 16384;
constexpr int ZIP_MEMO_RECORDS = 2048;

// Every "startxref" and "%%EOF" that begins in [from, to), in source order.
struct PdfMemo {
  int64_t from, to;
  int32_t full;  // a list ran out of room: the region no longer grows
  int32_t nstarts, nends;
  int64_t starts[PDF_MEMO_MARKS];
  int64_t ends[PDF_MEMO_MARKS];
};

struct ZipMemo {
  // The last local walk: the positions it reached in order, chain[0] being
  // where it began. closed: the header at the last position ends every walk
  // that gets there (damaged, not a local header, sizes after the data).
  int32_t links, closed;
  int64_t chain[ZIP_MEMO_LINKS];
  // Every end record signature that begins in [from, to), in source order,
  // with the only archive start its directory fields can fit.
  int64_t from, to;
  int32_t full, nrecords;
  int64_t at[ZIP_MEMO_RECORDS];
  int64_t origin[ZIP_MEMO_RECORDS];
};

struct CarveMemo {
  int64_t size;
  int (*read)(void* context, int64_t offset, uint8_t* dest, uint64_t count);
  void* context;
  PdfMemo pdf;
  ZipMemo zip;
};

// Forgets everything; the next use binds the memory to its view again.
void memoreset(CarveMemo* memo);

// The view's memory, emptied first if it was filled through another view;
// null when the view carries none.
CarveMemo* memofor(const SourceView* view);

// The search windows of the PDF and ZIP walkers: window bytes from start,
// and then up to overlap more, all before limit. A call answered from the
// memory still reads what the window holding the answer reads beyond known
// (the end of the bytes already read without failure), so that it meets
// the same failed reads as plain reading; 0 when that read fails.
int windowtail(const SourceView* view, int64_t start, int64_t known, int64_t limit, int64_t window, int64_t overlap,
               uint8_t* buf);

// Index of the first of the n ascending values that is not below value.
int firstnotbelow(const int64_t* values, int n, int64_t value);
