// Megabytes per second of file identified: FLAC, where every frame is
// walked bit by bit and read twice, and WAVE, where only chunk headers are
// read. The source is a plain memory copy, so this measures the walk alone.
// Each FLAC walk runs with the kernels the processor chooses, then with
// every kind forced (those this machine cannot run are skipped) (FlacStereo24/portable...).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "identify/identify.h"
#include "identify/kernels.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

int plainread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  const Bytes* d = static_cast<const Bytes*>(ctx);
  std::memcpy(dest, d->data() + offset, count);
  return 1;
}

void walk(benchmark::State& state, const std::string& name, uint32_t mask, const char* kind = nullptr) {
  static Bytes data;
  if (kind != nullptr && !forcekernels(kind)) {
    state.SkipWithError("kernel kind not available on this machine");
    return;
  }
  data = readfixture(name);
  SourceView view{static_cast<int64_t>(data.size()), plainread, &data, nullptr};
  uint8_t head[16] = {};
  std::memcpy(head, data.data(), 16);
  if (identify(&view, 0, head, mask).length != static_cast<int64_t>(data.size())) {
    state.SkipWithError("fixture not identified");
    forcekernels(nullptr);
    return;
  }
  for (auto _ : state) {
    CarveResult r = identify(&view, 0, head, mask);
    benchmark::DoNotOptimize(r);
  }
  forcekernels(nullptr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void FlacStereo16(benchmark::State& s) { walk(s, "audio/ffmpeg16-stereo.flac", TYPE_FLAC); }
void FlacStereo24(benchmark::State& s) { walk(s, "audio/flac24-stereo.flac", TYPE_FLAC); }
void FlacMono24(benchmark::State& s) { walk(s, "audio/ffmpeg24-mono.flac", TYPE_FLAC); }
int registerkinds() {
  const std::pair<const char*, const char*> files[] = {{"FlacStereo16", "audio/ffmpeg16-stereo.flac"},
                                                        {"FlacStereo24", "audio/flac24-stereo.flac"},
                                                        {"FlacMono24", "audio/ffmpeg24-mono.flac"}};
  for (const auto& [bench, file] : files)
    for (const char* kind : {"plain", "portable", "sse2", "avx2", "clmul", "avx512"})
      benchmark::RegisterBenchmark((std::string(bench) + "/" + kind).c_str(),
                                   [file = std::string(file), kind](benchmark::State& s) {
                                     walk(s, file, TYPE_FLAC, kind);
                                   });
  return 0;
}
const int registered = registerkinds();

void WavStereo16(benchmark::State& s) { walk(s, "audio/wav16-stereo.wav", TYPE_WAV); }
void WavWithList(benchmark::State& s) { walk(s, "audio/wav16-list.wav", TYPE_WAV); }

}  // namespace

BENCHMARK(FlacStereo16);
BENCHMARK(FlacStereo24);
BENCHMARK(FlacMono24);
BENCHMARK(WavStereo16);
BENCHMARK(WavWithList);
