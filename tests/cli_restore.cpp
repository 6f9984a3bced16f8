// quillmarsh restore and preview as a user or a script meets them: what
// they print, the files they leave, their usage errors and exit codes, and
// the bundled sample image restored byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/jobs.h"
#include "tests/support/support.h"
#include "tests/support/texts.h"

#ifdef QM_CLI
namespace fs = std::filesystem;

namespace {

using cli::quillmarsh;
using cli::Ran;
using cli::readtext;
using cli::scanfolder;

// Formats an offset as uppercase hexadecimal with no prefix or padding, the form the tests expect
// in restored file names; 4097 gives "1001", so the PNG is looked for as Recovered_1001.png.
std::string hex(int64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
  return b;
}

// Each test gets a fresh temporary folder holding a 300000-byte image with three pictures planted
// at fixed offsets, and a finished "pictures" scan of it into out; restore, preview and list then
// work from that scan's results.
class RestoreCommand : public ::testing::Test {
 protected:
  jobs::TempDir tmp;
  fs::path dir, image, dest;
  struct File {
    int64_t offset;
    std::string fixture, ext;
  };
  // The tests take each file's position in this vector as its find number: find 0 is the PNG at
  // 4097, find 1 the JPEG at 70001, find 2 the GIF at 200003.
  std::vector<File> files = {{4097, "restore/drawing.png", "png"},
                             {70001, "restore/photo.jpg", "jpg"},
                             {200003, "restore/icon.gif", "gif"}};

  void SetUp() override {
    dir = tmp.path;
    image = dir / "disk.img";
    dest = dir / "out";
    Bytes img(300000, 0);  // zeros: nothing but the planted files is found
    for (const File& f : files) {
      Bytes b = readfixture(f.fixture);
      // std::copy checks no bounds, so the GIF at 200003 plus its length must fit inside the
      // 300000 bytes.
      std::copy(b.begin(), b.end(), img.begin() + f.offset);
    }
    jobs::writeall(image, img);
    // Every test reads this scan's results; a fatal failure in SetUp keeps the test body from
    // running at all.
    Ran s = quillmarsh({"scan", image.string(), dest.string(), "--types", "pictures"});
    ASSERT_EQ(s.code, 0) << s.err;
  }
  // Builds the path a find is expected at inside the scan's folder: prefix, hex offset, extension;
  // named(1, "Recovered_") ends in Recovered_11171.jpg, since 70001 is 0x11171.
  fs::path named(size_t k, const std::string& prefix) const {
    return fs::path(scanfolder(dest)) / (prefix + hex(files[k].offset) + "." + files[k].ext);
  }
  // The original fixture's bytes, read as text so a restored file can be compared byte for byte.
  std::string fixture(size_t k) const { return readtext(fs::path(QM_FIXTURES) / files[k].fixture); }
};

TEST_F(RestoreCommand, RestoresAllOrTheNumbersGiven) {
  const std::string pics[] = {"--types", "pictures"};
  Ran r = quillmarsh({"restore", image.string(), dest.string(), pics[0], pics[1], "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard output is the count of restored finds, a tab, and the scan's folder.
  EXPECT_EQ(r.out, "1\t" + scanfolder(dest) + "\n");
  EXPECT_EQ(readtext(named(1, "Recovered_")), fixture(1));
  EXPECT_FALSE(fs::exists(named(0, "Recovered_")));
  EXPECT_FALSE(fs::exists(named(2, "Recovered_")));

  r = quillmarsh({"restore", image.string(), dest.string(), pics[0], pics[1], "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Find 1 was already restored by the run above, yet the count is 3: every chosen find is
  // counted.
  EXPECT_EQ(r.out, "3\t" + scanfolder(dest) + "\n");
  for (size_t k = 0; k < files.size(); k++) EXPECT_EQ(readtext(named(k, "Recovered_")), fixture(k)) << k;
  // The restored message goes to standard error, keeping standard output to the one line a script
  // parses.
  EXPECT_NE(r.err.find(en(TX_RESTORED)), std::string::npos);
}

TEST_F(RestoreCommand, PreviewPrintsThePathAndOpenHandsItToTheViewer) {
  Ran r = quillmarsh({"preview", image.string(), dest.string(), "--types", "pictures", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Preview writes a Preview_ copy rather than a Recovered_ one and prints only its path.
  EXPECT_EQ(r.out, named(2, "Preview_").string() + "\n");
  EXPECT_EQ(readtext(named(2, "Preview_")), fixture(2));

  // A stand-in viewer on PATH records what it was given.
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "xdg-open");
    // The script writes its first argument to the file opened with no newline, so that file's text
    // equals the exact path handed to the viewer.
    s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "opened").string() << "'\n";
  }
  // owner_all gives the owner read, write and execute, enough for the script to be run.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  r = quillmarsh({"preview", image.string(), dest.string(), "--types", "pictures", "0", "--open"},
                 cli::withpath(bin.string()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readtext(dir / "opened"), named(0, "Preview_").string());

  // No viewer at all: the copy is made, and the failure to open is reported.
  fs::remove(bin / "xdg-open");
  // With xdg-open gone from the only PATH folder, the copy is still written, the run exits 1 and
  // standard error names xdg-open.
  r = quillmarsh({"preview", image.string(), dest.string(), "--types", "pictures", "1", "--open"},
                 cli::withpath(bin.string()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(readtext(named(1, "Preview_")), fixture(1));
  EXPECT_NE(r.err.find("xdg-open"), std::string::npos);
}

// Usage errors exit 2 with the quoted text on standard error; a source with no scan results exits
// 1; no case may leave a Recovered_ or Preview_ file behind.
TEST_F(RestoreCommand, UsageErrorsAndFailures) {
  const std::string img = image.string(), out = dest.string();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;  // on stderr
  };
  const Case cases[] = {
      {{"restore", img, out, "--types", "pictures"}, 2, "--all or the numbers"},
      {{"restore", img, out, "--types", "pictures", "--all", "1"}, 2, "not both"},
      {{"restore", img, out, "--types", "pictures", "one"}, 2, "not a find number"},
      {{"restore", img, out, "--types", "pictures", "-1"}, 2, "not a find number"},
      {{"restore", img, out, "--types", "pictures", "3"}, 2, "no find number 3"},
      {{"restore", img, out, "--types", "pictures", "--open", "1"}, 2, "unknown option"},
      {{"preview", img, out, "--types", "pictures"}, 2, "exactly one find number"},
      {{"preview", img, out, "--types", "pictures", "0", "1"}, 2, "exactly one find number"},
      {{"preview", img, out, "--types", "pictures", "--all"}, 2, "unknown option"},
      {{"preview", img, out, "--types", "pictures", "99"}, 2, "no find number 99"},
      {{"restore", img}, 2, "SOURCE and DEST"},
      // Another source: the load of its results fails with the source's text.
      {{"restore", (dir / "missing.img").string(), out, "--all"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined arguments name the failing case in the test output.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Ran r = quillmarsh(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // For the last case says is empty, and find of an empty string is always 0, so only its exit
    // code is checked.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(named(0, "Recovered_")));
    EXPECT_FALSE(fs::exists(named(0, "Preview_")));
  }
}

const std::string CHANGEDSOURCE = en(TX_SOURCECHANGED);
const std::string NORESULTS = en(TX_NORESULTS);

// Everything under a folder, with file sizes: "nothing was created".
std::string tree(const fs::path& root) {
  // Lists every entry under root, with the size of each regular file or a trailing slash for a
  // folder, so two listings differ if a file is added, removed or changes size.
  std::string t;
  for (auto& e : fs::recursive_directory_iterator(root))
    t += e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/") + "\n";
  return t;
}

TEST_F(RestoreCommand, KeepGoingPassesOverAChangedFindAndSaysSo) {
  // The JPEG's second byte: at its offset there is no JPEG any more.
  {
    // Opened for both reading and writing so nothing is truncated and only the one byte changes;
    // the stream closes at the end of the block, before quillmarsh reads the image.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(files[1].offset + 1);
    f.put('\x00');
  }
  const std::string img = image.string(), out = dest.string();
  Ran r = quillmarsh({"restore", img, out, "--types", "pictures", "--all"});
  // Without --keep-going the run stops at find 1: find 0 is already written, find 2 is never
  // reached.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(en(TX_FILECHANGED)), std::string::npos) << r.err;
  EXPECT_EQ(readtext(named(0, "Recovered_")), fixture(0));
  EXPECT_FALSE(fs::exists(named(1, "Recovered_")));
  EXPECT_FALSE(fs::exists(named(2, "Recovered_")));

  r = quillmarsh({"restore", img, out, "--types", "pictures", "--keep-going", "--all"});
  // --keep-going still exits 1 when a find fails, but restores the others, counts only those, and
  // names the skipped find's number and offset.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "2\t" + scanfolder(dest) + "\n");
  EXPECT_NE(r.err.find("find 1 at offset 70001 was not restored: " + en(TX_FINDCHANGED)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of the chosen finds were not restored: 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(readtext(named(0, "Recovered_")), fixture(0));
  EXPECT_EQ(readtext(named(2, "Recovered_")), fixture(2));
  EXPECT_FALSE(fs::exists(named(1, "Recovered_")));

  // Nothing failing: the flag changes nothing.
  r = quillmarsh({"restore", img, out, "--types", "pictures", "--keep-going", "0", "2"});
  // With no find failing, --keep-going exits 0 like a plain restore.
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(RestoreCommand, AfterTheSourceChangedNothingIsCreated) {
  // Appending 1048576 bytes leaves the planted files and offsets as they were; only the source's
  // size no longer matches the scan, and that alone must make every command refuse.
  std::filesystem::resize_file(image, fs::file_size(image) + 1048576);
  const std::string img = image.string(), out = dest.string();
  std::string before = tree(dest);
  const std::vector<std::vector<std::string>> commands = {
      {"list", img, out, "--types", "pictures"},
      {"restore", img, out, "--types", "pictures", "--all"},
      {"restore", img, out, "--types", "pictures", "--keep-going", "0"},
      {"preview", img, out, "--types", "pictures", "0"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    Ran r = quillmarsh(c);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(CHANGEDSOURCE), std::string::npos) << r.err;
    // The listing taken before the commands proves none of them wrote, removed or resized anything
    // under the destination.
    EXPECT_EQ(tree(dest), before);
  }
  // Settings never scanned: no results, and still nothing made.
  Ran r = quillmarsh({"list", img, out, "--types", "music"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(NORESULTS), std::string::npos) << r.err;
  EXPECT_EQ(tree(dest), before);
}

TEST(ScanCommand, WhatASourceOrDestinationThatCannotBeUsedLeavesBehind) {
  jobs::TempDir tmp;
  fs::path dir = tmp.path;
  {
    Bytes img(200000, 0);
    Bytes f = readfixture("restore/icon.gif");
    std::copy(f.begin(), f.end(), img.begin() + 100000);
    jobs::writeall(dir / "disk.img", img);
  }
  std::string longdest = (dir / "long").string();
  while (longdest.size() <= 820) longdest += "/abcdefghij";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool interrupted;
    int code;
    std::string says;
    fs::path absent;  // must not exist afterwards
  };
  const Case cases[] = {
      {"a missing source", {"scan", (dir / "missing.img").string(), (dir / "out1/a").string()}, false, 1,
       en(TX_NOTREGULAR, ENOENT), dir / "out1"},
      {"a destination path too long", {"scan", (dir / "disk.img").string(), longdest}, false, 1, en(TX_LONGDEST),
       dir / "long"},
      {"Ctrl-C at the first moment", {"scan", (dir / "disk.img").string(), (dir / "out2").string()}, true, 130, "",
       dir / "out2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cli::Options o;
    // An interruption at the very start must exit 130 and leave no destination folder.
    o.interrupted = c.interrupted;
    Ran r = quillmarsh(c.args, o);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(c.absent));
  }

  // A second scan into a folder that a first one is using is told so.
  fs::path out = dir / "out3";
  Ran first = quillmarsh({"scan", (dir / "disk.img").string(), out.string()});
  ASSERT_EQ(first.code, 0) << first.err;
  std::string index = scanfolder(out) + "/hits.dat";
  // Holding an exclusive non-blocking lock on the index plays the part of a first scan still
  // running; the second scan must exit 1 with TX_BUSYINDEX.
  int held = open(index.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  Ran second = quillmarsh({"scan", (dir / "disk.img").string(), out.string()});
  // The lock is released only after the second scan has returned, so that run always finds it
  // held.
  close(held);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find(en(TX_BUSYINDEX)), std::string::npos) << second.err;
}

// The bundled sample: every planted file comes back with its SHA-256.
TEST(RestoreSample, EveryPlantedFileComesBackWithItsDigest) {
  // The sample lies two folders above the fixtures folder; a tree without it skips this test
  // rather than failing it.
  fs::path root = fs::path(QM_FIXTURES).parent_path().parent_path();
  fs::path sample = root / "sample/sample.img", manifest = root / "sample/manifest.tsv";
  if (!fs::exists(sample) || !fs::exists(manifest)) GTEST_SKIP() << "no bundled sample image in this tree";
  jobs::TempDir tmp;
  fs::path dest = tmp.path / "out";
  ASSERT_EQ(quillmarsh({"scan", sample.string(), dest.string()}).code, 0);
  Ran r = quillmarsh({"restore", sample.string(), dest.string(), "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string folder = scanfolder(dest);

  std::istringstream lines(readtext(manifest));
  std::string line;
  int checked = 0;
  // Manifest lines are tab-separated: decimal offset, length, extension, SHA-256 in hex, fixture
  // name; empty lines and lines starting with # are passed over.
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string offset, length, ext, sha, fixture;
    std::getline(f, offset, '\t');
    std::getline(f, length, '\t');
    std::getline(f, ext, '\t');
    std::getline(f, sha, '\t');
    std::getline(f, fixture, '\t');
    // The decimal offset from the manifest becomes the same hex form the restore used in its file
    // names.
    fs::path restored = fs::path(folder) / ("Recovered_" + hex(std::stoll(offset)) + "." + ext);
    SCOPED_TRACE(fixture);
    ASSERT_TRUE(fs::exists(restored));
    EXPECT_EQ(sha256hex(jobs::readall(restored)), sha);
    checked++;
  }
  // Makes a manifest with no data lines fail instead of passing with nothing checked.
  EXPECT_GT(checked, 0);
}

}  // namespace
#endif
