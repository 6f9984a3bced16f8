// Crash harness: the command line is killed with SIGKILL at random moments
// while it scans an image dense with finds, then run again, over and over.
// Every checkpoint left behind is whole and counts only records that are in
// the index, and the resumed scan ends with exactly the index and checkpoint
// of one uninterrupted scan. The same for restores: after kills, a final run
// leaves no ".part" and every restored file is byte-exact.
//
// QM_CRASH_KILLS sets the number of kills per harness (default 20; the long
// mode is QM_CRASH_KILLS=100). QM_CRASH_SEED repeats a run's random moments.
#if defined(__linux__) && defined(QM_CLI)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cli.h"
#include "tests/support/jobs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

int envint(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// extraenv: NAME=value settings added to this process's environment.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extraenv = {}) {
  std::vector<char*> argv;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = extraenv;
  std::vector<char*> envp;
  for (char** p = environ; *p; p++) envp.push_back(*p);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs to the end; returns the exit code (-1 when killed by a signal).
int finish(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for up to delay, then kills. Returns 1 when the kill landed on a
// running program, 0 when it had ended by itself first (*code set).
int killafter(pid_t pid, std::chrono::microseconds delay, int* code) {
  auto until = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return 0;
    }
    struct timespec ts {0, 200000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 1;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return 0;
}

int64_t le64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// An image dense with finds: the picture and video fixtures over and over,
// each at a multiple of 512 after a run of zeros of gap to gap + 7 sectors.
Bytes denseimage(size_t size, uint32_t seed, size_t gap) {
  const char* names[] = {"pictures/baseline.jpg", "pictures/interlaced.png", "pictures/animated89a.gif",
                         "pictures/truecolor24.bmp", "pictures/progressive.jpg", "video/clip.mkv",
                         "pictures/ancillary.png", "video/faststart.mp4", "pictures/still87a.gif"};
  std::vector<Bytes> files;
  for (const char* n : names) files.push_back(jobs::readall(fs::path(QM_FIXTURES) / n));
  std::mt19937 rng(seed);
  Bytes img(size, 0);
  size_t at = 512;
  for (size_t i = 0;; i++) {
    const Bytes& f = files[i % files.size()];
    if (at + f.size() + 512 > size) break;
    std::copy(f.begin(), f.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
    at = (at + f.size() + 511) / 512 * 512 + 512 * (gap + rng() % 8);
  }
  return img;
}

class Crash : public ::testing::Test {
 protected:
  jobs::TempDir tmp;
  fs::path image;
  Bytes bytes;
  int kills = envint("QM_CRASH_KILLS", 20);
  uint32_t seed = static_cast<uint32_t>(envint("QM_CRASH_SEED", static_cast<int>(time(nullptr))));
  std::mt19937 rng{seed};

  void SetUp() override {
    std::printf("crash harness: %d kills, QM_CRASH_SEED=%u\n", kills, seed);
  }
  // The scan's own settings and environment.
  std::vector<std::string> scanextra, scanenv;
  std::vector<std::string> scanargs(const fs::path& dest) {
    std::vector<std::string> a = {QM_CLI, "scan", image, dest};
    a.insert(a.end(), scanextra.begin(), scanextra.end());
    return a;
  }
  void killedscans();
  void makeimage(size_t size, size_t gap) {
    image = tmp.path / "dense.img";
    bytes = denseimage(size, 7, gap);
    jobs::writeall(image, bytes);
  }
};

TEST_F(Crash, KilledScansResumeToTheIndexOfOneUninterruptedScan) { killedscans(); }

TEST_F(Crash, KilledScansOnThreeThreadsOntoASlowDestination) {
  // Every flush takes 15 ms, so that checkpoints wait for the writer and
  // give way to newer ones while the kills land.
  scanextra = {"--threads", "3"};
  // (A sanitizer build's runtime must come first among the libraries; the
  // shim only wraps two calls, so the order does not matter to it.)
  scanenv = {std::string("LD_PRELOAD=") + QM_SLOWFLUSH, "QM_FLUSH_DELAY_MS=15", "ASAN_OPTIONS=verify_asan_link_order=0"};
  killedscans();
}

TEST_F(Crash, KilledScansOnEightThreads) {
  scanextra = {"--threads", "8"};
  killedscans();
}

void Crash::killedscans() {
  // Six chunks and thousands of finds: kills land in the set-up, in
  // identification, between a record and its checkpoint, and inside one.
  makeimage(24 << 20, 0);
  fs::path whole = tmp.path / "whole", alone = tmp.path / "alone";
  // The uninterrupted scan with the same settings sets how long the kills
  // may wait; its files are those of the loop alone on a fast destination.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(finish(start(scanargs(whole), scanenv)), 0);
  auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::vector<std::string> onethread = scanargs(alone);
  onethread.insert(onethread.end(), {"--threads", "1"});
  ASSERT_EQ(finish(start(onethread)), 0);
  const Bytes hits = jobs::readall(cli::scanfolder(alone) + "/hits.dat");
  const Bytes progress = jobs::readall(cli::scanfolder(alone) + "/progress.dat");
  ASSERT_EQ(jobs::readall(cli::scanfolder(whole) + "/hits.dat"), hits);
  ASSERT_EQ(jobs::readall(cli::scanfolder(whole) + "/progress.dat"), progress);
  ASSERT_GT(hits.size(), 24u * 500) << "the image should be dense with finds";
  ASSERT_EQ(progress.size(), 48u);

  int landed = 0, rounds = 0, runs = 0, moved = 0;
  fs::path dest = tmp.path / "killed";
  int64_t lastpos = 0;
  while (landed < kills && runs < kills * 20) {
    runs++;
    SCOPED_TRACE("run " + std::to_string(runs) + ", seed " + std::to_string(seed));
    std::chrono::microseconds delay(rng() % static_cast<uint64_t>(length.count() + 1));
    int code = 0;
    int killed = killafter(start(scanargs(dest), scanenv), delay, &code);
    std::string folder = cli::scanfolder(dest);
    if (!killed) {
      // It reached the end first: the result is the uninterrupted one. Start
      // a new round from nothing so that every kill lands inside a scan.
      ASSERT_EQ(code, 0);
      ASSERT_EQ(jobs::readall(folder + "/hits.dat"), hits);
      ASSERT_EQ(jobs::readall(folder + "/progress.dat"), progress);
      fs::remove_all(dest);
      rounds++;
      lastpos = 0;
      continue;
    }
    landed++;
    if (folder.empty() || !fs::exists(folder + "/progress.dat")) continue;  // killed during the set-up
    Bytes p = jobs::readall(folder + "/progress.dat");
    Bytes h = jobs::readall(folder + "/hits.dat");
    ASSERT_EQ(p.size(), 48u) << "a torn checkpoint";
    ASSERT_EQ(std::memcmp(p.data(), progress.data(), 24), 0) << "magic, key or size changed";
    int64_t pos = le64(p.data() + 24), counted = le64(p.data() + 40);
    EXPECT_GE(pos, lastpos) << "the checkpoint went back";
    moved += pos > lastpos;
    EXPECT_LE(pos, static_cast<int64_t>(bytes.size()));
    lastpos = pos;
    // Every record the checkpoint counts is on disk and is the one of the
    // uninterrupted scan; later records are that scan's too, but for a torn
    // last one.
    ASSERT_LE(24 * counted, static_cast<int64_t>(h.size()));
    size_t whole24 = h.size() / 24 * 24;
    ASSERT_LE(whole24, hits.size());
    EXPECT_TRUE(std::equal(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(whole24), hits.begin()));
  }
  EXPECT_EQ(landed, kills) << "the kills did not land inside scans";
  ASSERT_EQ(finish(start(scanargs(dest), scanenv)), 0);
  std::string folder = cli::scanfolder(dest);
  EXPECT_EQ(jobs::readall(folder + "/hits.dat"), hits);
  EXPECT_EQ(jobs::readall(folder + "/progress.dat"), progress);
  EXPECT_FALSE(fs::exists(folder + "/progress.tmp"));
  std::printf("crash harness: %d kills in %d runs, %d after the checkpoint had moved on, %d scans completed between them\n",
              landed, runs, moved, rounds);
}

TEST_F(Crash, KilledRestoresEndWithEveryFileByteExactAndNoPart) {
  // Every restored file costs two flushes to the disk; a few dozen files
  // keep the harness short while kills still land inside copies and renames.
  makeimage(1 << 20, 24);
  fs::path dest = tmp.path / "dest";
  ASSERT_EQ(finish(start(scanargs(dest))), 0);
  std::string folder = cli::scanfolder(dest);
  const Bytes hits = jobs::readall(folder + "/hits.dat");
  const size_t records = hits.size() / 24;
  ASSERT_GT(records, 30u);
  std::vector<std::string> args = {QM_CLI, "restore", image, dest, "--all"};

  auto clear = [&] {
    for (auto& e : fs::directory_iterator(folder)) {
      std::string n = e.path().filename();
      if (n.rfind("Recovered_", 0) == 0) fs::remove(e.path());
    }
  };
  // Every file under its final name is whole and byte-exact; only a
  // ".part" may be partial.
  size_t partsleft = 0;
  auto verify = [&](int final) {
    size_t done = 0, parts = 0;
    for (auto& e : fs::directory_iterator(folder)) {
      std::string n = e.path().filename();
      if (n.rfind("Recovered_", 0) != 0) continue;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0) {
        parts++;
        continue;
      }
      int64_t at = std::stoll(n.substr(10), nullptr, 16);
      Bytes got = jobs::readall(e.path());
      ASSERT_LE(at + static_cast<int64_t>(got.size()), static_cast<int64_t>(bytes.size()));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + at)) << n << " is not the source's bytes";
      done++;
    }
    if (final) {
      EXPECT_EQ(parts, 0u);
      EXPECT_EQ(done, records);
    }
    partsleft += parts;
  };

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(finish(start(args)), 0);
  auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  verify(1);
  clear();

  int landed = 0, runs = 0;
  while (landed < kills && runs < kills * 20) {
    runs++;
    SCOPED_TRACE("run " + std::to_string(runs) + ", seed " + std::to_string(seed));
    std::chrono::microseconds delay(rng() % static_cast<uint64_t>(length.count() + 1));
    int code = 0;
    if (!killafter(start(args), delay, &code)) {
      ASSERT_EQ(code, 0);
      verify(1);
      clear();
      continue;
    }
    landed++;
    verify(0);
  }
  EXPECT_EQ(landed, kills);
  ASSERT_EQ(finish(start(args)), 0);
  verify(1);
  std::printf("crash harness: %d kills in %d runs over %zu files; %zu kills left a .part behind\n", landed, runs,
              records, partsleft);
  // The restore only ever reads the index and the checkpoint.
  EXPECT_EQ(jobs::readall(folder + "/hits.dat"), hits);
}

}  // namespace
#endif
