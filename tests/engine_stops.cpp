// Stops at the edges of the source: what the checkpoint keeps must be a
// position a later scan accepts. And a stop while a device has stopped
// answering: the reads other threads wait for are cancelled, so the stop
// ends the scan instead of waiting for the device.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/jobs.h"

namespace {

// In the fast scan the position after a file is rounded up to 512, which
// can pass the end of the source; a stop right then must still leave a
// checkpoint inside the source, or the resumed scan would call it damaged.
TEST(StopAtTheEnd, FastScanStopAfterAFileNearTheEnd) {
  TempDir d;
  const int64_t size = 8292;
  makeimage(d / "img", size, {{7680, "OggS"}});
  resetengine();
  carver = harnesscarve;
  mask = TYPE_OGG;
  fast = 1;
  H.planted[7680] = {size - 7680 - 10, TYPE_OGG};  // ends 10 bytes before the end
  H.onreport = [](const Report& r) {
    if (r.msg == MSG_HIT) stopping.store(1);
  };
  EXPECT_FALSE(runjob(jobscan, d / "img", d.path));
  ASSERT_FALSE(H.checkpoints.empty());
  EXPECT_EQ(H.checkpoints.back(), size);
  H.onreport = nullptr;
  stopping.store(0);
  EXPECT_TRUE(runjob(jobscan, d / "img", d.path)) << laststatus();
  EXPECT_EQ(laststatus(), he(TX_FINISHED));
  EXPECT_EQ(found, 1);
}

// A device that hangs in [from, to): a read that reaches there waits until
// the scan cancels it (then fails, as a cancelled read does), or gives up
// after long enough to tell a scan that forgot it.
struct Hung {
  std::mutex lock;
  std::condition_variable wake;
  int64_t from = 0, to = 0;
  int waiting = 0;   // reads waiting now
  int hung = 0;      // reads that waited
  int released = 0;  // ... and were ended by a cancel
  uint64_t cancels = 0;
};
Hung hung;

int hungread(Handle h, int64_t offset, void* buf, uint32_t count) {
  if (offset + static_cast<int64_t>(count) <= hung.from || offset >= hung.to) return readat(h, offset, buf, count);
  std::unique_lock<std::mutex> hold(hung.lock);
  const uint64_t seen = hung.cancels;
  hung.waiting++;
  hung.hung++;
  hung.wake.notify_all();
  if (hung.wake.wait_for(hold, std::chrono::seconds(20), [&] { return hung.cancels != seen; })) hung.released++;
  hung.waiting--;
  setlasterror(5);
  return 0;
}

int hungcancel(Handle) {
  std::lock_guard<std::mutex> hold(hung.lock);
  hung.cancels++;
  hung.wake.notify_all();
  return 1;
}

TEST(StopOnAHungDevice, CancelsTheReadsOfEveryThread) {
  TempDir d;
  const int64_t MIB = 1048576;
  makeimage(d / "img", 20 * MIB);
  // One thread: the chunk read ahead hangs. Several: the scan threads' reads
  // of the runs past 8 MiB hang. The loop's own reads (the key's of the
  // first and last blocks, the look-ahead after the second chunk) miss the
  // hung stretch.
  for (int n : {1, 4}) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    resetengine();
    sourceread = hungread;
    sourcecancel = hungcancel;
    threads = n;
    {
      std::lock_guard<std::mutex> hold(hung.lock);
      hung.from = 8 * MIB + 65536;
      hung.to = 16 * MIB;
      hung.waiting = hung.hung = hung.released = 0;
    }
    std::thread stopper([] {
      std::unique_lock<std::mutex> hold(hung.lock);
      hung.wake.wait_for(hold, std::chrono::seconds(20), [] { return hung.waiting > 0; });
      hold.unlock();
      // Time for every thread that walks into the stretch to wait there.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stopping.store(1);
    });
    fs::path dest = d.path / ("dest" + std::to_string(n));
    fs::create_directory(dest);
    EXPECT_FALSE(runjob(jobscan, d / "img", dest));
    stopper.join();
    EXPECT_EQ(laststatus(), he(TX_SCANSTOPPED));
    std::lock_guard<std::mutex> hold(hung.lock);
    EXPECT_GE(hung.hung, n == 1 ? 1 : 2);
    EXPECT_EQ(hung.released, hung.hung) << "a read the scan left waiting";
    EXPECT_EQ(hung.waiting, 0);
    ASSERT_FALSE(H.checkpoints.empty());
    EXPECT_LE(H.checkpoints.back(), 8 * MIB);
  }
  threads = 1;
  stopping.store(0);
}

}  // namespace
