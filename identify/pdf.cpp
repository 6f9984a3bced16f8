// PDF: the document ends at the end-of-file marker of its own first
// trailer. Objects are not parsed; a carved document is usually damaged
// somewhere, and the trailer survives best. A trailer is the document's own
// when its "startxref" number points back, from the document's first byte,
// at a cross-reference section: a trailer of some other document further on
// points elsewhere and is passed over.
#include <algorithm>
#include <bit>
#include <cstring>

#include "identify/bytes.h"
#include "identify/identify.h"
#include "identify/kernels.h"
#include "identify/memo.h"

namespace {
// Nobody keeps a one-gigabyte PDF; a search that long has lost its document.
constexpr int64_t PDF_SEARCH = int64_t{1} << 30;
// The header line's first eight bytes ("%PDF-1.x") cannot hold a keyword.
constexpr int64_t PDF_SKIP = 8;
constexpr int64_t PDF_WINDOW = 4096;
// Enough lookahead for the longer keyword to be matched whole at the
// window's last position, so every position is examined in one window only.
constexpr int64_t PDF_OVERLAP = 16;

constexpr char STARTXREF[] = "startxref";
constexpr char ENDMARK[] = "%%EOF";
constexpr int64_t STARTXREF_LEN = sizeof STARTXREF - 1;
constexpr int64_t ENDMARK_LEN = sizeof ENDMARK - 1;
// A cross-reference section may be preceded by this many whitespace bytes.
constexpr int LEADING_SPACE = 16;
// This many places whose numbers are tested as bits cost about as much as
// one check of a number.
constexpr int64_t PLACES_PER_CHECK = 16;

int64_t minimum(int64_t a, int64_t b) { return a < b ? a : b; }

bool space(uint8_t b) { return b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
bool digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Line-end bytes after the marker belong to the file; a writer puts one or
// two there, and a third would already be the next file's business.
int64_t lineends(const SourceView* view, int64_t end) {
  for (int i = 0; i < 2; i++) {
    uint8_t b = 0;
    if (remaining(view, end) < 1 || !fetch(view, end, &b, 1)) break;
    if (b != 0x0D && b != 0x0A) break;
    end++;
  }
  return end;
}

// Reads the bytes after a keyword one at a time, through a small buffer,
// never at or beyond the search limit. It reads forward only, so what it
// fetched is one run of pieces from its first position on.
struct Cursor {
  const SourceView* view;
  int64_t limit;
  int64_t base = 0, len = 0;
  int64_t far = 0;       // one past the last position asked for
  int64_t end = 0;       // one past the bytes fetched
  int64_t full = 0;      // where the last piece would end without the limit
  int cut = 0;           // a position at or beyond the limit was asked for
  uint8_t buf[8] = {};

  // 1: *b is the byte at p; 0: p is at or beyond the limit; -1: a failed read.
  int at(int64_t p, uint8_t* b) {
    if (p + 1 > far) far = p + 1;
    if (p >= limit) {
      cut = 1;
      return 0;
    }
    if (p < base || p >= base + len) {
      // Only the byte at p must be readable: what lies past an unreadable
      // byte further on is never needed to answer for p.
      int64_t n = fetchreadable(view, p, buf, minimum(static_cast<int64_t>(sizeof buf), limit - p));
      if (n == 0) {
        len = 0;
        return -1;
      }
      base = p;
      len = n;
      end = p + n;
      full = p + static_cast<int64_t>(sizeof buf);
    }
    *b = buf[p - base];
    return 1;
  }

  // Skips a run of digits at p: how many there were, up to most + 1, and
  // their value.
  int digits(int64_t* p, int most, int* r, uint8_t* b, int64_t* value = nullptr) {
    int n = 0;
    int64_t v = 0;
    while ((*r = at(*p, b)) == 1 && digit(*b) && n <= most) n++, ++*p, v = v * 10 + (*b - '0');
    if (value != nullptr) *value = v;
    return n;
  }
};

// Whether the bytes at t, after at most 16 whitespace bytes, are "xref" or
// an object header "1 to 10 digits, whitespace, 1 to 5 digits, whitespace,
// obj" (a cross-reference stream). 1 yes, 0 no, -1 a failed read.
int section(Cursor& c, int64_t t) {
  uint8_t b = 0;
  int r;
  int64_t p = t;
  for (int skipped = 0;; skipped++, p++) {
    if ((r = c.at(p, &b)) != 1) return r;
    if (!space(b)) break;
    if (skipped == LEADING_SPACE) return 0;
  }
  auto word = [&](const char* w) {
    for (int k = 0; w[k] != 0; k++) {
      if ((r = c.at(p + k, &b)) != 1) return r;
      if (b != static_cast<uint8_t>(w[k])) return 0;
    }
    return 1;
  };
  if (b == 'x') return word("xref");
  auto spaces = [&]() {
    int n = 0;
    while ((r = c.at(p, &b)) == 1 && space(b)) n++, p++;
    return n;
  };
  int n = c.digits(&p, 10, &r, &b);
  if (r < 0) return -1;
  if (n < 1 || n > 10) return 0;
  if (spaces() == 0) return r < 0 ? -1 : 0;
  n = c.digits(&p, 5, &r, &b);
  if (r < 0) return -1;
  if (n < 1 || n > 5) return 0;
  if (spaces() == 0) return r < 0 ? -1 : 0;
  return word("obj");
}

struct PdfSearch {
  const SourceView* view;
  int64_t offset, limit;
  int seen;  // a trailer of this document met: the next end marker ends it
  SectionChecks* checks;  // the memory's answers by position; may be null
  int64_t trailers = 0;   // trailers this search weighed
  const TrailerValues* summed = nullptr;  // what the memory summed up; may be null
};

// Whether the summed-up runs say that no section lies at place q: the
// stretch they cover was read whole without failure, so a check there
// could only have said no.
bool noplace(const TrailerValues* t, int64_t q) {
  if (t == nullptr || t->from < 0 || q < t->placesfrom || q >= t->settled) return false;
  const int64_t* after = std::upper_bound(t->lo, t->lo + t->runs, q);
  return after == t->lo || t->hi[after - t->lo - 1] < q;
}

// Whether a section lies at t for this search. Every header before a run of
// trailers asks about its own positions, so the answer is kept by position
// and given again when the check neither looked at a byte at or beyond this
// search's limit nor would fetch bytes here that it did not fetch then (a
// range read once without failure reads again without failure).
int sectionat(PdfSearch* s, int64_t t) {
  Cursor c{s->view, s->limit};
  SectionChecks* checks = s->checks;
  if (checks == nullptr) return section(c, t);
  SectionCheck& e = checks->slot[(static_cast<uint64_t>(t) * 0x9E3779B97F4A7C15u) >> 48];
  static_assert(SECTION_SLOTS == 1 << 16);
  if (e.generation == checks->generation && e.at == t && e.far <= s->limit && minimum(e.full, s->limit) <= e.end)
    return e.answer;
  // Asked after the answer kept, which is one look-up against a search;
  // the answer is kept as one needing no byte at all.
  if (noplace(s->summed, t)) {
    e = SectionCheck{t, t, t, t, checks->generation, 0};
    return 0;
  }
  int r = section(c, t);
  if (r >= 0 && !c.cut) e = SectionCheck{t, c.far, c.end, c.full, checks->generation, r};
  return r;
}

// The number after "startxref": whitespace, then 1 to 10 digits.
int number(PdfSearch* s, int64_t pos, Mark* m) {
  Cursor c{s->view, s->limit};
  uint8_t b = 0;
  int r;
  int64_t p = pos + STARTXREF_LEN;
  while ((r = c.at(p, &b)) == 1 && space(b)) p++;
  int64_t value = 0;
  int n = r == 1 ? c.digits(&p, 10, &r, &b, &value) : 0;
  if (r < 0) return LOOK_FAILED;
  // What follows runs to the limit: a search with a later limit may read
  // on, unless this one already reaches the end of the source.
  if (r == 0) return s->limit < s->view->size ? LOOK_OPEN : LOOK_NOTHING;
  if (n < 1 || n > 10) return LOOK_NOTHING;
  m->value = value;
  m->reach = p + 1;  // the byte after the digits was looked at
  return LOOK_MARK;
}

int look(void* self, const uint8_t* buf, int64_t i, int64_t got, int64_t pos, int keep, Mark* m) {
  auto* s = static_cast<PdfSearch*>(self);
  if (buf[i] == '%') {
    return got - i >= ENDMARK_LEN && std::memcmp(buf + i, ENDMARK, ENDMARK_LEN) == 0 ? LOOK_EVENT : LOOK_NOTHING;
  }
  // Once this document's trailer was met only a marker matters, unless the
  // memory keeps every trailer for later searches.
  if (s->seen && !keep) return LOOK_NOTHING;
  if (got - i < STARTXREF_LEN || std::memcmp(buf + i, STARTXREF, STARTXREF_LEN) != 0) return LOOK_NOTHING;
  return number(s, pos, m);
}

int64_t consider(void* self, int kind, const Mark* m) {
  auto* s = static_cast<PdfSearch*>(self);
  if (kind == LOOK_EVENT) return s->seen ? m->at : SEARCH_GOON;
  if (kind == LOOK_FAILED) return s->seen ? SEARCH_GOON : SEARCH_FAIL;
  if (kind != LOOK_MARK || s->seen) return SEARCH_GOON;
  s->trailers++;
  // The number counts from this document's first byte; the section it
  // points at lies before the trailer.
  if (m->value > m->at - s->offset - 4) return SEARCH_GOON;
  int r = sectionat(s, s->offset + m->value);
  if (r < 0) return SEARCH_FAIL;
  if (r == 0) return SEARCH_GOON;
  s->seen = 1;
  // A remembered trailer knows the first marker after it.
  if (m->next >= 0) return m->next + ENDMARK_LEN <= s->limit ? m->next : SEARCH_FAIL;
  return SEARCH_GOON;
}

const SearchRule PDF_RULE{PDF_WINDOW, PDF_OVERLAP, STARTXREF_LEN, BytePairs{2, {'s', '%'}, {'t', '%'}}, look, consider};

// Bytes of the source going backwards from a keyword, never before `floor`:
// from the window in hand, or read again in small pieces (those bytes were
// read without failure a moment ago).
struct Backwards {
  const SourceView* view;
  int64_t floor;
  const uint8_t* window;
  int64_t windowat;
  uint8_t piece[64] = {};
  int64_t pieceat = 0, piecelen = 0;

  // The window in hand now begins at w.
  void move(int64_t w) {
    windowat = w;
    pieceat = piecelen = 0;
  }
  // 1: *b is the byte at p; 0: p lies before the floor; -1: a failed read.
  int at(int64_t p, uint8_t* b) {
    if (p < floor) return 0;
    if (p >= windowat) {
      *b = window[p - windowat];
      return 1;
    }
    if (p < pieceat || p >= pieceat + piecelen) {
      int64_t from = p + 1 - static_cast<int64_t>(sizeof piece);
      if (from < floor) from = floor;
      if (!fetch(view, from, piece, static_cast<uint64_t>(p + 1 - from))) return -1;
      pieceat = from;
      piecelen = p + 1 - from;
    }
    *b = piece[p - pieceat];
    return 1;
  }
  // Steps back from p over bytes that pass, at most `most`: how many did.
  template <typename Pass>
  int64_t run(int64_t* p, int64_t most, Pass pass, int* r) {
    int64_t n = 0;
    uint8_t b = 0;
    while (n < most && (*r = at(*p, &b)) == 1 && pass(b)) n++, --*p;
    return n;
  }
};

// The places from which a check reaches the keyword at k ("xref", or the
// "obj" of an object header), never before the floor: 1 and lo..hi, 0 when
// there are none, -1 a failed read. It retraces the check backwards:
// whitespace, then digits and whitespace before "obj".
int keywordplaces(Backwards& back, int64_t k, int isxref, int64_t* lo, int64_t* hi) {
  int r = 1;
  constexpr int64_t ANY = INT64_MAX;
  int64_t p = k - 1;
  if (isxref) {
    back.run(&p, LEADING_SPACE, space, &r);
    if (r < 0) return -1;
    *lo = p + 1;
    *hi = k;
    return 1;
  }
  // Whitespace, a generation of one to five digits, whitespace, then the
  // number whose last ten digits at most are places.
  if (back.run(&p, ANY, space, &r) == 0 || r != 1) return r < 0 ? -1 : 0;
  int64_t n = back.run(&p, 6, digit, &r);
  if (r < 0) return -1;
  if (n == 0 || n > 5 || r == 0) return 0;
  if (back.run(&p, ANY, space, &r) == 0 || r != 1) return r < 0 ? -1 : 0;
  const int64_t end = p + 1;
  n = back.run(&p, 11, digit, &r);
  if (r < 0) return -1;
  if (n == 0) return 0;
  *hi = end - 1;
  *lo = end - (n > 10 ? 10 : n);
  // A number of ten digits or fewer, met whole: the whitespace before it
  // leads a check to it too.
  if (n <= 10 && r == 1) {
    back.run(&p, LEADING_SPACE, space, &r);
    if (r < 0) return -1;
    *lo = p + 1;
  }
  return 1;
}

// Adds the runs of places of the keywords at [at, stop) among the first
// `end` positions of the window buf (got bytes read at at). 1: the window
// is done; 0: the runs found no more room, so places are summed up to
// `settled` and go on from `resume`; -1: a read failed.
int windowplaces(TrailerValues* t, Backwards& back, const uint8_t* buf, int64_t at, int64_t got, int64_t end, int64_t stop) {
  static constexpr BytePairs keywords{2, {'x', 'o'}, {'r', 'b'}};
  for (int64_t i = findpair(buf, 0, end, keywords); i < end && at + i < stop; i = findpair(buf, i + 1, end, keywords)) {
    int isxref = buf[i] == 'x';
    int64_t len = isxref ? 4 : 3;
    if (got - i < len || std::memcmp(buf + i, isxref ? "xref" : "obj", static_cast<size_t>(len)) != 0) continue;
    int64_t lo = 0, hi = 0;
    int r = keywordplaces(back, at + i, isxref, &lo, &hi);
    if (r < 0) return -1;
    if (r == 0) continue;
    if (!runroom(t)) {
      // The places of later keywords all lie after this one's.
      t->settled = lo;
      t->resume = at + i;
      return 0;
    }
    t->lo[t->runs] = lo;
    t->hi[t->runs++] = hi;
  }
  return 1;
}

// Reads from `from` to the end of the source and keeps every distinct
// trailer number met there with its last trailer, and the places where a
// check can find a section. Nothing is kept when a read fails; when the
// numbers find no more room, what was met before that trailer is kept.
void sumup(PdfSearch* s, TrailerValues* t, int64_t from) {
  trailerforget(t);
  if (!trailerroom(t)) return;
  int64_t to = s->view->size;
  int placing = 1;
  t->settled = to;
  static constexpr BytePairs starts{1, {'s', 's'}, {'t', 't'}};
  uint8_t buf[PDF_WINDOW + PDF_OVERLAP];
  Backwards back{s->view, from, buf, from};
  for (int64_t at = from; at < to; at += PDF_WINDOW) {
    if (stopped(s->view)) return;
    int64_t got = minimum(PDF_WINDOW + PDF_OVERLAP, s->view->size - at);
    if (!fetch(s->view, at, buf, static_cast<uint64_t>(got))) return;
    back.move(at);
    int64_t end = minimum(PDF_WINDOW, got);
    for (int64_t i = findpair(buf, 0, end, starts); i < end && at + i < to; i = findpair(buf, i + 1, end, starts)) {
      if (got - i < STARTXREF_LEN || std::memcmp(buf + i, STARTXREF, STARTXREF_LEN) != 0) continue;
      Mark m{at + i, 0, -1, 0};
      int r = number(s, at + i, &m);
      if (r == LOOK_FAILED) return;
      if (r != LOOK_MARK) continue;
      int32_t* slot = &t->slot[trailerslot(t, m.value)];
      if (*slot == 0) {
        if (!trailerroom(t)) {
          to = m.at;
          break;
        }
        // The index may have been made anew.
        slot = &t->slot[trailerslot(t, m.value)];
        t->value[t->n] = m.value;
        *slot = ++t->n;
        if (m.value > t->top) t->top = m.value;
      }
      t->last[*slot - 1] = m.at;
      t->lastmost = m.at;
    }
    if (placing) {
      int r = windowplaces(t, back, buf, at, got, end, to);
      if (r < 0) return;
      placing = r;
    }
  }
  t->from = t->placesfrom = from;
  t->to = to;
  // A header at or after from asks only about numbers that land before the
  // source's end.
  trailerbits(t, minimum(t->top + 1, s->view->size - from));
  if (placing) t->settled = to, t->resume = -1;
  if (t->settled > to) t->settled = to;
}

// Before header o, whose places may reach past those summed up: when half
// of the runs or more lie wholly behind it, they make way and the places
// go on being summed up from where they stopped (or from o, when that is
// further: a keyword's places lie before it). Each keyword is read once
// more in all. A failed read leaves the runs as they were, and stops them
// going on.
void slideplaces(PdfSearch* s, TrailerValues* t, int64_t o) {
  if (t->resume < 0 || o < t->placesfrom || minimum(t->lastmost, o + t->top + 1) <= t->settled) return;
  const int32_t behind = static_cast<int32_t>(std::lower_bound(t->hi, t->hi + t->runs, o) - t->hi);
  if (behind < t->runs / 2) return;
  const int32_t kept = t->runs - behind;
  t->placed = 0;
  std::memmove(t->lo, t->lo + behind, static_cast<size_t>(kept) * sizeof t->lo[0]);
  std::memmove(t->hi, t->hi + behind, static_cast<size_t>(kept) * sizeof t->hi[0]);
  t->runs = kept;
  const int64_t settled = t->settled, resume = t->resume;
  t->placesfrom = o;
  if (t->settled < o) t->settled = o;
  uint8_t buf[PDF_WINDOW + PDF_OVERLAP];
  Backwards back{s->view, t->from, buf, o};
  for (int64_t at = resume > o ? resume : o; at < t->to; at += PDF_WINDOW) {
    int64_t got = minimum(PDF_WINDOW + PDF_OVERLAP, s->view->size - at);
    int r = -1;
    if (!stopped(s->view) && fetch(s->view, at, buf, static_cast<uint64_t>(got))) {
      back.move(at);
      r = windowplaces(t, back, buf, at, got, minimum(PDF_WINDOW, got), t->to);
    }
    if (r == 0) return;
    if (r < 0) {
      t->runs = kept;
      t->settled = settled < o ? o : settled;
      t->resume = stopped(s->view) ? resume : -1;
      return;
    }
  }
  t->settled = t->to;
  t->resume = -1;
}

// The places summed up as bits from placesfrom to settled (and words
// after them, zero, for the shifted reads): 0 when they would take more
// bits than the numbers may, or the memory for them cannot be had.
int placebits(TrailerValues* t) {
  if (t->placed) return t->placed > 0;
  t->placed = -1;
  const int64_t span = t->settled - t->placesfrom;
  const int64_t words = span / 64 + 3;
  if (span > t->bitsmost) return 0;
  if (words > t->placewords) {
    std::free(t->placebits);
    t->placebits = static_cast<uint64_t*>(std::malloc(static_cast<size_t>(words) * sizeof(uint64_t)));
    t->placewords = t->placebits != nullptr ? words : 0;
    if (t->placebits == nullptr) return 0;
  }
  t->placed = 1;
  std::memset(t->placebits, 0, static_cast<size_t>(words) * sizeof(uint64_t));
  for (int32_t k = 0; k < t->runs; k++) {
    const int64_t lo = std::max(t->lo[k], t->placesfrom) - t->placesfrom;
    const int64_t hi = std::min(t->hi[k], t->settled - 1) - t->placesfrom;
    for (int64_t q = lo; q <= hi; q++) t->placebits[q >> 6] |= uint64_t{1} << (q & 63);
  }
  return 1;
}

// Whether the numbers kept say that no trailer in [from, to) can be this
// document's: 1 none can, 0 one may, -1 none can but a check failed to
// read (the search, finding no trailer of its own, fails on that check).
int nonefits(PdfSearch* s, TrailerValues* t) {
  const int64_t o = s->offset;
  int failed = 0;
  // Whether the trailer value v points back at a section (the last trailer
  // with a number is the one that admits it soonest).
  auto fits = [&](int64_t at, int64_t value) {
    if (at < o + PDF_SKIP || value > at - o - 4) return 0;
    int r = sectionat(s, o + value);
    if (r < 0) failed = 1;
    return r > 0 ? 1 : 0;
  };
  // The places that could hold this document's section (no further than
  // the largest number reaches, and before the latest trailer), when every
  // one of them is summed up: each is asked whether a trailer carries the
  // number that points at it, 64 at a time as bits, or one run after
  // another, unless weighing each number costs less. Costs are counted in
  // tests of a bit: a number's check (a look-up at least), and a place
  // whose number is not kept as a bit, cost many.
  const int64_t bound = minimum(t->lastmost, o + t->top + 1);
  const int64_t first = std::lower_bound(t->hi, t->hi + t->runs, o) - t->hi;
  const int64_t past = std::lower_bound(t->lo, t->lo + t->runs, bound) - t->lo;
  const bool summed = o >= t->placesfrom && t->settled >= bound;
  const bool asbits = bound - o <= t->reach;
  const int64_t checks = PLACES_PER_CHECK * t->n;
  const int64_t places = (past - first) * (asbits ? 1 : PLACES_PER_CHECK);
  const int64_t words = (bound - o + 63) / 64;
  if (summed && asbits && words < places && words < checks && placebits(t)) {
    // Word i of the numbers holds the numbers 64i to 64i + 63; the places
    // they point at from o begin at bit o - placesfrom + 64i, a shift that
    // is the same for every word. Only a word with a place that a number
    // points at is looked at closer.
    const int64_t base = o - t->placesfrom;
    const uint64_t* at = t->placebits + base / 64;
    const int shift = static_cast<int>(base % 64);
    const uint64_t* numbers = t->bits;
    for (int64_t i = shiftedmeet(at, shift, numbers, 0, words); i < words; i = shiftedmeet(at, shift, numbers, i + 1, words))
      for (uint64_t h = shiftedword(at, shift, i) & numbers[i]; h != 0; h &= h - 1) {
        const int64_t v = 64 * i + std::countr_zero(h);
        int32_t e = t->slot[trailerslot(t, v)];
        if (e != 0 && fits(t->last[e - 1], v)) return 0;
      }
    return failed ? -1 : 1;
  }
  if (summed && places < checks) {
    for (int64_t k = first; k < past; k++)
      for (int64_t q = t->lo[k] < o ? o : t->lo[k]; q <= t->hi[k]; q++) {
        const int64_t v = q - o;
        if (v < t->reach && (t->bits[v >> 6] >> (v & 63) & 1) == 0) continue;
        int32_t e = t->slot[trailerslot(t, v)];
        if (e != 0 && fits(t->last[e - 1], v)) return 0;
      }
    return failed ? -1 : 1;
  }
  for (int k = 0; k < t->n; k++)
    if (fits(t->last[k], t->value[k])) return 0;
  return failed ? -1 : 1;
}
}  // namespace

int64_t pdf(const SourceView* view, int64_t offset) {
  if (offset < 0 || offset > view->size) return 0;
  int64_t limit = offset + minimum(remaining(view, offset), PDF_SEARCH);
  if (limit <= offset + PDF_SKIP) return 0;
  CarveMemo* memo = memofor(view);
  TrailerValues* summed = memo != nullptr ? &memo->trailers : nullptr;
  PdfSearch s{view, offset, limit, 0, memo != nullptr ? &memo->sections : nullptr, 0, summed};
  int64_t from = offset + PDF_SKIP;
  // A search to the end of the source that the kept numbers answer, or
  // answer up to where they end.
  const int toend = limit == view->size;
  if (summed != nullptr && toend && summed->from >= 0 && from >= summed->from) {
    slideplaces(&s, summed, offset);
    int r = nonefits(&s, summed);
    if (r < 0 || (r > 0 && summed->to >= view->size)) return 0;
    if (r > 0 && summed->to > from) from = summed->to;
  }
  int64_t mark = rememberedsearch(view, memo != nullptr ? &memo->pdf : nullptr, memo != nullptr ? memo->spare : nullptr,
                                  from, limit, &PDF_RULE, &s);
  // More trailers than the memory holds, weighed to the end and none of
  // them this document's: every later header would weigh them again. Sum
  // them up when nothing is summed up for this header, or when what is ends
  // short of the source's end and this header is past its middle (so a
  // stretch is read again only once the headers have moved half its length).
  if (mark < 0 && summed != nullptr && toend && s.trailers > MEMO_MARKS / 4 &&
      (summed->from < 0 || offset + PDF_SKIP < summed->from ||
       (summed->to < view->size && offset + PDF_SKIP - summed->from >= (summed->to - summed->from) / 2)))
    sumup(&s, summed, offset + PDF_SKIP);
  if (mark < 0) return 0;
  return lineends(view, mark + ENDMARK_LEN) - offset;
}
