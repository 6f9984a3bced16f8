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

// Where a remembered walk holds pos as one of its positions, other than
// the chain this walk is making: its index there, or -1.
int heldat(CarveMemo* m, const ZipChain* making, int64_t pos, ZipChain** found) {
  for (int i = 0; i < m->chainsused; i++) {
    if (pos < m->chainspan[i][0] || pos > m->chainspan[i][1]) continue;
    ZipChain& c = m->chains[i];
    if (&c == making || c.n == 0) continue;
    // A scan asks in order, so the place is usually just after the last one.
    int k = c.hint >= 0 && c.hint < c.n ? c.hint : c.n - 1;
    if ((k == 0 || c.link[k - 1] < pos) && (k + 1 >= c.n || pos <= c.link[k + 1])) {
      if (c.link[k] < pos) k++;  // pos is no further than the chain's last
    } else {
      k = firstnotbelow(c.link, c.n, pos);
    }
    c.hint = k;
    if (c.link[k] == pos) {
      *found = &c;
      return k;
    }
  }
  return -1;
}

// A chain for a walk from pos that no remembered walk holds: an empty one,
// or the one used longest ago.
ZipChain* freshchain(CarveMemo* m, int64_t pos) {
  ZipChain* c = &m->chains[0];
  if (m->chainsused < ZIP_MEMO_CHAINS)
    c = &m->chains[m->chainsused++];
  else
    for (ZipChain& d : m->chains)
      if (d.used < c->used) c = &d;
  c->n = 1;
  c->hint = 0;
  c->link[0] = pos;
  m->chainspan[c - m->chains][0] = m->chainspan[c - m->chains][1] = pos;
  c->closed = 0;
  c->used = m->walks;
  return c;
}

// How far the local entries reach: the walk jumps from header to header by
// the stored compressed size and stops quietly at the central directory, at
// an entry whose sizes follow their data, or at damaged data. Where a
// header comes after another is a fact of the bytes alone, so a walk that
// reaches a position a remembered walk passed through follows the same
// headers from there, and takes up where that walk stopped. A walk that
// starts where none passed is remembered as well: damage can send one walk
// past the headers that the walks from later candidates go through.
int64_t localwalk(const SourceView* view, int64_t offset, int64_t limit, CarveMemo* m) {
  int64_t pos = offset;
  int steps = ZIP_MAX_LOCALS;
  ZipChain* making = nullptr;  // positions reached are added to it
  if (m != nullptr) m->walks++;
  int asked = 0;
  for (;;) {
    ZipChain* c = nullptr;
    int k = m != nullptr ? heldat(m, making, pos, &c) : -1;
    if (k >= 0) {
      // The rest of this walk is the chain's, as far as it goes: the
      // steps left, the limit, and the header that ended it.
      if (!asked && stopped(view)) break;
      c->used = m->walks;
      int last = c->link[c->n - 1] <= limit ? c->n - 1 : firstnotbelow(c->link, c->n, limit + 1) - 1;
      int64_t want = int64_t{k} + steps;
      if (want <= last) {
        pos = c->link[want];
        steps = 0;
        break;
      }
      const int64_t arrived = pos;
      pos = c->link[last];
      steps -= last - k;
      if (last < c->n - 1 || c->closed) break;
      // The chain ends inside this limit with steps left: walk on from its
      // last header and make the chain longer; unless another remembered
      // walk went on from that header, where this one takes it up.
      making = c;
      asked = 1;
      if (pos > arrived && steps > 0) continue;
    } else if (m != nullptr && making == nullptr) {
      making = freshchain(m, pos);
    }
    if (steps == 0 || stopped(view)) break;
    asked = 1;
    uint8_t copy[LOCAL_SIZE];
    const uint8_t* h = remaining(view, pos) < LOCAL_SIZE ? nullptr : look(view, pos, copy, LOCAL_SIZE);
    if (h == nullptr || std::memcmp(h, LOCAL_SIG, 4) != 0 ||
        (le16(h + 6) & 0x8) != 0) {
      if (making != nullptr) making->closed = 1;
      break;
    }
    int64_t next = pos + LOCAL_SIZE + le16(h + 26) + le16(h + 28) + int64_t{le32(h + 18)};
    if (next > limit) break;
    pos = next;
    steps--;
    if (making != nullptr) {
      if (making->n == ZIP_MEMO_LINKS) {
        // Forget the older half; the links this walk still needs are later.
        int drop = ZIP_MEMO_LINKS / 2;
        std::memmove(making->link, making->link + drop, static_cast<size_t>(making->n - drop) * sizeof making->link[0]);
        making->n -= drop;
        m->chainspan[making - m->chains][0] = making->link[0];
      }
      making->link[making->n++] = next;
      m->chainspan[making - m->chains][1] = next;
    }
  }
  return pos > offset + LOCAL_SIZE ? pos : offset + LOCAL_SIZE;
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
    uint8_t copy[CENTRAL_SIZE];
    const uint8_t* h = end - pos < CENTRAL_SIZE ? nullptr : look(view, pos, copy, CENTRAL_SIZE);
    if (h == nullptr) break;
    if (std::memcmp(h, CENTRAL_SIG, 4) != 0) break;
    uint32_t namelen = le16(h + 28);
    if (namelen == 0) break;
    int64_t entry = CENTRAL_SIZE + namelen + le16(h + 30) + le16(h + 32);
    if (end - pos < entry) break;
    if (int64_t{le32(h + 42)} >= cdoffset) break;
    uint8_t namecopy[NAME_READ];
    uint32_t got = namelen < NAME_READ ? namelen : NAME_READ;
    const uint8_t* name = look(view, pos + CENTRAL_SIZE, namecopy, got);
    if (name == nullptr) break;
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

struct ZipSearch {
  const SourceView* view;
  int64_t offset;
  CarveResult found;
};

// An end record whose own fields could close some archive: its directory
// ends where it begins, so it fits one archive start only.
int look(void*, const uint8_t* buf, int64_t i, int64_t got, int64_t pos, int, Mark* m) {
  const uint8_t* rec = buf + i;
  if (got - i < END_SIZE || std::memcmp(rec, END_SIG, 4) != 0) return LOOK_NOTHING;
  uint32_t total = le16(rec + 10);
  if (le16(rec + 4) != 0 || le16(rec + 6) != 0 || total < 1 || total > 65534 || le16(rec + 8) != total) return LOOK_NOTHING;
  m->value = pos - int64_t{le32(rec + 12)} - int64_t{le32(rec + 16)};
  m->reach = pos + END_SIZE;
  return LOOK_MARK;
}

int64_t consider(void* self, int kind, const Mark* m) {
  auto* s = static_cast<ZipSearch*>(self);
  if (kind != LOOK_MARK || m->value != s->offset) return SEARCH_GOON;
  uint8_t copy[END_SIZE];
  const uint8_t* rec = look(s->view, m->at, copy, END_SIZE);
  if (rec == nullptr) return SEARCH_FAIL;
  uint32_t type = endrecord(s->view, s->offset, m->at, rec);
  if (type == 0) return SEARCH_GOON;
  s->found = CarveResult{m->at + END_SIZE + le16(rec + 20) - s->offset, type};
  return m->at;
}

const SearchRule ZIP_RULE{ZIP_WINDOW, ZIP_OVERLAP, END_SIZE, BytePairs{1, {0x50, 0x50}, {0x4B, 0x4B}}, look, consider};
}  // namespace

CarveResult zipcarve(const SourceView* view, int64_t offset) {
  const CarveResult none{0, 0};
  uint8_t first[LOCAL_SIZE];
  if (remaining(view, offset) < LOCAL_SIZE || !fetch(view, offset, first, LOCAL_SIZE)) return none;
  uint32_t version = le16(first + 4);
  uint32_t namelen = le16(first + 26);
  if (version < 10 || version > 63 || namelen < 1 || namelen > 4096) return none;

  CarveMemo* memo = memofor(view);
  int64_t limit = offset + minimum(remaining(view, offset), ZIP_SEARCH);
  int64_t from = localwalk(view, offset, limit, memo);
  if (from >= limit) return none;
  ZipSearch s{view, offset, none};
  if (rememberedsearch(view, memo != nullptr ? &memo->zip : nullptr, memo != nullptr ? memo->spare : nullptr, from, limit,
                       &ZIP_RULE, &s, &offset) < 0)
    return none;
  return s.found;
}
