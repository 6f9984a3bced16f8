// Bytes per second of document identified: small real archives and
// documents, and the two forward searches (a ZIP end record behind data
// whose sizes follow it, a PDF trailer behind a long body) over 4 MiB.
// Then a scan over the local headers of an archive whose end record is
// lost, with and without the memory of what earlier calls read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "identify/identify.h"
#include "identify/memo.h"
#include "signatures/signatures.h"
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
  Bytes d = bytesof("%PDF-1.4\nxref\n");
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

// 500 stored entries of 40 bytes with no directory, then 64 KiB of noise.
Bytes headlessarchive() {
  Bytes out;
  for (int i = 0; i < 500; i++) {
    Bytes h(30 + 1 + 40, 'a');
    const uint8_t fixed[] = {0x50, 0x4B, 0x03, 0x04, 20, 0, 0, 0};
    std::copy(std::begin(fixed), std::end(fixed), h.begin());
    std::fill(h.begin() + 8, h.begin() + 30, 0);
    h[18] = 40;
    h[26] = 1;
    out.insert(out.end(), h.begin(), h.end());
  }
  Bytes noise = randombytes(65536, 5);
  out.insert(out.end(), noise.begin(), noise.end());
  return out;
}

void scan(benchmark::State& state, int withmemo) {
  static const Bytes image = headlessarchive();
  MemSource src{image};
  auto memo = std::make_unique<CarveMemo>();
  for (auto _ : state) {
    memoreset(memo.get());
    SourceView v = src.view();
    v.memo = withmemo ? memo.get() : nullptr;
    for (size_t i = 0; i + 16 <= image.size(); i++)
      if (candidate(image.data() + i, ZIP_TYPES)) benchmark::DoNotOptimize(identify(&v, static_cast<int64_t>(i), image.data() + i, ZIP_TYPES));
  }
  memorelease(memo.get());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
void DamagedArchiveScanWithMemory(benchmark::State& state) { scan(state, 1); }
void DamagedArchiveScanWithout(benchmark::State& state) { scan(state, 0); }
}  // namespace

BENCHMARK(ZipStoredFixture);
BENCHMARK(DocxFixture);
BENCHMARK(ZipSearch4MiB);
BENCHMARK(PdfFixture);
BENCHMARK(PdfSearch4MiB);
BENCHMARK(DamagedArchiveScanWithMemory);
BENCHMARK(DamagedArchiveScanWithout);
