// faultfs: a read-only FUSE file system that shows one file, "image", whose
// bytes come from a backing file, and answers EIO for chosen byte ranges, the
// way a disk with unreadable sectors does. Used by the tests to give the
// scan a real read error from the kernel, not one made up inside the process.
//
//   faultfs BACKING MOUNTPOINT [--direct [--short N]] [--bad FROM:LENGTH]...
//
// With --direct the kernel passes every read through unchanged (no page
// cache, no read-ahead): a read that starts inside a bad range fails, one
// that reaches a bad range later returns the bytes before it (a short read),
// as a disk does. Without it the kernel reads through its page cache with
// read-ahead, and takes a short answer for the end of the file (it would
// shrink the file), so there a request that touches a bad range fails whole.
// --short N (with --direct) answers at most N bytes at a time, healthy or
// not, so that a reader sees short reads everywhere and must ask again.
// Runs in the foreground until unmounted (fusermount3 -u).
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Range {
  int64_t from, to;  // [from, to)
};

int backing = -1;
int64_t backingSize = 0;
int directio = 0;
int64_t shortest = 0;  // 0: answer whole requests
std::vector<Range> bad;

const char FILEPATH[] = "/image";

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, FILEPATH) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = backingSize;
    st->st_blksize = 512;
    st->st_blocks = (backingSize + 511) / 512;
    return 0;
  }
  return -ENOENT;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, FILEPATH + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, FILEPATH) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = directio;
  fi->keep_cache = 0;
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (strcmp(path, FILEPATH) != 0) return -ENOENT;
  if (offset >= backingSize) return 0;
  int64_t n = static_cast<int64_t>(size);
  if (n > backingSize - offset) n = backingSize - offset;
  if (shortest > 0 && n > shortest) n = shortest;
  for (const Range& r : bad) {
    if (r.to <= offset || r.from >= offset + n) continue;
    if (r.from <= offset || !directio) return -EIO;
    n = r.from - offset;
  }
  int64_t done = 0;
  while (done < n) {
    ssize_t got = pread(backing, buf + done, static_cast<size_t>(n - done), offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return done > 0 ? static_cast<int>(done) : -EIO;
    done += got;
  }
  return static_cast<int>(done);
}

int usage() {
  fprintf(stderr, "usage: faultfs BACKING MOUNTPOINT [--direct [--short N]] [--bad FROM:LENGTH]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--direct") {
      directio = 1;
    } else if (a == "--short" && i + 1 < argc) {
      shortest = strtoll(argv[++i], nullptr, 0);
      if (shortest <= 0) return usage();
    } else if (a == "--bad" && i + 1 < argc) {
      char* end = nullptr;
      long long from = strtoll(argv[++i], &end, 0);
      if (end == nullptr || *end != ':') return usage();
      long long len = strtoll(end + 1, &end, 0);
      if (*end != 0 || from < 0 || len <= 0) return usage();
      bad.push_back(Range{from, from + len});
    } else {
      return usage();
    }
  }
  // Through the page cache a short answer would be taken for the file's end.
  if (shortest > 0 && !directio) return usage();
  backing = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (backing < 0 || fstat(backing, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  backingSize = st.st_size;

  struct fuse_operations ops {};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  // Foreground and single-threaded: the test owns the process and ends it by
  // unmounting; read-only so that nothing can be written through it.
  char arg0[] = "faultfs", fg[] = "-f", single[] = "-s", o[] = "-o", opts[] = "ro,fsname=faultfs,subtype=faultfs";
  char* fargs[] = {arg0, argv[2], fg, single, o, opts, nullptr};
  return fuse_main(6, fargs, &ops, nullptr);
}
