#include "identify/memo.h"

#include "identify/bytes.h"

void memoreset(CarveMemo* memo) {
  memo->size = 0;
  memo->read = nullptr;
  memo->context = nullptr;
  memo->pdf.from = memo->pdf.to = 0;
  memo->pdf.full = memo->pdf.nstarts = memo->pdf.nends = 0;
  memo->zip.links = memo->zip.closed = 0;
  memo->zip.from = memo->zip.to = 0;
  memo->zip.full = memo->zip.nrecords = 0;
}

CarveMemo* memofor(const SourceView* view) {
  CarveMemo* memo = view->memo;
  if (memo == nullptr) return nullptr;
  if (memo->size != view->size || memo->read != view->read || memo->context != view->context) {
    memoreset(memo);
    memo->size = view->size;
    memo->read = view->read;
    memo->context = view->context;
  }
  return memo;
}

int firstnotbelow(const int64_t* values, int n, int64_t value) {
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (values[mid] < value)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int windowtail(const SourceView* view, int64_t start, int64_t known, int64_t limit, int64_t window, int64_t overlap,
               uint8_t* buf) {
  int64_t span = limit - start < window ? limit - start : window;
  int64_t more = limit - start - span < overlap ? limit - start - span : overlap;
  int64_t end = start + span + more;
  int64_t from = start > known ? start : known;
  return from >= end || fetch(view, from, buf, static_cast<uint64_t>(end - from));
}
