// ZIP and Office Open XML. The archive's end is its end of central
// directory record; the local entries only tell how far the archive reaches
// at least, so that stored archives inside it are jumped over. The names in
// the central directory tell a plain archive from a document.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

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

// The chains of local walks (ZipWalks): the hash index of their positions
// and the pool's room.
//
// A position's bucket. Positions 16 bytes apart go to neighbouring
// buckets, so that a walk, which moves forward a little at a time, looks
// at a few pages of the index rather than one page per step; each stretch
// of as many positions as the index has buckets times 16 starts somewhere
// else, so that stretches far apart do not fill the same buckets.
uint32_t home(const ZipWalks* w, int64_t pos) {
  const auto u = static_cast<uint64_t>(pos);
  const uint64_t stretch = (u >> (w->slotbits + 4)) * 0x9E3779B97F4A7C15u;
  return static_cast<uint32_t>(((u >> 4) + (stretch >> 32)) & ((uint64_t{1} << w->slotbits) - 1));
}

// The entry the index holds for pos, or -1.
int32_t indexed(const ZipWalks* w, int64_t pos) {
  for (int32_t v = w->head[home(w, pos)]; v != 0; v = w->next[v - 1])
    if (w->at[v - 1] == pos) return v - 1;
  return -1;
}

void link(ZipWalks* w, int32_t e) {
  const uint32_t b = home(w, w->at[e]);
  w->next[e] = w->head[b];
  w->head[b] = e + 1;
}

// Makes pool entry e findable by its position, unless another entry
// holds that position already.
void index(ZipWalks* w, int32_t e) {
  if (indexed(w, w->at[e]) < 0) link(w, e);
}

// Empties the index: every entry in it belongs to a chain, so emptying the
// buckets of the chains' positions empties it.
void unindexall(ZipWalks* w) {
  int64_t held = 0;
  for (int32_t id = 0; id < w->chains; id++) held += w->chain[id].n;
  // Many positions: clearing every bucket in order costs less than finding
  // theirs.
  if (held > (int64_t{1} << w->slotbits) / 16) {
    std::fill(w->head, w->head + (size_t{1} << w->slotbits), 0);
    return;
  }
  for (int32_t id = 0; id < w->chains; id++)
    for (int32_t k = 0; k < w->chain[id].n; k++) w->head[home(w, w->at[w->chain[id].start + k])] = 0;
}

// Entries [from, to), copied to [to', ...) from `moved` on, are found
// there instead where the index holds them.
void reindex(ZipWalks* w, int32_t from, int32_t to, int32_t moved) {
  for (int32_t e = from; e < to; e++)
    for (int32_t* v = &w->head[home(w, w->at[e])]; *v != 0; v = &w->next[*v - 1])
      if (*v == e + 1) {
        const int32_t now = moved + (e - from);
        w->next[now] = w->next[e];
        *v = now + 1;
        break;
      }
}

// The pool entry where a chain other than making holds pos, or -1; making's
// last entry, which holds pos, is then indexed unless it is already.
int32_t meet(ZipWalks* w, int64_t pos, int32_t making) {
  const int32_t e = indexed(w, pos);
  if (e >= 0) return w->owner[e] != making ? e : -1;
  if (making >= 0) link(w, w->chain[making].start + w->chain[making].n - 1);
  return -1;
}

// Chain ids: half as many as the pool has entries.
int32_t chainlimit(const ZipWalks* w) { return w->room / 2; }

// The bytes of the one block that holds the pool's lists for n entries:
// at, step, owner and next, and half as many chains and free chain ids.
size_t listsbytes(size_t n) {
  return n * (sizeof(int64_t) * 2 + sizeof(int32_t) * 2) + n / 2 * (sizeof(ZipChain) + sizeof(int32_t));
}

// The pool made twice as large (up to its most), its entries where they
// were, with room for half as many chains and an index of as many buckets
// as entries or more: false when it may not grow or there is no memory to
// take, and the pool stays as it was. Its first growth takes the lists for
// the most at once; later ones only touch more of them.
bool growwalks(ZipWalks* w) {
  const int32_t most = w->grown ? std::min(w->most, w->held) : w->most;
  if (w->room >= most) return false;
  const auto room = static_cast<int32_t>(std::min(2 * int64_t{w->room}, int64_t{most}));
  const int bits = std::max(ZIP_SLOT_BITS, static_cast<int>(std::bit_width(static_cast<uint32_t>(room - 1))));
  auto* head = static_cast<int32_t*>(takepages(w->pages, (size_t{1} << bits) * sizeof(int32_t)));
  if (head == nullptr) return false;
  if (!w->grown) {
    const auto n = static_cast<size_t>(w->most), chains = n / 2;
    void* lists = takepages(w->pages, listsbytes(n));
    if (lists == nullptr) {
      givepages(w->pages, head, (size_t{1} << bits) * sizeof(int32_t));
      return false;
    }
    // 8-byte items first, so that every list lies aligned.
    auto* at = static_cast<int64_t*>(lists);
    auto* step = at + n;
    auto* chain = reinterpret_cast<ZipChain*>(step + n);
    auto* owner = reinterpret_cast<int32_t*>(chain + chains);
    auto* next = owner + n;
    auto* freeid = next + n;
    const auto top = static_cast<size_t>(w->top);
    std::copy(w->at, w->at + top, at);
    std::copy(w->step, w->step + top, step);
    std::copy(w->owner, w->owner + top, owner);
    std::copy(w->next, w->next + top, next);
    std::copy(w->chain, w->chain + w->chains, chain);
    std::copy(w->freeid, w->freeid + w->nfree, freeid);
    w->at = at, w->step = step, w->owner = owner, w->next = next, w->chain = chain, w->freeid = freeid;
    w->lists = lists;
    w->held = w->most;
    w->grown = 1;
  }
  // Every entry the index holds goes to its bucket in the larger one; the
  // memory's own index is left empty, as a reset expects it.
  int32_t* old = w->head;
  const size_t oldslots = size_t{1} << w->slotbits;
  w->head = head;
  w->slotbits = bits;
  for (size_t b = 0; b < oldslots; b++)
    for (int32_t v = old[b]; v != 0;) {
      const int32_t after = w->next[v - 1];
      link(w, v - 1);
      v = after;
    }
  if (old == w->ownhead)
    std::memset(w->ownhead, 0, sizeof w->ownhead);
  else
    givepages(w->pages, old, oldslots * sizeof(int32_t));
  w->room = room;
  return true;
}

// Makes room in the pool, and frees chain ids, for a call that walks from
// `behind`. If more than half the pool would still be taken after what
// follows, the pool grows instead, and nothing moves. Otherwise positions
// before `behind` are forgotten, then chains left with one position (other
// than keep, the chain that call is making); at the pool's largest, the
// chains keep only their first and last positions and those whose step is
// a multiple of the smallest power of two that brings them under half; if
// even that is too much, only keep stays. The rest slides down to the
// start of the pool in its order, keep last so that it can grow where it
// lies, and is indexed again.
void compact(ZipWalks* w, int64_t behind, int32_t keep) {
  // Where chain c's kept positions begin: the first not before `behind`,
  // but a chain being made keeps at least its last.
  auto from = [&](const ZipChain& c, int32_t id) {
    int32_t f = c.start + firstnotbelow(w->at + c.start, c.n, behind);
    return id == keep && f == c.start + c.n ? f - 1 : f;
  };
  auto stays = [&](const ZipChain& c, int32_t id, int32_t f) { return id == keep || c.start + c.n - f >= 2; };
  int64_t bypower[64];
  int64_t least = 0;  // positions kept at any thinning: first and last of each chain
  auto count = [&](int only) {
    std::fill(bypower, bypower + 64, 0);
    least = 0;
    for (int32_t id = 0; id < w->chains; id++) {
      const ZipChain& c = w->chain[id];
      if (c.n == 0 || (only && id != keep)) continue;
      const int32_t f = from(c, id), end = c.start + c.n;
      if (!stays(c, id, f)) continue;
      least += std::min(end - f, 2);
      for (int32_t i = f + 1; i < end - 1; i++) bypower[std::countr_zero(static_cast<uint64_t>(w->step[i]))]++;
    }
  };
  count(0);
  int64_t kept = least + std::accumulate(bypower, bypower + 64, int64_t{0});
  // Most of the pool is still needed: it grows instead (its entries stay
  // where they are), if it may.
  if (kept > w->room / 2 && growwalks(w)) return;
  const int64_t half = w->room / 2;
  const int only = least > half;
  if (only) {
    count(1);
    kept = least + std::accumulate(bypower, bypower + 64, int64_t{0});
  }
  int power = 0;
  for (; kept > half && power < 63; power++) kept -= bypower[power];
  const int64_t mask = (int64_t{1} << power) - 1;

  unindexall(w);
  // Each chain keeps room to grow where it lies, up to half its length,
  // where what it leaves behind gives it room and a quarter of the pool
  // and a new chain's room stay free: otherwise every chain would move at
  // its next step.
  const int64_t making = keep >= 0 ? w->chain[keep].start + w->chain[keep].n - from(w->chain[keep], keep) : 0;
  int64_t spare = std::max(int64_t{0}, w->room - w->room / 4 - 8 - kept - making);
  int32_t put = 0;
  for (int32_t e = 0; e < w->top;) {
    const int32_t id = w->owner[e];
    if (id < 0 || id >= w->chains || w->chain[id].n == 0 || w->chain[id].start != e) {
      e++;
      continue;
    }
    ZipChain& c = w->chain[id];
    const int32_t f = from(c, id), end = c.start + c.n;
    e = c.start + c.cap;
    if ((only && id != keep) || !stays(c, id, f)) {
      c.n = 0;
      w->freeid[w->nfree++] = id;
      continue;
    }
    const int32_t start = put;
    for (int32_t i = f; i < end; i++) {
      if (i != f && i != end - 1 && (w->step[i] & mask) != 0) continue;
      w->at[put] = w->at[i];
      w->step[put] = w->step[i];
      w->owner[put] = id;
      put++;
    }
    c.start = start;
    c.n = c.cap = put - start;
    if (id != keep) {
      const auto more = static_cast<int32_t>(std::min({int64_t{c.n / 2}, int64_t{e - put}, spare}));
      c.cap += more;
      put += more;
      spare -= more;
    }
  }
  if (keep >= 0 && w->chain[keep].start + w->chain[keep].n != put) {
    ZipChain& c = w->chain[keep];
    std::copy(w->at + c.start, w->at + c.start + c.n, w->at + put);
    std::copy(w->step + c.start, w->step + c.start + c.n, w->step + put);
    std::fill(w->owner + put, w->owner + put + c.n, keep);
    c.start = put;
    put += c.n;
  }
  w->top = put;
  for (int32_t id = 0; id < w->chains; id++)
    for (int32_t k = 0; k < w->chain[id].n; k++) index(w, w->chain[id].start + k);
}

// A chain whose first position is pos (which no chain holds), for a call
// that walks from behind; -1 when there is no room.
int32_t newchain(ZipWalks* w, int64_t pos, int64_t behind) {
  const int32_t cap = 8;
  auto full = [&] { return (w->nfree == 0 && w->chains >= chainlimit(w)) || w->top + cap > w->room; };
  if (full()) compact(w, behind, -1);
  if (full()) return -1;
  const int32_t id = w->nfree > 0 ? w->freeid[--w->nfree] : w->chains++;
  const int32_t e = w->top;
  w->chain[id] = ZipChain{-1, e, 1, cap, 0};
  w->top += cap;
  w->at[e] = pos;
  w->step[e] = 0;
  w->owner[e] = id;
  link(w, e);
  return id;
}

// Adds pos, the step after its last position, to chain id, not indexed
// yet (meet does that); gives id, or -1 when there is no room.
int32_t extend(ZipWalks* w, int32_t id, int64_t pos, int64_t behind) {
  ZipChain* c = &w->chain[id];
  if (c->n == c->cap) {
    const int32_t more = std::max(8, c->n / 2);
    if (c->start + c->cap != w->top || w->top + more > w->room) {
      if (w->top + c->n + more > w->room) {
        compact(w, behind, id);  // it ends the pool now, unless the pool grew
        c = &w->chain[id];       // which may have moved to the heap
      }
      if (c->start + c->cap != w->top && w->top + c->n + more <= w->room) {
        // Moves to the end of the pool, where it can grow.
        std::copy(w->at + c->start, w->at + c->start + c->n, w->at + w->top);
        std::copy(w->step + c->start, w->step + c->start + c->n, w->step + w->top);
        std::fill(w->owner + w->top, w->owner + w->top + c->n, id);
        reindex(w, c->start, c->start + c->n, w->top);
        c->start = w->top;
        c->cap = c->n;
        w->top += c->n;
      }
    }
    const int32_t room = std::min(more, w->room - w->top);
    if (c->start + c->cap != w->top || room <= 0) return -1;
    c->cap += room;
    w->top += room;
  }
  const int32_t e = c->start + c->n;
  w->at[e] = pos;
  w->step[e] = w->step[e - 1] + 1;
  w->owner[e] = id;
  c->n++;
  c->after = -1;
  return id;
}

// The local headers of the blocks walks read (ZipHeaders): the slot of the
// block list's index that holds the block beginning at blockat, or the
// empty one where it would go.
uint32_t blockslotof(const ZipHeaders* h, int64_t blockat) {
  const auto slots = static_cast<uint32_t>(2 * h->blockroom);
  const uint64_t hash = static_cast<uint64_t>(blockat / ZIP_BLOCK) * 0x9E3779B97F4A7C15u;
  for (auto k = static_cast<uint32_t>(hash >> 32) % slots;; k = k + 1 == slots ? 0 : k + 1) {
    const int32_t b = h->blockslot[k];
    if (b == 0 || h->block[b - 1].at == blockat) return k;
  }
}

void indexblocks(ZipHeaders* h) {
  std::memset(h->blockslot, 0, 2 * static_cast<size_t>(h->blockroom) * sizeof h->blockslot[0]);
  for (int32_t b = 0; b < h->blocks; b++) h->blockslot[blockslotof(h, h->block[b].at)] = b + 1;
}

// Keeps only the blocks that do not lie wholly before `behind`, their
// entries moved down in order.
void dropbehind(ZipHeaders* h, int64_t behind) {
  int32_t blocks = 0, n = 0;
  h->dropat = -1;
  for (int32_t b = 0; b < h->blocks; b++) {
    if (h->block[b].at + ZIP_BLOCK <= behind) continue;
    const int32_t from = h->block[b].first, c = h->block[b].count;
    std::memmove(h->entry + n, h->entry + from, static_cast<size_t>(c) * sizeof h->entry[0]);
    if (blocks != b) h->block[blocks] = h->block[b];
    h->block[blocks].first = n;
    blocks++;
    n += c;
  }
  h->blocks = blocks;
  h->n = n;
  indexblocks(h);
}

// The list of blocks, or of entries, made twice as long (up to its most)
// from the heap: false when it may not grow or the heap has no room, and
// the list stays as it was.
bool growblocks(ZipHeaders* h) {
  if (h->blockroom >= h->blockmost) return false;
  const int32_t room = std::min(2 * h->blockroom, h->blockmost);
  const size_t count = static_cast<size_t>(room);
  void* heap = std::malloc(count * (sizeof(ZipBlock) + sizeof(uint64_t) + 2 * sizeof(int32_t)));
  if (heap == nullptr) return false;
  auto* block = static_cast<ZipBlock*>(heap);
  std::memcpy(block, h->block, static_cast<size_t>(h->blocks) * sizeof(ZipBlock));
  // The memory's own index is left empty, as a reset expects it.
  std::memset(h->ownslot, 0, sizeof h->ownslot);
  std::free(h->grownblocks);
  h->grownblocks = heap;
  h->block = block;
  h->order = reinterpret_cast<uint64_t*>(block + count);
  h->blockslot = reinterpret_cast<int32_t*>(h->order + count);
  h->blockroom = room;
  indexblocks(h);
  return true;
}
bool growentries(ZipHeaders* h) {
  const int32_t most = h->grownentries != nullptr ? std::min(h->most, h->entryheld) : h->most;
  if (h->room >= most) return false;
  if (h->grownentries == nullptr) {
    // Room for the most at once: later growths move nothing.
    void* heap = takepages(h->pages, static_cast<size_t>(h->most) * sizeof(uint64_t));
    if (heap == nullptr) return false;
    std::memcpy(heap, h->entry, static_cast<size_t>(h->n) * sizeof(uint64_t));
    h->grownentries = heap;
    h->entryheld = h->most;
    h->entry = static_cast<uint64_t*>(heap);
  }
  h->room = std::min(2 * h->room, most);
  return true;
}

// Reads the block beginning at blockat whole and keeps every local header
// that begins in it: 1, or 0 when it is not kept (a failed read, or no
// room even after the blocks behind `behind` made way and the list grew
// to its most).
int keepblock(const SourceView* view, ZipHeaders* h, int64_t blockat, int64_t behind) {
  // Signatures may overlap: one every four bytes at most.
  constexpr int32_t MOST = static_cast<int32_t>(ZIP_BLOCK / 4);
  auto full = [h] { return h->blocks == h->blockroom || h->n + MOST > h->room; };
  if (full()) {
    // Making way costs a pass over everything kept: it is made only once
    // a quarter of the blocks or of the headers lie behind the call.
    if (h->blocks > 0 && h->dropat < 0) {
      // Each block's start and header count in one number, sorted by start.
      uint64_t* order = h->order;
      for (int32_t b = 0; b < h->blocks; b++)
        order[b] = static_cast<uint64_t>(h->block[b].at / ZIP_BLOCK) << 15 | static_cast<uint64_t>(h->block[b].count);
      std::sort(order, order + h->blocks);
      int32_t headers = 0, b = 0;
      while (b < h->blocks - 1 && headers < h->n / 4 && b < h->blocks / 4) headers += static_cast<int32_t>(order[b++] & 0x7FFF);
      h->dropat = static_cast<int64_t>(order[b > 0 ? b - 1 : 0] >> 15) * ZIP_BLOCK + ZIP_BLOCK;
    }
    if (h->blocks > 0 && behind >= h->dropat) dropbehind(h, behind);
    // Too few lie behind: what lies ahead needs more room.
    while (h->blocks == h->blockroom && growblocks(h)) h->dropat = -1;
    while (h->n + MOST > h->room && growentries(h)) h->dropat = -1;
    if (full()) return 0;
  }
  const int64_t n = minimum(ZIP_BLOCK, view->size - blockat);
  const uint8_t* bytes = inplace(view, blockat, static_cast<uint64_t>(n));
  if (bytes == nullptr) {
    if (!fetch(view, blockat, h->bytes, static_cast<uint64_t>(n))) return 0;
    bytes = h->bytes;
  }
  const int32_t b = h->blocks++;
  ZipBlock& k = h->block[b];
  k.at = blockat;
  k.first = h->n;
  h->blockslot[blockslotof(h, blockat)] = b + 1;
  int32_t filled = 0;  // buckets [0, filled) begin where they do
  for (int64_t i = 0; i + LOCAL_SIZE <= n; i++) {
    const void* p = std::memchr(bytes + i, LOCAL_SIG[0], static_cast<size_t>(n - LOCAL_SIZE + 1 - i));
    if (p == nullptr) break;
    i = static_cast<const uint8_t*>(p) - bytes;
    const uint8_t* l = bytes + i;
    if (std::memcmp(l, LOCAL_SIG, 4) != 0 || (le16(l + 6) & 0x8) != 0) continue;
    for (; filled <= i / 256; filled++) k.bucket[filled] = static_cast<uint16_t>(h->n - k.first);
    const uint64_t span = LOCAL_SIZE + le16(l + 26) + le16(l + 28) + uint64_t{le32(l + 18)};
    h->entry[h->n++] = span << 16 | static_cast<uint64_t>(i);
  }
  k.count = h->n - k.first;
  for (; filled <= ZIP_BLOCK / 256; filled++) k.bucket[filled] = static_cast<uint16_t>(k.count);
  return 1;
}

// Where a walk goes on from the local header at pos: 1 and *next, or 0
// when it ends there. Read alone, or told by the kept blocks when heads is
// not null.
int localnext(const SourceView* view, ZipHeaders* heads, int64_t pos, int64_t behind, int64_t* next) {
  if (remaining(view, pos) < LOCAL_SIZE) return 0;
  const int64_t blockat = pos / ZIP_BLOCK * ZIP_BLOCK;
  if (heads != nullptr && pos + LOCAL_SIZE <= blockat + ZIP_BLOCK) {
    int32_t b = heads->blockslot[blockslotof(heads, blockat)] - 1;
    if (b < 0 && keepblock(view, heads, blockat, behind)) b = heads->blocks - 1;
    if (b >= 0) {
      const ZipBlock& k = heads->block[b];
      const auto at = static_cast<uint64_t>(pos - blockat);
      const uint16_t* bucket = k.bucket + at / 256;
      for (int32_t e = k.first + bucket[0]; e < k.first + bucket[1]; e++)
        if ((heads->entry[e] & 0xFFFF) >= at) {
          if ((heads->entry[e] & 0xFFFF) != at) break;
          *next = pos + static_cast<int64_t>(heads->entry[e] >> 16);
          return 1;
        }
      return 0;
    }
  }
  uint8_t copy[LOCAL_SIZE];
  const uint8_t* h = look(view, pos, copy, LOCAL_SIZE);
  if (h == nullptr || std::memcmp(h, LOCAL_SIG, 4) != 0 || (le16(h + 6) & 0x8) != 0) return 0;
  *next = pos + LOCAL_SIZE + le16(h + 26) + le16(h + 28) + int64_t{le32(h + 18)};
  return 1;
}

// How far the local entries reach: the walk jumps from header to header by
// the stored compressed size and stops quietly at the central directory, at
// an entry whose sizes follow their data, or at damaged data. Where a
// header comes after another is a fact of the bytes alone, so a walk that
// reaches a position a remembered walk passed through follows the same
// headers from there: it jumps to the position as many steps further as it
// has left (or the last before its limit), reads only the headers between
// two positions kept apart, and takes up where that walk stopped. A walk
// that starts where none passed is remembered as well: damage can send one
// walk past the headers that the walks from later candidates go through.
int64_t localwalk(const SourceView* view, int64_t offset, int64_t limit, CarveMemo* memo) {
  ZipWalks* w = memo != nullptr && memo->walks.most >= 16 ? &memo->walks : nullptr;
  // A list too short for one block's headers keeps none.
  ZipHeaders* heads = memo != nullptr && memo->heads.most >= ZIP_BLOCK / 4 ? &memo->heads : nullptr;
  if (heads != nullptr) {
    // Tests make the lists smaller: never more room than the memory's own
    // before they grow, nor than their most.
    heads->most = std::min(heads->most, ZIP_HEADERS_MOST);
    heads->blockmost = std::clamp(heads->blockmost, 1, ZIP_BLOCKS_MOST);
    if (heads->grownentries == nullptr) heads->room = std::clamp(heads->room, 1, std::min(ZIP_HEADERS, heads->most));
    if (heads->grownblocks == nullptr) heads->blockroom = std::clamp(heads->blockroom, 1, std::min(ZIP_BLOCKS, heads->blockmost));
  }
  if (w != nullptr) {
    w->most = std::min(w->most, ZIP_LINKS_MOST);
    if (!w->grown) w->room = std::clamp(w->room, 16, std::min(ZIP_LINKS, w->most));
  }
  int64_t pos = offset;
  int64_t steps = ZIP_MAX_LOCALS;
  int32_t making = -1;  // the chain that positions reached are added to
  int64_t looked = -1;  // the last position looked for in the memory
  int asked = 0;
  for (;;) {
    if (w != nullptr && pos != looked) {
      looked = pos;
      const int32_t e = meet(w, pos, making);
      if (e >= 0) {
        if (!asked && stopped(view)) break;
        const int32_t id = w->owner[e];
        const ZipChain& c = w->chain[id];
        const int32_t end = c.start + c.n;
        const int64_t target = w->step[e] + steps;
        // Mostly the chain ends before the steps left and the limit do: its
        // last position is then the one, without searching the chain.
        int32_t k = end - 1;
        if (w->step[k] > target || w->at[k] > limit) {
          const int32_t bystep = static_cast<int32_t>(std::upper_bound(w->step + e, w->step + end, target) - w->step);
          const int32_t bylimit = static_cast<int32_t>(std::upper_bound(w->at + e, w->at + end, limit) - w->at);
          k = std::min(bystep, bylimit) - 1;
        }
        pos = w->at[k];
        steps = target - w->step[k];
        if (steps == 0) break;
        if (k + 1 < end) {
          // The next kept position lies past the limit or the steps left.
          // Straight after this one: the walk ends here. Further: the
          // headers between were not kept, and are read again.
          if (w->step[k + 1] == w->step[k] + 1) break;
          w = nullptr;
          making = -1;
        } else {
          // The chain's last: the walk ends there, or goes on from it and
          // makes the chain longer; unless another remembered walk went on
          // from that header, where this one takes it up.
          if (c.closed || (c.after >= 0 && c.after > limit)) break;
          making = id;
          continue;
        }
      } else if (making < 0) {
        making = newchain(w, pos, offset);
      }
    }
    if (steps == 0 || stopped(view)) break;
    asked = 1;
    int64_t next = 0;
    if (!localnext(view, heads, pos, offset, &next)) {
      if (making >= 0) w->chain[making].closed = 1;
      break;
    }
    if (next > limit) {
      if (making >= 0) w->chain[making].after = next;
      break;
    }
    pos = next;
    steps--;
    // The index bucket where the next step looks for pos lies anywhere in
    // an index far larger than the caches: asked for now, it arrives while
    // this step is added to its chain.
    if (w != nullptr) __builtin_prefetch(&w->head[home(w, pos)]);
    if (making >= 0) making = extend(w, making, pos, offset);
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

void zipwalksreset(ZipWalks* w) {
  zipwalksrelease(w);
  w->room = ZIP_LINKS;
  w->most = ZIP_LINKS_MOST;
}

void zipwalksrelease(ZipWalks* w) {
  // The memory's own index is emptied of the chains it holds.
  if (w->head == w->ownhead) unindexall(w);
  if (w->head != w->ownhead) givepages(w->pages, w->head, (size_t{1} << w->slotbits) * sizeof(int32_t));
  if (w->lists != nullptr) givepages(w->pages, w->lists, listsbytes(static_cast<size_t>(w->held)));
  // Each list goes back to the memory's own.
  w->lists = nullptr;
  w->held = 0;
  w->at = w->ownat, w->step = w->ownstep, w->owner = w->ownowner, w->next = w->ownnext;
  w->head = w->ownhead, w->chain = w->ownchain, w->freeid = w->ownfreeid;
  w->top = w->chains = w->nfree = 0;
  w->grown = 0;
  w->slotbits = ZIP_SLOT_BITS;
  w->room = std::min(w->room, ZIP_LINKS);
}

void zipheadersreset(ZipHeaders* h) {
  zipheadersrelease(h);
  std::memset(h->ownslot, 0, sizeof h->ownslot);
  h->room = ZIP_HEADERS;
  h->most = ZIP_HEADERS_MOST;
  h->blockroom = ZIP_BLOCKS;
  h->blockmost = ZIP_BLOCKS_MOST;
  h->n = h->blocks = 0;
  h->dropat = -1;
  h->block = h->ownblock;
  h->blockslot = h->ownslot;
  h->order = h->ownorder;
  h->entry = h->ownentry;
}

void zipheadersrelease(ZipHeaders* h) {
  std::free(h->grownblocks);
  givepages(h->pages, h->grownentries, static_cast<size_t>(h->entryheld) * sizeof(uint64_t));
  h->grownblocks = h->grownentries = nullptr;
  h->entryheld = 0;
}
