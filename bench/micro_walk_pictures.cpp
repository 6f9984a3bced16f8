// Bytes per second of picture file identified: the whole walk from the
// signature to the end of the file, through the dispatch, over in-memory
// copies of the test fixtures.
#include <benchmark/benchmark.h>

#include <string>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {

void walk(benchmark::State& state, const std::string& name, uint32_t type) {
  MemSource src{readfixture(name)};
  const int64_t size = static_cast<int64_t>(src.data.size());
  for (auto _ : state) {
    CarveResult r = identifyat(src, 0, type);
    if (r.length != size) state.SkipWithError("fixture not identified");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void WalkJpegBaseline(benchmark::State& s) { walk(s, "pictures/baseline.jpg", TYPE_JPEG); }
void WalkJpegProgressive(benchmark::State& s) { walk(s, "pictures/progressive.jpg", TYPE_JPEG); }
void WalkJpegExif(benchmark::State& s) { walk(s, "pictures/exif_thumb.jpg", TYPE_JPEG); }
void WalkPng(benchmark::State& s) { walk(s, "pictures/ancillary.png", TYPE_PNG); }
void WalkGif(benchmark::State& s) { walk(s, "pictures/animated89a.gif", TYPE_GIF); }

}  // namespace

BENCHMARK(WalkJpegBaseline);
BENCHMARK(WalkJpegProgressive);
BENCHMARK(WalkJpegExif);
BENCHMARK(WalkPng);
BENCHMARK(WalkGif);
