// Fuzz target: reading where the unreadable runs lie ("unreadable.dat", or
// a waiting "unreadable.tmp") against a checkpoint. Whatever the file holds,
// the reader either refuses it and gives no runs, or accepts it and gives
// runs in order, apart, inside the source, each beginning before the
// checkpoint's position, exactly as many as the checkpoint counts.
//
// Input: byte 0 holds flags, bytes 1 to 16 the checkpoint's position and
// count of runs (taken modulo the source size and 64), then the file.
//   bit 0: there is a file                bit 1: give it the right magic, key and size
//   bit 2: give it the right trailer (count and check)
//   bit 3: name it "unreadable.tmp"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/steps.h"
#include "engine/unreadable.h"

namespace {

std::string dir;
constexpr uint64_t KEY = 0x5eed5eed12345678ULL;
constexpr int64_t SIZE = 1 << 20;

void put(const std::string& p, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (n && std::fwrite(data, 1, n, f) != n) std::abort();
  std::fclose(f);
}

uint64_t le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void setle(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void removeall() {
  for (const char* n : {"/progress.dat", "/unreadable.dat", "/unreadable.tmp"}) unlink((dir + n).c_str());
  rmdir(dir.c_str());
}

void init() {
  char t[] = "/dev/shm/qm-fuzz-unreadable-XXXXXX";
  char* d = mkdtemp(t);
  if (!d) {
    char t2[] = "/tmp/qm-fuzz-unreadable-XXXXXX";
    d = mkdtemp(t2);
  }
  if (!d) std::abort();
  dir = d;
  std::atexit(removeall);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) init();
  if (size < 17) return 0;
  uint8_t flags = data[0];
  int64_t position = static_cast<int64_t>(le(data + 1) % (SIZE + 1));
  int64_t counted = static_cast<int64_t>(le(data + 9) % 64);
  std::vector<uint8_t> file(data + 17, data + size);
  if ((flags & 2) && file.size() >= 32) {
    std::memcpy(file.data(), "1SELOHMQ", 8);
    setle(file.data() + 8, KEY);
    setle(file.data() + 16, SIZE);
  }
  if ((flags & 4) && file.size() >= 48) {
    size_t n = (file.size() - 48) / 16;
    file.resize(48 + 16 * n);
    uint8_t* tail = file.data() + file.size() - 16;
    setle(tail, n);
    setle(tail + 8, fnv(file.data(), file.size() - 8));
  }

  uint8_t progress[48];
  std::memcpy(progress, "2KCEHCMQ", 8);
  setle(progress + 8, KEY);
  setle(progress + 16, SIZE);
  setle(progress + 24, static_cast<uint64_t>(position));
  setle(progress + 32, static_cast<uint64_t>(counted));
  setle(progress + 40, 0);
  removeall();
  if (mkdir(dir.c_str(), 0700) != 0) std::abort();
  put(dir + "/progress.dat", progress, 48);
  if (flags & 1) put(dir + ((flags & 8) ? "/unreadable.tmp" : "/unreadable.dat"), file.data(), file.size());

  char16_t path[TEXTMAX];
  if (!toutf16(dir.c_str(), path, TEXTMAX)) std::abort();
  Handle folder = folderopen(path);
  std::vector<Stretch> runs;
  int verdict = keptruns(folder, KEY, SIZE, &runs);
  fileclose(folder);
  if (verdict != RUNS_KEPT) {
    if (!runs.empty()) std::abort();
    return 0;
  }
  if (static_cast<int64_t>(runs.size()) != counted) std::abort();
  int64_t end = -1;
  for (const Stretch& r : runs) {
    if (r.offset <= end || r.offset >= position || r.length <= 0 || r.length > SIZE - r.offset) std::abort();
    end = r.offset + r.length;
  }
  return 0;
}
