#include "identify/memo.h"

#include <cstring>

#include "identify/bytes.h"

namespace {
// The largest window and overlap a search rule may ask for.
constexpr int64_t SEARCH_BUFFER = 4096 + 32;

int64_t minimum(int64_t a, int64_t b) { return a < b ? a : b; }

void emptyregion(MarkRegion* r, int64_t at) {
  r->from = r->to = at;
  r->firstevent = -1;
  r->n = 0;
}

// Index of the first mark that begins at or after at.
int firstmark(const MarkRegion* r, int64_t at) {
  int lo = 0, hi = r->n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (r->marks[mid].at < at)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The region now ends at to: what begins from there on is no longer known,
// marks and events alike (an event there leaves the marks before it open).
void endregion(MarkRegion* r, int64_t to) {
  r->n = firstmark(r, to);
  // The marks still open are the list's tail (an event closes every open
  // mark before it), and the closed ones before them were closed in order
  // of position: the ones closed at or after to lie just before the open
  // tail. Both ends are found by halving: a walk back over an open tail of
  // thousands of marks, at every window a search reads, would cost more
  // than the search.
  int lo = 0, hi = r->n;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (r->marks[mid].next != -1)
      lo = mid + 1;
    else
      hi = mid;
  }
  const int open = lo;
  lo = 0;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (r->marks[mid].next < to)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (int k = lo; k < open; k++) r->marks[k].next = -1;
  if (r->firstevent >= to) r->firstevent = -1;
  r->to = to;
}

// A full list forgets its older half: the region then begins just after
// the last mark forgotten, and the first event in it is the one that
// followed that mark.
void dropolder(MarkRegion* r) {
  int k = r->n / 2;
  const Mark last = r->marks[k - 1];
  r->from = last.at + 1;
  r->firstevent = last.next;
  std::memmove(r->marks, r->marks + k, static_cast<size_t>(r->n - k) * sizeof(Mark));
  r->n -= k;
}

// An event closes every mark still open before it.
void noteevent(Mark* marks, int n, int64_t* firstevent, int64_t at) {
  for (int k = n - 1; k >= 0 && marks[k].next == -1; k--) marks[k].next = at;
  if (*firstevent == -1) *firstevent = at;
}

struct Window {
  int64_t span, got;
};

// The window that reading from `from` reads at start (start lies in the
// window that begins at window): its positions and the bytes read for them.
Window windowat(const SearchRule* rule, int64_t window, int64_t start, int64_t limit) {
  int64_t span = minimum(window + rule->window, limit) - start;
  return Window{span, span + minimum(rule->overlap, limit - start - span)};
}
}  // namespace

void memoreset(CarveMemo* memo) {
  memo->size = 0;
  memo->read = nullptr;
  memo->context = nullptr;
  emptyregion(&memo->pdf, 0);
  emptyregion(&memo->zip, 0);
  for (ZipChain& c : memo->chains) c.n = c.closed = 0, c.used = 0;
  memo->walks = 0;
  memo->trailers.from = -1;
  memo->trailers.n = 0;
  // A new generation forgets every check; only a wrapped counter clears them.
  if (++memo->sections.generation == 0) {
    std::memset(memo->sections.slot, 0, sizeof memo->sections.slot);
    memo->sections.generation = 1;
  }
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

int64_t rememberedsearch(const SourceView* view, MarkRegion* r, Mark* spare, int64_t from, int64_t limit,
                         const SearchRule* rule, void* self) {
  if (from >= limit || rule->window + rule->overlap > SEARCH_BUFFER) return -1;
  const int64_t W = rule->window;
  uint8_t copy[SEARCH_BUFFER];
  // The window's bytes: in place when the view holds them all, otherwise
  // read into copy (cut before the first unreadable byte).
  const uint8_t* buf = copy;
  auto windowbytes = [&](int64_t at, int64_t count) -> int64_t {
    if (count > 0 && (buf = inplace(view, at, static_cast<uint64_t>(count))) != nullptr) return count;
    buf = copy;
    return fetchreadable(view, at, copy, count);
  };

  // Looks at every position of [start, hi) of a window read at start; gives
  // what ends the search there, or SEARCH_GOON. Marks and events go to
  // `into` while recording is still on.
  int recording = r != nullptr;
  auto examine = [&](int64_t start, const Window& w, int64_t hi, Mark* into, int* n, int64_t* firstevent,
                     int64_t* open) -> int64_t {
    // Positions past the window's own belong to the next window.
    int64_t end = minimum(minimum(hi - start, w.span), w.got - 1);
    if (end <= 0) return SEARCH_GOON;
    for (int64_t i = findpair(buf, 0, end, rule->pairs); i < end; i = findpair(buf, i + 1, end, rule->pairs)) {
      Mark m{start + i, 0, -1, 0};
      int kind = rule->look(self, buf, i, w.got, start + i, recording, &m);
      if (kind == LOOK_NOTHING) continue;
      if (kind == LOOK_OPEN || kind == LOOK_FAILED) {
        if (recording) *open = start + i;
        recording = 0;
        if (kind == LOOK_OPEN) continue;
      }
      if (recording && kind == LOOK_MARK) {
        if (*n == MEMO_MARKS && into == r->marks) dropolder(r);
        if (*n == MEMO_MARKS) {
          *open = start + i;
          recording = 0;
        } else {
          into[(*n)++] = m;
        }
      }
      if (recording && kind == LOOK_EVENT) noteevent(into, *n, firstevent, start + i);
      int64_t answer = rule->consider(self, kind, &m);
      if (answer != SEARCH_GOON) return answer;
    }
    return SEARCH_GOON;
  };

  if (r != nullptr) {
    if (r->from >= r->to || from > r->to)
      emptyregion(r, from);  // a new stretch: what lies behind the search is of no more use
    else if (r->from >= limit)
      r = nullptr, recording = 0;  // the region lies wholly beyond this search: keep it for later ones
  }

  int64_t start = from;
  if (r != nullptr && from < r->from) {
    // Before the region: read, and prepend what was met when all of it was.
    int g = 0, gapcut = 0;
    int64_t gapevent = -1, open = -1;
    for (int64_t window = from; window < r->from; window += W) {
      if (stopped(view)) return -1;
      Window w = windowat(rule, window, window, limit);
      int64_t got = windowbytes(window, w.got);
      int cut = got < w.got;
      w.got = got;
      int64_t answer = examine(window, w, r->from, spare, &g, &gapevent, &open);
      if (answer == SEARCH_FAIL) return -1;
      if (answer >= 0) return answer;
      if (cut) {
        // Nothing lies past the first unreadable byte; when that lies in the
        // region, the region still answers for the positions before it.
        if (window + got <= r->from) return -1;
        gapcut = 1;
      }
    }
    // The last positions before the region must have had room for a whole
    // keyword or record.
    if (recording && !gapcut && r->from + rule->longest - 1 <= limit) {
      for (int k = g - 1; k >= 0 && spare[k].next == -1; k--) spare[k].next = r->firstevent;
      if (gapevent != -1) r->firstevent = gapevent;
      if (g + r->n > MEMO_MARKS) endregion(r, r->marks[MEMO_MARKS - g].at);
      std::memmove(r->marks + g, r->marks, static_cast<size_t>(r->n) * sizeof(Mark));
      std::memcpy(r->marks, spare, static_cast<size_t>(g) * sizeof(Mark));
      r->n += g;
      r->from = from;
    }
    recording = 1;
  }

  if (r != nullptr) {
    // The region answers for every position in it.
    if (stopped(view)) return -1;
    for (int k = firstmark(r, from); k < r->n; k++) {
      Mark m = r->marks[k];
      if (m.reach > limit) break;
      int64_t answer = rule->consider(self, LOOK_MARK, &m);
      if (answer == SEARCH_FAIL) return -1;
      if (answer >= 0) {
        // Reading would have fetched the whole window that holds the
        // answer, which can reach past what was read before, and so meet a
        // failed read there. The answer stands all the same: its bytes were
        // read whole, so they lie before the first unreadable byte, where
        // reading cuts the window.
        int64_t window = from + (answer - from) / W * W;
        Window w = windowat(rule, window, window, limit);
        int64_t known = r->to > window ? r->to : window;
        int64_t end = window + w.got;
        if (known < end && inplace(view, known, static_cast<uint64_t>(end - known)) == nullptr)
          fetch(view, known, copy, static_cast<uint64_t>(end - known));
        return answer;
      }
    }
    if (r->to >= limit) return -1;
    start = r->to;
  }

  // The windows stay where reading from `from` puts them, so that the bytes
  // fetched, and the failed reads met, are those of reading without the
  // memory; the first one begins where the memory's answers end, since the
  // bytes before that were already read without failure.
  for (int64_t window = from + (start - from) / W * W; start < limit; window += W, start = window) {
    if (stopped(view)) return -1;
    Window w = windowat(rule, window, start, limit);
    // A window that meets an unreadable byte is cut before it, and the
    // search ends there as at the end of the source, except that a keyword
    // running into it is no keyword and a position it could hold is not
    // settled: the answer is what the readable bytes give.
    int64_t got = windowbytes(start, w.got);
    int cut = got < w.got;
    w.got = got;
    int64_t open = -1;
    int64_t answer = r != nullptr ? examine(start, w, start + w.span, r->marks, &r->n, &r->firstevent, &open)
                                  : examine(start, w, start + w.span, nullptr, nullptr, nullptr, &open);
    if (r != nullptr && open >= 0) {
      // Settled up to the position that could not be: the region ends there.
      if (open > r->to) endregion(r, open);
      r = nullptr;
    }
    if (answer == SEARCH_FAIL) return -1;
    if (answer >= 0) {
      // Every position up to the answer was examined whole.
      if (r != nullptr) {
        int64_t settled = minimum(answer + 1, start + w.got - (rule->longest - 1));
        if (settled > r->to) endregion(r, settled);
      }
      return answer;
    }
    // Positions whose keyword could run past the bytes read stay open for a
    // search with a later limit, unless the limit is the source's end.
    int64_t settled = limit >= view->size && !cut ? start + w.span
                                                   : minimum(start + w.span, start + w.got - (rule->longest - 1));
    if (r != nullptr && settled > r->to) endregion(r, settled);
    if (cut) return -1;
  }
  return -1;
}
