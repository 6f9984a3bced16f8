// The walk from a path or a device number to the physical disks behind it,
// run on small sysfs trees laid out the way the kernel lays them out, and
// on the machine itself.
#ifdef __linux__
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/posix_disks.h"
#include "engine/steps.h"
#include "tests/support/jobs.h"
#include "tests/support/sysfs.h"

namespace fs = std::filesystem;

namespace {

uint32_t disk(uint32_t major, uint32_t minor) { return major << 20 | minor; }

struct Tree : SysfsTree {
  fs::path backing;  // a file on a real disk, for the loop device
};

class Disks : public ::testing::Test {
 protected:
  TempDir sysroot;
  Tree t;
  uint32_t backingMajor = 0, backingMinor = 0;

  void SetUp() override {
    t.root = sysroot.path;

    // A SATA disk with two partitions, a second disk, an NVMe controller
    // with two namespaces (the first partitioned with "p" names).
    t.device("devices/pci0/ata1/block/sda", 8, 0);
    t.partition("devices/pci0/ata1/block/sda/sda1", 8, 1, 1);
    t.partition("devices/pci0/ata1/block/sda/sda2", 8, 2, 2);
    t.device("devices/pci0/ata2/block/sdb", 8, 16);
    t.device("devices/pci0/nvme/nvme0/nvme0n1", 259, 0);
    t.partition("devices/pci0/nvme/nvme0/nvme0n1/nvme0n1p1", 259, 1, 1);
    t.partition("devices/pci0/nvme/nvme0/nvme0n1/nvme0n1p2", 259, 2, 2);
    t.device("devices/pci0/nvme/nvme0/nvme0n2", 259, 3);

    // dm over a partition and a whole disk, dm over that dm, md over
    // partitions of two disks.
    t.device("devices/virtual/block/dm-0", 252, 0);
    t.slave("devices/virtual/block/dm-0", "devices/pci0/ata1/block/sda/sda2");
    t.slave("devices/virtual/block/dm-0", "devices/pci0/ata2/block/sdb");
    t.device("devices/virtual/block/dm-1", 252, 1);
    t.slave("devices/virtual/block/dm-1", "devices/virtual/block/dm-0");
    t.device("devices/virtual/block/md0", 9, 0);
    t.slave("devices/virtual/block/md0", "devices/pci0/ata1/block/sda/sda1");
    t.slave("devices/virtual/block/md0", "devices/pci0/nvme/nvme0/nvme0n1/nvme0n1p1");

    // Two dm devices that name each other, one whose member vanished, a
    // dm table with no members, zram, an md with more members than fit.
    t.device("devices/virtual/block/dm-2", 252, 2);
    t.device("devices/virtual/block/dm-3", 252, 3);
    t.slave("devices/virtual/block/dm-2", "devices/virtual/block/dm-3");
    t.slave("devices/virtual/block/dm-3", "devices/virtual/block/dm-2");
    t.device("devices/virtual/block/dm-4", 252, 4);
    fs::create_directory_symlink("../../../../pci0/ata9/block/sdz", t.root / "devices/virtual/block/dm-4/slaves/sdz");
    t.device("devices/virtual/block/dm-5", 252, 5);
    t.device("devices/virtual/block/zram0", 251, 0);
    t.device("devices/virtual/block/md1", 9, 1);
    for (int k = 0; k <= DISKS_MAX; k++)
      fs::create_directory_symlink("../../../../pci0/ata2/block/sdb",
                                   t.root / "devices/virtual/block/md1/slaves" / ("m" + std::to_string(k)));

    // Loop devices: over a file on a real disk, over a deleted file, over
    // a file of an anonymous file system, and one not configured.
    t.device("devices/virtual/block/loop0", 7, 0);
    t.device("devices/virtual/block/loop1", 7, 1);
    t.attr("devices/virtual/block/loop1/loop/backing_file", "/var/tmp/gone.img (deleted)");
    t.device("devices/virtual/block/loop2", 7, 2);
    t.attr("devices/virtual/block/loop2/loop/backing_file", "/proc/version");
    t.device("devices/virtual/block/loop3", 7, 3);

    // The loop's backing file must be on a disk the tree knows: the tree
    // names the real device of the file's file system as a disk "sdc".
    fs::path here = fs::current_path() / ("qm-backing-" + std::to_string(getpid()) + ".img");
    std::ofstream(here) << "image";
    t.backing = here;
    struct stat st;
    ASSERT_EQ(stat(here.c_str(), &st), 0);
    backingMajor = major(st.st_dev);
    backingMinor = minor(st.st_dev);
    t.attr("devices/virtual/block/loop0/loop/backing_file", here.string());
    if (backingMajor != 0 && !fs::exists(t.root / "dev/block" / (std::to_string(backingMajor) + ":" + std::to_string(backingMinor))))
      t.device("devices/pci0/ata3/block/sdc", backingMajor, backingMinor);
  }
  void TearDown() override {
    std::error_code ec;
    if (!t.backing.empty()) fs::remove(t.backing, ec);
  }
};

struct Case {
  const char* what;
  uint32_t major, minor;
  int ok;
  std::vector<uint32_t> disks;  // sorted; the order of members is the kernel's
};

TEST_F(Disks, WalkFromDeviceNumberOnFixtureTree) {
  const Case cases[] = {
      {"whole disk", 8, 0, 1, {disk(8, 0)}},
      {"partition leads to its disk", 8, 2, 1, {disk(8, 0)}},
      {"nvme partition leads to its namespace", 259, 2, 1, {disk(259, 0)}},
      {"second nvme namespace", 259, 3, 1, {disk(259, 3)}},
      {"dm over a partition and a disk", 252, 0, 1, {disk(8, 0), disk(8, 16)}},
      {"dm over dm", 252, 1, 1, {disk(8, 0), disk(8, 16)}},
      {"md over partitions of two disks", 9, 0, 1, {disk(8, 0), disk(259, 0)}},
      {"loop over a deleted file", 7, 1, 0, {}},
      {"loop over a file of an anonymous file system", 7, 2, 0, {}},
      {"loop not configured", 7, 3, 0, {}},
      {"dm devices naming each other", 252, 2, 0, {}},
      {"dm whose member vanished", 252, 4, 0, {}},
      {"dm without members", 252, 5, 0, {}},
      {"zram", 251, 0, 0, {}},
      {"more members than can be listed", 9, 1, 0, {}},
      {"anonymous device", 0, 45, 0, {}},
      {"device not in sysfs", 8, 99, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t disks[DISKS_MAX];
    int count = -1;
    EXPECT_EQ(device_disks(t.root.c_str(), c.major, c.minor, disks, &count), c.ok);
    std::vector<uint32_t> got(disks, disks + (count > 0 ? count : 0));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.disks);
    if (!c.ok) {
      EXPECT_EQ(count, 0);
    }
  }
}

TEST_F(Disks, LoopLeadsToTheDiskOfItsBackingFile) {
  if (backingMajor == 0) GTEST_SKIP() << "the test folder is on an anonymous file system; no disk to lead to";
  uint32_t disks[DISKS_MAX];
  int count = 0;
  ASSERT_EQ(device_disks(t.root.c_str(), 7, 0, disks, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(disks[0], disk(backingMajor, backingMinor));

  // The same through a path: a block device node names the device it
  // stands for, not the file system its node lives on.
  fs::path node = t.root / "loop0-node";
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) GTEST_SKIP() << "cannot make a device node here";
  count = 0;
  ASSERT_EQ(path_disks(t.root.c_str(), node.c_str(), disks, &count), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(disks[0], disk(backingMajor, backingMinor));
}

TEST_F(Disks, BtrfsNamesItsOwnMembers) {
  const char* both = "6f1c2d3e-0000-4000-8000-0123456789ab";
  const char* none = "6f1c2d3e-0000-4000-8000-00000000dead";
  const char* gone = "6f1c2d3e-0000-4000-8000-00000000beef";
  fs::path fsdir = t.root / "fs/btrfs";
  fs::create_directories(fsdir / both / "devices");
  fs::create_directory_symlink("../../../../devices/pci0/ata1/block/sda/sda2", fsdir / both / "devices/sda2");
  fs::create_directory_symlink("../../../../devices/virtual/block/dm-0", fsdir / both / "devices/dm-0");
  fs::create_directories(fsdir / none / "devices");
  fs::create_directories(fsdir / gone / "devices");
  fs::create_directory_symlink("../../../../devices/pci0/ata9/block/sdz", fsdir / gone / "devices/sdz");
  struct Case {
    const char* what;
    const char* fsid;
    int ok;
    std::vector<uint32_t> disks;
  };
  const Case cases[] = {
      // A partition and a dm device over that disk and another: sda twice.
      {"members on a partition and a dm device", both, 1, {disk(8, 0), disk(8, 0), disk(8, 16)}},
      {"no members listed", none, 0, {}},
      {"a member that vanished", gone, 0, {}},
      {"an id the kernel does not know", "00000000-0000-0000-0000-000000000000", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t disks[DISKS_MAX];
    int count = -1;
    EXPECT_EQ(btrfs_disks(t.root.c_str(), c.fsid, disks, &count), c.ok);
    std::vector<uint32_t> got(disks, disks + (count > 0 ? count : 0));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.disks);
  }
}

// A real btrfs, made on a loop device over an image in the test folder:
// its anonymous device number is traced through its member to the disk
// that holds the image.
TEST(DisksOfThisMachine, BtrfsLeadsToTheDiskUnderItsMember) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, loop devices and mkfs.btrfs";
  fs::path here = fs::current_path();
  uint32_t want[DISKS_MAX];
  int wantCount = 0;
  if (!path_disks("/sys", here.c_str(), want, &wantCount)) GTEST_SKIP() << "the test folder's disks cannot be traced";
  std::string tag = std::to_string(getpid());
  fs::path image = here / ("qm-btrfs-" + tag + ".img"), mnt = fs::path("/tmp") / ("qm-btrfs-" + tag);
  fs::create_directories(mnt);
  std::string setup = "truncate -s 128M " + image.string() + " && mkfs.btrfs -q " + image.string() +
                      " >/dev/null 2>&1 && mount -o loop -t btrfs " + image.string() + " " + mnt.string() +
                      " 2>/dev/null";
  if (std::system(setup.c_str()) != 0) {
    std::error_code ec;
    fs::remove(image, ec);
    fs::remove(mnt, ec);
    GTEST_SKIP() << "cannot make and mount a btrfs here";
  }
  fs::create_directories(mnt / "sub");
  std::ofstream(mnt / "sub/file") << "x";
  for (const fs::path& p : {mnt, mnt / "sub", mnt / "sub/file"}) {
    SCOPED_TRACE(p.string());
    uint32_t disks[DISKS_MAX];
    int count = 0;
    EXPECT_EQ(path_disks("/sys", p.c_str(), disks, &count), 1);
    EXPECT_EQ(std::vector<uint32_t>(disks, disks + count), std::vector<uint32_t>(want, want + wantCount));
  }
  int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
  uint32_t disks[DISKS_MAX];
  int count = 0;
  EXPECT_EQ(descriptor_disks("/sys", fd, disks, &count), 1);
  EXPECT_EQ(std::vector<uint32_t>(disks, disks + count), std::vector<uint32_t>(want, want + wantCount));
  close(fd);
  EXPECT_EQ(std::system(("umount " + mnt.string()).c_str()), 0);
  std::error_code ec;
  fs::remove(mnt, ec);
  fs::remove(image, ec);
}

TEST(DisksShared, AnyCommonDiskCounts) {
  const uint32_t sda = disk(8, 0), sdb = disk(8, 16), nvme = disk(259, 0);
  const uint32_t one[] = {sda};
  const uint32_t spanning[] = {sdb, nvme};
  const uint32_t twice[] = {sda, sda};
  EXPECT_EQ(disks_shared(one, 1, one, 1), 1);        // another partition of the same disk
  EXPECT_EQ(disks_shared(spanning, 2, one, 1), 0);   // different disks
  EXPECT_EQ(disks_shared(spanning, 2, twice, 2), 0);
  const uint32_t withnvme[] = {nvme};
  EXPECT_EQ(disks_shared(withnvme, 1, spanning, 2), 1);  // destination spans the source's disk
  EXPECT_EQ(disks_shared(one, 0, one, 1), 0);
}

// The machine itself: whatever its disks are, the walk must either name
// whole disks or refuse, and must refuse anonymous file systems.
TEST(DisksOfThisMachine, RootIsOnWholeDisksOrRefused) {
  struct stat st;
  ASSERT_EQ(stat("/", &st), 0);
  uint32_t disks[DISKS_MAX];
  int count = 0;
  int ok = path_disks("/sys", "/", disks, &count);
  if (major(st.st_dev) == 0) {
    EXPECT_EQ(ok, 0);
    return;
  }
  if (!ok) GTEST_SKIP() << "the root file system's disks cannot be traced on this machine";
  ASSERT_GE(count, 1);
  for (int k = 0; k < count; k++) {
    std::string link = "/sys/dev/block/" + std::to_string(disks[k] >> 20) + ":" + std::to_string(disks[k] & 0xFFFFF);
    EXPECT_TRUE(fs::exists(link)) << link;
    EXPECT_FALSE(fs::exists(fs::path(link) / "partition")) << link;
  }
  // The descriptor form sees the same device.
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  uint32_t again[DISKS_MAX];
  int againCount = 0;
  EXPECT_EQ(descriptor_disks("/sys", fd, again, &againCount), 1);
  close(fd);
  EXPECT_EQ(std::vector<uint32_t>(again, again + againCount), std::vector<uint32_t>(disks, disks + count));
}

TEST(DisksOfThisMachine, AnonymousAndMissingAreRefused) {
  const char* paths[] = {"/proc", "/proc/self/status", "/dev/shm", "", "/no/such/path"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    struct stat st;
    if (p[0] != '\0' && stat(p, &st) == 0 && major(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev) != 0) continue;
    uint32_t disks[DISKS_MAX];
    int count = -1;
    EXPECT_EQ(path_disks("/sys", p, disks, &count), 0);
    EXPECT_EQ(count, 0);
  }
  uint32_t disks[DISKS_MAX];
  int count = -1;
  EXPECT_EQ(path_disks("/no/such/sysfs", "/", disks, &count), 0);
  EXPECT_EQ(path_disks("", "/", disks, &count), 0);
}

}  // namespace
#endif
