// Read and write faults injected behind the engine's read and write seams:
// unreadable ranges (for every read, for the large chunk reads only, or for
// the small cached reads only), a device that vanishes after a given read,
// and writes to the destination that fail as on a full disk. Every read or
// write of a scan that can fail, with and without skipping: the job ends
// with that failure's text (or passes over the stretch), keeps what it had
// saved, and can resume; and the same for the restore copy.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/steps.h"
#include "tests/support/badsectors.h"
#include "tests/support/jobs.h"

namespace {

namespace fs = std::filesystem;
using jobs::Plant;

constexpr int64_t MiB = 1048576;
constexpr int64_t K64 = 65536;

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
  int64_t failed = 0;  // reads that failed
  int gone = 0;
  // Writes to the destination that fail with ENOSPC: of records, from
  // the one holding the n-th record on (0: the first); of checkpoints, from
  // the n-th on; or
  // only the checkpoint at a given position.
  int64_t failRecordsFrom = -1, failCheckpointsFrom = -1, failCheckpointAt = -1;
  int64_t checkpoints = 0;
} plan;

// The runner's hooks (0: the read, check or write fails; reads with EIO,
// the check with ENODEV, writes with ENOSPC).
int faultyread(int64_t offset, uint32_t count) {
  plan.reads++;
  plan.failed++;
  if (plan.vanishAfter >= 0 && plan.reads > plan.vanishAfter) return 0;
  for (const Fault& f : plan.faults)
    if (f.which == GONE && count > K64 && offset + count > f.from) plan.gone = 1;
  if (plan.gone) return 0;
  for (const Fault& f : plan.faults) {
    bool kind = f.which == ANY || (f.which == CHUNK) == (count > K64);
    if (kind && offset < f.from + f.length && f.from < offset + count) return 0;
  }
  plan.failed--;
  return 1;
}

// The check whether the source is still there fails once it has gone.
int faultyprobe() { return !(plan.gone || (plan.vanishAfter >= 0 && plan.reads > plan.vanishAfter)); }

int faultywrite(int64_t offset, uint32_t count) {
  // Records are written several at once: a write fails when it reaches the
  // index's n-th record.
  if (!harnesscheckpoint) return !(plan.failRecordsFrom >= 0 && (offset + count) / 24 > plan.failRecordsFrom);
  if ((plan.failCheckpointsFrom >= 0 && plan.checkpoints++ >= plan.failCheckpointsFrom) ||
      harnesswriting == plan.failCheckpointAt)
    return 0;
  return 1;
}

// How often the job showed text: exactly, or followed by the system's code.
int shown(const jobs::Report& r, Text text) {
  std::u16string t = form(text);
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
    H.onread = faultyread;
    H.onprobe = faultyprobe;
    H.onwrite = faultywrite;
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
  Text text;                          // shown exactly once
  int completes;
  int64_t errors;                     // -1: at least one
  std::vector<int64_t> hits;          // offsets in the index afterwards
  int64_t position;                   // of "progress.dat" afterwards; -1: none
};

TEST_F(Faults, EveryReadAndWriteFailureOfTheScan) {
  const std::vector<ScanRow> rows = {
      {"chunk read fails", 0, 0, {{PNG, K64, ANY}}, -1, -1, -1, TX_READFAILED, 0, 0, {JPG}, 4 * MiB},
      {"a 64 KiB stretch inside a find, skipped", 1, 0, {{PNG, K64, ANY}}, -1, -1, -1, TX_FINISHEDERRORS, 1, 1,
       {JPG, MKV}, SIZE},
      {"a 64 KiB stretch between finds, skipped", 1, 0, {{6 * MiB, K64, ANY}}, -1, -1, -1, TX_FINISHEDERRORS, 1, 1,
       {JPG, PNG, MKV}, SIZE},
      {"only the large read fails, skipped: nothing is lost", 1, 0, {{6 * MiB, K64, CHUNK}}, -1, -1, -1, TX_FINISHED,
       1, 0, {JPG, PNG, MKV}, SIZE},
      {"device vanishes at the second chunk", 0, 0, {{4 * MiB + K64, 0, GONE}}, -1, -1, -1, TX_READFAILED, 0, 0, {JPG},
       4 * MiB},
      // Gone is no bad stretch: the scan ends where it is, as without skip.
      {"device vanishes at the second chunk, skipped", 1, 0, {{4 * MiB + K64, 0, GONE}}, -1, -1, -1, TX_READFAILED, 0,
       0, {JPG}, 4 * MiB},
      {"look-ahead fails", 0, 0, {{4 * MiB, 16, SMALL}}, -1, -1, -1, TX_LOOKAHEADFAILED, 0, 1, {}, 0},
      {"look-ahead fails, skipped", 1, 0, {{4 * MiB, 16, SMALL}}, -1, -1, -1, TX_FINISHEDERRORS, 1, 1,
       {JPG, PNG, MKV}, SIZE},
      {"identification read fails", 0, 1, {{JPG + 1000, 1, SMALL}}, -1, -1, -1, TX_VERIFYFAILED, 0, 1, {}, 0},
      {"identification read fails, skipped", 1, 1, {{JPG + 1000, 1, SMALL}}, -1, -1, -1, TX_FINISHEDERRORS, 1, 1,
       {PNG, MKV}, SIZE},
      {"key reads fail and do not count", 0, 0, {{0, 1, SMALL}, {SIZE - 1, 1, SMALL}}, -1, -1, -1, TX_FINISHED, 1, 0,
       {JPG, PNG, MKV}, SIZE},
      {"record write fails", 1, 0, {}, 0, -1, -1, TX_RECORDFAILED, 0, 0, {}, 0},
      {"second record write fails", 0, 0, {}, 1, -1, -1, TX_RECORDFAILED, 0, 0, {JPG}, 4 * MiB},
      {"first checkpoint fails", 0, 0, {}, -1, 0, -1, TX_FIRSTCHECKPOINT, 0, 0, {}, -1},
      {"checkpoint after a chunk fails", 1, 0, {}, -1, 1, -1, TX_CHECKPOINTFAILED, 0, 0, {JPG}, 0},
      {"checkpoint after a chunk with an unreadable stretch fails", 1, 0, {{PNG, K64, ANY}}, -1, -1, 8 * MiB,
       TX_CHECKPOINTFAILED, 0, 1, {JPG}, 4 * MiB},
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
  std::string healthy = fs::path(jobs::sessiondir()).filename().string();
  plan.faults = {{0, 1, SMALL}};
  jobs::Report r = jobs::run(jobscan, settings("faulty", 0));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(errors, 0);
  EXPECT_NE(fs::path(jobs::sessiondir()).filename().string(), healthy);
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
    Text text;
    size_t kept;  // files restored before the failure
  };
  const std::vector<Row> rows = {
      {"the first file's head cannot be read", keyreads, TX_UNREADABLE, 0},
      {"the last piece of the last copy cannot be read", total - 1, TX_COPYFAILED, 2},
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
      std::string n = e.path().filename().string();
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
    EXPECT_EQ(shown(again, TX_RESTORED), 1) << jobs::texts(again);
  }
}

// Unreadable sectors around real files: every find whose own bytes can be
// read is found and restored, errors counts the runs, and a run costs a
// bounded number of failing reads: at most SALVAGE_FAILS for each read that
// meets it while it is not yet known (the chunks it lies in, and one read
// of the cache ahead of them).
TEST_F(Faults, UnreadableSectorsAroundFinds) {
  using namespace badsectors;
  bytes = badsectors::image();
  jobs::writeall(image, bytes);
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    plan = Plan{};
    int64_t bound = 0;
    for (const Bad& b : l.bads) {
      plan.faults.push_back({b.from, b.length, ANY});
      int64_t chunks = (b.from + b.length - 1) / (4 * MiB) - b.from / (4 * MiB) + 1;
      bound += SALVAGE_FAILS * (chunks + 1);
    }
    jobs::Settings s = settings(l.name, 1);
    // Failing reads of the scan alone: the restore below is another job.
    plan.failed = 0;
    jobs::Report r = jobs::run(jobscan, [&] {
      jobs::Settings t = s;
      t.mask = MASK;
      return t;
    }());
    int64_t failing = plan.failed;
    EXPECT_LE(failing, bound);
    RecordProperty(std::string("failing reads: ") + l.name, std::to_string(failing));
    std::printf("  %-60s runs %lld, failing reads %lld (bound %lld)\n", l.name,
                static_cast<long long>(runs(l.bads)), static_cast<long long>(failing), static_cast<long long>(bound));
    scanandrestore(l, s, bytes);
  }
}

// A source that goes away during a scan that skips unreadable stretches is
// no stretch to skip: the scan ends with the read error where it was, and
// once the source is back the resumed scan ends exactly as one that was
// never cut off, with the same index and checkpoint.
TEST_F(Faults, AVanishedSourceEndsTheScanAndResumesAsIfUncut) {
  using namespace badsectors;
  bytes = badsectors::image();
  jobs::writeall(image, bytes);
  // One run before the cut, one across it (counted once all the same), one after.
  const std::vector<Fault> bad = {
      {3 * MiB + 1536, 4096, ANY}, {4 * MiB - 1024, 2048, ANY}, {6 * MiB + 1536, 65536, ANY}};
  plan = Plan{};
  plan.faults = bad;
  jobs::Report whole = jobs::run(jobscan, settings("whole", 1));
  ASSERT_TRUE(whole.completed) << jobs::texts(whole);
  ASSERT_EQ(errors, 3);
  fs::path wholedir = jobs::sessiondir();

  plan = Plan{};
  plan.faults = bad;
  plan.faults.push_back({4 * MiB + 2 * K64, 0, GONE});
  jobs::Report cut = jobs::run(jobscan, settings("cut", 1));
  EXPECT_FALSE(cut.completed);
  EXPECT_EQ(shown(cut, TX_READFAILED), 1) << jobs::texts(cut);
  EXPECT_EQ(shown(cut, TX_FINISHEDERRORS), 0);
  Progress p = progress();
  EXPECT_EQ(p.position, 4 * MiB);
  EXPECT_EQ(p.errors, 2);

  plan = Plan{};
  plan.faults = bad;
  jobs::Report resumed = jobs::run(jobscan, settings("cut", 1));
  EXPECT_TRUE(resumed.completed) << jobs::texts(resumed);
  fs::path cutdir = jobs::sessiondir();
  EXPECT_EQ(jobs::readall(cutdir / "hits.dat"), jobs::readall(wholedir / "hits.dat"));
  EXPECT_EQ(jobs::readall(cutdir / "progress.dat"), jobs::readall(wholedir / "progress.dat"));
}

// ---- Salvage alone: one read of a chunk over a layout of bad sectors ----

struct Scraping {
  std::vector<badsectors::Bad> bads;
  int64_t failing = 0;
  int repeated = 0;  // failing reads asked for again
  std::vector<std::pair<int64_t, uint32_t>> failed;
} scraping;

uint8_t byteat(int64_t at) { return static_cast<uint8_t>(at * 7 + (at >> 9)); }

int layoutread(Handle, int64_t offset, void* buf, uint32_t count) {
  for (const auto& b : scraping.bads)
    if (offset < b.from + b.length && b.from < offset + count) {
      scraping.failing++;
      std::pair<int64_t, uint32_t> r{offset, count};
      if (std::find(scraping.failed.begin(), scraping.failed.end(), r) != scraping.failed.end()) scraping.repeated++;
      scraping.failed.push_back(r);
      errno = EIO;
      return 0;
    }
  for (uint32_t i = 0; i < count; i++) static_cast<uint8_t*>(buf)[i] = byteat(offset + i);
  return 1;
}

// Every unreadable sector is left out and every other one read; runs,
// islands and combs of both cost at most SALVAGE_FAILS failing reads for
// each run, and none is asked for twice. Islands at least one scraping step
// long (an eighth of the stretch around them, or one sector) are found;
// shorter ones may be taken for part of the run, and then cost nothing.
TEST(Salvage, ScrapingFindsTheIslandsOfABadStretchAtABoundedCost) {
  using badsectors::Bad;
  constexpr int64_t A = MiB, READ = ::CHUNK;  // the chunk read: [A, A + READ)
  struct Row {
    const char* name;
    std::vector<Bad> bads;
    int exact;  // every readable sector must be read
  };
  std::vector<Bad> wide, comb, sectors;
  for (int k = 0; k < 4; k++) wide.push_back({2 * MiB + 4608 + k * 33 * 16384, 16384});
  for (int k = 0; k < 8; k++) comb.push_back({3 * MiB + k * 5 * K64, K64});
  for (int k = 0; k < 32; k++) sectors.push_back({2 * MiB + k * 1024, 512});
  const Row rows[] = {
      {"one sector", {{2 * MiB + 7 * 512, 512}}, 1},
      {"1 MiB at an odd sector", {{2 * MiB + 1536, MiB}}, 1},
      {"the chunk's first and last sectors", {{A, 512}, {A + READ - 512, 512}}, 1},
      {"two runs far apart", {{A + 1536, 4096}, {4 * MiB + 4608, K64}}, 1},
      {"a 4 KiB island the middle probe misses", {{3 * MiB - 4096, 4096}, {3 * MiB + 4096, 16384}}, 1},
      {"a 4 KiB island after a long run", {{3 * MiB - 2 * K64, 2 * K64}, {3 * MiB + 4096, 4096}}, 1},
      {"four 16 KiB runs with 512 KiB islands", wide, 1},
      {"eight 64 KiB runs with 256 KiB islands, shorter than the step", comb, 0},
      {"every other sector", sectors, 0},
  };
  auto saved = sourceread;
  int64_t size = driveSize;
  sourceread = layoutread;
  driveSize = 8 * MiB;
  std::vector<uint8_t> buf(READ);
  std::vector<uint64_t> bits(READ / SECTOR / 64);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scraping = Scraping{};
    scraping.bads = row.bads;
    forgetruns();
    errors = 0;
    Holes holes{bits.data(), 0, 0};
    clearholes(&holes, A, READ);
    EXPECT_EQ(salvage(A, A + READ, buf.data(), &holes), 0);
    for (int64_t s = A; s < A + READ; s += SECTOR) {
      bool bad = false;
      for (const Bad& b : row.bads) bad = bad || (s < b.from + b.length && b.from < s + SECTOR);
      bool hole = holed(&holes, s, s + SECTOR) != 0;
      EXPECT_TRUE(hole || !bad) << "unreadable sector " << s << " not left out";
      EXPECT_TRUE(!row.exact || bad || !hole) << "readable sector " << s << " left out";
      bool same = buf[s - A] == byteat(s) && buf[s - A + SECTOR - 1] == byteat(s + SECTOR - 1);
      ASSERT_TRUE(hole || same) << "sector " << s << " read wrong";
    }
    if (row.exact) {
      EXPECT_EQ(errors, badsectors::runs(row.bads));
    }
    EXPECT_LE(scraping.failing, SALVAGE_FAILS * errors);
    EXPECT_EQ(scraping.repeated, 0);
    std::printf("  %-62s runs %lld, failing reads %lld\n", row.name, static_cast<long long>(errors),
                static_cast<long long>(scraping.failing));
  }
  forgetruns();
  errors = 0;
  sourceread = saved;
  driveSize = size;
}


// Random layouts in one chunk read: sparse or crowded, sectors to 1 MiB.
// The bound holds whatever the scraping meets, no failed read is asked for
// again, and every sector left in is read right.
TEST(Salvage, RandomLayoutsKeepTheBound) {
  using badsectors::Bad;
  constexpr int64_t A = MiB, READ = ::CHUNK;
  auto saved = sourceread;
  int64_t size = driveSize;
  sourceread = layoutread;
  driveSize = 8 * MiB;
  std::vector<uint8_t> buf(READ);
  std::vector<uint64_t> bits(READ / SECTOR / 64);
  std::mt19937_64 rng(3);
  int64_t worst = 0;
  for (int trial = 0; trial < 500; trial++) {
    SCOPED_TRACE("layout " + std::to_string(trial));
    std::vector<Bad> bads;
    int n = 1 + static_cast<int>(rng() % 40);
    int64_t longest = int64_t{512} << (rng() % 12);
    for (int k = 0; k < n; k++) {
      int64_t from = A + static_cast<int64_t>(rng() % (READ / 512)) * 512;
      int64_t length = (1 + static_cast<int64_t>(rng() % (longest / 512))) * 512;
      // Every third layout crowds its runs into 256 KiB.
      if (trial % 3 == 0) from = A + 2 * MiB + (from - A) % (256 * 1024);
      bads.push_back({from, std::min(length, A + READ - from)});
    }
    scraping = Scraping{};
    scraping.bads = bads;
    forgetruns();
    errors = 0;
    Holes holes{bits.data(), 0, 0};
    clearholes(&holes, A, READ);
    ASSERT_EQ(salvage(A, A + READ, buf.data(), &holes), 0);
    for (int64_t s = A; s < A + READ; s += SECTOR) {
      bool bad = false;
      for (const Bad& b : bads) bad = bad || (s < b.from + b.length && b.from < s + SECTOR);
      bool hole = holed(&holes, s, s + SECTOR) != 0;
      ASSERT_TRUE(hole || !bad) << "unreadable sector " << s << " not left out";
      bool same = buf[s - A] == byteat(s) && buf[s - A + SECTOR - 1] == byteat(s + SECTOR - 1);
      ASSERT_TRUE(hole || same) << "sector " << s << " read wrong";
    }
    ASSERT_LE(scraping.failing, SALVAGE_FAILS * errors);
    ASSERT_EQ(scraping.repeated, 0);
    worst = std::max(worst, (scraping.failing + errors - 1) / errors);
  }
  std::printf("  the most failing reads for one run: %lld\n", static_cast<long long>(worst));
  forgetruns();
  errors = 0;
  sourceread = saved;
  driveSize = size;
}

// Where the counted runs lie is kept beside the checkpoint and in step with
// it: a scan stopped after any chunk or at any find and then resumed, or
// cut by a crash on either side of the checkpoint's replacement, ends with
// the same "unreadable.dat" (and index and checkpoint) as one that ran
// through; and in each crash state a reader finds the record of the
// checkpoint that is in place.
int64_t stopcarve = -1;
CarveResult stoppingcarver(const SourceView* v, int64_t o, const uint8_t* head, uint32_t m) {
  if (o >= stopcarve) stopping.store(1);
  return identify(v, o, head, m);
}

std::vector<std::pair<int64_t, int64_t>> placesin(const std::vector<uint8_t>& file) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (size_t at = 32; at + 16 + 16 <= file.size(); at += 16) {
    int64_t o, l;
    std::memcpy(&o, file.data() + at, 8);
    std::memcpy(&l, file.data() + at + 8, 8);
    out.push_back({o, l});
  }
  return out;
}

TEST_F(Faults, UnreadablePlacesStayInStepWithTheCheckpoint) {
  using namespace badsectors;
  bytes = badsectors::image();
  jobs::writeall(image, bytes);
  // One run inside the first chunk, one across its end (cut there by the
  // checkpoint), one after a find and one in the last chunk.
  const std::vector<Bad> bads = {
      {3 * MiB + 1536, 4096}, {4 * MiB - 1024, 2048}, {6 * MiB + 1536, K64}, {8 * MiB + K64 + 512, 512}};
  auto faults = [&] {
    plan = Plan{};
    for (const Bad& b : bads) plan.faults.push_back({b.from, b.length, ANY});
  };
  struct Files {
    std::vector<uint8_t> hits, progress, kept;
  };
  auto files = [](const fs::path& d) {
    return Files{jobs::readall(d / "hits.dat"), jobs::readall(d / "progress.dat"), jobs::readall(d / "unreadable.dat")};
  };
  std::vector<Files> at;  // after every checkpoint of the scan that runs through
  H.onupdate = [&] {
    Files f = files(jobs::sessiondir());
    if (at.empty() || at.back().progress != f.progress) at.push_back(f);
  };
  faults();
  jobs::Report whole = jobs::run(jobscan, settings("whole", 1));
  H.onupdate = nullptr;
  ASSERT_TRUE(whole.completed) << jobs::texts(whole);
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(keptplaces(), merged(bads));
  fs::path wholedir = jobs::sessiondir();
  Files want = files(wholedir);
  ASSERT_GE(at.size(), 4u);
  auto resumes = [&](const std::string& dest) {
    faults();
    jobs::Report r = jobs::run(jobscan, settings(dest, 1));
    EXPECT_TRUE(r.completed) << jobs::texts(r);
    fs::path d = jobs::sessiondir();
    Files got = files(d);
    EXPECT_EQ(got.hits, want.hits);
    EXPECT_EQ(got.progress, want.progress);
    EXPECT_EQ(placesin(got.kept), placesin(want.kept));
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_FALSE(fs::exists(d / "unreadable.tmp"));
  };

  for (size_t k = 1; k <= at.size(); k++) {
    SCOPED_TRACE("stopped after checkpoint " + std::to_string(k));
    size_t seen = 0;
    H.onupdate = [&] {
      if (++seen == k) stopping.store(1);
    };
    faults();
    jobs::run(jobscan, settings("stop" + std::to_string(k), 1));
    H.onupdate = nullptr;
    resumes("stop" + std::to_string(k));
  }
  for (const badsectors::Planted& p : PLANTS) {
    SCOPED_TRACE(std::string("stopped at ") + p.fixture);
    stopcarve = p.at;
    carver = stoppingcarver;
    faults();
    std::string dest = std::string("at") + std::to_string(p.at);
    jobs::run(jobscan, settings(dest, 1));
    carver = identify;
    Progress stopped = progress();
    EXPECT_EQ(stopped.position, p.at);
    // Runs the scan met beyond the find are not counted yet, nor kept.
    std::vector<std::pair<int64_t, int64_t>> counted;
    for (const auto& r : merged(bads))
      if (r.first < p.at) counted.push_back(r);
    EXPECT_EQ(stopped.errors, static_cast<int64_t>(counted.size()));
    EXPECT_EQ(keptplaces(), counted);
    resumes(dest);
  }

  // The index as a checkpoint leaves it: the scan only appends records and
  // flushes those a checkpoint counts before writing it, so it is the
  // finished index's first records, as many as the checkpoint counts. It is
  // taken from there because on Windows the index cannot be read while the
  // scan runs: the scan holds it without sharing, as its lock against a
  // second scan. Where it can be read meanwhile (on Linux), it must be
  // exactly that.
  auto indexat = [&](const Files& f) {
    std::vector<uint8_t> none;
    EXPECT_EQ(f.progress.size(), 48u);
    if (f.progress.size() != 48) return none;
    int64_t count;
    std::memcpy(&count, f.progress.data() + 40, 8);
    EXPECT_TRUE(count >= 0 && static_cast<uint64_t>(count) * 24 <= want.hits.size()) << count;
    if (count < 0 || static_cast<uint64_t>(count) * 24 > want.hits.size()) return none;
    std::vector<uint8_t> hits(want.hits.begin(), want.hits.begin() + 24 * count);
    if (!f.hits.empty()) {
      EXPECT_EQ(f.hits, hits);
    }
    return hits;
  };
  // A crash after "unreadable.tmp" is written, before or after the
  // checkpoint is replaced. (Such a checkpoint is written by the scan
  // itself, not handed to the writer thread, so the files read at its
  // update are the ones it left.)
  const std::string name = wholedir.filename().string();
  int crashes = 0;
  for (size_t i = 0; i + 1 < at.size(); i++) {
    if (at[i + 1].kept.empty() || at[i + 1].kept == at[i].kept) continue;
    for (int replaced = 0; replaced < 2; replaced++) {
      SCOPED_TRACE("crash at checkpoint " + std::to_string(i + 1) + (replaced ? ", after" : ", before") +
                   " its replacement");
      std::string dest = "crash" + std::to_string(i) + "-" + std::to_string(replaced);
      fs::path d = settings(dest, 1).dest;
      fs::create_directories(d / name);
      jobs::writeall(d / name / "hits.dat", indexat(at[i + 1]));
      jobs::writeall(d / name / "progress.dat", at[i + replaced].progress);
      if (!at[i].kept.empty()) jobs::writeall(d / name / "unreadable.dat", at[i].kept);
      jobs::writeall(d / name / "unreadable.tmp", at[i + 1].kept);
      std::vector<Stretch> seen;
      Handle dir = folderopen(fs::path(d / name).u16string().c_str());
      EXPECT_EQ(keptruns(dir, key, driveSize, &seen), RUNS_KEPT);
      fileclose(dir);
      std::vector<std::pair<int64_t, int64_t>> places;
      for (const Stretch& r : seen) places.push_back({r.offset, r.length});
      EXPECT_EQ(places, placesin(at[i + replaced].kept));
      resumes(dest);
      crashes++;
    }
  }
  EXPECT_GE(crashes, 4);

  // A fresh scan (no checkpoint) over a source that now reads whole leaves
  // no record of an earlier scan's runs behind.
  fs::remove(wholedir / "progress.dat");
  fs::remove(wholedir / "hits.dat");
  plan = Plan{};
  jobs::Report fresh = jobs::run(jobscan, settings("whole", 1));
  EXPECT_TRUE(fresh.completed) << jobs::texts(fresh);
  EXPECT_EQ(errors, 0);
  EXPECT_FALSE(fs::exists(wholedir / "unreadable.dat"));
  EXPECT_EQ(keptplaces(), (std::vector<std::pair<int64_t, int64_t>>{}));
}

}  // namespace
