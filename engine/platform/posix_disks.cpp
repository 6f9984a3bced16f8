#include "engine/platform/posix_disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stacked devices (a loop device over a file on a dm device over two
// partitions …) are a handful of levels deep; a deeper chain is a cycle
// or something this walk does not understand.
constexpr int DEPTH_MAX = 16;

struct Walk {
  std::string root;  // canonical sysfs root
  uint32_t* disks;
  int* count;
};

int walkpath(Walk& w, const char* path, int depth);

int exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Reads a small sysfs attribute, without its trailing newline.
int attribute(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  char buf[PATH_MAX + 64];
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      close(fd);
      return 0;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof buf) {  // too long to be what we expect
      close(fd);
      return 0;
    }
  }
  close(fd);
  while (have > 0 && (buf[have - 1] == '\n' || buf[have - 1] == '\0')) have--;
  out.assign(buf, have);
  return 1;
}

int canonical(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return 0;
  out = buf;
  return 1;
}

// "MAJ:MIN" exactly, both in the ranges a Linux device number allows.
int parsedev(const std::string& text, uint32_t& major, uint32_t& minor) {
  unsigned long long ma = 0, mi = 0;
  size_t i = 0, digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    ma = ma * 10 + static_cast<unsigned>(text[i] - '0');
    if (ma >= 4096) return 0;
  }
  if (digits == 0 || i >= text.size() || text[i] != ':') return 0;
  i++;
  digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    mi = mi * 10 + static_cast<unsigned>(text[i] - '0');
    if (mi >= (1u << 20)) return 0;
  }
  if (digits == 0 || i != text.size()) return 0;
  major = static_cast<uint32_t>(ma);
  minor = static_cast<uint32_t>(mi);
  return 1;
}

int add(Walk& w, uint32_t major, uint32_t minor) {
  if (*w.count >= DISKS_MAX) return 0;
  w.disks[(*w.count)++] = major << 20 | minor;
  return 1;
}

// Names in a folder other than "." and ".."; a missing folder counts as
// empty, one that cannot be read (or holds more than max) fails.
int entries(const std::string& folder, std::vector<std::string>& names, size_t max) {
  names.clear();
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return !exists(folder);
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (names.size() == max) {
      closedir(d);
      return 0;
    }
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return 1;
}

// folder: the canonical sysfs folder of a block device.
int walkfolder(Walk& w, std::string folder, int depth) {
  if (depth > DEPTH_MAX) return 0;
  if (folder.compare(0, w.root.size(), w.root) != 0 || folder.size() <= w.root.size() ||
      folder[w.root.size()] != '/')
    return 0;
  // A partition's folder lies inside its whole disk's folder; the disk is
  // what a write elsewhere on it would damage.
  if (exists(folder + "/partition")) {
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash <= w.root.size()) return 0;
    folder.resize(slash);
    if (exists(folder + "/partition") || !exists(folder + "/dev")) return 0;
  }

  // Device-mapper, md, bcache: the members are what holds the data.
  std::vector<std::string> members;
  if (!entries(folder + "/slaves", members, DISKS_MAX)) return 0;
  if (!members.empty()) {
    for (const std::string& name : members) {
      std::string member;
      if (!canonical(folder + "/slaves/" + name, member)) return 0;
      if (!walkfolder(w, member, depth + 1)) return 0;
    }
    return 1;
  }

  // A loop device writes into its backing file, so the disks are those of
  // the file system that holds that file.
  if (exists(folder + "/loop")) {
    std::string backing;
    if (!attribute(folder + "/loop/backing_file", backing)) return 0;
    static const char deleted[] = " (deleted)";
    size_t dl = sizeof deleted - 1;
    if (backing.empty() || backing[0] != '/') return 0;
    if (backing.size() >= dl && backing.compare(backing.size() - dl, dl, deleted) == 0) return 0;
    return walkpath(w, backing.c_str(), depth + 1);
  }

  // zram, ram disks, nbd, an unconfigured loop, a dm table without
  // members: nothing here leads to a disk that can be named.
  if (folder.compare(w.root.size(), 17, "/devices/virtual/") == 0) return 0;

  std::string dev;
  uint32_t major = 0, minor = 0;
  if (!attribute(folder + "/dev", dev) || !parsedev(dev, major, minor)) return 0;
  return add(w, major, minor);
}

int walkdevice(Walk& w, uint32_t major, uint32_t minor, int depth) {
  // Major 0 is an anonymous device: tmpfs, overlay, FUSE, network file
  // systems. Nothing says which disks, if any, hold their data (btrfs,
  // which says so itself, is asked before this).
  if (major == 0) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/dev/block/%u:%u", major, minor);
  std::string folder;
  if (!canonical(w.root + link, folder)) return 0;
  return walkfolder(w, folder, depth);
}

// The members of the btrfs file system with this id, each walked as a device.
int btrfswalk(Walk& w, const char* fsid, int depth) {
  if (depth > DEPTH_MAX) return 0;
  std::string devices = w.root + "/fs/btrfs/" + fsid + "/devices";
  std::vector<std::string> members;
  if (!entries(devices, members, DISKS_MAX) || members.empty()) return 0;
  for (const std::string& name : members) {
    std::string member;
    if (!canonical(devices + "/" + name, member)) return 0;
    if (!walkfolder(w, member, depth + 1)) return 0;
  }
  return 1;
}

// A btrfs file system has an anonymous device number, but it names its
// member devices itself: /sys/fs/btrfs/FSID/devices/ links to each.
int walkbtrfs(Walk& w, int fd, int depth) {
  struct statfs fs;
  if (fd < 0 || fstatfs(fd, &fs) != 0 || static_cast<uint32_t>(fs.f_type) != BTRFS_SUPER_MAGIC) return 0;
  struct btrfs_ioctl_fs_info_args info {};
  if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return 0;
  char uuid[37];
  const uint8_t* u = info.fsid;
  std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return btrfswalk(w, uuid, depth);
}

int walkstat(Walk& w, const struct stat& st, int fd, int depth) {
  dev_t d = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  if (major(d) == 0) return walkbtrfs(w, fd, depth + 1);
  return walkdevice(w, major(d), minor(d), depth);
}

// stat and walk a path; a file or folder is opened (never a device or a
// FIFO) only for the btrfs question.
int walkpath(Walk& w, const char* path, int depth) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  int fd = -1;
  if (major(st.st_dev) == 0 && !S_ISBLK(st.st_mode) && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat again;
    // The file examined must be the one stat'ed.
    if (fd >= 0 && (fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
      close(fd);
      return 0;
    }
  }
  int ok = walkstat(w, st, fd, depth);
  if (fd >= 0) close(fd);
  return ok;
}

int begin(Walk& w, const char* sysfs, uint32_t* disks, int* count) {
  *count = 0;
  w.disks = disks;
  w.count = count;
  if (sysfs == nullptr || sysfs[0] == '\0') return 0;
  return canonical(sysfs, w.root);
}

}  // namespace

int device_disks(const char* sysfs, uint32_t major, uint32_t minor, uint32_t* disks, int* count) {
  Walk w;
  if (!begin(w, sysfs, disks, count)) return 0;
  if (walkdevice(w, major, minor, 0)) return 1;
  *count = 0;
  return 0;
}

int path_disks(const char* sysfs, const char* path, uint32_t* disks, int* count) {
  Walk w;
  if (!begin(w, sysfs, disks, count)) return 0;
  if (path != nullptr && path[0] != '\0' && walkpath(w, path, 0)) return 1;
  *count = 0;
  return 0;
}

int descriptor_disks(const char* sysfs, int fd, uint32_t* disks, int* count) {
  Walk w;
  if (!begin(w, sysfs, disks, count)) return 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && walkstat(w, st, fd, 0)) return 1;
  *count = 0;
  return 0;
}

int btrfs_disks(const char* sysfs, const char* fsid, uint32_t* disks, int* count) {
  Walk w;
  if (!begin(w, sysfs, disks, count)) return 0;
  if (btrfswalk(w, fsid, 0)) return 1;
  *count = 0;
  return 0;
}

// The door's operations, on the kernel's own tree.
const char* sysfsroot = "/sys";

int physicaldisks(Handle h, uint32_t* disks, int* count, int* why) {
  if (descriptor_disks(sysfsroot, static_cast<int>(h), disks, count)) return 1;
  *why = DISKS_UNKNOWN;
  return 0;
}

// The running system's drive is the one holding "/".
int systemdisks(uint32_t* disks, int* count) { return path_disks(sysfsroot, "/", disks, count); }
