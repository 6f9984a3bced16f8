// The scan on every core. Scan threads walk the source ahead of the scan
// loop, one window of 512 KiB at a time, each from its window's start,
// exactly as the loop walks: the candidate test, identification, and for
// each find the probing of its 512-byte boundaries, reading on past the
// window while a find runs on. A window's answer is the list of its finds,
// each decided (its length after the probing), and how far the walk is
// known.
//
// Identification's answer at an offset depends only on the source's bytes
// there, so wherever the loop's position is one its window's walk also
// stood on outside every find, the two walks are the same from there on:
// the loop takes the window's finds and their lengths as its own, passes
// over the stretches between them, and reads none of those bytes itself.
// Where the loop's position lies inside a find of the window's walk (a
// find of the loop ended there), the loop walks itself until its position
// is one the window's walk stood on again. Where the window knows nothing
// (a read failed, a stop, too many finds), the loop walks itself too, and
// meets every failure in its own order: every read failure, count and text
// is the loop's own, and the scan threads only spare it work.
//
// Memory is fixed: each scan thread owns one window buffer, a cache block
// and identification's memory; each of the windows in flight (twice the
// threads, at least 18) keeps at most MAXFINDS finds (a window with more is
// known only up to its last kept find).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/steps.h"
#include "identify/memo.h"
#include "signatures/prefilter.h"
#include "signatures/signatures.h"

int32_t threads = 1;

namespace {

constexpr int64_t PAGE = 4096;
constexpr int64_t FASTSTEP = 512;
// A window is smaller than the loop's chunk, so that the buffer a scan
// thread reads into, again and again, stays in the processor's cache as
// the bytes a plain copy of the source passes through would.
constexpr int64_t WINDOW = 524288;
constexpr int MAXFINDS = 4096;
constexpr size_t WINDOWBUF = static_cast<size_t>(WINDOW + LOOKAHEAD);
// A chunk is read in pieces, each tested while it is still in the
// processor's cache: a whole chunk copied first and tested after would
// come back from memory.
constexpr int64_t PIECE = 131072;
constexpr int64_t NEVER = INT64_MAX;

int64_t roundup(int64_t v, int64_t m) { return (v + m - 1) / m * m; }
int64_t least(int64_t a, int64_t b) { return a < b ? a : b; }

// A find of a window's walk: where it begins, what identification said, and
// its length once its boundaries were probed.
struct Find {
  int64_t at;
  CarveResult r;
  int64_t length;
};

enum SlotState { FREE, WORKING, DONE };

struct Slot {
  // Written under the lock; the loop also reads them without it, to take
  // a window that is done without waiting for the lock (state is stored
  // last, after the window's answers).
  std::atomic<int> state{FREE};
  std::atomic<int64_t> window{-1};
  int64_t valid = 0;  // every decision of the walk at an offset below this is known
  int full = 0;       // the window and the 16 bytes after it were all read
  int nfinds = 0;
  Find* finds = nullptr;  // MAXFINDS
};

// One scan thread's own reading: the chunk it walks and its cache.
struct Worker {
  uint8_t* buf = nullptr;  // WINDOWBUF
  uint8_t* cache = nullptr;
  CarveMemo* memo = nullptr;
  int64_t base = 0, end = 0;  // the chunk in buf
  int64_t total = 0;          // its end with the bytes after it
  int64_t filled = 0;         // buf holds the bytes from base up to here
  int64_t cachebase = -1;
  int32_t cachelen = 0;
  int failed = 0;  // a read of the current walk failed
  int64_t window = -1;
  std::atomic<Handle> self{NOHANDLE};  // the thread, for cancelling its read on a stop
  std::atomic<int> reading{0};         // a read of the source is under way
  std::atomic<int> ended{0};           // the thread has left its work
};

int sourcepiece(Worker* w, int64_t offset, uint8_t* dest, uint32_t count) {
  w->reading = 1;
  int ok = sourceread(handle, offset, dest, count);
  w->reading = 0;
  return ok;
}

// The chunk's bytes up to x (at most its total) into buf, piece by piece.
int fillto(Worker* w, int64_t x) {
  if (x > w->total) x = w->total;
  while (w->filled < x) {
    int64_t to = w->filled + PIECE < w->total ? w->filled + PIECE : w->total;
    if (!sourcepiece(w, w->filled, w->buf + (w->filled - w->base), static_cast<uint32_t>(to - w->filled))) return 0;
    w->filled = to;
  }
  return 1;
}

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
  int64_t next = 0;               // the next window to walk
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

// Identification's reads for a scan thread, as the loop's own: bytes the
// chunk holds from its buffer, anything else through the thread's cache.
int workerread(void* context, int64_t offset, uint8_t* dest, uint64_t count) {
  Worker* w = static_cast<Worker*>(context);
  if (offset < 0 || count == 0 || offset >= driveSize) {
    w->failed = 1;
    return 0;
  }
  if (offset >= w->base && offset + static_cast<int64_t>(count) <= w->end) {
    if (!fillto(w, offset + static_cast<int64_t>(count))) {
      w->failed = 1;
      return 0;
    }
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
    if (offset >= driveSize || !sourcepiece(w, block, w->cache, static_cast<uint32_t>(n))) {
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

const uint8_t* workerpeek(void* context, int64_t offset, uint64_t count) {
  Worker* w = static_cast<Worker*>(context);
  if (offset < w->base || count == 0 || offset + static_cast<int64_t>(count) > w->end) return nullptr;
  if (!fillto(w, offset + static_cast<int64_t>(count))) return nullptr;  // read says why
  return w->buf + (offset - w->base);
}

// The walk of window j, as the loop would walk it from the window's start:
// the window's chunk, then, while a find runs on past it, the chunks the
// loop would read to probe it, each with the bytes that follow it.
void walk(Worker* w, Slot* s, int64_t j) {
  const int64_t W = j * WINDOW;
  const int64_t wend = least(W + WINDOW, driveSize);
  const int64_t step = P.fast ? FASTSTEP : 1;
  s->nfinds = 0;
  s->full = 0;
  s->valid = W;  // nothing known until the window is read
  SourceView view{driveSize, workerread, w, workerstop, w->memo, workerpeek};
  int64_t pos = W;
  int pending = 0;
  Find pend{0, CarveResult{0, 0}, 0};
  int64_t next = 0;  // the next boundary of the pending find to test
  for (;;) {
    int64_t at = pending ? least(next, pend.at + pend.r.length) : pos;
    int64_t base = at / PAGE * PAGE;
    int64_t count = least(WINDOW, driveSize - base);
    int64_t end = base + count;
    int64_t n = end < driveSize ? count + least(LOOKAHEAD, driveSize - end) : count;
    std::memset(w->buf + count, 0, LOOKAHEAD);
    w->base = w->filled = base;
    w->end = end;
    w->total = base + n;
    const int64_t limit = least(driveSize - LOOKAHEAD + 1, end);
    for (;;) {
      if (workerstop(w)) {
        s->valid = pending ? pend.at : pos;
        return;
      }
      if (pending) {
        const int64_t stopat = least(pend.at + pend.r.length, end);
        int cut = 0;
        while (next < stopat) {
          w->failed = 0;
          if (!fillto(w, next + LOOKAHEAD)) {
            // A failed read is left to the loop, which meets it at its turn.
            s->valid = pend.at;
            return;
          }
          cut = probeboundary(&view, pend.at, pend.r, next, w->buf + (next - base), P.mask, P.carve);
          if (w->failed || workerstop(w)) {
            s->valid = pend.at;
            return;
          }
          if (cut) break;
          next += BOUNDARY;
        }
        if (!cut && next < pend.at + pend.r.length) {
          // On in the next chunk; the window is read to its end first.
          if (base == W && !(s->full = fillto(w, w->total))) {
            s->valid = pend.at;
            return;
          }
          break;
        }
        pend.length = cut ? next - pend.at : pend.r.length;
        if (s->nfinds == MAXFINDS) {
          s->valid = pend.at;
          return;
        }
        s->finds[s->nfinds++] = pend;
        pending = 0;
        pos = pend.at + pend.length;
        if (P.fast) pos = roundup(pos, FASTSTEP);
        continue;
      }
      if (pos >= limit || pos >= wend) {
        if (base == W) s->full = fillto(w, w->total);
        s->valid = wend;
        return;
      }
      // The offsets whose 16 bytes the buffer holds so far.
      const int64_t ready = w->filled >= w->total ? limit : least(limit, w->filled - LOOKAHEAD + 1);
      if (pos >= ready) {
        if (!fillto(w, w->filled + PIECE)) {
          s->valid = pos;
          return;
        }
        continue;
      }
      if (!P.fast) {
        pos = base + nextcandidate(w->buf, pos - base, ready - base, P.mask);
        if (pos >= ready) continue;
      }
      const uint8_t* head = w->buf + (pos - base);
      if (!candidate(head, P.mask)) {
        pos += step;
        continue;
      }
      w->failed = 0;
      CarveResult r = P.carve(&view, pos, head, P.mask);
      if (w->failed || workerstop(w)) {
        // A failed read or a stop: the answer is not the one the source
        // gives; the loop asks again itself.
        s->valid = pos;
        return;
      }
      r = saneresult(r, pos);
      if (r.length == 0) {
        pos += step;
        continue;
      }
      pending = 1;
      pend = Find{pos, r, 0};
      next = firstboundary(pos);
    }
  }
}

void work(Worker* w) {
  w->self = threadopen();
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
    // Only the loop waits for a window's walk; a slot freed lets one more
    // window be walked. (This thread takes the next one itself.)
    int freed = j < P.first;
    s->state = freed ? FREE : DONE;
    P.done.notify_one();
    if (freed) P.work.notify_one();
  }
  w->ended = 1;
}

void release() {
  for (Worker& w : P.workers) {
    fileclose(w.self);
    w.self = NOHANDLE;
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
  if (threads <= 1 || P.running || driveSize <= 0 || pos >= driveSize) return;
  size_t n = static_cast<size_t>(threads > 64 ? 64 : threads);
  P.quit = 0;
  P.first = pos / WINDOW;
  P.next = pos / WINDOW;
  P.windows = (driveSize + WINDOW - 1) / WINDOW;
  P.mask = mask;
  P.fast = fast;
  P.carve = carver;
  P.workers = std::vector<Worker>(n);
  // Twice the windows the threads walk at once, and at least those of two
  // chunks, which the loop may ask about together.
  size_t nslots = 2 * n > static_cast<size_t>(2 * CHUNK / WINDOW + 2) ? 2 * n : static_cast<size_t>(2 * CHUNK / WINDOW + 2);
  P.slots = std::vector<Slot>(nslots);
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
  for (size_t i = P.pool.size(); i < P.workers.size(); i++) P.workers[i].ended = 1;
  if (P.pool.empty()) {
    release();
    return;
  }
  P.running = 1;
}

int pipelinerunning() { return P.running; }

void pipelineend() {
  if (!P.running) return;
  {
    std::lock_guard<std::mutex> hold(P.lock);
    P.quit = 1;
  }
  P.work.notify_all();
  // A stop cancels the reads under way, which a failing drive may hold up
  // for long; each thread leaves its work as soon as its read returns.
  for (;;) {
    int left = 0;
    for (Worker& w : P.workers) {
      if (w.ended) continue;
      left = 1;
      if (canceled() && w.reading && w.self != NOHANDLE) cancelread(w.self);
    }
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : P.pool) t.join();
  P.pool.clear();
  release();
  for (Slot& s : P.slots) s.state = FREE;
  P.running = 0;
}

namespace {
// The slot of window j once its walk is over (null on a stop); the lock
// held. With at, the loop has reached window j: older windows are of no
// more use.
Slot* windowdone(std::unique_lock<std::mutex>& hold, int64_t j, int at) {
  if (at && j > P.first) {
    const int64_t moved = j - P.first;
    P.first = j;
    if (P.next < j) P.next = j;
    for (Slot& s : P.slots)
      if (s.state == DONE && s.window < j) s.state = FREE;
    // A step of one window lets one more window be walked: waking every
    // waiting thread for it would only send the others back to sleep.
    if (moved == 1)
      P.work.notify_one();
    else
      P.work.notify_all();
  }
  Slot* s = &P.slots[static_cast<size_t>(j % static_cast<int64_t>(P.slots.size()))];
  while (!(s->state == DONE && s->window == j)) {
    if (canceled()) return nullptr;
    P.done.wait_for(hold, std::chrono::milliseconds(20));
  }
  return s;
}
}  // namespace

int pipelineread(int64_t from, int64_t to) {
  if (!P.running || from >= to) return 0;
  std::unique_lock<std::mutex> hold(P.lock);
  for (int64_t j = from / WINDOW; j * WINDOW < to; j++) {
    if (j > from / WINDOW && j >= P.first + static_cast<int64_t>(P.slots.size())) return 0;
    Slot* s = windowdone(hold, j, j == from / WINDOW);
    if (s == nullptr || !s->full) return 0;
  }
  return 1;
}

int64_t workedahead(int64_t pos, int64_t stop, Decided* d, int64_t* until) {
  *d = Decided{CarveResult{0, 0}, 0};
  *until = NEVER;
  if (!P.running) return pos;
  *until = pos + 1;
  if (pos >= stop) return pos;
  const int64_t j = pos / WINDOW;
  Slot* s = &P.slots[static_cast<size_t>(j % static_cast<int64_t>(P.slots.size()))];
  // Most asks fall in the window asked about last, whose walk is over.
  if (!(j <= P.first && s->state == DONE && s->window == j)) {
    std::unique_lock<std::mutex> hold(P.lock);
    s = windowdone(hold, j, 1);
    if (s == nullptr) return pos;
  }
  // The slot stays the window's until the loop moves past it. Past what the
  // window knows, the next window may know more.
  if (pos >= s->valid) {
    *until = (j + 1) * WINDOW;
    return pos;
  }
  // The first find at or after pos; the one before it must have ended by
  // pos, or pos lies inside it and the walk never stood there: the loop
  // walks itself to that find's end, where the two may meet.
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
    int64_t after = f.at + f.length;
    if (P.fast) after = roundup(after, FASTSTEP);
    if (after > pos) {
      *until = after;
      return pos;
    }
  }
  if (P.fast && pos % FASTSTEP != 0) {
    *until = roundup(pos, FASTSTEP);
    return pos;
  }
  int64_t known = s->valid < stop ? s->valid : stop;
  if (lo < s->nfinds && s->finds[lo].at < known) {
    *d = Decided{s->finds[lo].r, s->finds[lo].length};
    return s->finds[lo].at;
  }
  // Nothing found between pos and known: the loop goes on from there (on
  // the fast scan's grid, as its own steps would leave it).
  return P.fast ? roundup(known, FASTSTEP) : known;
}
