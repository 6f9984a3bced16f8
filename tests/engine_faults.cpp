// Read and write faults injected behind the engine's read and write seams:
// unreadable ranges (for every read, for the large chunk reads only, or for
// the small cached reads only), a device that vanishes after a given read,
// and writes to the destination that fail as on a full disk. Each row of the
// scan's failure table, with and without skipping, and the restore copy.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine_jobs.h"

namespace {

namespace fs = std::filesystem;
using jobs::Plant;

constexpr int64_t MiB = 1048576;
constexpr int64_t K64 = 65536;

const char16_t READFAIL_TEXT[] = u"שגיאת קריאה בכונן. ההתקדמות נשמרה; אפשר לנסות שוב.";
const char16_t LOOKAHEAD_TEXT[] = u"שגיאת קריאה בסוף מקטע. ניתן להמשיך מהשמירה.";
const char16_t VERIFY_TEXT[] = u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה.";
const char16_t RECORD_TEXT[] = u"לא ניתן לשמור תוצאות סריקה";
const char16_t CHECKPOINT_TEXT[] = u"שמירת התקדמות נכשלה. בדוק את כונן היעד.";
const char16_t SKIPCHECKPOINT_TEXT[] = u"שמירת התקדמות נכשלה";
const char16_t FIRSTCHECKPOINT_TEXT[] = u"לא ניתן לשמור התקדמות ביעד";
const char16_t FINISHED_TEXT[] = u"הסריקה הסתיימה. בחר קבצים לתצוגה מקדימה או לשחזור.";
const char16_t FINISHED_ERRORS_TEXT[] = u"הסריקה הסתיימה עם מקטעים שלא נקראו. בחר קבצים מהרשימה לשחזור.";
const char16_t UNREADABLE_TEXT[] = u"לא ניתן לקרוא את הקובץ שנבחר";
const char16_t COPYFAILED_TEXT[] = u"שחזור קובץ נכשל; בדוק מקום פנוי או שגיאות קריאה";
const char16_t RESTORED_TEXT[] = u"שחזור הקבצים שנבחרו הסתיים.";

// Which reads a fault touches: the scan's chunk reads are larger than one
// cache block; the cache fills of identification, the look-ahead, the key
// and the restore copy are one block or less.
// GONE: the device vanishes once a chunk read reaches from (the key's read
// of the last block comes first and must not end it); every read fails after.
enum Which { ANY, CHUNK, SMALL, GONE };
struct Fault {
  int64_t from, length;
  Which which;
};

struct Plan {
  std::vector<Fault> faults;
  int64_t vanishAfter = -1;  // reads after this many fail, as from a device that is gone
  int64_t reads = 0;
  int gone = 0;
  // Writes to the destination that fail with ENOSPC: records (24 bytes),
  // checkpoints (48 bytes), from the n-th such write on (0: the first), or
  // only the checkpoint at a given position.
  int64_t failRecordsFrom = -1, failCheckpointsFrom = -1, failCheckpointAt = -1;
  int64_t records = 0, checkpoints = 0;
} plan;

int faultyread(Handle h, int64_t offset, void* buf, uint32_t count) {
  plan.reads++;
  if (plan.vanishAfter >= 0 && plan.reads > plan.vanishAfter) {
    errno = EIO;
    return 0;
  }
  for (const Fault& f : plan.faults)
    if (f.which == GONE && count > K64 && offset + count > f.from) plan.gone = 1;
  if (plan.gone) {
    errno = EIO;
    return 0;
  }
  for (const Fault& f : plan.faults) {
    bool kind = f.which == ANY || (f.which == CHUNK) == (count > K64);
    if (kind && offset < f.from + f.length && f.from < offset + count) {
      errno = EIO;
      return 0;
    }
  }
  return readat(h, offset, buf, count);
}

int faultywrite(Handle h, int64_t offset, const void* buf, uint32_t count) {
  if (count == 24 && plan.failRecordsFrom >= 0 && plan.records++ >= plan.failRecordsFrom) {
    errno = ENOSPC;
    return 0;
  }
  if (count == 48) {
    int64_t pos = 0;
    std::memcpy(&pos, static_cast<const uint8_t*>(buf) + 24, 8);
    if ((plan.failCheckpointsFrom >= 0 && plan.checkpoints++ >= plan.failCheckpointsFrom) ||
        pos == plan.failCheckpointAt) {
      errno = ENOSPC;
      return 0;
    }
  }
  return writeat(h, offset, buf, count);
}

// How often the job showed text: exactly, or followed by the system's code.
int shown(const jobs::Report& r, const char16_t* text) {
  std::u16string t(text);
  int n = 0;
  for (const auto& x : r.texts) n += x == t || x.rfind(t + u" (", 0) == 0;
  return n;
}

struct Progress {
  int exists = 0;
  int64_t position = -1, errors = -1, found = -1;
};
Progress progress() {
  Progress p;
  auto b = jobs::readall(fs::path(jobs::sessiondir()) / "progress.dat");
  if (b.size() != 48) return p;
  p.exists = 1;
  std::memcpy(&p.position, b.data() + 24, 8);
  std::memcpy(&p.errors, b.data() + 32, 8);
  std::memcpy(&p.found, b.data() + 40, 8);
  return p;
}

std::vector<int64_t> indexoffsets() {
  auto b = jobs::readall(fs::path(jobs::sessiondir()) / "hits.dat");
  std::vector<int64_t> o;
  for (size_t at = 0; at + 24 <= b.size(); at += 24) {
    int64_t v;
    std::memcpy(&v, b.data() + at, 8);
    o.push_back(v);
  }
  return o;
}

// The MKV straddles two cache blocks, so that its copy reads the source
// again after its verification.
constexpr int64_t JPG = 1 * MiB + 512, PNG = 5 * MiB, MKV = 8 * MiB + K64 - 4096;
constexpr int64_t SIZE = 9 * MiB;

class Faults : public ::testing::Test {
 protected:
  jobs::TempDir tmp;
  fs::path image;
  std::vector<uint8_t> bytes;
  void SetUp() override {
    image = tmp.path / "source.img";
    bytes = jobs::image(SIZE, {{JPG, "pictures/baseline.jpg"}, {PNG, "pictures/interlaced.png"}, {MKV, "video/clip.mkv"}});
    jobs::writeall(image, bytes);
    plan = Plan{};
    sourceread = faultyread;
    filewrite = faultywrite;
  }
  void TearDown() override {
    heldreads = 1;
    checkpointthread = 1;
    sourceread = readat;
    filewrite = writeat;
  }
  jobs::Settings settings(const std::string& dest, int skip) {
    jobs::Settings s;
    s.source = image.string();
    s.dest = (tmp.path / dest).string();
    fs::create_directories(s.dest);
    s.skip = skip;
    return s;
  }
};

struct ScanRow {
  const char* name;
  int skip;
  // Identification's reads inside a chunk come from the chunk itself, so
  // only bytes beyond it reach the device through the cache; the rows that
  // fail an identification read take the cached path for every byte, the
  // one that bytes beyond a chunk take.
  int cached;
  std::vector<Fault> faults;
  int64_t failRecordsFrom, failCheckpointsFrom, failCheckpointAt;
  const char16_t* text;               // shown exactly once
  int completes;
  int64_t errors;                     // -1: at least one
  std::vector<int64_t> hits;          // offsets in the index afterwards
  int64_t position;                   // of "progress.dat" afterwards; -1: none
};

TEST_F(Faults, EveryReadAndWriteFailureOfTheScan) {
  const std::vector<ScanRow> rows = {
      {"chunk read fails", 0, 0, {{PNG, K64, ANY}}, -1, -1, -1, READFAIL_TEXT, 0, 0, {JPG}, 4 * MiB},
      {"chunk and its first 64 KiB fail, skipped", 1, 0, {{PNG, K64, ANY}}, -1, -1, -1, FINISHED_ERRORS_TEXT, 1, 1,
       {JPG, MKV}, SIZE},
      {"chunk fails, its first 64 KiB reads, skipped", 1, 0, {{6 * MiB, K64, ANY}}, -1, -1, -1, FINISHED_ERRORS_TEXT, 1,
       1, {JPG, PNG, MKV}, SIZE},
      {"device vanishes at the second chunk", 0, 0, {{4 * MiB + K64, 0, GONE}}, -1, -1, -1, READFAIL_TEXT, 0, 0, {JPG},
       4 * MiB},
      {"device vanishes at the second chunk, skipped", 1, 0, {{4 * MiB + K64, 0, GONE}}, -1, -1, -1,
       FINISHED_ERRORS_TEXT, 1, (SIZE - 4 * MiB) / K64, {JPG}, SIZE},
      {"look-ahead fails", 0, 0, {{4 * MiB, 16, SMALL}}, -1, -1, -1, LOOKAHEAD_TEXT, 0, 0, {}, 0},
      {"look-ahead fails, skipped", 1, 0, {{4 * MiB, 16, SMALL}}, -1, -1, -1, FINISHED_TEXT, 1, 0, {JPG, PNG, MKV}, SIZE},
      {"identification read fails", 0, 1, {{JPG + 1000, 1, SMALL}}, -1, -1, -1, VERIFY_TEXT, 0, 0, {}, 0},
      {"identification read fails, skipped", 1, 1, {{JPG + 1000, 1, SMALL}}, -1, -1, -1, FINISHED_ERRORS_TEXT, 1, -1,
       {PNG, MKV}, SIZE},
      {"key reads fail and do not count", 0, 0, {{0, 1, SMALL}, {SIZE - 1, 1, SMALL}}, -1, -1, -1, FINISHED_TEXT, 1, 0,
       {JPG, PNG, MKV}, SIZE},
      {"record write fails", 1, 0, {}, 0, -1, -1, RECORD_TEXT, 0, 0, {}, 0},
      {"second record write fails", 0, 0, {}, 1, -1, -1, RECORD_TEXT, 0, 0, {JPG}, 4 * MiB},
      {"first checkpoint fails", 0, 0, {}, -1, 0, -1, FIRSTCHECKPOINT_TEXT, 0, 0, {}, -1},
      {"checkpoint after a chunk fails", 1, 0, {}, -1, 1, -1, CHECKPOINT_TEXT, 0, 0, {JPG}, 0},
      {"checkpoint after a skipped block fails", 1, 0, {{PNG, K64, ANY}}, -1, -1, PNG + K64, SKIPCHECKPOINT_TEXT, 0, 1,
       {JPG}, PNG},
  };
  for (const ScanRow& row : rows) {
    SCOPED_TRACE(row.name);
    plan = Plan{};
    plan.faults = row.faults;
    plan.failRecordsFrom = row.failRecordsFrom;
    plan.failCheckpointsFrom = row.failCheckpointsFrom;
    plan.failCheckpointAt = row.failCheckpointAt;
    heldreads = row.cached ? 0 : 1;
    // A checkpoint that fails here fails alone, so every one must be tried
    // in its turn: none may be replaced by a newer one before it is written.
    checkpointthread = row.failCheckpointsFrom < 0 && row.failCheckpointAt < 0;
    jobs::Report r = jobs::run(jobscan, settings(row.name, row.skip));
    heldreads = 1;
    checkpointthread = 1;
    EXPECT_EQ(r.completed, row.completes) << jobs::texts(r);
    EXPECT_EQ(shown(r, row.text), 1) << jobs::texts(r);
    if (row.errors >= 0) {
      EXPECT_EQ(errors, row.errors);
    } else {
      EXPECT_GE(errors, 1);
    }
    EXPECT_EQ(indexoffsets(), row.hits);
    Progress p = progress();
    if (row.position < 0) {
      EXPECT_FALSE(p.exists);
    } else {
      EXPECT_EQ(p.position, row.position);
      // A checkpoint never counts a record that is not in the index.
      EXPECT_LE(p.found, static_cast<int64_t>(indexoffsets().size()));
    }
    // An ENOSPC failure shows the system's code after its text.
    if (row.failRecordsFrom >= 0 || row.failCheckpointsFrom >= 0 || row.failCheckpointAt >= 0) {
      EXPECT_TRUE(r.texts.size() >= 2 && r.texts[r.texts.size() - 1].find(u" 28)") != std::u16string::npos)
          << jobs::texts(r);
    }

    // Whatever stopped it, the same scan resumed over a healthy source ends
    // with every file, and nothing found before is lost or doubled.
    if (!row.completes) {
      plan = Plan{};
      jobs::Report again = jobs::run(jobscan, settings(row.name, row.skip));
      EXPECT_TRUE(again.completed) << jobs::texts(again);
      EXPECT_EQ(indexoffsets(), (std::vector<int64_t>{JPG, PNG, MKV}));
    }
  }
}

TEST_F(Faults, KeyReadsThatFailGiveAnotherFolderNotACountedError) {
  jobs::run(jobscan, settings("healthy", 0));
  std::string healthy = fs::path(jobs::sessiondir()).filename();
  plan.faults = {{0, 1, SMALL}};
  jobs::Report r = jobs::run(jobscan, settings("faulty", 0));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(errors, 0);
  EXPECT_NE(std::string(fs::path(jobs::sessiondir()).filename()), healthy);
}

// A restore over a source that vanishes at a chosen read: the reads of a
// healthy restore are counted first, so that the vanishing can be placed on
// the head read of the first file or on the last piece of the last copy.
TEST_F(Faults, RestoreReadFailures) {
  jobs::Settings s = settings("restore", 0);
  ASSERT_TRUE(jobs::run(jobscan, s).completed);
  fs::path folder = jobs::sessiondir();

  plan = Plan{};
  ASSERT_TRUE(jobs::run(joball, s).completed);
  int64_t total = plan.reads;
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("Recovered_", 0) == 0) fs::remove(e.path());
  // The key reads the first and the last block; every read after them
  // belongs to the restore itself.
  const int64_t keyreads = 2;

  struct Row {
    const char* name;
    int64_t vanishAfter;
    const char16_t* text;
    size_t kept;  // files restored before the failure
  };
  const std::vector<Row> rows = {
      {"the first file's head cannot be read", keyreads, UNREADABLE_TEXT, 0},
      {"the last piece of the last copy cannot be read", total - 1, COPYFAILED_TEXT, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind("Recovered_", 0) == 0) fs::remove(e.path());
    plan = Plan{};
    plan.vanishAfter = row.vanishAfter;
    jobs::Report r = jobs::run(joball, s);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(shown(r, row.text), 1) << jobs::texts(r);
    size_t restored = 0;
    for (auto& e : fs::directory_iterator(folder)) {
      std::string n = e.path().filename();
      EXPECT_EQ(n.find(".part"), std::string::npos) << n;
      if (n.rfind("Recovered_", 0) != 0) continue;
      restored++;
      int64_t at = std::stoll(n.substr(10), nullptr, 16);
      auto got = jobs::readall(e.path());
      ASSERT_LE(at + static_cast<int64_t>(got.size()), SIZE);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + at)) << n;
    }
    EXPECT_EQ(restored, row.kept);

    // Run again over the healthy source: the restore completes.
    plan = Plan{};
    jobs::Report again = jobs::run(joball, s);
    EXPECT_EQ(shown(again, RESTORED_TEXT), 1) << jobs::texts(again);
  }
}

}  // namespace
