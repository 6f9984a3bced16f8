// The scan on every core. Scan threads walk the source ahead of the scan
// loop, each a window of one chunk at a time, each from the window's own
// start, exactly as the loop walks: the candidate test, identification, a
// find moving the walk to its end. Identification's answer at an offset
// depends only on the source's bytes there, so wherever the loop's position
// is one the walk of its window also stood on, the two walks are the same
// from there on: the loop takes the window's finds as its own and passes
// over the stretches between them without testing a byte. Where the loop's
// position lies inside a find of the window's walk (a find of the loop ended
// there), or where the window knows nothing (its read failed, an
// identification read failed, a stop), the loop tests offsets itself until
// its position is one the window's walk stood on again. Every read failure
// the loop meets, every count and every text is thus the loop's own, in its
// own order: the scan threads only spare it work.
//
// Memory is fixed: each scan thread owns one chunk buffer, a cache block
// and identification's memory; each of the 2 x threads windows in flight
// keeps at most MAXFINDS finds (a window with more is known only up to its
// last kept find).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/steps.h"
#include "identify/memo.h"
#include "identify/prefilter.h"

int32_t threads = 1;

namespace {

constexpr int64_t FASTSTEP = 512;
constexpr int MAXFINDS = 16384;
constexpr size_t WINDOWBUF = static_cast<size_t>(CHUNK + LOOKAHEAD);

int64_t roundup(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

struct Find {
  int64_t at;
  CarveResult r;
};

enum SlotState { FREE, WORKING, DONE };

struct Slot {
  int state = FREE;
  int64_t window = -1;
  int64_t valid = 0;  // every decision of the walk at an offset below this is known
  int nfinds = 0;
  Find* finds = nullptr;  // MAXFINDS
};

// One scan thread's own reading: its window's bytes and its cache.
struct Worker {
  uint8_t* buf = nullptr;  // WINDOWBUF
  uint8_t* cache = nullptr;
  CarveMemo* memo = nullptr;
  int64_t base = 0, end = 0;  // the window's bytes in buf
  int64_t cachebase = -1;
  int32_t cachelen = 0;
  int failed = 0;   // a read of the current walk failed
  int64_t window = -1;
};

struct Pipeline {
  std::mutex lock;
  std::condition_variable work;  // to the scan threads
  std::condition_variable done;  // to the loop
  std::vector<std::thread> pool;
  std::vector<Worker> workers;
  std::vector<Slot> slots;
  int running = 0;
  std::atomic<int> quit{0};
  std::atomic<int64_t> first{0};  // the loop's window: older ones are of no more use
  int64_t next = 0;   // the next window to walk
  int64_t windows = 0;
  uint32_t mask = 0;
  int fast = 0;
  CarveResult (*carve)(const SourceView*, int64_t, const uint8_t*, uint32_t) = nullptr;
};
Pipeline P;

int workerstop(void* context) {
  const Worker* w = static_cast<const Worker*>(context);
  return canceled() || w->window < P.first || P.quit;
}

// Identification's reads for a scan thread, as the loop's own: bytes of
// blocks inside the window from its buffer, anything else through the
// thread's own cache.
int workerread(void* context, int64_t offset, uint8_t* dest, uint64_t count) {
  Worker* w = static_cast<Worker*>(context);
  if (offset < 0 || count == 0 || offset >= driveSize) {
    w->failed = 1;
    return 0;
  }
  int64_t last = offset + static_cast<int64_t>(count) - 1;
  int64_t lo = offset / BLOCK * BLOCK;
  int64_t hi = last / BLOCK * BLOCK + BLOCK;
  if (hi > driveSize) hi = driveSize;
  if (lo >= w->base && hi <= w->end) {
    std::memcpy(dest, w->buf + (offset - w->base), count);
    return 1;
  }
  while (count > 0) {
    if (w->cachebase >= 0 && offset >= w->cachebase && offset < w->cachebase + w->cachelen) {
      uint64_t have = static_cast<uint64_t>(w->cachebase + w->cachelen - offset);
      uint64_t n = count < have ? count : have;
      std::memcpy(dest, w->cache + (offset - w->cachebase), n);
      dest += n;
      offset += static_cast<int64_t>(n);
      count -= n;
      continue;
    }
    int64_t block = offset / BLOCK * BLOCK;
    int64_t n = driveSize - block < BLOCK ? driveSize - block : BLOCK;
    if (offset >= driveSize || !sourceread(handle, block, w->cache, static_cast<uint32_t>(n))) {
      w->cachebase = -1;
      w->cachelen = 0;
      w->failed = 1;
      return 0;
    }
    w->cachebase = block;
    w->cachelen = static_cast<int32_t>(n);
  }
  return 1;
}

// The walk of window j, as the loop would walk it from the window's start.
void walk(Worker* w, Slot* s, int64_t j) {
  const int64_t W = j * CHUNK;
  const int64_t count = driveSize - W < CHUNK ? driveSize - W : CHUNK;
  const int64_t step = P.fast ? FASTSTEP : 1;
  s->nfinds = 0;
  s->valid = W;  // nothing known until the window is read
  int64_t n = driveSize - W < static_cast<int64_t>(WINDOWBUF) ? driveSize - W : static_cast<int64_t>(WINDOWBUF);
  std::memset(w->buf + n, 0, WINDOWBUF - static_cast<size_t>(n));
  // The window and the bytes that follow it, in one read: a window whose
  // read fails is left to the loop, which meets the failure at its turn.
  if (!sourceread(handle, W, w->buf, static_cast<uint32_t>(n))) return;
  w->base = W;
  w->end = W + count;
  SourceView view{driveSize, workerread, w, workerstop, w->memo};
  const int64_t wlimit = driveSize - LOOKAHEAD + 1 < W + count ? driveSize - LOOKAHEAD + 1 : W + count;
  int64_t p = W;
  while (p < wlimit) {
    if (!P.fast) {
      p = W + nextcandidate(w->buf, p - W, wlimit - W, P.mask);
      if (p >= wlimit) break;
    }
    const uint8_t* head = w->buf + (p - W);
    if (!candidate(head, P.mask)) {
      p += step;
      continue;
    }
    if (workerstop(w)) {
      s->valid = p;
      return;
    }
    w->failed = 0;
    CarveResult r = P.carve(&view, p, head, P.mask);
    if (w->failed || workerstop(w)) {
      // A failed read or a stop: the answer is not the one the source
      // gives; the loop asks again itself.
      s->valid = p;
      return;
    }
    r = saneresult(r, p);
    if (r.length == 0) {
      p += step;
      continue;
    }
    if (s->nfinds == MAXFINDS) {
      s->valid = p;
      return;
    }
    s->finds[s->nfinds++] = Find{p, r};
    p += r.length;
    if (P.fast) p = roundup(p, FASTSTEP);
  }
  s->valid = W + count;
}

void work(Worker* w) {
  std::unique_lock<std::mutex> hold(P.lock);
  for (;;) {
    P.work.wait(hold, [] {
      if (P.quit) return true;
      if (P.next >= P.windows || P.next >= P.first + static_cast<int64_t>(P.slots.size())) return false;
      return P.slots[static_cast<size_t>(P.next % static_cast<int64_t>(P.slots.size()))].state == FREE;
    });
    if (P.quit) break;
    int64_t j = P.next++;
    Slot* s = &P.slots[static_cast<size_t>(j % static_cast<int64_t>(P.slots.size()))];
    s->state = WORKING;
    s->window = j;
    w->window = j;
    hold.unlock();
    walk(w, s, j);
    hold.lock();
    s->state = j < P.first ? FREE : DONE;
    P.done.notify_all();
    P.work.notify_all();
  }
}

void release() {
  for (Worker& w : P.workers) {
    if (w.buf) pagefree(w.buf, WINDOWBUF);
    if (w.cache) pagefree(w.cache, BLOCK);
    if (w.memo) pagefree(w.memo, sizeof(CarveMemo));
  }
  for (Slot& s : P.slots)
    if (s.finds) pagefree(s.finds, sizeof(Find) * MAXFINDS);
  P.workers.clear();
  P.slots.clear();
}

}  // namespace

void pipelinestart(int64_t pos) {
  if (threads <= 1 || P.running || driveSize <= 0) return;
  // The loop's own thread is one of the cores, and mostly waits.
  size_t n = static_cast<size_t>(threads > 64 ? 64 : threads);
  P.quit = 0;
  P.first = pos / CHUNK;
  P.next = pos / CHUNK;
  P.windows = (driveSize + CHUNK - 1) / CHUNK;
  P.mask = mask;
  P.fast = fast;
  P.carve = carver;
  P.workers = std::vector<Worker>(n);
  P.slots = std::vector<Slot>(2 * n);
  for (Worker& w : P.workers) {
    w.buf = static_cast<uint8_t*>(pagealloc(WINDOWBUF));
    w.cache = static_cast<uint8_t*>(pagealloc(BLOCK));
    w.memo = static_cast<CarveMemo*>(pagealloc(sizeof(CarveMemo)));
    if (!w.buf || !w.cache || !w.memo) {
      release();  // not enough memory: the loop works alone
      return;
    }
  }
  for (Slot& s : P.slots) {
    s.finds = static_cast<Find*>(pagealloc(sizeof(Find) * MAXFINDS));
    if (!s.finds) {
      release();
      return;
    }
  }
  try {
    for (Worker& w : P.workers) P.pool.emplace_back(work, &w);
  } catch (...) {
    // Fewer threads than asked for still work; none at all leaves the loop alone.
  }
  if (P.pool.empty()) {
    release();
    return;
  }
  P.running = 1;
}

void pipelineend() {
  if (!P.running) return;
  {
    std::lock_guard<std::mutex> hold(P.lock);
    P.quit = 1;
  }
  P.work.notify_all();
  for (std::thread& t : P.pool) t.join();
  P.pool.clear();
  release();
  P.running = 0;
}

int64_t workedahead(int64_t pos, int64_t stop, CarveResult* r) {
  *r = CarveResult{0, 0};
  if (!P.running || pos >= stop) return pos;
  const int64_t j = pos / CHUNK;
  std::unique_lock<std::mutex> hold(P.lock);
  if (j > P.first) {
    P.first = j;
    if (P.next < j) P.next = j;
    for (Slot& s : P.slots)
      if (s.state == DONE && s.window < j) s.state = FREE;
    P.work.notify_all();
  }
  Slot* s = &P.slots[static_cast<size_t>(j % static_cast<int64_t>(P.slots.size()))];
  while (!(s->state == DONE && s->window == j)) {
    if (canceled()) return pos;
    P.done.wait_for(hold, std::chrono::milliseconds(20));
  }
  hold.unlock();
  // The slot stays the window's until the loop moves past it.
  if (pos >= s->valid) return pos;
  // The first find at or after pos; the one before it must have ended by
  // pos, or pos lies inside it and the walk never stood there.
  int lo = 0, hi = s->nfinds;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (s->finds[mid].at < pos)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo > 0) {
    const Find& f = s->finds[lo - 1];
    int64_t after = f.at + f.r.length;
    if (P.fast) after = roundup(after, FASTSTEP);
    if (after > pos) return pos;
  }
  if (P.fast && pos % FASTSTEP != 0) return pos;
  int64_t known = s->valid < stop ? s->valid : stop;
  if (lo < s->nfinds && s->finds[lo].at < known) {
    *r = s->finds[lo].r;
    return s->finds[lo].at;
  }
  // Nothing found between pos and known: the loop goes on from there (on
  // the fast scan's grid, as its own steps would leave it).
  return P.fast ? roundup(known, FASTSTEP) : known;
}
