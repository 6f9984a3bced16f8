#include "identify/memo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "identify/bytes.h"

// Neighbouring values in neighbouring buckets; each stretch of as many
// values as there are buckets starts somewhere else, so that stretches far
// apart do not share buckets.
uint32_t markbucket(const MarkRegion* r, int64_t value) {
  const auto u = static_cast<uint64_t>(value);
  const auto slots = static_cast<uint64_t>(2 * r->cap);
  return static_cast<uint32_t>((u % slots + ((u / slots * 0x9E3779B97F4A7C15u) >> 32)) % slots);
}

namespace {
// The largest window and overlap a search rule may ask for.
constexpr int64_t SEARCH_BUFFER = 4096 + 32;

int64_t minimum(int64_t a, int64_t b) { return a < b ? a : b; }

constexpr int64_t NOLIMIT = INT64_MAX;

// The mark at k, newer than every mark of its bucket, joins it.
void link(MarkRegion* r, int k) {
  uint32_t b = markbucket(r, r->marks[k].value);
  r->older[k] = r->head[b];
  r->head[b] = k + 1;
}
// Empties the buckets of every mark held (and no other).
void unlinkall(MarkRegion* r) {
  for (int k = 0; k < r->n; k++) r->head[markbucket(r, r->marks[k].value)] = 0;
}
void linkall(MarkRegion* r) {
  for (int k = 0; k < r->n; k++) link(r, k);
}
// The list ends at n (n no more than it holds): the marks from n on, the
// newest of their buckets, leave them.
void cutmarks(MarkRegion* r, int n) {
  if (r->keyed)
    for (int k = r->n - 1; k >= n; k--) r->head[markbucket(r, r->marks[k].value)] = r->older[k];
  r->n = n;
}

// key: a keyed region's first search; it keeps the values from key on.
void emptyregion(MarkRegion* r, int64_t at, const int64_t* key = nullptr) {
  if (r->keyed) unlinkall(r);
  r->from = r->to = at;
  r->firstevent = -1;
  r->n = 0;
  r->lo = key != nullptr ? *key : -NOLIMIT;
  r->hi = NOLIMIT;
}

// Whether a keyed region keeps a mark of this value.
bool keeps(const MarkRegion* r, int64_t value) { return !r->keyed || (value >= r->lo && value < r->hi); }

// Keeps only the marks the region keeps, in order, and indexes them again.
void keepvalues(MarkRegion* r) {
  unlinkall(r);
  int n = 0;
  for (int k = 0; k < r->n; k++)
    if (keeps(r, r->marks[k].value)) r->marks[n++] = r->marks[k];
  r->n = n;
  linkall(r);
}

// A keyed list of twice the room (at most capmost), from the heap; false
// when it may not grow or the heap has no room, and the list stays.
bool growkeyed(MarkRegion* r) {
  if (r->cap >= r->capmost) return false;
  const int32_t cap = static_cast<int32_t>(minimum(2 * int64_t{r->cap}, r->capmost));
  const size_t count = static_cast<size_t>(cap);
  void* block = std::malloc(count * (sizeof(Mark) + 3 * sizeof(int32_t)));
  if (block == nullptr) return false;
  auto* marks = static_cast<Mark*>(block);
  auto* head = reinterpret_cast<int32_t*>(marks + count);
  std::memcpy(marks, r->marks, static_cast<size_t>(r->n) * sizeof(Mark));
  std::memset(head, 0, 2 * count * sizeof(int32_t));
  // The lists in the memory itself are left with empty buckets, as a reset
  // expects them.
  unlinkall(r);
  std::free(r->grown);
  r->grown = block;
  r->marks = marks;
  r->head = head;
  r->older = head + 2 * count;
  r->cap = cap;
  linkall(r);
  return true;
}

// A full keyed list makes room: marks of values before key (the search
// under way, and those of later starts, need none of them) leave; if more
// than half the list is still held, it grows, and only when it cannot the
// larger values leave until three quarters of it are held. The region then
// answers for fewer values, and for the same positions.
void narrowvalues(MarkRegion* r, int64_t key) {
  if (key > r->lo) r->lo = key;
  keepvalues(r);
  if (r->n <= r->cap / 2 || growkeyed(r)) return;
  const int room = r->cap - (r->cap + 3) / 4;
  if (r->n <= room) return;
  // The smallest value of the larger ones that cannot all stay: every
  // value from it on leaves. The marks are put back in source order (no two
  // begin at one position) before the index is made again.
  std::nth_element(r->marks, r->marks + room, r->marks + r->n,
                   [](const Mark& a, const Mark& b) { return a.value < b.value; });
  r->hi = r->marks[room].value;
  std::sort(r->marks, r->marks + r->n, [](const Mark& a, const Mark& b) { return a.at < b.at; });
  keepvalues(r);
}

// Index of the first mark that begins at or after at.
int firstmark(const MarkRegion* r, int64_t at) {
  return static_cast<int>(std::ranges::lower_bound(r->marks, r->marks + r->n, at, {}, &Mark::at) - r->marks);
}

// The region now ends at to: what begins from there on is no longer known,
// marks and events alike (an event there leaves the marks before it open).
void endregion(MarkRegion* r, int64_t to) {
  cutmarks(r, firstmark(r, to));
  // The marks still open are the list's tail (an event closes every open
  // mark before it), and the closed ones before them were closed in order
  // of position: the ones closed at or after to lie just before the open
  // tail. Both ends are found by halving: a walk back over an open tail of
  // thousands of marks, at every window a search reads, would cost more
  // than the search.
  Mark* open = std::partition_point(r->marks, r->marks + r->n, [](const Mark& m) { return m.next != -1; });
  Mark* closing = std::partition_point(r->marks, open, [to](const Mark& m) { return m.next < to; });
  for (Mark* m = closing; m < open; m++) m->next = -1;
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

namespace {
uint64_t trailerhash(const TrailerValues* t, int64_t value) {
  return (static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15u) >> (64 - t->slotbits);
}
}  // namespace

int trailerslot(const TrailerValues* t, int64_t value) {
  const uint64_t mask = (uint64_t{1} << t->slotbits) - 1;
  for (uint64_t h = trailerhash(t, value);; h = (h + 1) & mask) {
    int32_t k = t->slot[h];
    if (k == 0 || t->value[k - 1] == value) return static_cast<int>(h);
  }
}

void trailerforget(TrailerValues* t) {
  // Each value's slot lies on the path from its hash that it took when it
  // came in; slots emptied before it on that path are passed over.
  const uint64_t mask = (uint64_t{1} << t->slotbits) - 1;
  for (int32_t k = 0; k < t->n; k++) {
    const int64_t v = t->value[k];
    uint64_t h = trailerhash(t, v);
    while (t->slot[h] != k + 1) h = (h + 1) & mask;
    t->slot[h] = 0;
    if (v < t->reach) t->bits[v >> 6] = 0;
  }
  t->from = -1;
  t->resume = -1;
  t->lastmost = -1;
  t->top = -1;
  t->n = 0;
  t->runs = 0;
  t->placed = 0;
}

namespace {
template <typename T>
int grow(T** p, int32_t count) {
  auto* q = static_cast<T*>(std::realloc(*p, static_cast<size_t>(count) * sizeof(T)));
  if (q == nullptr) return 0;
  *p = q;
  return 1;
}

int32_t doubled(int32_t room, int32_t first, int32_t most) { return room == 0 ? std::min(first, most) : std::min(2 * room, most); }
}  // namespace

int trailerroom(TrailerValues* t) {
  if (t->n < t->room) return 1;
  const int32_t room = doubled(t->room, TRAILER_VALUES, t->valuesmost);
  if (room <= t->room) return 0;
  int bits = 1;
  while ((int64_t{1} << bits) < 2 * int64_t{room}) bits++;
  auto* slot = static_cast<int32_t*>(std::calloc(size_t{1} << bits, sizeof(int32_t)));
  if (slot == nullptr || !grow(&t->value, room) || !grow(&t->last, room)) {
    std::free(slot);
    return 0;
  }
  // The index is made anew at its new size: every value takes its path again.
  std::free(t->slot);
  t->slot = slot;
  t->slotbits = bits;
  t->room = room;
  for (int32_t k = 0; k < t->n; k++) t->slot[trailerslot(t, t->value[k])] = k + 1;
  return 1;
}

int runroom(TrailerValues* t) {
  if (t->runs < t->runroom) return 1;
  const int32_t room = doubled(t->runroom, SECTION_RUNS, t->runsmost);
  if (room <= t->runroom || !grow(&t->lo, room) || !grow(&t->hi, room)) return 0;
  t->runroom = room;
  return 1;
}

void trailerbits(TrailerValues* t, int64_t need) {
  const int64_t words = (std::min(need, t->bitsmost) + 63) / 64;
  if (words > t->words) {
    const int64_t most = (t->bitsmost + 63) / 64;
    const int64_t grown = std::max(words, std::min(most, 2 * t->words));
    if (auto* b = static_cast<uint64_t*>(std::realloc(t->bits, static_cast<size_t>(grown) * sizeof(uint64_t)))) {
      std::memset(b + t->words, 0, static_cast<size_t>(grown - t->words) * sizeof(uint64_t));
      t->bits = b;
      t->words = grown;
    }
  }
  t->reach = t->words * 64;
  for (int32_t k = 0; k < t->n; k++) {
    const int64_t v = t->value[k];
    if (v < t->reach) t->bits[v >> 6] |= uint64_t{1} << (v & 63);
  }
}

void* takepages(const PageSource* source, size_t bytes) {
  if (source != nullptr && source->take != nullptr) return source->take(bytes);
  // The C library hands a block this large out as fresh zero pages of the
  // system, touched only as they are used.
  return std::calloc(1, bytes);
}

void givepages(const PageSource* source, void* p, size_t bytes) {
  if (p == nullptr) return;
  if (source != nullptr && source->take != nullptr)
    source->give(p, bytes);
  else
    std::free(p);
}

void memoreset(CarveMemo* memo) {
  memo->size = 0;
  memo->read = nullptr;
  memo->context = nullptr;
  memo->pdf = MarkRegion{0, 0, -1, 0, MEMO_MARKS, 0, MEMO_MARKS, -NOLIMIT, NOLIMIT, memo->pdfmarks, nullptr, nullptr, nullptr};
  memorelease(memo);
  memo->zip = MarkRegion{0, 0, -1, 0, ZIP_MARKS, 1, ZIP_MARKS_MOST, -NOLIMIT, NOLIMIT, memo->zipmarks, memo->ziphead,
                         memo->zipolder, nullptr};
  std::memset(memo->ziphead, 0, sizeof memo->ziphead);
  memo->walks.pages = memo->heads.pages = &memo->pages;
  zipwalksreset(&memo->walks);
  zipheadersreset(&memo->heads);
  trailerforget(&memo->trailers);
  memo->trailers.bitsmost = TRAILER_BITS_MOST;
  memo->trailers.valuesmost = TRAILER_VALUES_MOST;
  memo->trailers.runsmost = SECTION_RUNS_MOST;
  // A new generation forgets every check; only a wrapped counter clears them.
  if (++memo->sections.generation == 0) {
    std::memset(memo->sections.slot, 0, sizeof memo->sections.slot);
    memo->sections.generation = 1;
  }
}

void memorelease(CarveMemo* memo) {
  std::free(memo->zip.grown);
  memo->zip.grown = nullptr;
  zipheadersrelease(&memo->heads);
  zipwalksrelease(&memo->walks);
  TrailerValues& t = memo->trailers;
  std::free(t.bits);
  std::free(t.placebits);
  std::free(t.value);
  std::free(t.last);
  std::free(t.slot);
  std::free(t.lo);
  std::free(t.hi);
  t.bits = t.placebits = nullptr;
  t.placewords = 0;
  t.placed = 0;
  t.value = t.last = t.lo = t.hi = nullptr;
  t.slot = nullptr;
  t.reach = t.words = 0;
  t.n = t.runs = t.room = t.runroom = t.slotbits = 0;
  t.from = -1;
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
  return static_cast<int>(std::lower_bound(values, values + n, value) - values);
}

int64_t rememberedsearch(const SourceView* view, MarkRegion* r, Mark* spare, int64_t from, int64_t limit,
                         const SearchRule* rule, void* self, const int64_t* key) {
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
  // `into` (the region's list, or spare) while recording is still on.
  int recording = r != nullptr;
  // From begin on; with weigh 0 only for the memory, the search already answered.
  auto examine = [&](int64_t start, const Window& w, int64_t hi, Mark* into, int* n, int64_t* firstevent,
                     int64_t* open, int64_t begin = 0, int weigh = 1) -> int64_t {
    // A keyed list that grows moves: the region's own list is found anew at each mark.
    const bool inregion = r != nullptr && into == r->marks;
    // Positions past the window's own belong to the next window.
    int64_t end = minimum(minimum(hi - start, w.span), w.got - 1);
    if (end <= begin) return SEARCH_GOON;
    for (int64_t i = findpair(buf, begin, end, rule->pairs); i < end; i = findpair(buf, i + 1, end, rule->pairs)) {
      Mark m{start + i, 0, -1, 0};
      int kind = rule->look(self, buf, i, w.got, start + i, recording, &m);
      if (kind == LOOK_NOTHING) continue;
      if (kind == LOOK_OPEN || kind == LOOK_FAILED) {
        if (recording) *open = start + i;
        recording = 0;
        if (kind == LOOK_OPEN) continue;
      }
      if (recording && kind == LOOK_MARK && keeps(r, m.value)) {
        if (*n == r->cap && inregion) {
          if (r->keyed)
            narrowvalues(r, *key);
          else
            dropolder(r);
        }
        if (inregion) into = r->marks;
        // Marks on their way into the region wait in spare, which holds
        // ZIP_MARKS.
        if (*n == (inregion ? r->cap : std::min(r->cap, ZIP_MARKS))) {
          *open = start + i;
          recording = 0;
        } else if (keeps(r, m.value)) {
          into[(*n)++] = m;
          if (r->keyed && inregion) link(r, *n - 1);
        }
      }
      if (recording && kind == LOOK_EVENT) noteevent(into, *n, firstevent, start + i);
      if (!weigh) continue;
      int64_t answer = rule->consider(self, kind, &m);
      if (answer != SEARCH_GOON) return answer;
    }
    return SEARCH_GOON;
  };

  if (r != nullptr && r->keyed && key == nullptr) r = nullptr, recording = 0;
  if (r != nullptr) {
    if (r->from >= r->to || from > r->to)
      emptyregion(r, from, key);  // a new stretch: what lies behind the search is of no more use
    else if (r->from >= limit)
      r = nullptr, recording = 0;  // the region lies wholly beyond this search: keep it for later ones
    else if (r->keyed && (*key < r->lo || *key >= r->hi))
      emptyregion(r, from, key);  // a value the region no longer answers for: read again from here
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
      if (g + r->n > r->cap) endregion(r, r->marks[r->cap - g].at);
      if (r->keyed) unlinkall(r);
      std::memmove(r->marks + g, r->marks, static_cast<size_t>(r->n) * sizeof(Mark));
      std::memcpy(r->marks, spare, static_cast<size_t>(g) * sizeof(Mark));
      r->n += g;
      r->from = from;
      if (r->keyed) linkall(r);
    }
    recording = 1;
  }

  if (r != nullptr) {
    // The region answers for every position in it.
    if (stopped(view)) return -1;
    const int first = firstmark(r, from);
    int count = r->n - first;
    const Mark* held = r->marks + first;
    if (r->keyed) {
      // Only the marks of the value asked for can end the search: they
      // are found newest first through the index and weighed in order.
      count = 0;
      for (int32_t k = r->head[markbucket(r, *key)]; k != 0 && k - 1 >= first && count < ZIP_MARKS; k = r->older[k - 1])
        if (r->marks[k - 1].value == *key) spare[count++] = r->marks[k - 1];
      std::reverse(spare, spare + count);
      held = spare;
      if (count == ZIP_MARKS) {
        // More marks of one value than spare holds: every mark is weighed
        // in order from the list itself (consider passes the other values).
        held = r->marks + first;
        count = r->n - first;
      }
    }
    for (int k = 0; k < count; k++) {
      Mark m = held[k];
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
        if (known < end) {
          buf = inplace(view, known, static_cast<uint64_t>(end - known));
          int got = buf != nullptr || fetch(view, known, copy, static_cast<uint64_t>(end - known));
          if (buf == nullptr) buf = copy;
          if (got && r->keyed && known == r->to) {
            // Those bytes follow the region: an end record's test needs
            // nothing else, so they are examined for the memory, and the
            // next archive's search, which begins about here, is answered
            // without reading them again.
            Window rest{window + w.span - known, end - known};
            int64_t open = -1;
            examine(known, rest, known + rest.span, r->marks, &r->n, &r->firstevent, &open, 0, 0);
            int64_t settled = open >= 0 ? open
                              : limit >= view->size ? known + rest.span
                                                    : minimum(known + rest.span, end - (rule->longest - 1));
            if (settled > r->to) endregion(r, settled);
          }
        }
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
        if (r->keyed && recording && answer - start + 1 < w.span) {
          // An end record's test looks only at the bytes in hand: the
          // rest of the window is examined for the memory alone, so that
          // the search of the next archive, which begins about here, is
          // answered from it instead of reading this window again.
          examine(start, w, start + w.span, r->marks, &r->n, &r->firstevent, &open, answer - start + 1, 0);
          if (recording)
            settled = limit >= view->size && !cut ? start + w.span
                                                  : minimum(start + w.span, start + w.got - (rule->longest - 1));
          else if (open > settled)
            settled = open;
        }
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
