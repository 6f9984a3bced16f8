// Real read errors from the kernel: the scan reads a file on a small FUSE
// file system (tests/faultfs) that answers EIO on chosen ranges, and a
// read-only loop device over that file is offered as a drive. Needs root and
// /dev/fuse; elsewhere every test here is skipped and says why.
#ifdef __linux__
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/badsectors.h"
#include "tests/support/jobs.h"

namespace {

using jobs::Plant;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1048576;
constexpr int64_t K64 = 65536;

struct Bad {
  int64_t from, length;
};

// Files far from every bad range, so that identification never reads into
// one and the error count is the count of unreadable stretches alone.
const std::vector<Plant> PLANTS = {
    {1 * MiB + 512, "pictures/baseline.jpg"},
    {7 * MiB, "pictures/interlaced.png"},
    {12 * MiB + 4096, "video/clip.mkv"},
};
// Four unreadable stretches: two apart inside one chunk, one across a chunk
// boundary (one run, however many reads meet it), and a single sector.
const std::vector<Bad> BADS = {
    {3 * MiB, K64}, {3 * MiB + 3 * K64, K64}, {8 * MiB - K64, 2 * K64}, {11 * MiB + 4096, 512}};
constexpr int64_t BAD_STRETCHES = 4;
constexpr int64_t IMAGE_SIZE = 16 * MiB;

std::string skipreason() {
#ifndef QM_FAULTFS
  return "faultfs was not built (no fuse3 development files)";
#else
  if (getuid() != 0) return "not root: FUSE mounts need root here";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (system("command -v fusermount3 >/dev/null 2>&1") != 0) return "no fusermount3";
  return "";
#endif
}

class FaultFs : public ::testing::TestWithParam<int> {
 protected:
  jobs::TempDir tmp;
  fs::path backing, mnt, dest;
  pid_t daemon = -1;
  std::string loopdev;

  void SetUp() override {
    std::string why = skipreason();
    if (!why.empty()) GTEST_SKIP() << "FUSE read-fault test skipped: " << why;
    backing = tmp.path / "backing.img";
    mnt = tmp.path / "mnt";
    dest = tmp.path / "dest";
    fs::create_directories(mnt);
    fs::create_directories(dest);
    jobs::writeall(backing, jobs::image(IMAGE_SIZE, PLANTS));
  }

  // Mounts faultfs over the image, with the kernel's page cache or without
  // (the test's parameter), answering EIO on bads.
  // The daemon dies once the first chunk is checkpointed: from then on every
  // read fails, as when a failing disk drops off the bus.
  void vanishafterfirstchunk() {
    H.onupdate = [this] {
      if (daemon > 0 && lastPos >= 4 * MiB) {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        daemon = -1;
      }
    };
  }
  void mount(const std::vector<Bad>& bads, int64_t shortest = 0, int64_t size = IMAGE_SIZE) {
#ifdef QM_FAULTFS
    std::vector<std::string> args = {QM_FAULTFS, backing.string(), mnt.string()};
    if (GetParam()) args.push_back("--direct");
    if (shortest) {
      args.push_back("--short");
      args.push_back(std::to_string(shortest));
    }
    for (const Bad& b : bads) {
      args.push_back("--bad");
      args.push_back(std::to_string(b.from) + ":" + std::to_string(b.length));
    }
    daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Wait for the mount to answer (a readiness wait, not a measurement).
    for (int i = 0; i < 500; i++) {
      struct stat st;
      if (stat((mnt / "image").c_str(), &st) == 0 && st.st_size == size) return;
      int status;
      if (waitpid(daemon, &status, WNOHANG) == daemon) {
        daemon = -1;
        FAIL() << "faultfs ended before mounting";
      }
      usleep(10000);
    }
    FAIL() << "faultfs did not mount";
#else
    (void)bads;
    (void)shortest;
    (void)size;
#endif
  }

  // Ends the file system (a live or a killed daemon alike).
  void unmount() {
    jobs::shell("fusermount3 -u -z " + mnt.string() + " 2>&1");
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
      daemon = -1;
    }
  }

  void TearDown() override {
    if (!loopdev.empty()) jobs::shell("losetup -d " + loopdev + " 2>&1");
    if (daemon > 0) {
      jobs::shell("fusermount3 -u -z " + mnt.string() + " 2>&1");
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    } else if (!mnt.empty()) {
      jobs::shell("fusermount3 -u -z " + mnt.string() + " 2>/dev/null");
    }
  }

  jobs::Settings settings(int skip) {
    jobs::Settings s;
    s.source = (mnt / "image").string();
    s.dest = dest.string();
    s.skip = skip;
    return s;
  }
};

int64_t progressposition() {
  auto b = jobs::readall(fs::path(jobs::sessiondir()) / "progress.dat");
  EXPECT_EQ(b.size(), 48u);
  int64_t pos = 0;
  if (b.size() == 48) std::memcpy(&pos, b.data() + 24, 8);
  return pos;
}

// The offsets of the planted files, as a scan of the healthy backing file
// finds them.
std::vector<int64_t> offsets(const std::vector<Hit>& hits) {
  std::vector<int64_t> o;
  for (const Hit& h : hits) o.push_back(h.offset);
  return o;
}

TEST_P(FaultFs, StopsAtTheFirstBadChunkThenSkipCountsExactlyThePlantedStretches) {
  mount(BADS);
  jobs::Report failed = jobs::run(jobscan, settings(0));
  EXPECT_FALSE(failed.completed);
  EXPECT_EQ(jobs::count(failed, form(TX_READFAILED)), 1) << jobs::texts(failed);
  // The first chunk holds the first bad stretch: nothing was tested, and the
  // checkpoint still says 0.
  EXPECT_EQ(progressposition(), 0);

  jobs::Report skipped = jobs::run(jobscan, settings(1));
  EXPECT_TRUE(skipped.completed) << jobs::texts(skipped);
  EXPECT_EQ(errors, BAD_STRETCHES);
  EXPECT_EQ(jobs::count(skipped, form(TX_FINISHEDERRORS)), 1) << jobs::texts(skipped);
  EXPECT_EQ(progressposition(), IMAGE_SIZE);
  std::vector<int64_t> want;
  for (const Plant& p : PLANTS) want.push_back(p.at);
  EXPECT_EQ(offsets(skipped.hits), want);
}

TEST_P(FaultFs, AVanishedDeviceEndsTheScanAtTheLastGoodChunk) {
  mount({});
  vanishafterfirstchunk();
  jobs::Report r = jobs::run(jobscan, settings(0));
  H.onupdate = nullptr;
  ASSERT_EQ(daemon, -1) << "the scan never reached 4 MiB";
  EXPECT_FALSE(r.completed);
  // The second chunk may have been read ahead while the first was tested,
  // before the device vanished: the read that fails is then the look-ahead
  // at its end, or, where the kernel's page cache still serves that, the
  // third chunk's read, and the second chunk, read whole, is the last good
  // one.
  EXPECT_EQ(jobs::count(r, form(TX_READFAILED)) + jobs::count(r, form(TX_LOOKAHEADFAILED)), 1) << jobs::texts(r);
  const int64_t last = progressposition();
  EXPECT_TRUE(last == 4 * MiB || (!GetParam() && last == 8 * MiB)) << last;
  // The finds below it are in the index, counted by the checkpoint.
  auto index = jobs::readall(fs::path(jobs::sessiondir()) / "hits.dat");
  size_t below = 0;
  for (const Plant& p : PLANTS) below += p.at < last;
  ASSERT_EQ(index.size(), 24u * below);
  for (size_t i = 0; i < below; i++) {
    int64_t at = 0;
    std::memcpy(&at, index.data() + 24 * i, 8);
    EXPECT_EQ(at, PLANTS[i].at);
  }
}

TEST_P(FaultFs, AVanishedDeviceWithSkipEndsTheScanAndResumesAsIfUncut) {
  // The uninterrupted scan of the same faults, into another folder.
  mount(BADS);
  jobs::Settings whole = settings(1);
  whole.dest = (tmp.path / "whole").string();
  fs::create_directories(whole.dest);
  jobs::Report w = jobs::run(jobscan, whole);
  ASSERT_TRUE(w.completed) << jobs::texts(w);
  fs::path wholedir = jobs::sessiondir();
  unmount();

  mount(BADS);
  vanishafterfirstchunk();
  jobs::Report r = jobs::run(jobscan, settings(1));
  H.onupdate = nullptr;
  ASSERT_EQ(daemon, -1) << "the scan never reached 4 MiB";
  // What the kernel read ahead before the daemon died may still be served
  // from its page cache; the check past that cache finds the source gone.
  EXPECT_FALSE(r.completed);
  // (The second chunk may have been read ahead before the device vanished:
  // the read that finds it gone is then the look-ahead at its end.)
  EXPECT_EQ(jobs::count(r, form(TX_READFAILED)) + jobs::count(r, form(TX_LOOKAHEADFAILED)), 1) << jobs::texts(r);
  EXPECT_EQ(jobs::count(r, form(TX_FINISHEDERRORS)), 0) << jobs::texts(r);
  EXPECT_EQ(progressposition(), 4 * MiB);

  // The device comes back: the scan goes on from there and ends as if it
  // had never been cut off.
  unmount();
  mount(BADS);
  jobs::Report resumed = jobs::run(jobscan, settings(1));
  EXPECT_TRUE(resumed.completed) << jobs::texts(resumed);
  fs::path cutdir = jobs::sessiondir();
  EXPECT_EQ(jobs::readall(cutdir / "hits.dat"), jobs::readall(wholedir / "hits.dat"));
  EXPECT_EQ(jobs::readall(cutdir / "progress.dat"), jobs::readall(wholedir / "progress.dat"));
}

TEST_P(FaultFs, ALoopDeviceOverTheFileIsRefusedAsADrive) {
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "loop device test skipped: no /dev/loop-control";
  mount({});
  int status = 0;
  loopdev = jobs::shell("losetup -f --show -r " + (mnt / "image").string() + " 2>/dev/null", &status);
  if (status != 0 || loopdev.rfind("/dev/loop", 0) != 0) {
    loopdev.clear();
    GTEST_SKIP() << "loop device test skipped: losetup could not attach the FUSE file";
  }
  jobs::Settings s = settings(0);
  s.source = loopdev;
  auto before = jobs::snapshot(dest);
  jobs::Report r = jobs::run(jobscan, s);
  EXPECT_FALSE(r.completed);
  // The disks behind a FUSE file cannot be established, so no destination
  // can be proven to lie elsewhere.
  EXPECT_EQ(jobs::count(r, form(TX_UNVERIFIED)), 1) << jobs::texts(r);
  EXPECT_EQ(r.texts.size(), 2u) << jobs::texts(r);
  EXPECT_EQ(jobs::snapshot(dest), before);
}

Handle blockdevice = NOHANDLE;
int readblockdevice(Handle, int64_t offset, void* buf, uint32_t count) {
  return readat(blockdevice, offset, buf, count);
}

TEST_P(FaultFs, SkipCountsExactlyThroughABufferedBlockDevice) {
  // A drive source is a block device read through the kernel's page cache
  // with read-ahead: a failed 4 MiB chunk must not make the healthy 64 KiB
  // pieces next to a bad stretch fail too. The loop device cannot be scanned
  // as a drive (its disks are unknown), so the image job reads it through
  // the engine's read seam, opened the way a drive source is opened.
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "loop device test skipped: no /dev/loop-control";
  mount(BADS);
  int status = 0;
  loopdev = jobs::shell("losetup -f --show -r " + (mnt / "image").string() + " 2>/dev/null", &status);
  if (status != 0 || loopdev.rfind("/dev/loop", 0) != 0) {
    loopdev.clear();
    GTEST_SKIP() << "loop device test skipped: losetup could not attach the FUSE file";
  }
  static SourceInfo info;
  char16_t name[TEXTMAX];
  ASSERT_TRUE(toutf16(loopdev.c_str(), name, TEXTMAX));
  ASSERT_TRUE(sourceopen(name, 0, &info));
  ASSERT_EQ(info.drive, 1);
  ASSERT_EQ(info.size, IMAGE_SIZE);
  blockdevice = info.handle;
  sourceread = readblockdevice;
  jobs::Report r = jobs::run(jobscan, settings(1));
  sourceread = readat;
  fileclose(blockdevice);
  EXPECT_TRUE(r.completed) << jobs::texts(r);
  EXPECT_EQ(errors, BAD_STRETCHES);
  std::vector<int64_t> want;
  for (const Plant& p : PLANTS) want.push_back(p.at);
  EXPECT_EQ(offsets(r.hits), want);
}

// Real EIO from the kernel for the table of unreadable layouts around real
// files: every readable find is found and restored byte for byte, and
// errors counts the runs. The kernel passes reads through unchanged here, as
// a disk read without a cache does (through a page cache a bad sector spoils
// its whole 4 KiB page).
TEST_P(FaultFs, UnreadableSectorsAroundFinds) {
  if (!GetParam()) GTEST_SKIP() << "the layouts are sector-exact only without the page cache";
  std::vector<uint8_t> bytes = badsectors::image();
  jobs::writeall(backing, bytes);
  for (const badsectors::Layout& l : badsectors::layouts()) {
    SCOPED_TRACE(l.name);
    std::vector<Bad> bads;
    for (const auto& b : l.bads) bads.push_back({b.from, b.length});
    mount(bads, 0, badsectors::SIZE);
    jobs::Settings s = settings(1);
    s.dest = (tmp.path / l.name).string();
    fs::create_directories(s.dest);
    badsectors::scanandrestore(l, s, bytes);
    unmount();
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, FaultFs, ::testing::Values(1, 0), [](const auto& info) {
  return info.param ? std::string("DirectIo") : std::string("PageCache");
});

// Short answers exist only where the kernel passes reads through unchanged.
class ShortReads : public FaultFs {};

TEST_P(ShortReads, EveryReadAnsweredInOddPiecesGivesTheSameScan) {
  // 40,000 bytes at a time: no chunk or cache block comes back whole. (The
  // short answer just before a bad range is met in the tests above.)
  mount({}, 40000);
  jobs::Report r = jobs::run(jobscan, settings(0));
  EXPECT_TRUE(r.completed) << jobs::texts(r);
  EXPECT_EQ(errors, 0);
  std::vector<int64_t> want;
  for (const Plant& p : PLANTS) want.push_back(p.at);
  EXPECT_EQ(offsets(r.hits), want);

  // A restore copies through the same short answers, byte for byte.
  jobs::Report restored = jobs::run(joball, settings(0));
  EXPECT_TRUE(restored.completed) << jobs::texts(restored);
  auto image = jobs::readall(backing);
  for (const Hit& h : r.hits) {
    char16_t name[TEXTMAX];
    filename(name, static_cast<uint64_t>(h.offset), h.type, u"Recovered_");
    auto got = jobs::readall(fs::path(jobs::sessiondir()) / jobs::utf8(name));
    ASSERT_EQ(got.size(), static_cast<size_t>(h.length));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + h.offset));
  }
}

INSTANTIATE_TEST_SUITE_P(Direct, ShortReads, ::testing::Values(1));

}  // namespace
#endif
