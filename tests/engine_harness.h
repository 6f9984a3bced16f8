#pragma once
// Running real engine jobs in-process: a temporary destination, images on
// disk, a receiver that keeps every report, and the engine's seams for
// failing reads and writes or standing in for identification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  std::function<int(int64_t, uint32_t)> onwrite;  // 0: fail this write (24: a record, 48: a checkpoint)
  std::function<void(const Report&)> onreport;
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
    r.name = s->text;
    r.numbered = s->numbered;
    r.code = s->code;
  }
  if (msg == MSG_PREVIEW) r.text = narrowtext(static_cast<const char16_t*>(payload));
  if (msg == MSG_HIT) r.hit = *static_cast<const Hit*>(payload);
  H.reports.push_back(r);
  if (H.onreport) H.onreport(r);
  return 0;
}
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
inline int harnesswrite(Handle h, int64_t offset, const void* buf, uint32_t count) {
  if (H.onwrite && !H.onwrite(offset, count)) {
    setlasterror(28);
    return 0;
  }
  if (count == 48) {
    int64_t pos;
    std::memcpy(&pos, static_cast<const uint8_t*>(buf) + 24, 8);
    H.checkpoints.push_back(pos);
  }
  return writeat(h, offset, buf, count);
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
    fs::remove_all(path, ec);
  }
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

// Every seam and setting back to the program's own, and a fresh harness.
inline void resetengine() {
  H = Harness{};
  receiver = Receiver{harnesssend, harnesspost, nullptr};
  sourceread = harnessread;
  filewrite = harnesswrite;
  indexsync = filesync;
  carver = identify;
  heldreads = 1;
  checkpointthread = 1;
  threads = 1;
  stopping.store(0);
  job = jobscan;
  mask = TYPE_ALL;
  fast = skip = allowLive = 0;
  ready = 0;
  readyKey = 0;
  found = 0;
  session[0] = 0;
}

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
