// Bytes per second of document identified: small real archives and
// documents, and the two forward searches (a ZIP end record behind data
// whose sizes follow it, a PDF trailer behind a long body) over 4 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {
void run(benchmark::State& state, const Bytes& file, uint32_t mask) {
  MemSource src{file};
  int64_t length = identifyat(src, 0, mask).length;
  if (length == 0) {
    state.SkipWithError("nothing identified");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(identifyat(src, 0, mask));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// One entry written with a data descriptor, so the local walk stops at once
// and the end record is found by the search over the whole entry.
Bytes streamedzip(size_t n) {
  const Bytes data = randombytes(n, 9);
  const size_t cd = 31 + n;
  Bytes z(cd + 47 + 22, 0);
  auto put = [&z](size_t at, std::initializer_list<uint8_t> b) {
    for (uint8_t x : b) z[at++] = x;
  };
  put(0, {0x50, 0x4B, 0x03, 0x04, 20, 0, 8, 0});
  put(26, {1, 0, 0, 0, 'x'});
  std::copy(data.begin(), data.end(), z.begin() + 31);
  put(cd, {0x50, 0x4B, 0x01, 0x02});
  put(cd + 28, {1});
  put(cd + 46, {'x'});
  put(cd + 47, {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 47, 0, 0, 0});
  for (int i = 0; i < 4; i++) z[cd + 47 + 16 + i] = static_cast<uint8_t>(cd >> (8 * i));
  return z;
}

Bytes longpdf(size_t n) {
  Bytes d = bytesof("%PDF-1.4\n");
  Bytes body = randombytes(n, 4);
  d.insert(d.end(), body.begin(), body.end());
  Bytes tail = bytesof("\nstartxref\n9\n%%EOF\n");
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

void ZipStoredFixture(benchmark::State& state) {
  static const Bytes file = readfixture("documents/stored.zip");
  run(state, file, TYPE_ZIP);
}
void DocxFixture(benchmark::State& state) {
  static const Bytes file = readfixture("documents/small.docx");
  run(state, file, ZIP_TYPES);
}
void ZipSearch4MiB(benchmark::State& state) {
  static const Bytes file = streamedzip(4 << 20);
  run(state, file, TYPE_ZIP);
}
void PdfFixture(benchmark::State& state) {
  static const Bytes file = readfixture("documents/onerevision.pdf");
  run(state, file, TYPE_PDF);
}
void PdfSearch4MiB(benchmark::State& state) {
  static const Bytes file = longpdf(4 << 20);
  run(state, file, TYPE_PDF);
}
}  // namespace

BENCHMARK(ZipStoredFixture);
BENCHMARK(DocxFixture);
BENCHMARK(ZipSearch4MiB);
BENCHMARK(PdfFixture);
BENCHMARK(PdfSearch4MiB);
