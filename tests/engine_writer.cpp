// Checkpoints written by their own thread while the scan goes on, onto a
// destination slower than the scan: they are written in order, a waiting one
// gives way to a newer one, each flushes the records it counts first, the
// job ends with exactly the files of a scan that wrote every checkpoint in
// place, and a destination that fails stops the scan with a checkpoint
// failure and loses nothing saved.
#include <chrono>
#include <thread>

#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;
const std::string OGG = "OggS";

struct Written {
  int64_t position, counted, flushed;
};

// The destination: every flush of the index and every checkpoint write
// takes `delay`; from failfrom on, every checkpoint fails as on a full disk.
struct Slow {
  std::chrono::milliseconds delay{0};
  int64_t failfrom = -1;
  int64_t flushed = 0;  // records in the index at its last flush
  std::vector<Written> written;
} slow;

int slowsync(Handle h) {
  std::this_thread::sleep_for(slow.delay);
  int64_t size = 0;
  if (!filesize(h, &size) || !filesync(h)) return 0;
  slow.flushed = size / 24;
  return 1;
}

int slowwrite(Handle h, int64_t offset, const void* buf, uint32_t count) {
  if (count != 48) return writeat(h, offset, buf, count);
  std::this_thread::sleep_for(slow.delay);
  int64_t pos, counted;
  std::memcpy(&pos, static_cast<const uint8_t*>(buf) + 24, 8);
  std::memcpy(&counted, static_cast<const uint8_t*>(buf) + 40, 8);
  if (slow.failfrom >= 0 && pos >= slow.failfrom) {
    setlasterror(28);
    return 0;
  }
  slow.written.push_back({pos, counted, slow.flushed});
  return writeat(h, offset, buf, count);
}

struct WriterTest : ::testing::Test {
  TempDir d;
  std::string img;
  static constexpr int64_t SIZE = 40 * MIB;
  void SetUp() override {
    img = d / "img";
    std::map<int64_t, std::string> at;
    // A find in every chunk but two, so that most checkpoints count new records.
    for (int64_t c = 0; c < SIZE / (4 * MIB); c++)
      if (c != 3 && c != 7) at[c * 4 * MIB + 1000 + c] = OGG;
    makeimage(img, SIZE, at);
    prepare();
    for (auto& [off, s] : at) H.planted[off] = {5000, TYPE_OGG};
  }
  void TearDown() override {
    indexsync = filesync;
    filewrite = harnesswrite;
    checkpointthread = 1;
  }
  void prepare() {
    auto planted = H.planted;
    resetengine();
    H.planted = planted;
    carver = harnesscarve;
    mask = TYPE_OGG;
    indexsync = slowsync;
    filewrite = slowwrite;
    slow = Slow{};
  }
  // One scan into a fresh folder dest; returns completed.
  int scaninto(const std::string& dest, int thread, int delayms) {
    prepare();
    checkpointthread = thread;
    slow.delay = std::chrono::milliseconds(delayms);
    fs::remove_all(d.path / dest);
    fs::create_directory(d.path / dest);
    return runjob(jobscan, img, d / dest);
  }
  Bytes saved(const char* name) { return readfile(sessiondir() + "/" + name); }
};

TEST_F(WriterTest, SlowDestinationWritesInOrderCoalescesAndEndsAsInPlace) {
  ASSERT_TRUE(scaninto("inplace", 0, 0));
  Bytes hits = saved("hits.dat"), progress = saved("progress.dat");
  const size_t everyone = slow.written.size();  // the first, and one per chunk

  ASSERT_TRUE(scaninto("threaded", 1, 15)) << laststatus();
  EXPECT_EQ(saved("hits.dat"), hits);
  EXPECT_EQ(saved("progress.dat"), progress);
  ASSERT_FALSE(slow.written.empty());
  // Fewer than one per chunk: the ones that waited behind a slow write were
  // replaced by newer ones.
  EXPECT_LT(slow.written.size(), everyone);
  EXPECT_EQ(slow.written.back().position, SIZE);
  for (size_t i = 0; i < slow.written.size(); i++) {
    SCOPED_TRACE(i);
    // Never a record counted that was not flushed before the checkpoint.
    EXPECT_LE(slow.written[i].counted, slow.written[i].flushed);
    if (i > 0) {
      EXPECT_GT(slow.written[i].position, slow.written[i - 1].position);
      EXPECT_GE(slow.written[i].counted, slow.written[i - 1].counted);
    }
  }
}

TEST_F(WriterTest, StopWaitsForItsCheckpointAndSavesWhatInPlaceSaves) {
  // Stops at the find in the sixth chunk, with the checkpoints before it
  // still waiting for the slow destination.
  auto stopat = [](const Report& r) {
    if (r.msg == MSG_HIT && r.hit.offset > 5 * 4 * MIB) stopping.store(1);
  };
  prepare();
  checkpointthread = 0;
  H.onreport = stopat;
  fs::create_directory(d.path / "inplace");
  ASSERT_FALSE(runjob(jobscan, img, d / "inplace"));
  Bytes hits = saved("hits.dat"), progress = saved("progress.dat");
  ASSERT_EQ(progress.size(), 48u);

  prepare();
  slow.delay = std::chrono::milliseconds(15);
  H.onreport = stopat;
  fs::create_directory(d.path / "threaded");
  ASSERT_FALSE(runjob(jobscan, img, d / "threaded"));
  EXPECT_EQ(laststatus(), he(TX_SCANSTOPPED));
  EXPECT_EQ(saved("hits.dat"), hits);
  EXPECT_EQ(saved("progress.dat"), progress);

  // The resumed scan ends as an uninterrupted one.
  stopping.store(0);
  H.onreport = nullptr;
  ASSERT_TRUE(runjob(jobscan, img, d / "threaded")) << laststatus();
  Bytes resumed = saved("hits.dat"), resumedprogress = saved("progress.dat");
  ASSERT_TRUE(scaninto("whole", 1, 0));
  EXPECT_EQ(resumed, saved("hits.dat"));
  EXPECT_EQ(resumedprogress, saved("progress.dat"));
}

TEST_F(WriterTest, FailingDestinationStopsTheScanWithACheckpointFailure) {
  const int64_t failfrom = 6 * 4 * MIB;
  prepare();
  slow.delay = std::chrono::milliseconds(5);
  slow.failfrom = failfrom;
  fs::create_directory(d.path / "dest");
  EXPECT_FALSE(runjob(jobscan, img, d / "dest"));
  // The failure is told with a checkpoint failure's text and the system's
  // code, whichever checkpoint it hit; it may come some chunks later than
  // the failing write, but it does come.
  const std::string text = laststatus();
  EXPECT_EQ(text, he(TX_CHECKPOINTFAILED, 28));
  Bytes cp = saved("progress.dat");
  ASSERT_EQ(cp.size(), 48u);
  int64_t pos, counted;
  std::memcpy(&pos, cp.data() + 24, 8);
  std::memcpy(&counted, cp.data() + 40, 8);
  EXPECT_LT(pos, failfrom);
  EXPECT_LE(counted, static_cast<int64_t>(saved("hits.dat").size() / 24));
  EXPECT_FALSE(fs::exists(sessiondir() + "/progress.tmp"));

  // A healthy destination again: the scan resumes and ends with every find.
  slow = Slow{};
  ASSERT_TRUE(runjob(jobscan, img, d / "dest")) << laststatus();
  Bytes resumed = saved("hits.dat");
  ASSERT_TRUE(scaninto("whole", 1, 0));
  EXPECT_EQ(resumed, saved("hits.dat"));
}

}  // namespace
