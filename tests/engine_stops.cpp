// Stops at the edges of the source: what the checkpoint keeps must be a
// position a later scan accepts.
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

}  // namespace
