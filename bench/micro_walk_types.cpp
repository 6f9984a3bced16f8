// Megabytes per second of file identified on one core, per type: a deep
// scan in miniature (the next candidate, identification, a jump past each
// find) over 16 MiB made only of that type's fixture files back to back,
// held in memory, so that no index write or disk read is counted. Each type
// runs twice: "Plain" with the plain kernels and every read copied, "Fast"
// with the processor's kernels and bytes looked at in place; "Copied" is
// the fast kernels with copies, to show what looking in place saves;
// "Portable" looks in place with the kernels of processors without AVX2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "identify/identify.h"
#include "identify/kernels.h"
#include "signatures/prefilter.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

struct Image {
  Bytes data;  // the image, then 16 readable bytes
  int64_t size;
};

int memread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  std::memcpy(dest, static_cast<const Image*>(ctx)->data.data() + offset, count);
  return 1;
}
const uint8_t* mempeek(void* ctx, int64_t offset, uint64_t) { return static_cast<const Image*>(ctx)->data.data() + offset; }

Image build(const std::vector<std::string>& exts) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(QM_FIXTURES))
    if (e.is_regular_file() && std::find(exts.begin(), exts.end(), e.path().extension().string()) != exts.end())
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files;
  for (const auto& p : paths) files.push_back(readfixture(std::filesystem::relative(p, QM_FIXTURES).string()));
  Image img;
  for (size_t k = 0; !files.empty(); k++) {
    const Bytes& f = files[k % files.size()];
    if (img.data.size() + f.size() > (16u << 20)) break;
    img.data.insert(img.data.end(), f.begin(), f.end());
  }
  img.size = static_cast<int64_t>(img.data.size());
  img.data.resize(img.data.size() + 16, 0);
  return img;
}

void scan(benchmark::State& state, std::vector<std::string> exts, const char* kernels, bool inplace) {
  static std::map<std::string, Image> images;
  Image& img = images[exts[0]];
  if (img.data.empty()) img = build(exts);
  forcekernels(kernels);
  SourceView view{img.size, memread, &img, nullptr, nullptr, inplace ? mempeek : nullptr};
  int64_t finds = 0;
  for (auto _ : state) {
    finds = 0;
    int64_t limit = img.size - 15;
    for (int64_t pos = 0; pos < limit;) {
      pos = nextcandidate(img.data.data(), pos, limit, TYPE_ALL);
      if (pos >= limit) break;
      CarveResult r = identify(&view, pos, img.data.data() + pos, TYPE_ALL);
      finds += r.length > 0;
      pos += r.length > 0 ? r.length : 1;
    }
    benchmark::DoNotOptimize(finds);
  }
  forcekernels(nullptr);
  state.counters["finds"] = static_cast<double>(finds);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * img.size);
}

const std::vector<std::pair<const char*, std::vector<std::string>>> TYPES = {
    {"mp3", {".mp3"}},   {"wav", {".wav"}},   {"flac", {".flac"}}, {"m4a", {".m4a"}},  {"ogg", {".ogg", ".opus", ".spx"}},
    {"aac", {".aac"}},   {"jpeg", {".jpg"}},  {"png", {".png"}},   {"gif", {".gif"}},  {"webp", {".webp"}},
    {"bmp", {".bmp"}},   {"mp4", {".mp4"}},   {"avi", {".avi"}},   {"mkv", {".mkv", ".webm"}},
    {"pdf", {".pdf"}},   {"zip", {".zip"}},   {"docx", {".docx"}}, {"xlsx", {".xlsx"}}, {"pptx", {".pptx"}},
    {"mov", {".mov"}}};

int registerall() {
  for (const auto& [name, exts] : TYPES) {
    benchmark::RegisterBenchmark((std::string("Scan/Plain/") + name).c_str(), scan, exts, "plain", false);
    benchmark::RegisterBenchmark((std::string("Scan/Copied/") + name).c_str(), scan, exts, nullptr, false);
    benchmark::RegisterBenchmark((std::string("Scan/Fast/") + name).c_str(), scan, exts, nullptr, true);
    benchmark::RegisterBenchmark((std::string("Scan/Portable/") + name).c_str(), scan, exts, "portable", true);
  }
  return 0;
}
const int registered = registerall();

}  // namespace
