// The source is never written: whatever a job does and however it ends, the
// image's bytes and times are the same afterwards, and while the job runs
// the source is open for reading only.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "tests/support/jobs.h"

namespace {

namespace fs = std::filesystem;
using jobs::Plant;

constexpr int64_t MiB = 1048576;

struct Stamp {
  std::vector<uint8_t> bytes;
  uintmax_t size;
  fs::file_time_type modified;
  fs::perms mode;
};

Stamp stamp(const fs::path& p) {
  Stamp s;
  s.bytes = jobs::readall(p);
  s.size = fs::file_size(p);
  s.modified = fs::last_write_time(p);
  s.mode = fs::status(p).permissions();
  return s;
}

void same(const Stamp& a, const Stamp& b, const std::string& what) {
  EXPECT_TRUE(a.bytes == b.bytes) << what << ": the source's bytes changed";
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_TRUE(a.modified == b.modified) << what << ": the source's time changed";
  EXPECT_EQ(a.mode, b.mode) << what;
}

// Whether the handle the worker reads the source through can only read: 1
// yes, 0 no, -1 where the system does not tell (Windows keeps a handle's
// access to itself; the bytes and times above still show any write).
int readonlyhandle(Handle h) {
#ifndef _WIN32
  int fl = fcntl(static_cast<int>(h), F_GETFL);
  return (fl & O_ACCMODE) == O_RDONLY;
#else
  (void)h;
  return -1;
#endif
}

struct Case {
  const char* name;
  int32_t kind;
  int skip;
  // Prepares the destination (and may ask for a stop) before the job runs.
  std::function<void(const fs::path& dest, const fs::path& session)> prepare;
  int stopAtFirstUpdate;
  int completes;
};

TEST(SourceNeverWritten, EveryKindOfJobLeavesTheImageAsItWas) {
  jobs::TempDir tmp;
  fs::path image = tmp.path / "source.img";
  jobs::writeall(image, jobs::image(5 * MiB + 1000, {{512, "pictures/baseline.jpg"},
                                                     {2 * MiB, "pictures/interlaced.png"},
                                                     {4 * MiB + 4096, "video/clip.mkv"}}));
  fs::path dest = tmp.path / "dest";
  fs::create_directories(dest);

  const std::vector<Case> cases = {
      {"scan that completes", jobscan, 0, nullptr, 0, 1},
      {"scan stopped at once", jobscan, 0, nullptr, 1, 0},
      {"scan resumed over a completed one", jobscan, 1, nullptr, 0, 1},
      {"restore of every file", joball, 0, nullptr, 0, 1},
      {"restore again, files already there", joball, 0, nullptr, 0, 1},
      {"preview", jobpreview, 0, nullptr, 0, 1},
      {"restore that meets a file of another size",
       joball, 0,
       [](const fs::path&, const fs::path& s) {
         fs::remove(s / "Recovered_200.jpg");
         jobs::writeall(s / "Recovered_200.jpg", {1, 2, 3});
       },
       0, 0},
      {"restore stopped at once", joball, 0,
       [](const fs::path&, const fs::path& s) { fs::remove(s / "Recovered_200.jpg"); }, 1, 0},
      {"scan that fails on a damaged checkpoint", jobscan, 0,
       [](const fs::path&, const fs::path& s) { jobs::writeall(s / "progress.dat", std::vector<uint8_t>(47, 7)); },
       0, 0},
      {"scan whose destination is a file", jobscan, 0,
       [](const fs::path& d, const fs::path&) {
         fs::remove_all(d);
         jobs::writeall(d, {1});
       },
       0, 0},
  };

  jobs::Settings s;
  s.source = image.string();
  s.dest = dest.string();
  fs::path sessionpath;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare(dest, sessionpath);
    Stamp before = stamp(image);
    int checked = 0;
    H.onupdate = [&] {
      // The handle the worker reads the source through is open read-only.
      if (handle != NOHANDLE) {
        int ro = readonlyhandle(handle);
        if (ro >= 0) {
          EXPECT_EQ(ro, 1);
        }
        checked++;
      }
      if (c.stopAtFirstUpdate) stopping.store(1);
    };
    s.skip = c.skip;
    s.preview = 1;
    jobs::Report r = jobs::run(c.kind, s);
    H.onupdate = nullptr;
    EXPECT_EQ(r.completed, c.completes) << jobs::texts(r);
    same(before, stamp(image), c.name);
    if (c.kind == jobscan && c.completes) {
      EXPECT_GT(checked, 0);
      sessionpath = jobs::sessiondir();
      EXPECT_EQ(r.hits.size(), 3u);
    }
  }
}

}  // namespace
