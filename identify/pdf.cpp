// PDF: the document ends at the end-of-file marker of its first trailer.
// Objects and cross-reference tables are not parsed; a carved document is
// usually damaged somewhere, and the trailer keywords survive best.
#include <cstring>

#include "identify/bytes.h"
#include "identify/identify.h"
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

int64_t minimum(int64_t a, int64_t b) { return a < b ? a : b; }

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

// First mark of the list at or after from that lies wholly before limit and
// begins inside the remembered region; -1 when there is none.
int64_t firstmark(const int64_t* marks, int n, int64_t from, int64_t to, int64_t limit, int64_t length) {
  int k = firstnotbelow(marks, n, from);
  if (k == n || marks[k] >= to || limit - marks[k] < length) return -1;
  return marks[k];
}

// Adds a keyword met at position to the region being remembered; 0 when
// its list is full: the region then keeps ending at the last whole window.
int remember(PdfMemo* m, int64_t position, int isstart) {
  int32_t& n = isstart ? m->nstarts : m->nends;
  if (n == PDF_MEMO_MARKS) {
    m->full = 1;
    return 0;
  }
  (isstart ? m->starts : m->ends)[n++] = position;
  return 1;
}
}  // namespace

int64_t pdf(const SourceView* view, int64_t offset) {
  if (offset < 0 || offset > view->size) return 0;
  int64_t limit = offset + minimum(remaining(view, offset), PDF_SEARCH);
  if (limit <= offset + PDF_SKIP) return 0;

  int64_t from = offset + PDF_SKIP;
  int64_t first = from;  // positions before it are answered by the memory
  int seen = 0;          // "startxref" met; only a marker after it ends the file
  PdfMemo* record = nullptr;
  uint8_t buf[PDF_WINDOW + PDF_OVERLAP];
  if (CarveMemo* memo = memofor(view)) {
    PdfMemo* m = &memo->pdf;
    if (from >= m->from && from <= m->to) {
      // The region already searched answers for every position in it.
      if (stopped(view)) return 0;
      int64_t start = firstmark(m->starts, m->nstarts, from, m->to, limit, STARTXREF_LEN);
      if (start >= 0) {
        seen = 1;
        int64_t mark = firstmark(m->ends, m->nends, start, m->to, limit, ENDMARK_LEN);
        if (mark >= 0) {
          // Reading would have fetched the whole window that holds the
          // marker, which can reach past what was read before; a failure
          // there must fail this search as it would without the memory.
          if (!windowtail(view, from + (mark - from) / PDF_WINDOW * PDF_WINDOW, m->to, limit, PDF_WINDOW, PDF_OVERLAP, buf)) return 0;
          return lineends(view, mark + ENDMARK_LEN) - offset;
        }
      }
      first = m->to;
      if (!m->full) record = m;
    } else {
      m->from = m->to = from;
      m->full = m->nstarts = m->nends = 0;
      record = m;
    }
  }

  // The windows stay where reading from this header puts them, so that the
  // bytes fetched, and the failed reads met, are those of reading without
  // the memory; the first one begins where the memory's answers end, since
  // the bytes before that were already read without failure.
  for (int64_t start = first, window = from + (first - from) / PDF_WINDOW * PDF_WINDOW; start < limit; window += PDF_WINDOW, start = window) {
    if (stopped(view)) return 0;
    int64_t span = minimum(window + PDF_WINDOW, limit) - start;
    int64_t got = span + minimum(PDF_OVERLAP, limit - start - span);
    if (!fetch(view, start, buf, static_cast<uint64_t>(got))) return 0;
    for (int64_t i = 0; i < span; i++) {
      if (buf[i] != 's' && buf[i] != '%') continue;
      // Both keywords are looked for everywhere so that a later header can
      // reuse the region; the answer still takes only a marker after
      // "startxref".
      int isstart = buf[i] == 's' && got - i >= STARTXREF_LEN && std::memcmp(buf + i, STARTXREF, STARTXREF_LEN) == 0;
      int isend = buf[i] == '%' && got - i >= ENDMARK_LEN && std::memcmp(buf + i, ENDMARK, ENDMARK_LEN) == 0;
      if (record != nullptr && (isstart || isend) && !remember(record, start + i, isstart)) record = nullptr;
      if (isstart) seen = 1;
      if (seen && isend) {
        // A marker cannot overlap a "startxref", so every position up to
        // it is settled.
        if (record != nullptr) record->to = start + i + 1;
        return lineends(view, start + i + ENDMARK_LEN) - offset;
      }
    }
    // Positions whose "startxref" could run past the bytes read stay open.
    int64_t settled = minimum(start + span, start + got - (STARTXREF_LEN - 1));
    if (record != nullptr && settled > record->to) record->to = settled;
  }
  return 0;
}

