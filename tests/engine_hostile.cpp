// Hostile things on the destination that the setup and restore tests of
// their own files do not already meet: indexes reordered, foreign or huge,
// temporary checkpoint names taken by links, FIFOs and folders, a restore
// onto a full disk, and a destination the user may not write to.
#include <errno.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "tests/support/jobs.h"
#include "tests/support/texts.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int64_t JPG = 4096, PNG = 65536, MKV = 200704;
constexpr size_t SIZE = 1 << 20;

int shown(const jobs::Report& r, const char16_t* text) {
  std::u16string t(text);
  int n = 0;
  for (const auto& x : r.texts) n += x == t || x.rfind(t + u" (", 0) == 0;
  return n;
}

Bytes record(int64_t offset, int64_t length, uint32_t type) {
  Hit h{offset, length, type, 0};
  h.check = checkword(&h);
  Bytes b(24);
  std::memcpy(b.data(), &h.offset, 8);
  std::memcpy(b.data() + 8, &h.length, 8);
  std::memcpy(b.data() + 16, &h.type, 4);
  std::memcpy(b.data() + 20, &h.check, 4);
  return b;
}

class Hostile : public ::testing::Test {
 protected:
  jobs::TempDir tmp;
  fs::path image;
  Bytes bytes;
  jobs::Settings s;
  void SetUp() override {
    image = tmp.path / "source.img";
    bytes = jobs::image(SIZE, {{JPG, "pictures/baseline.jpg"}, {PNG, "pictures/interlaced.png"},
                               {MKV, "video/mkvmerge.mkv"}});
    jobs::writeall(image, bytes);
    s.source = image.string();
    s.dest = (tmp.path / "dest").string();
    fs::create_directories(s.dest);
  }

  // A completed scan's folder and files, and a file outside it that no job
  // may touch.
  fs::path folder, outside;
  Bytes index, progress;
  void scanonce() {
    jobs::Report first = jobs::run(jobscan, s);
    ASSERT_TRUE(first.completed) << jobs::texts(first);
    folder = jobs::sessiondir();
    index = jobs::readall(folder / "hits.dat");
    progress = jobs::readall(folder / "progress.dat");
    ASSERT_EQ(index.size(), 72u);
    outside = tmp.path / "outside";
    jobs::writeall(outside, {'k', 'e', 'e', 'p'});
  }

  struct Case {
    const char* name;
    std::function<void()> make;
    const char16_t* text;  // the job's last text
  };
  // Each case made on the scanned folder with its own files put back, then
  // a scan again.
  void runcases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(folder / "progress.tmp");
      jobs::writeall(folder / "hits.dat", index);
      jobs::writeall(folder / "progress.dat", progress);
      c.make();
      auto before = jobs::snapshot(folder);
      jobs::Report r = jobs::run(jobscan, s);
      EXPECT_EQ(shown(r, c.text), 1) << jobs::texts(r);
      ASSERT_FALSE(r.texts.empty());
      EXPECT_EQ(r.texts.back().rfind(c.text, 0), 0u) << jobs::texts(r);
      EXPECT_EQ(jobs::readall(outside), (Bytes{'k', 'e', 'e', 'p'}));
      if (c.text == form(TX_FINISHED)) {
        // The stale name is gone, and the scan's own files are whole.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "progress.tmp")));
        EXPECT_EQ(jobs::readall(folder / "hits.dat"), index);
        EXPECT_EQ(jobs::readall(folder / "progress.dat"), progress);
      } else {
        // Refused: the folder is exactly as it was; a damaged index is never
        // cut, whatever its size.
        auto after = jobs::snapshot(folder);
        EXPECT_TRUE(after == before);
      }
    }
  }
};

TEST_F(Hostile, IndexesAndTemporaryNamesThatAreNotWhatTheyShouldBe) {
  scanonce();
  runcases({
      {"records in another order",
       [&] {
         Bytes b(index.begin() + 24, index.begin() + 48);
         b.insert(b.end(), index.begin(), index.begin() + 24);
         b.insert(b.end(), index.begin() + 48, index.end());
         jobs::writeall(folder / "hits.dat", b);
       },
       form(TX_DAMAGEDINDEX)},
      {"the index of a larger source",
       [&] {
         Bytes b = record(JPG, 1932, TYPE_JPEG);
         Bytes far = record(2 * SIZE, 100, TYPE_PNG);
         b.insert(b.end(), far.begin(), far.end());
         b.insert(b.end(), far.begin(), far.end());
         jobs::writeall(folder / "hits.dat", b);
       },
       form(TX_DAMAGEDINDEX)},
      {"a huge index of zeros",
       [&] {
         std::error_code ec;
         fs::resize_file(folder / "hits.dat", 0, ec);
         fs::resize_file(folder / "hits.dat", 16 << 20, ec);
         ASSERT_FALSE(ec) << ec.message();
       },
       form(TX_DAMAGEDINDEX)},
      {"progress.tmp a folder", [&] { fs::create_directory(folder / "progress.tmp"); }, form(TX_FIRSTCHECKPOINT)},
  });
}

TEST_F(Hostile, LinksAndFifosUnderTheTemporaryNameAndTheFoldersName) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs, and making a link there needs a privilege the tests do not have";
#else
  scanonce();
  runcases({
      {"progress.tmp a link to a file elsewhere", [&] { fs::create_symlink(outside, folder / "progress.tmp"); },
       form(TX_FINISHED)},
      {"progress.tmp a FIFO", [&] { ASSERT_EQ(mkfifo((folder / "progress.tmp").c_str(), 0600), 0); },
       form(TX_FINISHED)},
  });

  // A FIFO under the per-source folder's name is refused without waiting
  // for a writer, and stays as it was.
  fs::remove_all(folder);
  ASSERT_EQ(mkfifo(folder.c_str(), 0600), 0);
  jobs::Report r = jobs::run(jobscan, s);
  EXPECT_EQ(shown(r, form(TX_SAFEFOLDER)), 1) << jobs::texts(r);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder)));
  EXPECT_EQ(session[0], 0);
#endif
}

// A tmpfs of a few pages as the destination: the scan's files fit, the
// restore's second file does not.
// (Linux only: elsewhere ok stays 0 and the test says why it was skipped.)
struct Mount {
  std::string at;
  int ok = 0;
  Mount(const fs::path& p, const std::string& options) : at(p.string()) {
    fs::create_directories(p);
#ifndef _WIN32
    ok = getuid() == 0 && system(("mount -t tmpfs -o " + options + " tmpfs " + at + " 2>/dev/null").c_str()) == 0;
#else
    (void)options;
#endif
  }
  ~Mount() {
    if (ok) (void)!system(("umount " + at).c_str());
  }
};

// Fills the file system of m but for pages of 4 KiB (tmpfs's).
void fillbut(const Mount& m, uintmax_t pages) {
  uintmax_t avail = fs::space(m.at).available;
  ASSERT_GT(avail / 4096, pages);
  jobs::writeall(fs::path(m.at) / "filler", Bytes(avail - pages * 4096, 'f'));
}

TEST_F(Hostile, RestoreOntoAFullDestination) {
  Mount m(tmp.path / "small", "size=64k");
  if (!m.ok) GTEST_SKIP() << "full-destination test skipped: a destination of a few pages is a tmpfs mounted as root";
  s.dest = m.at;
  ASSERT_TRUE(jobs::run(jobscan, s).completed);
  fs::path folder = jobs::sessiondir();
  const Bytes index = jobs::readall(folder / "hits.dat");
  const Bytes progress = jobs::readall(folder / "progress.dat");
  // Leave two free pages: the JPEG (one page) and then the PNG (one page)
  // fit, the 12,800-byte MKV does not.
  fillbut(m, 2);

  jobs::Report r = jobs::run(joball, s);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(shown(r, form(TX_COPYFAILED)), 1) << jobs::texts(r);
  EXPECT_NE(r.texts.back().find(u" 28)"), std::u16string::npos) << jobs::texts(r);
  EXPECT_FALSE(fs::exists(folder / "Recovered_31000.mkv.part"));
  EXPECT_FALSE(fs::exists(folder / "Recovered_31000.mkv"));
  Bytes jpg = jobs::readall(folder / "Recovered_1000.jpg");
  EXPECT_TRUE(jpg.size() > 0 && std::equal(jpg.begin(), jpg.end(), bytes.begin() + JPG));
  EXPECT_EQ(jobs::readall(folder / "hits.dat"), index);
  EXPECT_EQ(jobs::readall(folder / "progress.dat"), progress);

  // Room again: the restore completes and keeps the files it had.
  fs::remove(fs::path(m.at) / "filler");
  EXPECT_TRUE(jobs::run(joball, s).completed);
  Bytes mkv = jobs::readall(folder / "Recovered_31000.mkv");
  EXPECT_TRUE(mkv.size() == 12800 && std::equal(mkv.begin(), mkv.end(), bytes.begin() + MKV));
}

TEST_F(Hostile, IndexAppendOntoAFullDestination) {
  Mount m(tmp.path / "small", "size=1m");
  if (!m.ok) GTEST_SKIP() << "full-destination test skipped: a destination of a few pages is a tmpfs mounted as root";
  // 768 finds in one chunk: the index needs four new pages before the
  // chunk's checkpoint, and with at most one page free an append fails.
  std::vector<jobs::Plant> gifs;
  for (int64_t at = 2048; at + 2048 <= (3 << 19); at += 2048) gifs.push_back({at, "pictures/animated89a.gif"});
  bytes = jobs::image(3 << 19, gifs);
  jobs::writeall(image, bytes);
  jobs::Settings whole = s;
  ASSERT_TRUE(jobs::run(jobscan, whole).completed);
  const Bytes reference = jobs::readall(fs::path(jobs::sessiondir()) / "hits.dat");
  ASSERT_EQ(reference.size(), 24 * gifs.size());

  s.dest = m.at;
  jobs::run(jobscan, s, 1);  // the folder, an empty index and a first checkpoint
  fs::path folder = jobs::sessiondir();
  const Bytes progress = jobs::readall(folder / "progress.dat");
  fillbut(m, 1);

  jobs::Report r = jobs::run(jobscan, s);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(shown(r, form(TX_RECORDFAILED)), 1) << jobs::texts(r);
  EXPECT_NE(r.texts.back().find(u" 28)"), std::u16string::npos) << jobs::texts(r);
  // What was written is the uninterrupted scan's, up to a torn last record;
  // the checkpoint of the start is untouched.
  Bytes h = jobs::readall(folder / "hits.dat");
  EXPECT_GE(h.size(), 4096u);
  EXPECT_LT(h.size(), reference.size());
  size_t whole24 = h.size() / 24 * 24;
  EXPECT_TRUE(std::equal(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(whole24), reference.begin()));
  EXPECT_EQ(jobs::readall(folder / "progress.dat"), progress);

  // Room again: the resumed scan repairs the tail and ends with the
  // uninterrupted index.
  fs::remove(fs::path(m.at) / "filler");
  jobs::Report again = jobs::run(jobscan, s);
  EXPECT_TRUE(again.completed) << jobs::texts(again);
  EXPECT_EQ(jobs::readall(folder / "hits.dat"), reference);
}

#ifdef QM_CLI
// As root a folder's mode stops nothing; the command line is run as the
// unprivileged user "nobody" instead, where the system has one.
TEST_F(Hostile, DestinationTheUserMayNotWriteTo) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch to the user nobody";
  if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv to run as nobody";
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::path locked = tmp.path / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::string cmd = "LC_ALL=C setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(QM_CLI) + " scan " +
                    image.string() + " " + locked.string() + " 2>&1 >/dev/null";
  int status = 0;
  std::string err = jobs::shell(cmd, &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  std::string text = en(TX_SAFEFOLDER, EACCES);
  size_t at = err.find(text);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(text, at + 1), std::string::npos) << "shown more than once:\n" << err;
  EXPECT_TRUE(fs::is_empty(locked));
}
#endif

}  // namespace
