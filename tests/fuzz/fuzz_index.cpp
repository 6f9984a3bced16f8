// Fuzz target: loading and repairing a result index with its checkpoint.
// Each input becomes a "progress.dat" and a "hits.dat" in the per-source
// folder of a small image; a scan job then loads them and stops before its
// first chunk. Whatever the files hold, the job either refuses them and
// leaves both untouched, or accepts them and leaves an index that is a
// prefix of the one given, with every record valid and in order.
//
// Input: byte 0 holds flags, then 48 bytes of checkpoint, then the index.
//   bit 0: there is a "progress.dat"      bit 1: give it the right magic, key and size
//   bit 2: there is a "hits.dat"          bit 3: put records inside the source, with right check words
//   bit 4: with bit 3, keep the type field as given (else one of bits 0 to 20)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/steps.h"

namespace {

std::string dir, image, folderpath;
uint64_t imagekey = 0;
constexpr int64_t IMAGE_SIZE = 1 << 20;

std::vector<uint8_t> slurp(const std::string& p, int* exists) {
  std::vector<uint8_t> b;
  FILE* f = std::fopen(p.c_str(), "rb");
  *exists = f != nullptr;
  if (!f) return b;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

void put(const std::string& p, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (n && std::fwrite(data, 1, n, f) != n) std::abort();
  std::fclose(f);
}

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
void setle(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A stopped scan job: loads and repairs the index, writes its first
// checkpoint, and reads no chunk.
void loadjob() {
  receiver = Receiver{nullptr, nullptr, nullptr};
  job = jobscan;
  mask = TYPE_ALL;
  fast = 0;
  skip = 0;
  toutf16(image.c_str(), src, TEXTMAX);
  toutf16(dir.c_str(), dst, TEXTMAX);
  stopping.store(1);
  scan(nullptr);
}

void removeall() {
  if (!folderpath.empty()) {
    for (const char* n : {"/progress.dat", "/hits.dat", "/progress.tmp"}) unlink((folderpath + n).c_str());
    rmdir(folderpath.c_str());
  }
  unlink(image.c_str());
  rmdir(dir.c_str());
}

void init() {
  char t[] = "/dev/shm/qm-fuzz-index-XXXXXX";
  char* d = mkdtemp(t);
  if (!d) {
    char t2[] = "/tmp/qm-fuzz-index-XXXXXX";
    d = mkdtemp(t2);
  }
  if (!d) std::abort();
  dir = d;
  image = dir + "/source.img";
  std::vector<uint8_t> img(IMAGE_SIZE);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  put(image, img.data(), img.size());
  loadjob();
  imagekey = key;
  char out[TEXTMAX * 4];
  if (!toutf8(session, out, sizeof out) || session[0] == 0) std::abort();
  folderpath = out;
  std::atexit(removeall);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (dir.empty()) init();
  if (size < 49) return 0;
  uint8_t flags = data[0];
  uint8_t progress[48];
  std::memcpy(progress, data + 1, 48);
  std::vector<uint8_t> hits(data + 49, data + size);
  if (!(flags & 4)) hits.clear();
  if (flags & 2) {
    std::memcpy(progress, "2KCEHCMQ", 8);
    setle(progress + 8, imagekey, 8);
    setle(progress + 16, IMAGE_SIZE, 8);
  }
  if (flags & 8) {
    for (size_t at = 0; at + 24 <= hits.size(); at += 24) {
      uint8_t* r = hits.data() + at;
      uint64_t off = le(r, 8) % IMAGE_SIZE;
      uint64_t len = le(r + 8, 8) % (IMAGE_SIZE - off + 1);
      setle(r, off, 8);
      setle(r + 8, len, 8);
      if (!(flags & 16)) setle(r + 16, 1u << (le(r + 16, 4) % 21), 4);
      Hit h{static_cast<int64_t>(off), static_cast<int64_t>(len), static_cast<uint32_t>(le(r + 16, 4)), 0};
      setle(r + 20, checkword(&h), 4);
    }
  }

  const std::string pfile = folderpath + "/progress.dat", hfile = folderpath + "/hits.dat";
  unlink(pfile.c_str());
  unlink(hfile.c_str());
  unlink((folderpath + "/progress.tmp").c_str());
  if (flags & 1) put(pfile, progress, 48);
  if (flags & 4) put(hfile, hits.data(), hits.size());

  loadjob();

  int pexists = 0, hexists = 0;
  std::vector<uint8_t> pafter = slurp(pfile, &pexists), hafter = slurp(hfile, &hexists);
  if (access((folderpath + "/progress.tmp").c_str(), F_OK) == 0) std::abort();  // a stray temporary file
  if (!ready) {
    // Refused: nothing given may change; a missing index may have been
    // created empty, nothing more.
    if ((flags & 1) && (!pexists || pafter != std::vector<uint8_t>(progress, progress + 48))) std::abort();
    if (!(flags & 1) && pexists) std::abort();
    if ((flags & 4) && hafter != hits) std::abort();
    if (!(flags & 4) && hexists && !hafter.empty()) std::abort();
    return 0;
  }
  // Accepted: the index is what was given, cut back to whole valid records
  // in order, and the new checkpoint counts exactly those.
  if (hafter.size() != static_cast<size_t>(found) * 24) std::abort();
  if (hafter.size() > hits.size() || !std::equal(hafter.begin(), hafter.end(), hits.begin())) std::abort();
  if (hits.size() - hafter.size() >= 48) std::abort();  // only a torn or bad last record may go
  int64_t end = 0;
  for (size_t at = 0; at < hafter.size(); at += 24) {
    const uint8_t* r = hafter.data() + at;
    Hit h{static_cast<int64_t>(le(r, 8)), static_cast<int64_t>(le(r + 8, 8)), static_cast<uint32_t>(le(r + 16, 4)),
          static_cast<uint32_t>(le(r + 20, 4))};
    if (h.offset < end || h.offset >= IMAGE_SIZE || h.length <= 0 || h.length > IMAGE_SIZE - h.offset) std::abort();
    if ((h.type & TYPE_ALL) == 0 || (h.type & (h.type - 1)) != 0 || h.check != checkword(&h)) std::abort();
    end = h.offset + h.length;
  }
  if (pafter.size() != 48 || std::memcmp(pafter.data(), "2KCEHCMQ", 8) != 0) std::abort();
  if (le(pafter.data() + 8, 8) != imagekey || static_cast<int64_t>(le(pafter.data() + 16, 8)) != IMAGE_SIZE) std::abort();
  int64_t pos = static_cast<int64_t>(le(pafter.data() + 24, 8));
  int64_t was = (flags & 1) ? static_cast<int64_t>(le(progress + 24, 8)) : 0;
  if (pos != (was > end ? was : end) || pos > IMAGE_SIZE) std::abort();
  if (static_cast<int64_t>(le(pafter.data() + 40, 8)) != found) std::abort();
  if ((flags & 1) && found < static_cast<int64_t>(le(progress + 40, 8))) std::abort();
  return 0;
}
