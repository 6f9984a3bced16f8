// The Windows side of the system door: how a source text becomes a drive or
// an image, the running system's drive, files opened inside a folder, and
// the destination check of a drive source as far as Wine can show it.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/jobs.h"

namespace {
std::u16string u16(const std::string& s) {
  char16_t out[TEXTMAX];
  EXPECT_TRUE(toutf16(s.c_str(), out, TEXTMAX));
  return out;
}

struct Opened {
  int ok;
  SourceInfo info;
};
Opened open(const std::u16string& source, int live = 0) {
  Opened o{};
  o.ok = sourceopen(source.c_str(), live, &o.info);
  if (o.ok) fileclose(o.info.handle);
  return o;
}

// Drive Q: of the test prefix leads to an image as a raw device
// (scripts/wine-setup.sh); Wine reads it but cannot tell its length.
bool mapped() { return GetDriveTypeW(L"Q:\\") != DRIVE_NO_ROOT_DIR; }

struct SystemDrive {
  explicit SystemDrive(const wchar_t* value) { SetEnvironmentVariableW(L"SystemDrive", value); }
  ~SystemDrive() { SetEnvironmentVariableW(L"SystemDrive", L"C:"); }
};
}  // namespace

TEST(Win32Source, DriveTextsAreDrivesEverythingElseAnImagePath) {
  ASSERT_TRUE(mapped()) << "drive Q: is not mapped; prepare Wine with scripts/wine-setup.sh";
  SystemDrive system(L"C:");
  struct Case {
    std::u16string source;
    int failure;
  } cases[] = {
      {u"Q:", SOURCE_NOSIZE},  {u"q:", SOURCE_NOSIZE},         {u"Q:\\", SOURCE_NOSIZE},
      {u"Q:\\x", SOURCE_NOTREGULAR}, {u"QQ:", SOURCE_NOTREGULAR}, {u"1:", SOURCE_NOTREGULAR},
      {u"", SOURCE_BADPATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrowtext(c.source.c_str()));
    Opened o = open(c.source);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.info.failure, c.failure);
    EXPECT_EQ(o.info.handle, NOHANDLE);
    // The failure's own system code survives the clean-up for the status text.
    EXPECT_NE(lasterror(), 0u);
  }
  // A drive opens under its volume's name, the identity that outlives its letter.
  Opened o = open(u"Q:");
  EXPECT_EQ(std::u16string(o.info.key).rfind(u"\\\\?\\Volume{", 0), 0u) << narrowtext(o.info.key);
}

TEST(Win32Source, TheRunningSystemsDriveNeedsConsent) {
  ASSERT_TRUE(mapped()) << "drive Q: is not mapped; prepare Wine with scripts/wine-setup.sh";
  struct Case {
    const wchar_t* systemDrive;
    int live, failure;
  } cases[] = {
      {L"q:", 0, SOURCE_SYSTEMDRIVE},
      {L"Q:", 1, SOURCE_NOSIZE},       // consent given: the drive is opened
      {nullptr, 0, SOURCE_NOSIZE},     // no such variable: no drive is the system's
      {L"C:", 0, SOURCE_NOSIZE},
  };
  for (const Case& c : cases) {
    SystemDrive system(c.systemDrive);
    Opened o = open(u"Q:", c.live);
    EXPECT_EQ(o.info.failure, c.failure) << c.live;
  }
}

TEST(Win32Source, ImagesMustBePlainFilesWithSomethingInThem) {
  TempDir d;
  writefile(d / "card.img", Bytes(1000, 7));
  writefile(d / "empty.img", Bytes());
  struct Case {
    std::string path;
    int ok, failure;
  } cases[] = {
      {d / "card.img", 1, 0},
      {d / "missing.img", 0, SOURCE_NOTREGULAR},
      {d.path.string(), 0, SOURCE_NOTREGULAR},
      {d / "empty.img", 0, SOURCE_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    Opened o = open(u16(c.path));
    EXPECT_EQ(o.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(o.info.size, 1000);
      EXPECT_EQ(o.info.drive, 0);
      EXPECT_EQ(narrowtext(o.info.key), c.path);
    } else {
      EXPECT_EQ(o.info.failure, c.failure);
    }
  }
  // A relative path is keyed by its full path, so the same image keeps its key.
  SetCurrentDirectoryW(reinterpret_cast<const wchar_t*>(u16(d.path.string()).c_str()));
  Opened o = open(u"card.img");
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(narrowtext(o.info.key), d / "card.img");
  // A name that fits the field but whose full path does not fit the key.
  o = open(u16(std::string(1000, 'x')));
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.info.failure, SOURCE_BADPATH);
  SetCurrentDirectoryW(L"C:\\");
}

TEST(Win32Files, OpenModesInsideAFolder) {
  TempDir d;
  fs::create_directory(d.path / "sub");
  writefile(d / "there", Bytes(10, 1));
  Handle folder = folderopen(u16(d.path.string()).c_str());
  ASSERT_NE(folder, NOHANDLE);
  int why = 0;
  EXPECT_EQ(fileopen(folder, u"missing", OPEN_READ, &why), NOHANDLE);
  EXPECT_EQ(why, OPEN_MISSING);
  EXPECT_EQ(fileopen(folder, u"sub", OPEN_READ, &why), NOHANDLE);
  EXPECT_EQ(why, OPEN_UNSAFE);
  EXPECT_EQ(fileopen(folder, u"there", OPEN_NEW, &why), NOHANDLE);
  EXPECT_EQ(fileopen(folder, u"..\\there", OPEN_READ, &why), NOHANDLE);  // one name, never a path

  Handle index = fileopen(folder, u"hits.dat", OPEN_INDEX, &why);
  ASSERT_NE(index, NOHANDLE);
  EXPECT_EQ(fileopen(folder, u"hits.dat", OPEN_INDEX, &why), NOHANDLE);
  EXPECT_EQ(why, OPEN_BUSY);
  uint8_t b[4] = {1, 2, 3, 4}, back[4] = {};
  ASSERT_TRUE(writeat(index, 100, b, 4));
  int64_t size = 0;
  ASSERT_TRUE(filesize(index, &size));
  EXPECT_EQ(size, 104);
  ASSERT_TRUE(readat(index, 100, back, 4));
  EXPECT_EQ(std::memcmp(b, back, 4), 0);
  EXPECT_FALSE(readat(index, 102, back, 4));  // past the end: no short read passes
  ASSERT_TRUE(filetruncate(index, 24));
  ASSERT_TRUE(filesize(index, &size));
  EXPECT_EQ(size, 24);
  EXPECT_TRUE(filesync(index));
  fileclose(index);

  // A rename that must not replace fails on an existing name; one that may, does.
  Handle tmp = fileopen(folder, u"progress.tmp", OPEN_NEW, &why);
  ASSERT_NE(tmp, NOHANDLE);
  fileclose(tmp);
  EXPECT_FALSE(filerename(folder, u"progress.tmp", u"there", 0));
  EXPECT_EQ(readfile(d / "there"), Bytes(10, 1));
  EXPECT_TRUE(filerename(folder, u"progress.tmp", u"there", 1));
  EXPECT_EQ(readfile(d / "there"), Bytes());
  EXPECT_TRUE(fileremove(folder, u"there"));
  EXPECT_TRUE(fileremove(folder, u"there"));  // already gone counts as removed
  EXPECT_FALSE(fs::exists(d / "there"));

  Handle made = makefolder(folder, u"Quillmarsh_1");
  ASSERT_NE(made, NOHANDLE);
  fileclose(made);
  EXPECT_TRUE(fs::is_directory(d / "Quillmarsh_1"));
  EXPECT_EQ(makefolder(folder, u"hits.dat"), NOHANDLE);  // a file is no folder
  EXPECT_TRUE(foldersync(folder));
  fileclose(folder);
  EXPECT_EQ(folderopen(u""), NOHANDLE);
}

TEST(Win32Files, CancellingWithNothingPendingDoesNothing) {
  HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(cancelread(reinterpret_cast<Handle>(self)), 0);
  CloseHandle(self);
}

// A scan of drive Q: ends with the size text of a drive, and nothing is
// written to the destination.
TEST(Win32Job, ADriveWithoutALengthEndsTheScanBeforeTheDestinationIsTouched) {
  ASSERT_TRUE(mapped()) << "drive Q: is not mapped; prepare Wine with scripts/wine-setup.sh";
  TempDir d;
  resetengine();
  EXPECT_FALSE(runjob(jobscan, "Q:", d.path));
  EXPECT_EQ(laststatus().rfind(he(TX_NODRIVESIZE) + " (" + SYS + " ", 0), 0u) << laststatus();
  EXPECT_EQ(count(MSG_UPDATE), 0);
  EXPECT_TRUE(fs::is_empty(d.path));
}

// Under Wine no volume can list the disks it lies on, which is exactly the
// case the check must refuse: a destination it cannot examine.
TEST(Win32Destination, RefusedWhenItsDisksCannotBeEstablished) {
  ASSERT_TRUE(mapped()) << "drive Q: is not mapped; prepare Wine with scripts/wine-setup.sh";
  TempDir d;
  resetengine();
  HANDLE drive = CreateFileW(L"\\\\.\\Q:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  handle = reinterpret_cast<Handle>(drive);
  struct Case {
    std::string dest, text;
  } cases[] = {
      {d / "missing", he(TX_NOACCESS, 2)},
      {d.path.string(), he(TX_UNVERIFIED)},
  };
  for (const Case& c : cases) {
    H.reports.clear();
    settext(dst, c.dest);
    EXPECT_EQ(destsafe(), 0);
    EXPECT_EQ(laststatus(), c.text);
    EXPECT_EQ(destfolder, NOHANDLE);
  }
  CloseHandle(drive);
  handle = NOHANDLE;
}
#endif
