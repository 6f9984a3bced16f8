#pragma once
// Running the engine's jobs inside a test: fill the settings, run `scan` on
// this thread with a receiver that keeps every report, and look at what the
// job left on the destination.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/steps.h"

namespace jobs {

namespace fs = std::filesystem;

struct Report {
  std::vector<std::u16string> texts;  // every status text, in order
  std::vector<Hit> hits;              // every MSG_HIT
  int cleared = 0, done = 0, previews = 0;
  int completed = 0;                  // the job reached its end
};

inline Report* current = nullptr;
// Called on every MSG_UPDATE while a job runs (a test may look at the
// worker's state there, or ask for a stop).
inline std::function<void()> onupdate;
inline std::function<int(int64_t)> chosen;

inline intptr_t keep(uint32_t msg, const void* payload) {
  switch (msg) {
    case MSG_STATUS:
      current->texts.emplace_back(static_cast<const Status*>(payload)->line);
      break;
    case MSG_HIT:
      current->hits.push_back(*static_cast<const Hit*>(payload));
      break;
    case MSG_CLEAR:
      current->cleared++;
      break;
    case MSG_PREVIEW:
      current->previews++;
      break;
    case MSG_UPDATE:
      if (onupdate) onupdate();
      break;
    default:
      break;
  }
  return 0;
}
inline void posted(uint32_t msg) {
  if (msg == MSG_DONE) current->done++;
}
inline int isselected(int64_t i) { return chosen ? chosen(i) : 0; }

struct Settings {
  std::string source, dest;
  uint32_t mask = TYPE_ALL;
  int fast = 0, skip = 0;
  int64_t preview = 0;
};

// Runs one job of kind k; the shared values it leaves (found, errors,
// session, ready, readyKey …) stay for the test to read.
inline Report run(int32_t k, const Settings& s, int stopfirst = 0) {
  Report r;
  current = &r;
  receiver = Receiver{keep, posted, isselected};
  job = k;
  EXPECT_TRUE(toutf16(s.source.c_str(), src, TEXTMAX));
  EXPECT_TRUE(toutf16(s.dest.c_str(), dst, TEXTMAX));
  mask = s.mask;
  fast = s.fast;
  skip = s.skip;
  allowLive = 0;
  previewIndex = s.preview;
  stopping.store(stopfirst);
  scan(nullptr);
  r.completed = completed;
  current = nullptr;
  stopping.store(0);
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

inline std::string sessiondir() { return jobs::utf8(std::u16string(session)); }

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

// A fresh folder under /tmp, removed by the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/qm-rely-XXXXXX";
    char* p = mkdtemp(t);
    EXPECT_NE(p, nullptr);
    path = p ? p : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    // Files a test made read-only or links it planted must not stop the removal.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace jobs

namespace jobs {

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
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  if (status) *status = st;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace jobs
