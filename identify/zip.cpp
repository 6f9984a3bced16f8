// ZIP and Office Open XML. The archive's end is its end of central
// directory record; the local entries only tell how far the archive reaches
// at least, so that stored archives inside it are jumped over. The names in
// the central directory tell a plain archive from a document.
#include <cstring>

#include "identify/bytes.h"
#include "identify/identify.h"
#include "identify/memo.h"

namespace {
// Offsets stored in a ZIP archive are 32 bits wide: nothing of the archive
// can lie further from its first byte.
constexpr int64_t ZIP_SEARCH = 4294967295;
// An archive without 64-bit extensions holds at most this many entries.
constexpr int ZIP_MAX_LOCALS = 65535;
constexpr int64_t ZIP_WINDOW = 4096;
// Enough lookahead for a whole end record at the window's last position.
constexpr int64_t ZIP_OVERLAP = 24;
constexpr int64_t LOCAL_SIZE = 30;
constexpr int64_t CENTRAL_SIZE = 46;
constexpr int64_t END_SIZE = 22;
// The type decision needs only a name's first bytes.
constexpr uint32_t NAME_READ = 256;

constexpr uint8_t LOCAL_SIG[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint8_t CENTRAL_SIG[4] = {0x50, 0x4B, 0x01, 0x02};
constexpr uint8_t END_SIG[4] = {0x50, 0x4B, 0x05, 0x06};

// Office folder kinds as bits: word = 1, xl = 2, ppt = 4. Only an archive
// with exactly one kind and a content-types entry is an Office document.
constexpr uint32_t OFFICE_TYPES[4] = {TYPE_DOCX, TYPE_XLSX, TYPE_ZIP, TYPE_PPTX};
constexpr char CONTENT_TYPES[] = "[Content_Types].xml";

int64_t minimum(int64_t a, int64_t b) { return a < b ? a : b; }

int startswith(const uint8_t* name, uint32_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(name, prefix, k) == 0;
}

// How far the local entries reach: the walk jumps from header to header by
// the stored compressed size and stops quietly at the central directory, at
// an entry whose sizes follow its data, or at damaged data. A walk that
// starts on a position the remembered walk passed through follows the same
// headers, so it takes up where that walk stopped.
int64_t localwalk(const SourceView* view, int64_t offset, int64_t limit, ZipMemo* m) {
  int64_t pos = offset;
  int steps = ZIP_MAX_LOCALS;
  int record = 0;
  if (m != nullptr) {
    int k = firstnotbelow(m->chain, m->links, offset);
    if (k < m->links && m->chain[k] == offset) {
      if (stopped(view)) return offset + LOCAL_SIZE;
      // A later start, with its later search limit, may have carried the
      // chain past this start's limit: the walk from here ends at the last
      // link inside it.
      int beyond = firstnotbelow(m->chain, m->links, limit + 1);
      if (beyond < m->links) return m->chain[beyond - 1] > offset + LOCAL_SIZE ? m->chain[beyond - 1] : offset + LOCAL_SIZE;
      pos = m->chain[m->links - 1];
      steps -= m->links - 1 - k;
      if (m->closed) steps = 0;
      record = m->links < ZIP_MEMO_LINKS;
    } else {
      m->links = 1;
      m->chain[0] = offset;
      m->closed = 0;
      record = 1;
    }
  }
  int64_t furthest = pos > offset + LOCAL_SIZE ? pos : offset + LOCAL_SIZE;
  for (int i = 0; i < steps; i++) {
    if (stopped(view)) break;
    uint8_t h[LOCAL_SIZE];
    if (remaining(view, pos) < LOCAL_SIZE || !fetch(view, pos, h, LOCAL_SIZE) || std::memcmp(h, LOCAL_SIG, 4) != 0 ||
        (le16(h + 6) & 0x8) != 0) {
      if (record) m->closed = 1;
      break;
    }
    int64_t next = pos + LOCAL_SIZE + le16(h + 26) + le16(h + 28) + int64_t{le32(h + 18)};
    if (next > limit) break;
    if (next > furthest) furthest = next;
    pos = next;
    if (record) {
      if (m->links < ZIP_MEMO_LINKS)
        m->chain[m->links++] = next;
      else
        record = 0;
    }
  }
  return furthest;
}

// Tests the end record rec found at end: its central directory must end
// exactly where it begins and walk cleanly entry by entry. Gives the
// archive's type, or 0 when this record does not close the archive.
uint32_t endrecord(const SourceView* view, int64_t offset, int64_t end, const uint8_t* rec) {
  uint32_t total = le16(rec + 10);
  if (le16(rec + 4) != 0 || le16(rec + 6) != 0 || total < 1 || total > 65534 || le16(rec + 8) != total) return 0;
  int64_t cdsize = le32(rec + 12);
  int64_t cdoffset = le32(rec + 16);
  if (cdoffset + cdsize != end - offset) return 0;
  if (remaining(view, end) < END_SIZE + int64_t{le16(rec + 20)}) return 0;

  int kinds = 0;
  int contenttypes = 0;
  uint32_t walked = 0;
  int64_t pos = offset + cdoffset;
  while (walked < total) {
    if (stopped(view)) break;
    uint8_t h[CENTRAL_SIZE];
    if (end - pos < CENTRAL_SIZE || !fetch(view, pos, h, CENTRAL_SIZE)) break;
    if (std::memcmp(h, CENTRAL_SIG, 4) != 0) break;
    uint32_t namelen = le16(h + 28);
    if (namelen == 0) break;
    int64_t entry = CENTRAL_SIZE + namelen + le16(h + 30) + le16(h + 32);
    if (end - pos < entry) break;
    if (int64_t{le32(h + 42)} >= cdoffset) break;
    uint8_t name[NAME_READ];
    uint32_t got = namelen < NAME_READ ? namelen : NAME_READ;
    if (!fetch(view, pos + CENTRAL_SIZE, name, got)) break;
    if (startswith(name, got, "word/")) kinds |= 1;
    if (startswith(name, got, "xl/")) kinds |= 2;
    if (startswith(name, got, "ppt/")) kinds |= 4;
    if (namelen == sizeof CONTENT_TYPES - 1 && std::memcmp(name, CONTENT_TYPES, namelen) == 0) contenttypes = 1;
    walked++;
    pos += entry;
  }
  if (walked != total || pos != end || stopped(view)) return 0;
  if (contenttypes && kinds >= 1 && kinds <= 4) return OFFICE_TYPES[kinds - 1];
  return TYPE_ZIP;
}

// Adds an end record signature met at position to the region being
// remembered; 0 when the list is full: the region then keeps ending at the
// last whole window.
int remember(ZipMemo* m, int64_t position, const uint8_t* rec) {
  if (m->nrecords == ZIP_MEMO_RECORDS) {
    m->full = 1;
    return 0;
  }
  m->at[m->nrecords] = position;
  m->origin[m->nrecords] = position - int64_t{le32(rec + 12)} - int64_t{le32(rec + 16)};
  m->nrecords++;
  return 1;
}

// The first end record from from on that closes the archive at offset.
CarveResult endsearch(const SourceView* view, int64_t offset, int64_t from, int64_t limit, ZipMemo* m) {
  const CarveResult none{0, 0};
  uint8_t rec[END_SIZE];
  uint8_t buf[ZIP_WINDOW + ZIP_OVERLAP];
  int64_t first = from;  // positions before it are answered by the memory
  ZipMemo* record = nullptr;
  if (m != nullptr) {
    if (from >= m->from && from <= m->to) {
      // A record's directory fields fit one archive start only, so of the
      // records already met only those that fit offset need a test.
      if (stopped(view)) return none;
      for (int k = firstnotbelow(m->at, m->nrecords, from); k < m->nrecords && m->at[k] < m->to; k++) {
        int64_t end = m->at[k];
        if (limit - end < END_SIZE) break;
        if (m->origin[k] != offset) continue;
        if (!fetch(view, end, rec, END_SIZE)) return none;
        uint32_t type = endrecord(view, offset, end, rec);
        if (type != 0) {
          // Reading would have fetched the whole window that holds the
          // record, which can reach past what was read before; a failure
          // there must fail this search as it would without the memory.
          if (!windowtail(view, from + (end - from) / ZIP_WINDOW * ZIP_WINDOW, m->to, limit, ZIP_WINDOW, ZIP_OVERLAP, buf)) return none;
          return CarveResult{end + END_SIZE + le16(rec + 20) - offset, type};
        }
      }
      first = m->to;
      if (!m->full) record = m;
    } else {
      m->from = m->to = from;
      m->full = m->nrecords = 0;
      record = m;
    }
  }

  // The windows stay where reading from this start puts them, so that the
  // bytes fetched, and the failed reads met, are those of reading without
  // the memory; the first one begins where the memory's answers end, since
  // the bytes before that were already read without failure.
  for (int64_t start = first, window = from + (first - from) / ZIP_WINDOW * ZIP_WINDOW; start < limit; window += ZIP_WINDOW, start = window) {
    if (stopped(view)) return none;
    int64_t span = minimum(window + ZIP_WINDOW, limit) - start;
    int64_t got = span + minimum(ZIP_OVERLAP, limit - start - span);
    if (!fetch(view, start, buf, static_cast<uint64_t>(got))) return none;
    for (int64_t i = 0; i < span && got - i >= END_SIZE; i++) {
      if (buf[i] != 0x50 || std::memcmp(buf + i, END_SIG, 4) != 0) continue;
      if (record != nullptr && !remember(record, start + i, buf + i)) record = nullptr;
      uint32_t type = endrecord(view, offset, start + i, buf + i);
      if (type != 0) {
        if (record != nullptr) record->to = start + i + 1;
        return CarveResult{start + i + END_SIZE + le16(buf + i + 20) - offset, type};
      }
    }
    // A record that could run past the bytes read is not settled yet.
    int64_t settled = minimum(start + span, start + got - (END_SIZE - 1));
    if (record != nullptr && settled > record->to) record->to = settled;
  }
  return none;
}
}  // namespace

CarveResult zipcarve(const SourceView* view, int64_t offset) {
  const CarveResult none{0, 0};
  uint8_t first[LOCAL_SIZE];
  if (remaining(view, offset) < LOCAL_SIZE || !fetch(view, offset, first, LOCAL_SIZE)) return none;
  uint32_t version = le16(first + 4);
  uint32_t namelen = le16(first + 26);
  if (version < 10 || version > 63 || namelen < 1 || namelen > 4096) return none;

  CarveMemo* memo = memofor(view);
  ZipMemo* m = memo != nullptr ? &memo->zip : nullptr;
  int64_t limit = offset + minimum(remaining(view, offset), ZIP_SEARCH);
  int64_t from = localwalk(view, offset, limit, m);
  if (from >= limit) return none;
  return endsearch(view, offset, from, limit, m);
}
