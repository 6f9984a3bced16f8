// Destination checks of a drive source on Linux: on small sysfs trees with
// device nodes standing for the source, and on a real loop device.
#ifdef __linux__
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/posix_disks.h"
#include "engine/steps.h"
#include "tests/support/jobs.h"
#include "tests/support/sysfs.h"
#include "tests/support/texts.h"

namespace fs = std::filesystem;

namespace {

// The status texts the runner's receiver has kept.
std::vector<std::u16string> statuslines() {
  std::vector<std::u16string> out;
  for (const Report& r : H.reports)
    if (r.msg == MSG_STATUS) out.push_back(r.line);
  return out;
}

void setdst(const std::string& path) { ASSERT_TRUE(toutf16(path.c_str(), dst, TEXTMAX)); }


class DestCheck : public ::testing::Test {
 protected:
  TempDir sysroot;
  SysfsTree t;
  fs::path dest;
  dev_t destDev = 0, rootDev = 0;

  void SetUp() override {
    t.root = sysroot.path;
    dest = fs::current_path() / ("qm-dest-" + std::to_string(getpid()));
    fs::create_directories(dest);
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    destDev = st.st_dev;
    ASSERT_EQ(stat("/", &st), 0);
    rootDev = st.st_dev;
    if (major(destDev) == 0 || major(rootDev) == 0) GTEST_SKIP() << "the test folder or \"/\" is on an anonymous file system";

    // Fixture devices use majors reserved for local use, so that they never
    // meet the real devices the tree also names.
    t.device("devices/pci0/ata1/block/sda", 240, 0);
    t.partition("devices/pci0/ata1/block/sda/sda1", 240, 1, 1);
    t.device("devices/pci0/ata2/block/sdb", 240, 16);
    // The destination's real device stands as the second partition of a
    // disk sdc whose first partition is another fixture device; "/" is on
    // the same partition when it shares the destination's file system.
    t.device("devices/pci0/ata3/block/sdc", 240, 32);
    t.partition("devices/pci0/ata3/block/sdc/sdc1", 240, 33, 1);
    t.partition("devices/pci0/ata3/block/sdc/sdc2", major(destDev), minor(destDev), 2);
    if (rootDev != destDev) t.device("devices/pci0/ata4/block/sdd", major(rootDev), minor(rootDev));
    t.device("devices/virtual/block/dm-0", 241, 0);
    t.slave("devices/virtual/block/dm-0", "devices/pci0/ata2/block/sdb");
    t.slave("devices/virtual/block/dm-0", "devices/pci0/ata3/block/sdc/sdc2");
    t.device("devices/virtual/block/zram0", 242, 0);

  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }

  // A node standing for the source; opened for its identity only, so the
  // device behind it need not exist.
  int sourcenode(const std::string& name, dev_t d) {
    fs::path node = t.root / name;
    if (mknod(node.c_str(), S_IFBLK | 0600, d) != 0) return -1;
    return open(node.c_str(), O_PATH | O_CLOEXEC);
  }
};

struct Case {
  const char* what;
  // 0 sdb, 1 sda1, 2 the destination's partition, 3 the root's, 4 dm over
  // sdb and the destination's partition, 5 zram, 6 the other partition of
  // the destination's disk
  int kind;
  const char* destination;  // null: the test's destination folder
  int allow;
  int ok;
  std::u16string text;  // expected status (errorstatus texts: the part before the code)
};

// The destination checks with the door walking a built sysfs tree.
int destcheck(const char* sysfs) {
  sysfsroot = sysfs;
  int ok = destsafe();
  sysfsroot = "/sys";
  return ok;
}

TEST_F(DestCheck, SourceAndDestinationOnFixtureDisks) {
  const int rootOnDestDisk = rootDev == destDev;
  const Case cases[] = {
      {"another disk", 0, nullptr, 0, 1, u""},
      {"a partition of another disk", 1, nullptr, 0, 1, u""},
      {"the destination's own partition", 2, nullptr, 1, 0, he16(TX_SAMEDISK)},
      {"another partition of the destination's disk", 6, nullptr, 1, 0, he16(TX_SAMEDISK)},
      {"another partition of the destination's disk, no consent", 6, nullptr, 0, 0,
       rootOnDestDisk ? he16(TX_SYSTEMDRIVE) : he16(TX_SAMEDISK)},
      {"the running system's disk without consent", 3, nullptr, 0, 0, he16(TX_SYSTEMDRIVE)},
      {"the running system's disk with consent, destination elsewhere", 3, "/proc", 1, 0,
       he16(TX_UNVERIFIED)},
      {"dm spanning another disk and the destination's", 4, nullptr, 1, 0, he16(TX_SAMEDISK)},
      {"dm spanning without consent", 4, nullptr, 0, 0,
       rootOnDestDisk ? he16(TX_SYSTEMDRIVE) : he16(TX_SAMEDISK)},
      {"zram cannot be traced", 5, nullptr, 1, 0, he16(TX_UNVERIFIED)},
      {"destination on an anonymous file system", 0, "/proc", 0, 0, he16(TX_UNVERIFIED)},
      {"destination missing", 0, "/no/such/folder", 0, 0, he16(TX_NOACCESS) + u" (Linux 2)"},
      {"destination empty", 0, "", 0, 0, he16(TX_NOACCESS)},
  };
  const dev_t devs[] = {makedev(240, 16), makedev(240, 1), destDev,          rootDev,
                        makedev(241, 0),  makedev(242, 0), makedev(240, 33)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H.reports.clear();
    std::string name = "src" + std::to_string(&c - cases);
    int fd = sourcenode(name, devs[c.kind]);
    if (fd < 0) GTEST_SKIP() << "cannot make device nodes here";
    handle = fd;
    allowLive = c.allow;
    setdst(c.destination ? std::string(c.destination) : dest.string());
    EXPECT_EQ(destcheck(t.root.c_str()), c.ok);
    close(fd);
    handle = NOHANDLE;
    if (c.ok) {
      EXPECT_TRUE(statuslines().empty());
      // The folder checked is kept open, so the per-source folder is made
      // inside this very folder and not wherever the path leads later.
      struct stat kept {}, named {};
      ASSERT_NE(destfolder, NOHANDLE);
      ASSERT_EQ(fstat(static_cast<int>(destfolder), &kept), 0);
      ASSERT_EQ(stat(dest.c_str(), &named), 0);
      EXPECT_EQ(kept.st_ino, named.st_ino);
      fileclose(destfolder);
      destfolder = NOHANDLE;
    } else {
      EXPECT_EQ(destfolder, NOHANDLE);
      const auto statuses = statuslines();
      ASSERT_EQ(statuses.size(), 1u);
      EXPECT_EQ(statuses[0].substr(0, c.text.size()), c.text);
      if (c.text == he16(TX_NOACCESS)) {
        EXPECT_EQ(statuses[0].substr(he16(TX_NOACCESS).size(), 8), u" (Linux ");
        EXPECT_NE(statuses[0].substr(he16(TX_NOACCESS).size()), u" (Linux 0)");
      }
    }
  }
  // Nothing was created in the destination by any of the checks.
  EXPECT_TRUE(fs::is_empty(dest));
}

// A real drive source: a read-only loop device over an image in the test
// folder. Its disk is the test folder's, so a destination there is the
// same disk, and it is the running system's disk when "/" is on it too.
TEST(DestSafeLoopDevice, ScanRefusesTheSourcesOwnDisk) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs root and loop devices";
  fs::path image = fs::current_path() / ("qm-loop-" + std::to_string(getpid()) + ".img");
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
  std::string cmd = "losetup -f --show -r " + image.string() + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char dev[64] = {};
  char* got = fgets(dev, sizeof dev, p);
  pclose(p);
  if (got == nullptr || dev[0] != '/') {
    fs::remove(image);
    GTEST_SKIP() << "losetup could not attach a loop device";
  }
  dev[strcspn(dev, "\n")] = 0;
  fs::path dest = fs::current_path() / ("qm-loopdest-" + std::to_string(getpid()));
  fs::create_directories(dest);
  struct stat st, rootst;
  stat(image.c_str(), &st);
  stat("/", &rootst);
  const int rootOnImageDisk = st.st_dev == rootst.st_dev;

  for (int allow = 0; allow <= 1; allow++) {
    SCOPED_TRACE(allow);
    allowLive = allow;
    runjob(jobscan, std::string(dev), dest.string());
    std::u16string expected =
        !allow && rootOnImageDisk ? he16(TX_SYSTEMDRIVE) : he16(TX_SAMEDISK);
    bool seen = false;
    for (const auto& s : statuslines()) seen = seen || s == expected;
    EXPECT_TRUE(seen);
    EXPECT_EQ(ready, 0);
  }
  EXPECT_TRUE(fs::is_empty(dest));
  int detached = std::system(("losetup -d " + std::string(dev)).c_str());
  EXPECT_EQ(detached, 0);
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::remove(image, ec);
}

}  // namespace
#endif
