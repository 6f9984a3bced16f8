// The restore and preview jobs end to end: a real scan of a small image
// with pictures made by real tools and one large byte-built bitmap, then
// restores and previews through the same job frame the front ends use.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/steps.h"
#include "tests/support/jobs.h"
#include "tests/support/support.h"
#include "tests/support/texts.h"

namespace fs = std::filesystem;

namespace {

// What tells a file left alone from one written again: on POSIX its inode
// and modification time, elsewhere its modification time.
struct Stamp {
  fs::file_time_type written;
#ifndef _WIN32
  ino_t inode = 0;
  struct timespec modified = {};
#endif
  bool operator==(const Stamp& o) const {
#ifndef _WIN32
    if (inode != o.inode || modified.tv_sec != o.modified.tv_sec || modified.tv_nsec != o.modified.tv_nsec)
      return false;
#endif
    return written == o.written;
  }
};
Stamp stampof(const fs::path& p) {
  Stamp s;
  s.written = fs::last_write_time(p);
#ifndef _WIN32
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  s.inode = st.st_ino;
  s.modified = st.st_mtim;
#endif
  return s;
}

std::string utf8of(const std::u16string& s) {
  char out[TEXTMAX * 4];
  return toutf8(s.c_str(), out, sizeof out) ? std::string(out) : std::string("?");
}

// What the front end saw of one job.
struct Log {
  std::vector<std::u16string> statuses;
  std::vector<std::u16string> previews;
  std::vector<int64_t> positions;
  std::vector<Hit> hits;
  std::vector<std::pair<int64_t, std::u16string>> unrestored;  // record number, reason
  bool has(const std::u16string& s) const {
    for (const auto& t : statuses)
      if (t.compare(0, s.size(), s) == 0) return true;
    return false;
  }
} logged;

// A fault in the source reads, armed only once the restore loop has begun,
// so that the set-up's reads (the key) are never touched.
struct Fault {
  int armed = 0;
  int64_t from = -1;  // a read reaching this offset triggers
  int64_t to = -1;    // ... and starting before this one (-1: any)
  int stop = 0;       // set stopping, as the user's stop does
  int fail = 0;       // fail the read with EIO
} fault;

// The runner's read hook: 0 fails the read.
int faultyread(int64_t offset, uint32_t count) {
  if (fault.armed && fault.from >= 0 && offset + static_cast<int64_t>(count) > fault.from &&
      (fault.to < 0 || offset < fault.to)) {
    if (fault.stop) stopping.store(1);
    if (fault.fail) return 0;
  }
  return 1;
}

std::set<int64_t> picked;

// A bottom-up 24-bit bitmap of about a megabyte: long enough that its copy
// takes many 64 KiB pieces, and its walker reads only the headers.
Bytes bigbitmap() {
  const uint32_t w = 512, h = 700, data = w * h * 3, size = 54 + data;
  Bytes b = randombytes(size, 99);
  uint8_t head[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) {
    for (int k = 0; k < 4; k++) head[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put32(2, size);
  put32(6, 0);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  head[26] = 1;
  head[27] = 0;
  head[28] = 24;
  head[29] = 0;
  put32(30, 0);
  put32(34, data);
  put32(38, 2835);
  put32(42, 2835);
  put32(46, 0);
  put32(50, 0);
  std::memcpy(b.data(), head, sizeof head);
  return b;
}

struct Planted {
  int64_t offset;
  Bytes bytes;
  const char* ext;
};

class RestoreJobs : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path, image, dest;
  std::vector<Planted> planted;
  Bytes disk;

  void SetUp() override {
    image = dir / "disk.img";
    dest = dir / "out";
    fs::create_directories(dest);

    // The first and last 64 KiB stay random bytes: the source key is made
    // of them, so a change inside a file leaves the key alone.
    disk = randombytes(70001, 1);
    const std::pair<Bytes, const char*> files[] = {
        {readfixture("restore/drawing.png"), "png"},
        {readfixture("restore/photo.jpg"), "jpg"},
        {readfixture("restore/icon.gif"), "gif"},
        {bigbitmap(), "bmp"},
    };
    uint32_t seed = 2;
    for (const auto& [bytes, ext] : files) {
      ASSERT_FALSE(bytes.empty());
      planted.push_back({static_cast<int64_t>(disk.size()), bytes, ext});
      disk.insert(disk.end(), bytes.begin(), bytes.end());
      Bytes gap = randombytes(3001 + seed * 17, seed);
      seed++;
      disk.insert(disk.end(), gap.begin(), gap.end());
    }
    Bytes tail = randombytes(70000, 9);
    disk.insert(disk.end(), tail.begin(), tail.end());
    writeimage();

    // The fault is armed once the restore loop has begun.
    fault = Fault{};
    H.onread = faultyread;
    H.onreport = [](const Report& r) {
      if (r.msg == MSG_STATUS && (r.line == he16(TX_RESTORING) || r.line == he16(TX_PREPARING))) fault.armed = 1;
    };
    H.chosen = [](int64_t i) { return picked.count(i) ? 1 : 0; };
    run(jobscan);
    ASSERT_TRUE(logged.has(form(TX_FINISHED)));
    ASSERT_EQ(found, static_cast<int64_t>(planted.size()));
    ASSERT_EQ(logged.hits.size(), planted.size());
    for (size_t k = 0; k < planted.size(); k++) {
      ASSERT_EQ(logged.hits[k].offset, planted[k].offset);
      ASSERT_EQ(logged.hits[k].length, static_cast<int64_t>(planted[k].bytes.size()));
    }
    folderpath = utf8of(session);
  }
  std::string folderpath;

  void writeimage() {
    std::ofstream f(image, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  }
  void run(int32_t kind) { runto(kind, dest.string()); }
  void runto(int32_t kind, const std::string& destination) {
    fault.armed = 0;
    stopping.store(0);
    runjob(kind, image.string(), destination);
    logged = Log{};
    for (const Report& r : H.reports) {
      if (r.msg == MSG_STATUS) logged.statuses.push_back(r.line);
      if (r.msg == MSG_UPDATE) logged.positions.push_back(r.pos);
      if (r.msg == MSG_HIT) logged.hits.push_back(r.hit);
      if (r.msg == MSG_PREVIEW) logged.previews.push_back(r.line);
      if (r.msg == MSG_UNRESTORED) logged.unrestored.push_back({r.number, form(r.reason)});
    }
  }
  // The name the record's file gets: prefix, offset in upper-case hex, extension.
  std::string name(size_t k, const char* prefix) const {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(planted[k].offset));
    return std::string(prefix) + hex + "." + planted[k].ext;
  }
  fs::path restored(size_t k) const { return fs::path(folderpath) / name(k, "Recovered_"); }
  Bytes contents(const fs::path& p) const {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Every entry of the per-source folder besides the index and checkpoint.
  std::set<std::string> outputs() const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(folderpath)) {
      std::string n = e.path().filename().string();
      if (n != "hits.dat" && n != "progress.dat") s.insert(n);
    }
    return s;
  }
  std::set<std::string> names(std::initializer_list<size_t> ks, const char* prefix = "Recovered_") const {
    std::set<std::string> s;
    for (size_t k : ks) s.insert(name(k, prefix));
    return s;
  }
};

TEST_F(RestoreJobs, AllComeBackByteForByteAndASecondRunWritesNothing) {
  run(joball);
  ASSERT_EQ(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_EQ(recovered, 4);
  EXPECT_EQ(outputs(), names({0, 1, 2, 3}));
  for (size_t k = 0; k < planted.size(); k++) EXPECT_EQ(contents(restored(k)), planted[k].bytes) << k;
  const int64_t size = static_cast<int64_t>(disk.size());
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 4; i++) want.push_back(size * i / 4);
  want.push_back(size);  // the end of the job
  want.push_back(size);  // the frame's final report
  EXPECT_EQ(logged.positions, want);

  Stamp before[4];
  for (size_t k = 0; k < 4; k++) before[k] = stampof(restored(k));
  run(joball);
  ASSERT_EQ(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_EQ(recovered, 4);  // present with the right size counts as restored
  for (size_t k = 0; k < 4; k++) EXPECT_TRUE(stampof(restored(k)) == before[k]) << k;
}

TEST_F(RestoreJobs, SelectionRestoresOnlyTheChosenAndMovesProgressByRecord) {
  picked = {1, 3};
  run(jobselected);
  picked.clear();
  ASSERT_EQ(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_EQ(recovered, 2);
  EXPECT_EQ(outputs(), names({1, 3}));
  EXPECT_EQ(contents(restored(1)), planted[1].bytes);
  EXPECT_EQ(contents(restored(3)), planted[3].bytes);
  const int64_t size = static_cast<int64_t>(disk.size());
  EXPECT_EQ(logged.positions, (std::vector<int64_t>{size * 2 / 4, size, size, size}));

  // Nothing chosen: nothing written, and the job still ends normally.
  run(jobselected);
  EXPECT_EQ(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_EQ(recovered, 0);
  EXPECT_EQ(outputs(), names({1, 3}));
}

TEST_F(RestoreJobs, PreviewCopiesOneRecordAndReusesTheCopy) {
  previewIndex = 2;
  run(jobpreview);
  ASSERT_EQ(logged.statuses.back(), he16(TX_PREVIEWED));
  fs::path copy = fs::path(folderpath) / name(2, "Preview_");
  ASSERT_EQ(logged.previews.size(), 1u);
  EXPECT_EQ(utf8of(logged.previews[0]), copy.string());
  EXPECT_EQ(contents(copy), planted[2].bytes);
  EXPECT_EQ(outputs(), names({2}, "Preview_"));
  EXPECT_EQ(recovered, 0);
  Stamp first = stampof(copy);

  run(jobpreview);
  ASSERT_EQ(logged.statuses.back(), he16(TX_PREVIEWED));
  ASSERT_EQ(logged.previews.size(), 1u);
  EXPECT_EQ(utf8of(logged.previews[0]), copy.string());
  EXPECT_TRUE(stampof(copy) == first);

  // A record number outside the index previews nothing and says so,
  // instead of announcing a preview that was never made.
  for (int64_t bad : {int64_t{4}, int64_t{-1}, INT64_MAX}) {
    SCOPED_TRACE(bad);
    previewIndex = bad;
    run(jobpreview);
    EXPECT_TRUE(logged.has(he16(TX_UNREADABLE)));
    EXPECT_FALSE(logged.has(he16(TX_PREVIEWED)));
    EXPECT_TRUE(logged.previews.empty());
    EXPECT_EQ(outputs(), names({2}, "Preview_"));
  }
}

TEST_F(RestoreJobs, StalePartFilesAreReplacedAndLinksAmongThemNeverFollowed) {
  fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "keep me";
  std::ofstream(fs::path(folderpath) / (name(0, "Recovered_") + ".part")) << "left by a crash";
#ifndef _WIN32  // making a link needs a privilege on Windows
  fs::create_symlink(outside, fs::path(folderpath) / (name(1, "Recovered_") + ".part"));
#endif
  run(joball);
  ASSERT_EQ(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_EQ(outputs(), names({0, 1, 2, 3}));
  EXPECT_EQ(contents(restored(0)), planted[0].bytes);
  EXPECT_EQ(contents(restored(1)), planted[1].bytes);
  EXPECT_EQ(contents(outside), bytesof("keep me"));
}

// Whatever already has a restored file's name is never overwritten; the job
// ends there, keeping what it finished before.
TEST_F(RestoreJobs, WhatAlreadyHasTheNameIsNeverOverwritten) {
  struct Case {
    const char* what;
    int kind;  // 0 file of other size, 1 empty file, 2 link to a right-sized file, 3 FIFO, 4 folder, 5 right size
    std::u16string text;
  };
  const Case cases[] = {
      {"a file of another size", 0, he16(TX_OTHERSIZE)},
      {"an empty file", 1, he16(TX_OTHERSIZE)},
      {"a link to a file of the right size", 2, he16(TX_UNSAFEFILE)},
      {"a FIFO (opening it must not wait)", 3, he16(TX_UNSAFEFILE)},
      {"a folder", 4, he16(TX_UNSAFEFILE)},
      {"a file of the right size", 5, u""},
  };
  fs::path target = restored(1);
  fs::path rightsize = dir / "rightsize";
  {
    std::ofstream f(rightsize, std::ios::binary);
    f << std::string(planted[1].bytes.size(), 'x');
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32  // no FIFOs there, and making a link needs a privilege
    if (c.kind == 2 || c.kind == 3) continue;
#endif
    for (const std::string& n : outputs()) fs::remove_all(fs::path(folderpath) / n);
    switch (c.kind) {
      case 0: std::ofstream(target) << "short"; break;
      case 1: std::ofstream(target).close(); break;
      case 2: fs::create_symlink(rightsize, target); break;
#ifndef _WIN32
      case 3: ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); break;
#endif
      case 4: fs::create_directory(target); break;
      case 5: fs::copy_file(rightsize, target); break;
    }
    run(joball);
    if (c.text.empty()) {
      EXPECT_EQ(logged.statuses.back(), he16(TX_RESTORED));
      EXPECT_EQ(recovered, 4);
      EXPECT_EQ(contents(target), contents(rightsize));  // counted, left alone
      continue;
    }
    EXPECT_EQ(logged.statuses.back(), c.text);
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(outputs(), names({0, 1}));  // the first file, and the entry left as it was
    EXPECT_EQ(contents(restored(0)), planted[0].bytes);
    if (c.kind == 0) {
      EXPECT_EQ(contents(target), bytesof("short"));
    } else if (c.kind == 2) {
      EXPECT_TRUE(fs::is_symlink(target));
    } else if (c.kind == 3) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
    }
  }
}

TEST_F(RestoreJobs, ASourceChangedSinceTheScanIsRefusedAndNothingWritten) {
  // A byte inside the first find's image data: its checksum no longer
  // holds, so identification at its offset no longer gives its length.
  disk[planted[0].offset + 100] ^= 0x55;
  writeimage();
  run(joball);
  EXPECT_EQ(logged.statuses.back(), he16(TX_FILECHANGED));
  EXPECT_TRUE(outputs().empty());
  previewIndex = 0;
  run(jobpreview);
  EXPECT_EQ(logged.statuses.back(), he16(TX_FILECHANGED));
  EXPECT_TRUE(outputs().empty());

  // A byte in the first 64 KiB: the source key itself differs.
  disk[planted[0].offset + 100] ^= 0x55;
  disk[1000] ^= 0xFF;
  writeimage();
  run(joball);
  EXPECT_EQ(logged.statuses.back(), he16(TX_SOURCECHANGED));
  EXPECT_TRUE(outputs().empty());
}

// With keepGoing a find that cannot be read or has changed is reported and
// passed over; the others are restored, and the job says that some failed.
// Without it the job ends at the first of them.
TEST_F(RestoreJobs, KeepGoingPassesOverUnreadableAndChangedFinds) {
  const std::u16string UNREADABLEFIND = he16(TX_FINDUNREADABLE);
  const std::u16string CHANGEDFIND = he16(TX_FINDCHANGED);
  const std::u16string RESTOREDSOME = he16(TX_RESTOREDSOME);
  disk[planted[0].offset + 100] ^= 0x55;  // inside the PNG's checksummed data
  writeimage();
  struct Case {
    int keep;
    std::set<std::string> files;
    std::u16string last;
  };
  const Case cases[] = {
      {0, {}, he16(TX_FILECHANGED)},
      {1, names({2, 3}), RESTOREDSOME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    for (const std::string& n : outputs()) fs::remove_all(fs::path(folderpath) / n);
    // The JPEG's sectors cannot be read, the bytes around it can.
    fault = Fault{};
    fault.from = planted[1].offset;
    fault.to = planted[1].offset + static_cast<int64_t>(planted[1].bytes.size());
    fault.fail = 1;
    keepGoing = c.keep;
    run(joball);
    keepGoing = 0;
    fault = Fault{};
    EXPECT_EQ(outputs(), c.files);
    EXPECT_EQ(logged.statuses.back().substr(0, c.last.size()), c.last);
    if (!c.keep) {
      EXPECT_TRUE(logged.unrestored.empty());
      continue;
    }
    EXPECT_EQ(recovered, 2);
    EXPECT_EQ(unrestored, 2);
    ASSERT_EQ(logged.unrestored.size(), 2u);
    EXPECT_EQ(logged.unrestored[0], (std::pair<int64_t, std::u16string>{0, CHANGEDFIND}));
    EXPECT_EQ(logged.unrestored[1], (std::pair<int64_t, std::u16string>{1, UNREADABLEFIND}));
    for (size_t k : {2u, 3u}) EXPECT_EQ(contents(restored(k)), planted[k].bytes);
  }
}

// A stop or a read failure in the middle of the large file: the half copy
// is removed, the files before it stay, and running again completes.
TEST_F(RestoreJobs, StopsAndReadFailuresInTheMiddleOfAFile) {
  struct Case {
    const char* what;
    int stop, fail;
    std::u16string last;
    int stoptext;
  };
  const Case cases[] = {
      {"the user stops", 1, 0, he16(TX_JOBSTOPPED), 1},
      {"the stop cancels a pending read", 1, 1, he16(TX_JOBSTOPPED), 1},
      {"the read fails", 0, 1, he16(TX_COPYFAILED) + u" (" + SYSTEMNAME + u" 5)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& n : outputs()) fs::remove_all(fs::path(folderpath) / n);
    fault = Fault{};
    fault.from = planted[3].offset + 400000;
    fault.stop = c.stop;
    fault.fail = c.fail;
    run(joball);
    fault = Fault{};
    EXPECT_EQ(logged.statuses.back(), c.last);
    EXPECT_EQ(logged.has(he16(TX_COPYFAILED)), !c.stoptext);
    EXPECT_EQ(recovered, 3);
    EXPECT_EQ(outputs(), names({0, 1, 2}));  // no ".part", nothing of the large file
    run(joball);
    EXPECT_EQ(logged.statuses.back(), he16(TX_RESTORED));
    EXPECT_EQ(contents(restored(3)), planted[3].bytes);
  }
}

TEST_F(RestoreJobs, AnEmptyDestinationNeverMeansTheCurrentFolder) {
  fs::path here = dir / "cwd";
  fs::create_directories(here);
  fs::path back = fs::current_path();
  fs::current_path(here);
  runto(joball, "");
  fs::current_path(back);
  EXPECT_NE(logged.statuses.back(), he16(TX_RESTORED));
  EXPECT_TRUE(fs::is_empty(here));
  EXPECT_TRUE(outputs().empty());
}

TEST(RestoreProgress, PositionIsExactWhereTheProductOverflows) {
  struct Case {
    int64_t size, passed, records, want;
  };
  const Case cases[] = {
      {10485760, 3, 10, 3145728},
      {10485760, 6, 10, 6291456},
      {7, 1, 3, 2},
      // 16 TB and ten million records: the product is about 2^87.
      {int64_t{16} << 40, 9999999, 10000000, 17592184285197},
      {INT64_MAX, 1234567890123, 1234567890123, INT64_MAX},
      {INT64_MAX, 1, 2, INT64_MAX / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(partof(c.size, c.passed, c.records), c.want) << c.passed << "/" << c.records;
}

}  // namespace
