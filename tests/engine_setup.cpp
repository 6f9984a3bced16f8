// A job's set-up on Linux: opening the source, the per-source folder, the
// checkpoint and the result index. Every failure is shown once, ends the
// job, and leaves what was saved as it was.
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <set>

#include "tests/support/jobs.h"

namespace {

const std::string OGG = "OggS";

struct SetupTest : ::testing::Test {
  TempDir d;
  std::string img, dest;
  void SetUp() override {
    resetengine();
    img = d / "img";
    dest = d / "dest";
    fs::create_directory(dest);
    makeimage(img, 100000, {{1000, OGG}, {5000, OGG}, {9000, OGG}, {20000, OGG}});
  }
  // A stopped scan: the folder with an empty index and a checkpoint at 0.
  std::string prime() {
    stopping.store(1);
    runjob(jobscan, img, dest);
    stopping.store(0);
    return sessiondir();
  }
  void patchprogress(const std::string& dir, int64_t pos, int64_t counted) {
    Bytes b = readfile(dir + "/progress.dat");
    ASSERT_EQ(b.size(), 48u);
    std::memcpy(b.data() + 24, &pos, 8);
    std::memcpy(b.data() + 40, &counted, 8);
    writefile(dir + "/progress.dat", b);
  }
  // Everything under the destination, with contents, to show nothing moved.
  std::map<std::string, Bytes> snapshot() {
    std::map<std::string, Bytes> out;
    for (auto& e : fs::recursive_directory_iterator(dest)) {
      auto st = fs::symlink_status(e.path());
      out[e.path().string()] = fs::is_regular_file(st) ? readfile(e.path().string()) : Bytes{static_cast<uint8_t>(st.type())};
    }
    return out;
  }
  // The reports of a job that failed with text: clear, opening text, the
  // text once and last, the end.
  void expectfailed(const std::string& text) {
    EXPECT_FALSE(completed);
    auto s = statuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), text), 1) << laststatus();
    EXPECT_EQ(laststatus(), text);
    ASSERT_FALSE(H.reports.empty());
    EXPECT_EQ(H.reports.front().msg, job == jobscan ? MSG_CLEAR : MSG_STATUS);
    EXPECT_EQ(H.reports.back().msg, MSG_DONE);
  }
};

TEST_F(SetupTest, SourcesThatAreNotAnImageOrADrive) {
  fs::create_directory(d / "folder");
  fs::create_symlink(img, d / "link");
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  makeimage(d / "empty", 0);
  struct Case {
    std::string source, text;
  } cases[] = {
      {"", he(TX_BADPATH)},
      {std::string(1024, 'a'), he(TX_BADPATH)},
      {d / "missing", he(TX_NOTREGULAR)},
      {d / "folder", he(TX_NOTREGULAR)},
      {d / "link", he(TX_NOTREGULAR)},
      {d / "fifo", he(TX_NOTREGULAR)},  // never waited on
      {"/dev/null", he(TX_NOTREGULAR)},
      {d / "empty", he(TX_IMAGEUNREADABLE, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 80));
    resetengine();
    if (c.source.size() >= 1024) {
      // Longer than the source field holds: the field is filled directly.
      for (size_t i = 0; i < TEXTMAX - 1; i++) src[i] = u'a';
      src[TEXTMAX - 1] = 0;
      settext(dst, dest);
      scan(nullptr);
    } else {
      runjob(jobscan, c.source, dest);
    }
    expectfailed(c.text);
    EXPECT_EQ(count(MSG_UPDATE), 0);  // the size is unknown, so no position
    EXPECT_EQ(ready, 0);
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

// The machine's own disk cannot be opened, even by root: that is the
// drive's "cannot open" text with the system's code, not an image failure.
TEST_F(SetupTest, DriveThatCannotBeOpened) {
  const char* disk = "/dev/vda";
  struct stat st;
  if (stat(disk, &st) != 0 || !S_ISBLK(st.st_mode)) GTEST_SKIP() << "no /dev/vda on this machine";
  int f = open(disk, O_RDONLY);
  if (f >= 0) {
    close(f);
    GTEST_SKIP() << "/dev/vda can be opened here";
  }
  int code = errno;
  runjob(jobscan, disk, dest);
  expectfailed(he(TX_DRIVEDENIED, code));
  EXPECT_TRUE(fs::is_empty(dest));
}

// A block device is a drive whatever path leads to it: a loop device over
// the image, named directly or through a link, gets the destination checks
// (which here cannot pass: the destination is on the very disk the image is
// on) and nothing is written.
TEST_F(SetupTest, BlockDeviceIsADriveEvenThroughALink) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || system("command -v losetup >/dev/null") != 0)
    GTEST_SKIP() << "needs root, /dev/loop-control and losetup";
  std::string cmd = "losetup -f --show -r " + img + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char dev[64] = {};
  if (!p || !fgets(dev, sizeof dev, p)) {
    if (p) pclose(p);
    GTEST_SKIP() << "no free loop device";
  }
  pclose(p);
  std::string loop = dev;
  loop.erase(loop.find_last_not_of("\n") + 1);
  struct Detach {
    std::string dev;
    ~Detach() { (void)!system(("losetup -d " + dev).c_str()); }
  } detach{loop};
  fs::create_symlink(loop, d / "disklink");
  const std::set<std::string> destTexts = {
      he(TX_SYSTEMDRIVE),
      he(TX_UNVERIFIED),
      he(TX_SAMEDISK),
  };
  // A device of size 0 (a loop device over an empty file) holds nothing to scan.
  makeimage(d / "empty", 0);
  FILE* q = popen(("losetup -f --show -r " + (d / "empty") + " 2>/dev/null").c_str(), "r");
  char edev[64] = {};
  if (q && fgets(edev, sizeof edev, q)) {
    std::string empty = edev;
    empty.erase(empty.find_last_not_of("\n") + 1);
    Detach emptydetach{empty};
    resetengine();
    runjob(jobscan, empty, dest);
    expectfailed(he(TX_NODRIVESIZE, 0));
    EXPECT_TRUE(fs::is_empty(dest));
  }
  if (q) pclose(q);
  for (const std::string& source : {loop, d / "disklink"}) {
    SCOPED_TRACE(source);
    resetengine();
    runjob(jobscan, source, dest);
    EXPECT_FALSE(completed);
    EXPECT_EQ(sourceDrive, 1);
    EXPECT_GT(driveSize, 0);
    EXPECT_TRUE(destTexts.count(laststatus())) << laststatus();
    EXPECT_TRUE(fs::is_empty(dest));
  }
}

// A read of the source for its key that fails because of a stop says
// nothing about the source: a key made without it would name another
// folder, so the job stops before touching the destination.
TEST_F(SetupTest, StopDuringTheKeysReadsTouchesNothing) {
  H.onread = [](int64_t, uint32_t) {
    stopping.store(1);
    return 0;
  };
  EXPECT_FALSE(runjob(jobscan, img, dest));
  EXPECT_EQ(laststatus(), he(TX_SCANSTOPPED));
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_EQ(ready, 0);
  // Unreadable without a stop, the same bytes are simply left out of the key.
  resetengine();
  H.onread = [](int64_t o, uint32_t n) { return !(o == 65536 && n == 100000 - 65536); };
  EXPECT_TRUE(runjob(jobscan, img, dest)) << laststatus();
}

TEST_F(SetupTest, DestinationsThatCannotHoldTheFolder) {
  struct Case {
    std::string dest, text;
  } cases[] = {
      {std::string(801, 'x'), he(TX_LONGDEST)},
      {d / "missing", he(TX_SAFEFOLDER, 2)},
      {"", he(TX_SAFEFOLDER, 2)},    // never the current folder
      {img, he(TX_SAFEFOLDER, 20)},  // a file, not a folder
  };
  fs::path here = fs::current_path();
  fs::current_path(d.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.substr(0, 60));
    resetengine();
    runjob(jobscan, img, c.dest);
    expectfailed(c.text);
    EXPECT_EQ(session[0], 0);
    EXPECT_EQ(count(MSG_UPDATE), 0);  // no folder: nothing to show a position for
  }
  EXPECT_FALSE(fs::exists(d.path / "Quillmarsh_"));
  for (auto& e : fs::directory_iterator(d.path))
    EXPECT_EQ(e.path().filename().string().rfind("Quillmarsh_", 0), std::string::npos);
  fs::current_path(here);
}

TEST_F(SetupTest, PerSourceFolderThatIsNotARealFolder) {
  std::string dir = prime();
  fs::path target = d.path / "elsewhere";
  fs::create_directory(target);
  struct Case {
    const char* name;
    std::function<void()> make;
    int code;
  } cases[] = {
      // Opening a link as a folder without following it fails as "not a folder".
      {"link to a folder", [&] { fs::create_directory_symlink(target, dir); }, ENOTDIR},
      {"file", [&] { writefile(dir, bytesof("x")); }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    c.make();
    resetengine();
    runjob(jobscan, img, dest);
    expectfailed(he(TX_SAFEFOLDER, c.code));
    EXPECT_EQ(session[0], 0);
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST_F(SetupTest, CheckpointsThatAreDamagedForeignOrNotFiles) {
  std::string dir = prime();
  Bytes good = readfile(dir + "/progress.dat");
  ASSERT_EQ(good.size(), 48u);
  auto with = [&](int at, int64_t v) {
    Bytes b = good;
    std::memcpy(b.data() + at, &v, 8);
    return b;
  };
  TempDir other;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"47 bytes", [&](const std::string& p) { writefile(p, Bytes(good.begin(), good.end() - 1)); }},
      {"other magic", [&](const std::string& p) { Bytes b = good; b[0] = '3'; writefile(p, b); }},
      {"other key", [&](const std::string& p) { writefile(p, with(8, 12345)); }},
      {"other size", [&](const std::string& p) { writefile(p, with(16, 100001)); }},
      {"position past the end", [&](const std::string& p) { writefile(p, with(24, 100001)); }},
      {"negative position", [&](const std::string& p) { writefile(p, with(24, -1)); }},
      {"a folder", [&](const std::string& p) { fs::create_directory(p); }},
      {"a FIFO", [&](const std::string& p) { mkfifo(p.c_str(), 0600); }},
      {"a link to a good one", [&](const std::string& p) {
         writefile(other / "progress.dat", good);
         fs::create_symlink(other / "progress.dat", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = dir + "/progress.dat";
    fs::remove_all(p);
    fs::remove_all(dir + "/hits.dat");
    c.make(p);
    auto before = snapshot();
    resetengine();
    runjob(jobscan, img, dest);
    expectfailed(he(TX_BADCHECKPOINT));
    EXPECT_EQ(snapshot(), before);  // the job wrote nothing
    EXPECT_EQ(ready, 0);
  }
  // Of a longer file only the first 48 bytes count.
  fs::remove_all(dir + "/progress.dat");
  Bytes longer = good;
  longer.push_back(7);
  writefile(dir + "/progress.dat", longer);
  resetengine();
  EXPECT_TRUE(runjob(jobscan, img, dest)) << laststatus();
}

TEST_F(SetupTest, StaleTemporaryCheckpointIsReplaced) {
  std::string dir = prime();
  writefile(dir + "/progress.tmp", bytesof("left by a crash"));
  resetengine();
  ASSERT_TRUE(runjob(jobscan, img, dest));
  EXPECT_FALSE(fs::exists(dir + "/progress.tmp"));
  EXPECT_EQ(fs::file_size(dir + "/progress.dat"), 48u);
}

TEST_F(SetupTest, IndexThatIsNotARegularFile) {
  std::string dir = prime();
  TempDir other;
  writefile(other / "hits.dat", Bytes());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link", [&](const std::string& p) { fs::create_symlink(other / "hits.dat", p); }},
      {"a folder", [&](const std::string& p) { fs::create_directory(p); }},
      {"a FIFO", [&](const std::string& p) { mkfifo(p.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/hits.dat");
    c.make(dir + "/hits.dat");
    auto before = snapshot();
    resetengine();
    runjob(jobscan, img, dest);
    expectfailed(he(TX_UNSAFEINDEX));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(SetupTest, SecondScanIntoTheSameFolderIsRefused) {
  std::string dir = prime();
  int held = open((dir + "/hits.dat").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);  // another scan holds it
  auto before = snapshot();
  resetengine();
  runjob(jobscan, img, dest);
  // Told what is going on, not only the system's code for it.
  expectfailed(he(TX_BUSYINDEX));
  EXPECT_EQ(snapshot(), before);
  close(held);
}

// Loading an index: what is kept, what is cut, and what stops the job.
TEST_F(SetupTest, IndexLoadAndRepair) {
  auto rec = [](int64_t o, int64_t n, uint32_t t) { return record(o, n, t); };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes r0 = rec(1000, 100, TYPE_OGG), r1 = rec(5000, 100, TYPE_OGG), r2 = rec(9000, 100, TYPE_OGG);
  Bytes badcheck = r2;
  badcheck[20] ^= 1;
  Bytes overlap = rec(5050, 100, TYPE_OGG);  // starts inside r1
  Bytes twobits = rec(9000, 100, TYPE_OGG | TYPE_MP3);
  Bytes bit20 = rec(9000, 100, 1u << 20);
  Bytes pastend = rec(99950, 100, TYPE_OGG);
  Bytes ten;
  for (int i = 0; i < 10; i++) {
    Bytes r = rec(1000 + 1000 * i, 10, TYPE_OGG);
    if (i == 2) r[0] ^= 1;  // damage the third
    ten.insert(ten.end(), r.begin(), r.end());
  }
  struct Case {
    const char* name;
    Bytes index;
    int64_t counted, position;  // the checkpoint's
    std::string failure;        // empty: the scan goes on
    int64_t kept;               // records left, and the index's size then is 24 × kept
    int64_t resume;             // first checkpoint written
  } cases[] = {
      {"two records and 2 stray bytes", cat({r0, r1, Bytes{1, 2}}), 0, 0, "", 2, 5100},
      {"bad check word last, not counted", cat({r0, r1, badcheck}), 2, 0, "", 2, 5100},
      {"bad last record, checkpoint further", cat({r0, r1, badcheck}), 2, 7000, "", 2, 7000},
      {"overlapping last record", cat({r0, r1, overlap}), 2, 0, "", 2, 5100},
      {"two type bits last", cat({r0, r1, twobits}), 0, 0, "", 2, 5100},
      {"bit 20 last", cat({r0, r1, bit20}), 0, 0, "", 2, 5100},
      {"past the source's end last", cat({r0, r1, pastend}), 0, 0, "", 2, 5100},
      {"bad record counted by the checkpoint", cat({r0, r1, badcheck}), 3, 0, he(TX_DAMAGEDINDEX), 3, -1},
      {"overlap before the last", cat({r0, r1, overlap, r2}), 0, 0, he(TX_DAMAGEDINDEX), 4, -1},
      {"third of ten, none counted", ten, 0, 0, he(TX_DAMAGEDINDEX), 10, -1},
      {"third of ten, all counted", ten, 10, 0, he(TX_DAMAGEDINDEX), 10, -1},
      {"fewer records than counted", cat({r0}), 2, 0, he(TX_MISSINGINDEX), 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directory(dest);
    std::string dir = prime();
    patchprogress(dir, c.position, c.counted);
    Bytes progress = readfile(dir + "/progress.dat");
    writefile(dir + "/hits.dat", c.index);
    resetengine();
    runjob(jobscan, img, dest);
    Bytes after = readfile(dir + "/hits.dat");
    if (!c.failure.empty()) {
      expectfailed(c.failure);
      EXPECT_EQ(after, c.index);  // never rewritten
      EXPECT_EQ(readfile(dir + "/progress.dat"), progress);
      continue;
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(found, c.kept);
    EXPECT_EQ(count(MSG_HIT), c.kept);
    EXPECT_EQ(after, Bytes(c.index.begin(), c.index.begin() + 24 * c.kept));
    ASSERT_FALSE(H.checkpoints.empty());
    EXPECT_EQ(H.checkpoints.front(), c.resume);
  }
}

TEST_F(SetupTest, IndexDeletedWhileTheCheckpointCountsRecords) {
  carver = harnesscarve;
  mask = TYPE_OGG;
  H.planted[1000] = {100, TYPE_OGG};
  ASSERT_TRUE(runjob(jobscan, img, dest));
  std::string dir = sessiondir();
  Bytes progress = readfile(dir + "/progress.dat");
  fs::remove(dir + "/hits.dat");
  runjob(jobscan, img, dest);
  expectfailed(he(TX_MISSINGINDEX));
  EXPECT_EQ(fs::file_size(dir + "/hits.dat"), 0u);  // created empty, then judged
  EXPECT_EQ(readfile(dir + "/progress.dat"), progress);
}

TEST_F(SetupTest, ResumedScanListsOldRecordsThenNewOnesInOrder) {
  carver = harnesscarve;
  mask = TYPE_OGG;
  for (int64_t o : {1000, 5000, 9000, 20000}) H.planted[o] = {100, TYPE_OGG};
  H.planted[50000] = {100, TYPE_OGG};
  makeimage(img, 100000, {{1000, OGG}, {5000, OGG}, {9000, OGG}, {20000, OGG}, {50000, OGG}});
  // Stopped after the third find.
  H.oncarve = [](int64_t o) {
    if (o == 20000) stopping.store(1);
  };
  EXPECT_FALSE(runjob(jobscan, img, dest));
  EXPECT_EQ(found, 3);
  H.oncarve = nullptr;
  stopping.store(0);
  ASSERT_TRUE(runjob(jobscan, img, dest));
  std::vector<int64_t> listed;
  for (auto& r : H.reports)
    if (r.msg == MSG_HIT) listed.push_back(r.hit.offset);
  EXPECT_EQ(listed, (std::vector<int64_t>{1000, 5000, 9000, 20000, 50000}));
  EXPECT_EQ(H.reports.front().msg, MSG_CLEAR);
  EXPECT_EQ(H.reports[1].text, he(TX_OPENING));
  EXPECT_EQ(H.reports.back().msg, MSG_DONE);
  EXPECT_EQ(fs::file_size(sessiondir() + "/hits.dat"), 5u * 24);
}

// The restore jobs' set-up refuses results that are not the last scan's.
TEST_F(SetupTest, RestoreSetUpRefusesAnotherSourceOrIndex) {
  carver = harnesscarve;
  mask = TYPE_OGG;
  H.planted[1000] = {100, TYPE_OGG};
  ASSERT_TRUE(runjob(jobscan, img, dest));
  std::string dir = sessiondir();
  Bytes index = readfile(dir + "/hits.dat");

  // The first 64 KiB changed: another key.
  Bytes saved = readfile(img);
  Bytes changed = saved;
  changed[10] ^= 0xFF;
  writefile(img, changed);
  auto before = snapshot();
  runjob(joball, img, dest);
  expectfailed(he(TX_SOURCECHANGED));
  EXPECT_EQ(snapshot(), before);
  writefile(img, saved);

  // One record more than the scan left.
  Bytes more = index;
  Bytes extra = record(5000, 10, TYPE_OGG);
  more.insert(more.end(), extra.begin(), extra.end());
  writefile(dir + "/hits.dat", more);
  before = snapshot();
  runjob(jobpreview, img, dest);
  expectfailed(he(TX_CHANGEDINDEX));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace

namespace {

// A real file system that says no: a small tmpfs mounted for the test,
// read-only or full. Needs root and mount; skipped otherwise.
struct Mount {
  std::string at;
  int ok = 0;
  Mount(const std::string& dir, const std::string& options) : at(dir) {
    fs::create_directories(at);
    ok = geteuid() == 0 && system(("mount -t tmpfs -o " + options + " none " + at + " 2>/dev/null").c_str()) == 0;
  }
  int remount(const std::string& options) {
    return system(("mount -o remount," + options + " " + at).c_str()) == 0;
  }
  ~Mount() {
    if (ok) (void)!system(("umount " + at).c_str());
  }
};

TEST_F(SetupTest, DestinationThatCannotBeWritten) {
  {
    Mount m(d / "ro", "ro,size=1m");
    if (!m.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
    runjob(jobscan, img, m.at);
    expectfailed(he(TX_SAFEFOLDER, EROFS));
  }
  {
    // Scanned once, then the destination turned read-only: the index cannot
    // be opened for appending, and what was saved stays.
    Mount m(d / "later", "size=1m");
    carver = harnesscarve;
    H.planted[1000] = {100, TYPE_OGG};
    ASSERT_TRUE(runjob(jobscan, img, m.at));
    std::string dir = sessiondir();
    Bytes hits = readfile(dir + "/hits.dat"), progress = readfile(dir + "/progress.dat");
    ASSERT_TRUE(m.remount("ro"));
    runjob(jobscan, img, m.at);
    expectfailed(he(TX_OPENINDEX, EROFS));
    EXPECT_EQ(readfile(dir + "/hits.dat"), hits);
    EXPECT_EQ(readfile(dir + "/progress.dat"), progress);
  }
  {
    // Full: the folder and the empty index fit, the first checkpoint does not.
    Mount m(d / "full", "size=64k");
    {
      std::ofstream fill(m.at + "/fill", std::ios::binary);
      std::string block(4096, 'x');
      for (int i = 0; i < 64 && fill.write(block.data(), 4096); i++) fill.flush();
    }
    resetengine();
    runjob(jobscan, img, m.at);
    expectfailed(he(TX_FIRSTCHECKPOINT, ENOSPC));
    EXPECT_EQ(ready, 1);  // the index was loaded: its (empty) results stay usable
    EXPECT_FALSE(fs::exists(sessiondir() + "/progress.tmp"));
  }
}

}  // namespace
