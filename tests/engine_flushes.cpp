// A checkpoint vouches for the records it counts: they were flushed to the
// index before it was written. A chunk that added no record leaves the
// index's flush out, since that flush alone makes the disk empty its cache.
#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;

int64_t flushed = -1;  // records in the index at its last flush
int flushes = 0;
std::vector<std::pair<int64_t, int64_t>> vouched;  // each checkpoint: records it counts, records flushed then

int countingsync(Handle h) {
  int64_t size = 0;
  EXPECT_TRUE(filesize(h, &size));
  flushes++;
  if (!filesync(h)) return 0;
  flushed = size / 24;
  return 1;
}

int watchingwrite(Handle h, int64_t offset, const void* buf, uint32_t count) {
  if (count == 48 && std::memcmp(buf, "2KCEHCMQ", 8) == 0) {
    int64_t counted;
    std::memcpy(&counted, static_cast<const uint8_t*>(buf) + 40, 8);
    vouched.emplace_back(counted, flushed);
  }
  return harnesswrite(h, offset, buf, count);
}

TEST(CheckpointFlush, IndexFlushedOnlyAfterNewRecordsAndBeforeTheyAreCounted) {
  TempDir d;
  const std::string ogg = "OggS";
  // Five chunks: two finds in the second, one in the fourth.
  makeimage(d / "img", 17 * MIB, {{5 * MIB, ogg}, {6 * MIB, ogg}, {13 * MIB, ogg}});
  struct Run {
    const char* name;
    int64_t flushes;  // index flushes of the job
  } runs[] = {
      {"first scan", 3},             // the first checkpoint, and the chunks with finds
      {"completed scan again", 1},   // the index is opened anew: its first checkpoint flushes it
  };
  resetengine();
  carver = harnesscarve;
  mask = TYPE_OGG;
  H.planted[5 * MIB] = {50, TYPE_OGG};
  H.planted[6 * MIB] = {50, TYPE_OGG};
  H.planted[13 * MIB] = {50, TYPE_OGG};
  indexsync = countingsync;
  filewrite = watchingwrite;
  // Every checkpoint written, none replaced by a newer one: the flushes
  // counted are then exactly the ones the checkpoints asked for.
  checkpointthread = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    flushed = -1;
    flushes = 0;
    vouched.clear();
    ASSERT_TRUE(runjob(jobscan, d / "img", d.path));
    EXPECT_EQ(found, 3);
    EXPECT_EQ(flushes, r.flushes);
    ASSERT_FALSE(vouched.empty());
    for (auto& [counted, onDisk] : vouched) EXPECT_LE(counted, onDisk);
  }
  indexsync = filesync;
  filewrite = harnesswrite;
  checkpointthread = 1;
}

}  // namespace
