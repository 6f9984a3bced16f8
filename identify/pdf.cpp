// PDF: the document ends at the end-of-file marker of its first trailer.
// Objects and cross-reference tables are not parsed; a carved document is
// usually damaged somewhere, and the trailer keywords survive best.
#include <cstring>

#include "identify/bytes.h"
#include "identify/identify.h"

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
}  // namespace

int64_t pdf(const SourceView* view, int64_t offset) {
  if (offset < 0 || offset > view->size) return 0;
  int64_t limit = offset + minimum(remaining(view, offset), PDF_SEARCH);
  if (limit <= offset + PDF_SKIP) return 0;

  uint8_t buf[PDF_WINDOW + PDF_OVERLAP];
  int seen = 0;  // "startxref" met; only a marker after it ends the file
  for (int64_t start = offset + PDF_SKIP; start < limit; start += PDF_WINDOW) {
    if (stopped(view)) return 0;
    int64_t span = minimum(PDF_WINDOW, limit - start);
    int64_t got = span + minimum(PDF_OVERLAP, limit - start - span);
    if (!fetch(view, start, buf, static_cast<uint64_t>(got))) return 0;
    for (int64_t i = 0; i < span; i++) {
      if (!seen) {
        if (got - i >= STARTXREF_LEN && buf[i] == 's' && std::memcmp(buf + i, STARTXREF, STARTXREF_LEN) == 0)
          seen = 1;
      }
      if (seen && got - i >= ENDMARK_LEN && buf[i] == '%' && std::memcmp(buf + i, ENDMARK, ENDMARK_LEN) == 0)
        return lineends(view, start + i + ENDMARK_LEN) - offset;
    }
  }
  return 0;
}
