// Read-ahead: while the scan tests one chunk, a reader thread reads the
// chunk that follows it into a second buffer, so that a drive is never idle
// while the processor works and the processor never waits for a whole chunk
// read. When the scan moves on to the chunk read ahead, the two buffers
// trade places; when it moves elsewhere (a find ran past the chunk's end),
// the read ahead is dropped and the chunk read as before. Either way the
// scan sees exactly what one read at its turn would have given it,
// failure and error code included.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/steps.h"

namespace {

enum State { IDLE, ASKED, READING, READY };

struct Ahead {
  std::mutex lock;
  std::condition_variable wake;  // to the reader: a read is asked for, or the end
  std::condition_variable done;  // from the reader: the read is over
  std::thread thread;
  int running = 0;
  int quit = 0;
  uint8_t* spare = nullptr;  // SCANBUF_SIZE bytes, the buffer the reader fills
  Handle self = NOHANDLE;    // the reader thread, for cancelling its read
  int state = IDLE;
  int64_t base = 0;
  uint32_t count = 0;
  // Where the read begins: base, or past the bytes the cache already held.
  int64_t from = 0;
  int ok = 0;
  uint32_t code = 0;
};
Ahead a;

void work() {
  Handle self = threadopen();
  std::unique_lock<std::mutex> hold(a.lock);
  a.self = self;
  for (;;) {
    a.wake.wait(hold, [] { return a.state == ASKED || a.quit; });
    if (a.state != ASKED) break;
    a.state = READING;
    int64_t from = a.from;
    uint32_t count = static_cast<uint32_t>(a.base + a.count - from);
    uint8_t* into = a.spare + (from - a.base);
    hold.unlock();
    int ok = sourceread(handle, from, into, count);
    uint32_t code = ok ? 0 : lasterror();
    hold.lock();
    a.ok = ok;
    a.code = code;
    a.state = READY;
    a.done.notify_all();
  }
  a.self = NOHANDLE;
  hold.unlock();
  fileclose(self);
}

// Waits, the lock held, until the reader is not reading. A stop requested
// meanwhile cancels its read where the system can, again and again: a
// cancel that comes just before the read reaches the device is lost.
void settle(std::unique_lock<std::mutex>& hold) {
  while (a.state == ASKED || a.state == READING) {
    a.done.wait_for(hold, std::chrono::milliseconds(20));
    if (canceled() && a.state == READING) sourcecancel(a.self);
  }
}

}  // namespace

void readaheadstart() {
  std::lock_guard<std::mutex> hold(a.lock);
  if (a.running) return;
  a.spare = static_cast<uint8_t*>(pagealloc(SCANBUF_SIZE));
  pagelarge(a.spare, SCANBUF_SIZE);
  if (a.spare == nullptr) return;  // no second buffer: every chunk is read at its turn
  a.quit = 0;
  a.state = IDLE;
  try {
    a.thread = std::thread(work);
    a.running = 1;
  } catch (...) {
    pagefree(a.spare, SCANBUF_SIZE);
    a.spare = nullptr;
  }
}

void readaheadend() {
  {
    std::unique_lock<std::mutex> hold(a.lock);
    if (!a.running) return;
    settle(hold);
    a.quit = 1;
  }
  a.wake.notify_all();
  a.thread.join();
  std::lock_guard<std::mutex> hold(a.lock);
  a.running = 0;
  a.state = IDLE;
  pagefree(a.spare, SCANBUF_SIZE);
  a.spare = nullptr;
}

void readahead(int64_t base, uint32_t count) {
  std::unique_lock<std::mutex> hold(a.lock);
  if (!a.running) return;
  settle(hold);
  a.base = base;
  a.count = count;
  // The scan's look-ahead has just put the chunk's first bytes in the cache
  // (up to the end of their 64 KiB block): they are taken from there
  // instead of being read again.
  a.from = base + static_cast<int64_t>(cached(base, a.spare, count - 1));
  a.state = ASKED;
  hold.unlock();
  a.wake.notify_one();
}

namespace {
// Takes the read ahead when it was the chunk of count bytes at base: 1 when
// it gave all of it (scanbuf then points at the other buffer), 0 when it
// failed (*code its error), -1 when nothing of the kind was read ahead. A
// read ahead of another chunk is dropped.
int take(int64_t base, uint32_t count, uint32_t* code) {
  std::unique_lock<std::mutex> hold(a.lock);
  if (!a.running || a.state == IDLE) return -1;
  settle(hold);
  int hit = a.base == base && a.count == count;
  a.state = IDLE;
  if (!hit) return -1;
  if (!a.ok) {
    *code = a.code;
    return 0;
  }
  std::swap(scanbuf, a.spare);
  lastgood = base;
  return 1;
}
}  // namespace

uint64_t aheadbytes(int64_t offset, uint8_t* dest, uint64_t count) {
  std::unique_lock<std::mutex> hold(a.lock);
  if (!a.running || a.state == IDLE || offset < a.base || offset >= a.base + a.count) return 0;
  settle(hold);
  if (a.state != READY || !a.ok) return 0;
  uint64_t have = static_cast<uint64_t>(a.base + a.count - offset);
  uint64_t n = count < have ? count : have;
  std::memcpy(dest, a.spare + (offset - a.base), n);
  lastgood = a.base;
  return n;
}

int aheadtaken(int64_t base, uint32_t count) {
  uint32_t code = 0;
  return take(base, count, &code) == 1;
}

int chunkread(int64_t base, uint32_t count) {
  uint32_t code = 0;
  int got = take(base, count, &code);
  if (got == 1) return 1;
  if (got == 0) {
    ioerr = 1;
    setlasterror(code);
    return 0;
  }
  return direct(base, scanbuf, count);
}
