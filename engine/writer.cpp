// The checkpoint writer. A checkpoint costs the destination two or three
// flushes (the index, the checkpoint file, its folder); on a slow disk that
// is longer than the scan of a chunk takes, so the scan hands them to this
// thread and goes on. What a crash can leave stays the same: each
// checkpoint still flushes the records it counts before it is written, and
// the scan never hands over a checkpoint counting a record before that
// record's write has returned.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/steps.h"

Text checkpointfailure = TX_CHECKPOINTFAILED;
int32_t checkpointthread = 1;

namespace {

struct Writer {
  std::mutex lock;
  std::condition_variable wake;  // to the thread: a checkpoint is waiting, or the end
  std::condition_variable done;  // from the thread: it has nothing left to write
  std::thread thread;
  int running = 0;
  int quit = 0;
  int waiting = 0;  // next holds a checkpoint not yet taken
  int busy = 0;     // the thread is writing one
  Checkpoint next{};
  Text nexttext = TX_CHECKPOINTFAILED;
  uint64_t handed = 0;    // checkpoints handed over, the waiting one included
  uint64_t nextseq = 0;   // the number of the waiting one
  // The first failure; every checkpoint after it is dropped, since a
  // checkpoint written after a failed one could count records whose flush
  // failed.
  int failed = 0;
  uint32_t failcode = 0;
  Text failtext = TX_CHECKPOINTFAILED;
  uint64_t failseq = 0;
};
Writer w;

void work() {
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    w.wake.wait(hold, [] { return w.waiting || w.quit; });
    if (!w.waiting) break;
    Checkpoint c = w.next;
    Text text = w.nexttext;
    uint64_t seq = w.nextseq;
    w.waiting = 0;
    if (w.failed) {
      w.done.notify_all();
      continue;
    }
    w.busy = 1;
    hold.unlock();
    int ok = savecheckpoint(&c, 0);
    uint32_t code = ok ? 0 : lasterror();
    hold.lock();
    w.busy = 0;
    if (!ok) {
      w.failed = 1;
      w.failcode = code;
      w.failtext = text;
      w.failseq = seq;
    }
    if (!w.waiting) w.done.notify_all();
  }
  w.done.notify_all();
}

// Called with the lock held: the failure the scan has not been told of.
int reportfailure() {
  if (!w.failed) return 1;
  checkpointfailure = w.failtext;
  setlasterror(w.failcode);
  return 0;
}

}  // namespace

void writerstart() {
  std::lock_guard<std::mutex> hold(w.lock);
  if (w.running || !checkpointthread) return;
  w.quit = w.waiting = w.busy = w.failed = 0;
  w.handed = w.nextseq = w.failseq = 0;
  w.failcode = 0;
  try {
    w.thread = std::thread(work);
    w.running = 1;
  } catch (...) {
    // No thread: every checkpoint is written in place, as the scan waits.
  }
}

int writersettle(int* lastonly) {
  std::unique_lock<std::mutex> hold(w.lock);
  if (lastonly) *lastonly = 0;
  if (!w.running) return 1;
  w.done.wait(hold, [] { return !w.waiting && !w.busy; });
  if (lastonly) *lastonly = w.failed && w.failseq == w.handed;
  return reportfailure();
}

int writerend() {
  {
    std::unique_lock<std::mutex> hold(w.lock);
    if (!w.running) return 1;
    w.quit = 1;
  }
  w.wake.notify_all();
  w.thread.join();
  std::lock_guard<std::mutex> hold(w.lock);
  w.running = 0;
  return !w.failed;
}

int checkpoint(int64_t pos, Text text) {
  if (indexfile == NOHANDLE) {
    checkpointfailure = text;
    return 0;
  }
  // Unreadable runs met ahead of pos are not yet passed: a scan resumed
  // at pos meets them again.
  Checkpoint c{pos, errors - runsfrom(pos), found, indexdirty};
  std::unique_lock<std::mutex> hold(w.lock);
  // A checkpoint that moves the record of unreadable runs is written here,
  // after every one handed over before it: that record is made from what
  // the salvage knows, which only this thread may look at.
  if (!w.running || runschanged(pos)) {
    if (w.running) {
      w.done.wait(hold, [] { return !w.waiting && !w.busy; });
      if (!reportfailure()) return 0;
    }
    hold.unlock();
    if (!savecheckpoint(&c, 1)) {
      checkpointfailure = text;
      return 0;
    }
    indexdirty = 0;
    return 1;
  }
  if (!reportfailure()) return 0;
  // A waiting checkpoint that is replaced is never written: the flush of
  // the index it asked for is then owed by the one that replaces it.
  if (w.waiting) c.dirty |= w.next.dirty;
  w.next = c;
  w.nexttext = text;
  w.nextseq = ++w.handed;
  w.waiting = 1;
  indexdirty = 0;
  hold.unlock();
  w.wake.notify_one();
  return 1;
}
