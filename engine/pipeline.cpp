// The scan on every core. Scan threads walk the source ahead of the scan
// loop, each a run of windows of 512 KiB at a time (eight or more, on a
// large source enough for two runs per thread), from the run's start,
// exactly as the loop walks: the candidate test, identification,
// and for each find the probing of its 512-byte boundaries, reading on past
// the run while a find runs on. A window's answer is the list of the finds
// that begin in it, each decided (its length after the probing), where the
// walk first stood in it, and how far the walk is known; each is handed to
// the loop as soon as the walk has passed it.
//
// Identification's answer at an offset depends only on the source's bytes
// there, so wherever the loop's position is one the run's walk also stood
// on outside every find, the two walks are the same from there on: the
// loop takes the window's finds and their lengths as its own, passes over
// the stretches between them, and reads none of those bytes itself. Where
// the loop's position lies inside a find of the run's walk, or before the
// walk's first position in the window (inside a find of the walk that
// began in an earlier window), the loop walks itself until its position is
// one the run's walk stood on again. Where the window knows nothing (a read
// failed, a stop, too many finds), the loop walks itself too, and meets
// every failure in its own order: every read failure, count and text is
// the loop's own, and the scan threads only spare it work.
//
// A run rather than a window is one walk because a walk that begins inside
// a file tests that file's inner bytes, which the loop never does: an
// archive's inner headers, for one, each search the rest of the source for
// an end record of their own. The longer the runs, the less often a walk
// begins inside a file.
//
// Memory is fixed: each scan thread owns one buffer of a chunk, a cache
// block and identification's memory; each of the windows in flight (two
// runs per thread) keeps at most MAXFINDS finds (a window with more is
// known only up to its last kept find).
#include <algorithm>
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
// A window is smaller than the loop's chunk, so that the loop can take a
// run's first answers while its walk goes on.
constexpr int64_t WINDOW = 524288;
// The windows one walk of a scan thread covers: at least RUN, more on a
// large source (each thread still gets two runs or more), up to LONGRUN,
// and never more than RUNSLOTS windows in flight.
constexpr int64_t RUN = 8, LONGRUN = 64, RUNSLOTS = 1024;
constexpr int MAXFINDS = 1024;
// A scan thread reads as much at once as the loop does, so that
// identification finds a file's bytes in the buffer as the loop's would.
constexpr size_t WORKBUF = static_cast<size_t>(CHUNK + LOOKAHEAD);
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
  int64_t start = 0;  // the walk's first position in the window (its start, or where a find ended)
  int64_t valid = 0;  // every decision of the walk from start to here is known
  int full = 0;       // the window and the 16 bytes after it were all read
  int nfinds = 0;
  Find* finds = nullptr;  // MAXFINDS
};

// One scan thread's own reading: the chunk it walks and its cache.
struct Worker {
  uint8_t* buf = nullptr;  // WORKBUF
  uint8_t* cache = nullptr;
  CarveMemo* memo = nullptr;
  int64_t base = 0, end = 0;  // the chunk in buf
  int64_t total = 0;          // its end with the bytes after it
  int64_t filled = 0;         // buf holds the bytes from base up to here
  int64_t read = 0;           // every byte from the walk's start up to here was read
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
    if (w->filled <= w->read && to > w->read) w->read = to;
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
  int64_t run = RUN;
  Find* finds = nullptr;  // every slot's finds, MAXFINDS each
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

Slot* slotof(int64_t j) { return &P.slots[static_cast<size_t>(j % static_cast<int64_t>(P.slots.size()))]; }
int64_t windowend(int64_t j) { return least((j + 1) * WINDOW, driveSize); }

// Hands window j's answer to the loop (or frees its slot, when the loop has
// passed it already).
void publish(int64_t j, int64_t valid, int full) {
  Slot* s = slotof(j);
  std::lock_guard<std::mutex> hold(P.lock);
  s->valid = valid;
  s->full = full;
  if (j < P.first) {
    s->state = FREE;
    P.work.notify_one();
  } else {
    s->state = DONE;
    P.done.notify_one();
  }
}

// Windows k .. j1-1 of which nothing is known.
void unknown(int64_t k, int64_t j1) {
  for (; k < j1; k++) {
    slotof(k)->start = k * WINDOW;
    slotof(k)->nfinds = 0;
    publish(k, k * WINDOW, 0);
  }
}

// The walk of windows k .. j1-1 as one, as the loop would walk it from
// window k's start: chunk by chunk, and while a find runs on past the run,
// the chunks the loop would read to probe it, each with the bytes that
// follow it. Each window is handed over once the walk has passed it.
// Returns the window to walk afresh from (j1: all of them are handed over).
int64_t walkfrom(Worker* w, int64_t k, const int64_t j1) {
  const int64_t step = P.fast ? FASTSTEP : 1;
  SourceView view{driveSize, workerread, w, workerstop, w->memo, workerpeek};
  Slot* s = slotof(k);
  s->start = k * WINDOW;
  s->nfinds = 0;
  int64_t kept = -1;  // a find of the window could not be kept: the window is known up to it
  w->window = k;
  w->read = k * WINDOW;
  int64_t pos = k * WINDOW;
  int64_t lastend = pos;  // where the last find ended (the walk's start before it)
  int pending = 0;
  Find pend{0, CarveResult{0, 0}, 0};
  int64_t next = 0;  // the next boundary of the pending find to test
  // Window k's bytes and the 16 after them were all read.
  // (A walk that steps over the window's last bytes, as the fast scan's
  // does, reads them and the 16 after them now.)
  auto full = [&]() {
    const int64_t need = least(windowend(k) + LOOKAHEAD, driveSize);
    if (w->read < need) fillto(w, need);
    return w->read >= need;
  };
  // Ends the walk: a stop, the loop past window k, or a failed read (left
  // to the loop, which meets it at its turn).
  auto abandon = [&](int64_t known) -> int64_t {
    if (P.quit || canceled()) return j1;
    if (w->window < P.first) {
      const int64_t to = least(P.first, j1);
      for (int64_t m = k; m < to; m++) publish(m, m * WINDOW, 0);
      return to;
    }
    publish(k, kept >= 0 ? least(kept, known) : known, 0);
    unknown(k + 1, j1);
    return j1;
  };
  for (;;) {
    int64_t at = pending ? least(next, pend.at + pend.r.length) : pos;
    int64_t base = at / PAGE * PAGE;
    int64_t count = least(CHUNK, driveSize - base);
    int64_t end = base + count;
    int64_t n = end < driveSize ? count + least(LOOKAHEAD, driveSize - end) : count;
    std::memset(w->buf + count, 0, LOOKAHEAD);
    w->base = w->filled = base;
    w->end = end;
    w->total = base + n;
    const int64_t limit = least(driveSize - LOOKAHEAD + 1, end);
    for (;;) {
      if (workerstop(w)) return abandon(pending ? pend.at : pos);
      if (pending) {
        const int64_t stopat = least(pend.at + pend.r.length, end);
        int cut = 0;
        while (next < stopat) {
          w->failed = 0;
          if (!fillto(w, next + LOOKAHEAD)) return abandon(pend.at);
          cut = probeboundary(&view, pend.at, pend.r, next, w->buf + (next - base), P.mask, P.carve);
          if (w->failed || workerstop(w)) return abandon(pend.at);
          if (cut) break;
          next += BOUNDARY;
        }
        if (!cut && next < pend.at + pend.r.length) break;  // on in the next chunk
        pend.length = cut ? next - pend.at : pend.r.length;
        if (kept < 0 && s->nfinds < MAXFINDS)
          s->finds[s->nfinds++] = pend;
        else if (kept < 0)
          kept = pend.at;
        pending = 0;
        pos = pend.at + pend.length;
        if (P.fast) pos = roundup(pos, FASTSTEP);
        lastend = pos;
        continue;
      }
      // The windows the walk has passed are handed over.
      while (pos >= windowend(k) || pos >= driveSize - LOOKAHEAD + 1) {
        const int64_t wend = windowend(k);
        publish(k, kept >= 0 ? kept : wend, full());
        if (++k >= j1) return j1;
        s = slotof(k);
        s->start = lastend < k * WINDOW ? k * WINDOW : lastend < windowend(k) ? lastend : windowend(k);
        s->nfinds = 0;
        kept = -1;
        w->window = k;
      }
      if (pos >= limit) break;  // on in the next chunk
      // The offsets whose 16 bytes the buffer holds so far, in this window.
      int64_t ready = w->filled >= w->total ? limit : least(limit, w->filled - LOOKAHEAD + 1);
      if (pos >= ready) {
        if (!fillto(w, w->filled + PIECE)) return abandon(pos);
        continue;
      }
      ready = least(ready, windowend(k));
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
      // A failed read or a stop: the answer is not the one the source
      // gives; the loop asks again itself.
      if (w->failed || workerstop(w)) return abandon(pos);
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
    // The next run, once the loop has freed the slots of all its windows.
    int64_t j = 0, j1 = 0;
    P.work.wait(hold, [&] {
      if (P.quit) return true;
      j = P.next;
      j1 = j + P.run < P.windows ? j + P.run : P.windows;
      if (j >= P.windows || j1 > P.first + static_cast<int64_t>(P.slots.size())) return false;
      for (int64_t m = j; m < j1; m++)
        if (slotof(m)->state != FREE) return false;
      return true;
    });
    if (P.quit) break;
    P.next = j1;
    for (int64_t m = j; m < j1; m++) {
      slotof(m)->state = WORKING;
      slotof(m)->window = m;
    }
    hold.unlock();
    while (j < j1 && !P.quit && !canceled()) j = walkfrom(w, j, j1);
    hold.lock();
  }
  w->ended = 1;
}

void release() {
  for (Worker& w : P.workers) {
    fileclose(w.self);
    w.self = NOHANDLE;
    if (w.buf) pagefree(w.buf, WORKBUF);
    if (w.cache) pagefree(w.cache, BLOCK);
    carvefree(w.memo);
  }
  if (P.finds) pagefree(P.finds, sizeof(Find) * MAXFINDS * P.slots.size());
  P.finds = nullptr;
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
  // Twice the runs the threads walk at once, which is more than the
  // windows of two chunks the loop may ask about together.
  int64_t longest = RUNSLOTS / 2 / static_cast<int64_t>(n);
  if (longest > LONGRUN) longest = LONGRUN;
  P.run = P.windows / 2 / static_cast<int64_t>(n);
  if (P.run > longest) P.run = longest;
  if (P.run < RUN) P.run = RUN;
  size_t nslots = 2 * n * static_cast<size_t>(P.run);
  P.slots = std::vector<Slot>(nslots);
  for (Worker& w : P.workers) {
    w.buf = static_cast<uint8_t*>(pagealloc(WORKBUF));
    pagelarge(w.buf, WORKBUF);
    w.cache = static_cast<uint8_t*>(pagealloc(BLOCK));
    w.memo = carvealloc();
    if (!w.buf || !w.cache || !w.memo) {
      release();  // not enough memory: the loop works alone
      return;
    }
  }
  P.finds = static_cast<Find*>(pagealloc(sizeof(Find) * MAXFINDS * nslots));
  if (!P.finds) {
    release();
    return;
  }
  for (size_t i = 0; i < nslots; i++) P.slots[i].finds = P.finds + MAXFINDS * i;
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
      if (canceled() && w.reading) sourcecancel(w.self);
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
  // The slot stays the window's until the loop moves past it. Before the
  // walk's first position in the window (inside a find that began before
  // it), the loop walks itself to there; past what the window knows, the
  // next window may know more.
  if (pos < s->start) {
    *until = s->start;
    return pos;
  }
  if (pos >= s->valid) {
    *until = (j + 1) * WINDOW;
    return pos;
  }
  // The first find at or after pos; the one before it must have ended by
  // pos, or pos lies inside it and the walk never stood there: the loop
  // walks itself to that find's end, where the two may meet.
  const Find* first = std::ranges::lower_bound(s->finds, s->finds + s->nfinds, pos, {}, &Find::at);
  const int lo = static_cast<int>(first - s->finds);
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

