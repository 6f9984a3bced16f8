// Megabytes per second of file identified: FLAC, where every frame is
// walked bit by bit and read twice, and WAVE, where only chunk headers are
// read. The source is a plain memory copy, so this measures the walk alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

int plainread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  const Bytes* d = static_cast<const Bytes*>(ctx);
  std::memcpy(dest, d->data() + offset, count);
  return 1;
}

void walk(benchmark::State& state, const std::string& name, uint32_t mask) {
  static Bytes data;
  data = readfixture(name);
  SourceView view{static_cast<int64_t>(data.size()), plainread, &data, nullptr};
  uint8_t head[16] = {};
  std::memcpy(head, data.data(), 16);
  if (identify(&view, 0, head, mask).length != static_cast<int64_t>(data.size())) {
    state.SkipWithError("fixture not identified");
    return;
  }
  for (auto _ : state) {
    CarveResult r = identify(&view, 0, head, mask);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void FlacStereo16(benchmark::State& s) { walk(s, "audio/ffmpeg16-stereo.flac", TYPE_FLAC); }
void FlacStereo24(benchmark::State& s) { walk(s, "audio/flac24-stereo.flac", TYPE_FLAC); }
void FlacMono24(benchmark::State& s) { walk(s, "audio/ffmpeg24-mono.flac", TYPE_FLAC); }
void WavStereo16(benchmark::State& s) { walk(s, "audio/wav16-stereo.wav", TYPE_WAV); }
void WavWithList(benchmark::State& s) { walk(s, "audio/wav16-list.wav", TYPE_WAV); }

}  // namespace

BENCHMARK(FlacStereo16);
BENCHMARK(FlacStereo24);
BENCHMARK(FlacMono24);
BENCHMARK(WavStereo16);
BENCHMARK(WavWithList);
