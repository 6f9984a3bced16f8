// The door to the system on Linux. Most of it is plain POSIX, but drives
// are measured with Linux's BLKGETSIZE64 request (linux/fs.h), named under
// /dev/disk and traced through /sys, so it builds for Linux only. Paths
// cross it as UTF-16 and are turned into UTF-8 here.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/steps.h"

const char16_t SYSTEMNAME[] = u"Linux";
const char16_t PATHSEP = u'/';

uint32_t lasterror() { return static_cast<uint32_t>(errno); }
void setlasterror(uint32_t code) { errno = static_cast<int>(code); }

namespace {

// A UTF-16 path or name as the system's bytes; 0 when it cannot be one.
int narrow(const char16_t* in, char* out, size_t cap) {
  if (!toutf8(in, out, cap)) {
    errno = ENAMETOOLONG;
    return 0;
  }
  return 1;
}

int fd(Handle h) { return static_cast<int>(h); }

// A name inside a folder: one component, never empty, never "." or "..".
int plainname(const char* n) {
  if (n[0] == 0 || strchr(n, '/') != nullptr || strcmp(n, ".") == 0 || strcmp(n, "..") == 0) {
    errno = EINVAL;
    return 0;
  }
  return 1;
}

int blocking(int f) {
  int fl = fcntl(f, F_GETFL);
  return fl >= 0 && fcntl(f, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// The name under /dev/disk/by-id (or by-partuuid) that leads to the device,
// so that the same disk keeps its key when it comes back under another
// /dev name. The smallest such name, so that the choice does not depend on
// the order of the folder.
int persistentname(dev_t rdev, std::string* out) {
  static const char* const dirs[] = {"/dev/disk/by-id/", "/dev/disk/by-partuuid/"};
  for (const char* d : dirs) {
    DIR* dir = opendir(d);
    if (!dir) continue;
    std::string best;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string p = std::string(d) + e->d_name;
      struct stat st;
      if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev && (best.empty() || p < best))
        best = p;
    }
    closedir(dir);
    if (!best.empty()) {
      *out = best;
      return 1;
    }
  }
  return 0;
}

int fail(SourceInfo* out, int why, int code) {
  if (out->handle != NOHANDLE) close(fd(out->handle));
  out->handle = NOHANDLE;
  out->failure = why;
  errno = code;
  return 0;
}

}  // namespace

void* pagealloc(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void pagelarge(void* p, size_t bytes) {
  if (p) madvise(p, bytes, MADV_HUGEPAGE);
}

void pagefree(void* p, size_t bytes) {
  if (p) munmap(p, bytes);
}

int sourceopen(const char16_t* src, int, SourceInfo* out) {
  out->handle = NOHANDLE;
  out->size = 0;
  out->drive = 0;
  out->key[0] = 0;
  out->failure = 0;
  char path[PATH_MAX];
  if (src[0] == 0 || textlen(src) >= TEXTMAX || !narrow(src, path, sizeof path))
    return fail(out, SOURCE_BADPATH, EINVAL);
  // The full path becomes the key and must fit the same 1,024 units.
  std::string full = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return fail(out, SOURCE_BADPATH, errno);
    full = std::string(cwd) + "/" + path;
  }
  if (!toutf16(full.c_str(), out->key, TEXTMAX)) return fail(out, SOURCE_BADPATH, ENAMETOOLONG);
  out->key[0] = 0;

  // Look before opening: opening a character device or a FIFO can have
  // effects of its own, and neither is a source.
  struct stat st;
  if (stat(path, &st) != 0) return fail(out, SOURCE_NOTREGULAR, errno);
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode))
    return fail(out, SOURCE_NOTREGULAR, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  int f = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f < 0) return fail(out, S_ISBLK(st.st_mode) ? SOURCE_DENIED : SOURCE_UNREADABLE, errno);
  out->handle = f;
  // What was opened decides, not the name: a link to a block device, or a
  // device swapped in after the look, is a drive with all a drive's checks.
  if (fstat(f, &st) != 0 || !blocking(f)) return fail(out, SOURCE_UNREADABLE, errno);

  std::string key;
  if (S_ISBLK(st.st_mode)) {
    out->drive = 1;
    uint64_t size = 0;
    if (ioctl(f, BLKGETSIZE64, &size) != 0) return fail(out, SOURCE_NOSIZE, errno);
    // An unconfigured device answers 0 and reads nothing: nothing to scan.
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) return fail(out, SOURCE_NOSIZE, 0);
    out->size = static_cast<int64_t>(size);
    if (!persistentname(st.st_rdev, &key)) {
      char real[PATH_MAX];
      if (!realpath(path, real)) return fail(out, SOURCE_NOIDENTITY, errno);
      key = real;
    }
  } else if (S_ISREG(st.st_mode)) {
    // An image reached through a link could be pointed elsewhere between
    // two jobs; the user must name the file itself.
    struct stat ls;
    if (lstat(path, &ls) != 0 || S_ISLNK(ls.st_mode)) return fail(out, SOURCE_NOTREGULAR, ELOOP);
    char real[PATH_MAX];
    if (!realpath(path, real)) return fail(out, SOURCE_BADPATH, errno);
    key = real;
    if (st.st_size <= 0) return fail(out, SOURCE_UNREADABLE, 0);
    out->size = st.st_size;
  } else {
    return fail(out, SOURCE_NOTREGULAR, EINVAL);
  }
  if (!toutf16(key.c_str(), out->key, TEXTMAX))
    return fail(out, out->drive ? SOURCE_NOIDENTITY : SOURCE_BADPATH, ENAMETOOLONG);
  posix_fadvise(f, 0, 0, POSIX_FADV_SEQUENTIAL);
  return 1;
}

int cancelread(Handle) {
  // A read of a block device waits in the kernel and cannot be abandoned
  // from another thread; it ends when the device answers.
  errno = ENOSYS;
  return 0;
}

int sourcecheck(Handle h, int64_t size, int64_t offset) {
  struct stat st;
  if (fstat(fd(h), &st) != 0) return 0;
  int64_t now = st.st_size;
  if (S_ISBLK(st.st_mode)) {
    // A block device that has gone keeps its node open but shrinks to 0.
    uint64_t bytes = 0;
    if (ioctl(fd(h), BLKGETSIZE64, &bytes) != 0) return 0;
    now = static_cast<int64_t>(bytes);
  }
  if (now != size) {
    errno = ENODEV;
    return 0;
  }
  if (offset < 0 || offset >= size) return 1;
  // The kernel would answer from its page cache; dropping the page first
  // makes the read below reach the device.
  off_t page = static_cast<off_t>(offset / 4096 * 4096);
  posix_fadvise(fd(h), page, 4096, POSIX_FADV_DONTNEED);
  uint8_t sector[512];
  uint32_t n = size - offset < 512 ? static_cast<uint32_t>(size - offset) : 512;
  return readat(h, offset, sector, n);
}

Handle threadopen() { return NOHANDLE; }

int readat(Handle h, int64_t offset, void* buf, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    ssize_t n = pread(fd(h), p, count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      errno = ENODATA;
      return 0;
    }
    p += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
  }
  return 1;
}

int writeat(Handle h, int64_t offset, const void* buf, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    ssize_t n = pwrite(fd(h), p, count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      errno = ENOSPC;
      return 0;
    }
    p += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
  }
  return 1;
}

int filesize(Handle h, int64_t* size) {
  struct stat st;
  if (fstat(fd(h), &st) != 0) return 0;
  *size = st.st_size;
  return 1;
}

int filetruncate(Handle h, int64_t size) {
  while (ftruncate(fd(h), size) != 0)
    if (errno != EINTR) return 0;
  return 1;
}

int filesync(Handle h) {
  // Data and the size that reaches it: all a later read needs. The times
  // and modes that fsync would also write are worth nothing to a resume.
  while (fdatasync(fd(h)) != 0)
    if (errno != EINTR) return 0;
  return 1;
}

void fileclose(Handle h) {
  if (h == NOHANDLE) return;
  int saved = errno;
  close(fd(h));
  errno = saved;
}

Handle folderopen(const char16_t* path) {
  char p[PATH_MAX];
  if (path[0] == 0) {
    errno = ENOENT;
    return NOHANDLE;
  }
  if (!narrow(path, p, sizeof p)) return NOHANDLE;
  int f = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return f < 0 ? NOHANDLE : f;
}

Handle makefolder(Handle parent, const char16_t* name) {
  char n[NAME_MAX + 1];
  if (!narrow(name, n, sizeof n) || !plainname(n)) return NOHANDLE;
  int created = mkdirat(fd(parent), n, 0777) == 0;
  if (!created && errno != EEXIST) return NOHANDLE;
  // O_NOFOLLOW: a link planted under the folder's name fails here (ELOOP)
  // instead of leading the scan's files somewhere else.
  int f = openat(fd(parent), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return NOHANDLE;
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISDIR(st.st_mode) || (created && fsync(fd(parent)) != 0)) {
    int e = errno;
    close(f);
    errno = S_ISDIR(st.st_mode) ? e : ENOTDIR;
    return NOHANDLE;
  }
  return f;
}

Handle folderin(Handle parent, const char16_t* name, int* missing) {
  *missing = 0;
  char n[NAME_MAX + 1];
  if (!narrow(name, n, sizeof n) || !plainname(n)) return NOHANDLE;
  int f = openat(fd(parent), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) {
    *missing = errno == ENOENT;
    return NOHANDLE;
  }
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(f);
    errno = ENOTDIR;
    return NOHANDLE;
  }
  return f;
}

int foldersync(Handle folder) {
  while (fsync(fd(folder)) != 0)
    if (errno != EINTR) return 0;
  return 1;
}

Handle fileopen(Handle folder, const char16_t* name, int mode, int* why) {
  *why = OPEN_FAILED;
  char n[NAME_MAX + 1];
  if (!narrow(name, n, sizeof n) || !plainname(n)) return NOHANDLE;
  int dir = fd(folder);
  int created = 0;
  int f = -1;
  if (mode == OPEN_NEW) {
    // O_EXCL never follows a link: an existing entry of any kind fails.
    f = openat(dir, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return f < 0 ? NOHANDLE : f;
  }
  if (mode == OPEN_INDEX) {
    f = openat(dir, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    created = f >= 0;
    if (f < 0 && errno != EEXIST) return NOHANDLE;
  }
  if (f < 0) {
    // Look first, without following, so that a device is never opened;
    // then open and judge what was opened, which is what counts.
    struct stat ls;
    if (fstatat(dir, n, &ls, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) *why = OPEN_MISSING;
      return NOHANDLE;
    }
    if (!S_ISREG(ls.st_mode)) {
      *why = OPEN_UNSAFE;
      errno = EINVAL;
      return NOHANDLE;
    }
    f = openat(dir, n, (mode == OPEN_INDEX ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) {
      if (errno == ENOENT) *why = OPEN_MISSING;
      if (errno == ELOOP) *why = OPEN_UNSAFE;
      return NOHANDLE;
    }
  }
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || !blocking(f)) {
    int e = errno;
    close(f);
    if (!S_ISREG(st.st_mode)) *why = OPEN_UNSAFE;
    errno = e;
    return NOHANDLE;
  }
  if (mode == OPEN_INDEX) {
    while (flock(f, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(f);
      if (e == EWOULDBLOCK) *why = OPEN_BUSY;
      errno = e;
      return NOHANDLE;
    }
    // A new index exists after a crash only once its folder entry is on disk.
    if (created && fsync(dir) != 0) {
      int e = errno;
      close(f);
      errno = e;
      return NOHANDLE;
    }
  }
  return f;
}

int fileremove(Handle folder, const char16_t* name) {
  char n[NAME_MAX + 1];
  if (!narrow(name, n, sizeof n) || !plainname(n)) return 0;
  return unlinkat(fd(folder), n, 0) == 0 || errno == ENOENT;
}

int filerename(Handle folder, const char16_t* from, const char16_t* to, int replace) {
  char a[NAME_MAX + 1], b[NAME_MAX + 1];
  if (!narrow(from, a, sizeof a) || !plainname(a) || !narrow(to, b, sizeof b) || !plainname(b)) return 0;
  int dir = fd(folder);
  if (replace) {
    if (renameat(dir, a, dir, b) != 0) return 0;
  } else if (renameat2(dir, a, dir, b, RENAME_NOREPLACE) != 0) {
    // File systems without the flag: a hard link also fails when the name
    // exists, and never replaces.
    if (errno != EINVAL && errno != ENOSYS) return 0;
    if (linkat(dir, a, dir, b, 0) != 0) return 0;
    unlinkat(dir, a, 0);
  }
  return foldersync(folder);
}
