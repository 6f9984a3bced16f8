#pragma once
// The one way the tests run real engine jobs in-process: a scratch folder,
// images on disk, a receiver that keeps every report, and the engine's seams
// for failing reads and writes or standing in for identification. Every
// seam and setting goes back to the program's own before each test
// (resetengine), so no test inherits another's stand-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/steps.h"
#include "tests/support/support.h"
#include "tests/support/texts.h"

namespace fs = std::filesystem;

struct Report {
  uint32_t msg;
  std::string text;  // MSG_STATUS (the status line) and MSG_PREVIEW, UTF-8
  Hit hit{};         // MSG_HIT
  int64_t pos = 0;   // lastPos at MSG_UPDATE
  Text name = TEXT_COUNT;  // MSG_STATUS: the text
  int32_t numbered = 0;    // MSG_STATUS: after a failed system call ...
  uint32_t code = 0;       // ... with this error code
  std::u16string line{};   // MSG_STATUS and MSG_PREVIEW: the text as the engine gave it
  int64_t number = 0;      // MSG_UNRESTORED: the record passed over ...
  Text reason = TEXT_COUNT;  // ... and why
};

// What the stand-in for identification answers at an offset.
struct Planted {
  int64_t length;
  uint32_t type;
};

struct Harness {
  std::vector<Report> reports;
  std::vector<int64_t> tested;             // offsets the carver was asked about, in order
  std::map<int64_t, Planted> planted;      // the stand-in's answers; anything else: nothing found
  std::function<void(int64_t)> oncarve;    // runs inside each carver call
  std::function<int(int64_t, uint32_t)> onread;  // 0: fail this source read
  // 0: fail this write: records (24 bytes each, several written at once)
  // or, with harnesscheckpoint set, a checkpoint.
  std::function<int(int64_t, uint32_t)> onwrite;
  std::function<int()> onprobe;            // 0: the check that the source is still there fails
  std::function<void(const Report&)> onreport;
  std::function<void()> onupdate;          // runs at every MSG_UPDATE
  std::function<int(int64_t)> chosen;      // which finds a restore of the chosen ones takes
  std::vector<std::pair<int64_t, uint32_t>> reads;  // every direct read: offset, count
  std::vector<int64_t> checkpoints;        // position of every checkpoint written
  int done = 0;                            // MSG_DONE posts
};

inline Harness H;

inline std::string narrowtext(const char16_t* s) {
  char out[4096];
  return toutf8(s, out, sizeof out) ? std::string(out) : std::string("?");
}
// How this system's texts name it next to an error code, and how its paths
// join a folder and a name.
inline const std::string SYS = narrowtext(SYSTEMNAME);
inline const std::string SEP(1, static_cast<char>(PATHSEP));

inline intptr_t harnesssend(uint32_t msg, const void* payload) {
  Report r{msg, {}, {}, lastPos};
  if (msg == MSG_STATUS) {
    const Status* s = static_cast<const Status*>(payload);
    r.text = narrowtext(s->line);
    r.line = s->line;
    r.name = s->text;
    r.numbered = s->numbered;
    r.code = s->code;
  }
  if (msg == MSG_PREVIEW) {
    r.line = static_cast<const char16_t*>(payload);
    r.text = narrowtext(r.line.c_str());
  }
  if (msg == MSG_UNRESTORED) {
    const Unrestored* u = static_cast<const Unrestored*>(payload);
    r.number = u->number;
    r.reason = u->reason;
  }
  if (msg == MSG_HIT) r.hit = *static_cast<const Hit*>(payload);
  H.reports.push_back(r);
  if (H.onreport) H.onreport(r);
  if (msg == MSG_UPDATE && H.onupdate) H.onupdate();
  return 0;
}
inline int harnesschosen(int64_t i) { return H.chosen ? H.chosen(i) : 0; }
inline void harnesspost(uint32_t msg) {
  H.reports.push_back(Report{msg, {}, {}, lastPos});
  H.done++;
}
// The chunk read ahead comes from another thread than the scan's own reads.
inline std::mutex harnesslock;
inline int harnessread(Handle h, int64_t offset, void* buf, uint32_t count) {
  {
    std::lock_guard<std::mutex> hold(harnesslock);
    H.reads.emplace_back(offset, count);
  }
  if (H.onread && !H.onread(offset, count)) {
    setlasterror(5);
    return 0;
  }
  return readat(h, offset, buf, count);
}
// Whether the write onwrite is asked about is a checkpoint's, and the
// position that checkpoint saves. Records are written by the scan's thread
// while checkpoints are written by the writer's, so each thread has its own.
inline thread_local int harnesscheckpoint = 0;
inline thread_local int64_t harnesswriting = 0;
inline int harnesswrite(Handle h, int64_t offset, const void* buf, uint32_t count) {
  // A checkpoint begins with its magic; records begin with an offset.
  harnesscheckpoint = count == 48 && std::memcmp(buf, "2KCEHCMQ", 8) == 0;
  if (harnesscheckpoint) std::memcpy(&harnesswriting, static_cast<const uint8_t*>(buf) + 24, 8);
  if (H.onwrite && !H.onwrite(offset, count)) {
    setlasterror(28);  // no space left
    return 0;
  }
  if (harnesscheckpoint) {
    std::lock_guard<std::mutex> hold(harnesslock);
    H.checkpoints.push_back(harnesswriting);
  }
  return writeat(h, offset, buf, count);
}
inline int harnessprobe(Handle h, int64_t size, int64_t offset) {
  if (H.onprobe && !H.onprobe()) {
    setlasterror(19);  // no such device
    return 0;
  }
  return sourcecheck(h, size, offset);
}
inline CarveResult harnesscarve(const SourceView* view, int64_t offset, const uint8_t*, uint32_t) {
  H.tested.push_back(offset);
  if (H.oncarve) H.oncarve(offset);
  // Like a walker, read a little past the head so that read failures count.
  uint8_t b[32];
  int64_t n = view->size - offset < 32 ? view->size - offset : 32;
  view->read(view->context, offset, b, static_cast<uint64_t>(n));
  auto it = H.planted.find(offset);
  if (it == H.planted.end()) return CarveResult{0, 0};
  return CarveResult{it->second.length, it->second.type};
}

// A scratch folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    // A name no other test process is using, made with the standard library
    // alone so that the same tests run on every system.
    static std::random_device seed;
    std::error_code ec;
    for (int tries = 0; tries < 100; tries++) {
      path = fs::temp_directory_path() / ("qmtest" + std::to_string(seed()) + std::to_string(tries));
      if (fs::create_directory(path, ec)) return;
    }
    ADD_FAILURE() << "no scratch folder could be made";
  }
  ~TempDir() {
    std::error_code ec;
    // Files a test made read-only or links it planted must not stop the removal.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline void writefile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// A zero-filled image of size bytes (sparse) with the given bytes at offsets.
inline void makeimage(const std::string& path, int64_t size, const std::map<int64_t, std::string>& at = {}) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); ASSERT_TRUE(create.good()); }
  std::error_code ec;
  fs::resize_file(path, static_cast<uintmax_t>(size), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  for (auto& [off, s] : at) {
    f.seekp(off);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  ASSERT_TRUE(f.good());
}

// Every seam and setting back to the program's own (the reads and writes
// through the harness, which passes them on unchanged unless a test asks it
// to fail them), and a fresh harness.
inline void resetengine() {
  H = Harness{};
  receiver = Receiver{harnesssend, harnesspost, harnesschosen};
  sourceread = harnessread;
  sourceprobe = harnessprobe;
  sourcecancel = cancelread;
  filewrite = harnesswrite;
  indexsync = filesync;
  carver = identify;
  heldreads = 1;
  checkpointthread = 1;
  threads = 1;
  stopping.store(0);
  job = jobscan;
  mask = TYPE_ALL;
  fast = skip = allowLive = keepGoing = 0;
  previewIndex = 0;
  ready = 0;
  readyKey = 0;
  found = 0;
  session[0] = 0;
}

// Before every test of the program that includes this runner.
struct ResetBeforeEachTest : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { resetengine(); }
};
inline const bool resetregistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return true;
}();

inline void settext(char16_t* out, const std::string& s) { ASSERT_TRUE(toutf16(s.c_str(), out, TEXTMAX)); }

// Runs one job to its end; returns completed.
inline int runjob(int32_t kind, const std::string& source, const std::string& dest) {
  settext(src, source);
  settext(dst, dest);
  job = kind;
  H.reports.clear();
  H.reads.clear();
  H.tested.clear();
  H.checkpoints.clear();
  H.done = 0;
  scan(nullptr);
  EXPECT_EQ(H.done, 1);
  return completed;
}

// A destination given as a folder's path object (a wide text on Windows).
inline int runjob(int32_t kind, const std::string& source, const fs::path& dest) {
  return runjob(kind, source, dest.string());
}

inline std::vector<std::string> statuses() {
  std::vector<std::string> out;
  for (auto& r : H.reports)
    if (r.msg == MSG_STATUS) out.push_back(r.text);
  return out;
}
inline std::string laststatus() {
  auto s = statuses();
  return s.empty() ? std::string() : s.back();
}
inline int64_t count(uint32_t msg) {
  int64_t n = 0;
  for (auto& r : H.reports) n += r.msg == msg;
  return n;
}
inline std::string sessiondir() { return narrowtext(session); }

inline Bytes record(int64_t offset, int64_t length, uint32_t type) {
  Hit h{offset, length, type, 0};
  h.check = checkword(&h);
  Bytes b(24);
  std::memcpy(b.data(), &h, 24);  // the tests run on little-endian machines
  return b;
}

// ---- Jobs by their settings ----------------------------------------------
// The same runner seen as a job's settings and what it reported: the tests
// of reliability (faults, hostile destinations, read-only sources, large
// sources) read it this way.
namespace jobs {

using ::TempDir;

struct Report {
  std::vector<std::u16string> texts;  // every status text, in order
  std::vector<Hit> hits;              // every MSG_HIT
  int cleared = 0, done = 0, previews = 0;
  int completed = 0;                  // the job reached its end
};

struct Settings {
  std::string source, dest;
  uint32_t mask = TYPE_ALL;
  int fast = 0, skip = 0;
  int64_t preview = 0;
};

// Runs one job of kind k through the runner (the seams stay as the test set
// them); the shared values it leaves (found, errors, session, ready,
// readyKey …) stay for the test to read. stopfirst: a stop is already asked.
inline Report run(int32_t k, const Settings& s, int stopfirst = 0) {
  mask = s.mask;
  fast = s.fast;
  skip = s.skip;
  allowLive = 0;
  previewIndex = s.preview;
  stopping.store(stopfirst);
  int done = runjob(k, s.source, s.dest);
  stopping.store(0);
  Report r;
  r.completed = done;
  for (const ::Report& x : H.reports) {
    if (x.msg == MSG_STATUS) r.texts.push_back(x.line);
    if (x.msg == MSG_HIT) r.hits.push_back(x.hit);
    r.cleared += x.msg == MSG_CLEAR;
    r.previews += x.msg == MSG_PREVIEW;
    r.done += x.msg == MSG_DONE;
  }
  return r;
}

inline std::string utf8(const std::u16string& t) {
  char out[TEXTMAX * 4];
  return toutf8(t.c_str(), out, sizeof out) ? std::string(out) : std::string("?");
}

// How many status texts begin with t (an errorstatus text carries the
// system's code after it).
inline int count(const Report& r, const char16_t* t) {
  std::u16string want(t);
  int n = 0;
  for (const auto& x : r.texts) n += x.compare(0, want.size(), want) == 0;
  return n;
}

inline std::string texts(const Report& r) {
  std::string out;
  for (const auto& t : r.texts) out += utf8(t) + "\n";
  return out;
}

inline std::string sessiondir() { return ::sessiondir(); }

inline std::vector<uint8_t> readall(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeall(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Everything in a folder tree: name → kind and content (links by target),
// so that "nothing was written" compares whole trees.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> m;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return m;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, root).string();
    auto st = fs::symlink_status(p);
    if (fs::is_symlink(st))
      m[rel] = "link:" + fs::read_symlink(p).string();
    else if (fs::is_directory(st))
      m[rel] = "dir";
    else if (fs::is_regular_file(st)) {
      auto b = readall(p);
      m[rel] = "file:" + std::string(b.begin(), b.end());
    } else
      m[rel] = "other";
  }
  return m;
}

// An image of size bytes: zeros, with the named fixtures planted at the given
// offsets (multiples of 512, so that a fast scan meets them too).
struct Plant {
  int64_t at;
  std::string fixture;
};
inline std::vector<uint8_t> image(size_t size, const std::vector<Plant>& plants) {
  std::vector<uint8_t> b(size, 0);
  for (const Plant& p : plants) {
    std::vector<uint8_t> f = readall(fs::path(QM_FIXTURES) / p.fixture);
    EXPECT_FALSE(f.empty()) << p.fixture;
    EXPECT_LE(static_cast<size_t>(p.at) + f.size(), size);
    std::copy(f.begin(), f.end(), b.begin() + p.at);
  }
  return b;
}

// Runs a shell command and returns its standard output without the last
// newline; *status gets the exit status.
inline std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
#ifdef _WIN32
  FILE* p = _popen(cmd.c_str(), "r");
#else
  FILE* p = popen(cmd.c_str(), "r");
#endif
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
#ifdef _WIN32
  int st = _pclose(p);
#else
  int st = pclose(p);
#endif
  if (status) *status = st;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace jobs
