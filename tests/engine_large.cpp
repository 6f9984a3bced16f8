// A source of tens of GB: a sparse image with files just below, across and
// far beyond 4 GiB, scanned in the fast mode. Offsets, lengths, the index,
// the checkpoint, the restored files' names and their bytes all need 64 bits.
// 20 GiB by default (10 on Windows); QM_LARGE_GIB=100 makes the image larger.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "tests/support/jobs.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t GiB = 1LL << 30;
constexpr int64_t LAST = 10 * GiB;  // the last file ends here, whatever the image's size

int64_t imagesize() {
  const char* v = std::getenv("QM_LARGE_GIB");
  // Windows keeps no image in memory for the test (there is no /dev/shm):
  // the holes are read from the disk, and the image is no larger than the
  // last planted file needs.
#ifdef _WIN32
  int64_t g = v && *v ? std::atoll(v) : LAST / GiB;
#else
  int64_t g = v && *v ? std::atoll(v) : 20;
#endif
  return g * GiB > LAST ? g * GiB : LAST;
}

struct Planted {
  int64_t at;
  const char* fixture;
  const char* name;  // as restored
};

TEST(LargeSource, SparseImageBeyondFourGiBEndToEnd) {
  const std::vector<Planted> plants = {
      {(1LL << 32) - 512, "pictures/baseline.jpg", "Recovered_FFFFFE00.jpg"},  // crosses 2^32
      {(1LL << 32) + 4096, "pictures/interlaced.png", "Recovered_100001000.png"},
      {7 * GiB + 512, "video/clip.mkv", "Recovered_1C0000200.mkv"},
      {LAST - 65536, "pictures/animated89a.gif", "Recovered_27FFF0000.gif"},
  };
  const int64_t SIZE = imagesize();
  jobs::TempDir tmp;
  // On tmpfs the holes are read from the shared zero page; a disk file
  // system fills the page cache with them, several times slower.
  fs::path image = tmp.path / "large.img";
  std::string shmdir;
#ifndef _WIN32
  char shm[] = "/dev/shm/qm-large-XXXXXX";
  if (mkdtemp(shm)) {
    shmdir = shm;
    image = shmdir + "/large.img";
  }
#endif
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } removeshm{shmdir};
  {
    std::ofstream create(image, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(create.good());
  }
  std::error_code ec;
  fs::resize_file(image, static_cast<uintmax_t>(SIZE), ec);
  if (ec) GTEST_SKIP() << "large-source test skipped: this file system cannot hold a sparse file of " << SIZE << " bytes";
  std::vector<std::vector<uint8_t>> files;
  {
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    for (const Planted& p : plants) {
      files.push_back(jobs::readall(fs::path(QM_FIXTURES) / p.fixture));
      f.seekp(p.at);
      f.write(reinterpret_cast<const char*>(files.back().data()), static_cast<std::streamsize>(files.back().size()));
    }
    ASSERT_TRUE(f.good());
  }
#ifndef _WIN32
  // (Windows does not say how much of a file is stored; a file system that
  // stores the holes there makes the test slow, not wrong.)
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  if (st.st_blocks * 512 > 64 * 1048576)
    GTEST_SKIP() << "large-source test skipped: the file system stored the holes of the sparse image";
#endif

  jobs::Settings s;
  s.source = image.string();
  s.dest = (tmp.path / "dest").string();
  fs::create_directories(s.dest);
  s.fast = 1;
  jobs::Report r = jobs::run(jobscan, s);
  ASSERT_TRUE(r.completed) << jobs::texts(r);
  ASSERT_EQ(r.hits.size(), plants.size());
  for (size_t i = 0; i < plants.size(); i++) {
    EXPECT_EQ(r.hits[i].offset, plants[i].at);
    EXPECT_EQ(r.hits[i].length, static_cast<int64_t>(files[i].size()));
  }
  fs::path folder = jobs::sessiondir();
  auto progress = jobs::readall(folder / "progress.dat");
  ASSERT_EQ(progress.size(), 48u);
  int64_t size = 0, position = 0;
  std::memcpy(&size, progress.data() + 16, 8);
  std::memcpy(&position, progress.data() + 24, 8);
  EXPECT_EQ(size, SIZE);
  EXPECT_EQ(position, SIZE);

  // The index read back from the disk, not only the reports.
  auto index = jobs::readall(folder / "hits.dat");
  ASSERT_EQ(index.size(), 24 * plants.size());
  for (size_t i = 0; i < plants.size(); i++) {
    int64_t at = 0;
    std::memcpy(&at, index.data() + 24 * i, 8);
    EXPECT_EQ(at, plants[i].at);
  }

  jobs::Report restored = jobs::run(joball, s);
  ASSERT_TRUE(restored.completed) << jobs::texts(restored);
  for (size_t i = 0; i < plants.size(); i++) {
    SCOPED_TRACE(plants[i].name);
    EXPECT_EQ(jobs::readall(folder / plants[i].name), files[i]);
  }
}

}  // namespace
