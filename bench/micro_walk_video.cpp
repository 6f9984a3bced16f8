// Bytes of file identified per second by the ISO base media and Matroska
// walkers: the small muxed fixtures (cost dominated by the number of boxes
// and elements) and the same files with their media grown to 64 MiB, which
// the walkers step over without reading.
#include <benchmark/benchmark.h>

#include <cstring>

#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {
int memread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  std::memcpy(dest, static_cast<const Bytes*>(ctx)->data() + offset, count);
  return 1;
}

void run(benchmark::State& state, const Bytes& file, uint32_t mask) {
  SourceView v{static_cast<int64_t>(file.size()), memread, const_cast<Bytes*>(&file), nullptr};
  int64_t length = 0;
  for (auto _ : state) {
    CarveResult r = identify(&v, 0, file.data(), mask);
    length = r.length;
    benchmark::DoNotOptimize(r);
  }
  if (length != static_cast<int64_t>(file.size())) state.SkipWithError("file not identified");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ftyp, moov, then one mdat of 64 MiB: the movie box first, as a camera
// or a faststart writer leaves it.
Bytes bigmp4() {
  Bytes src = readfixture("video/faststart.mp4");
  const size_t head = 32 + 1394 + 8;  // ftyp, moov, free
  Bytes b(src.begin(), src.begin() + head);
  const uint32_t body = 64u << 20;
  b.resize(head + 8 + body, 0xAB);
  put32(b.data() + head, body + 8);
  std::memcpy(b.data() + head + 4, "mdat", 4);
  return b;
}

// The muxed Matroska file with one more Cluster of 64 MiB before its end.
Bytes bigmkv() {
  Bytes src = readfixture("video/clip.mkv");
  const uint32_t body = 64u << 20;
  Bytes b = src;
  // Cluster ID and a size in eight bytes.
  const uint8_t cluster[] = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), cluster, cluster + sizeof cluster);
  put32(b.data() + b.size() - 4, body);
  b.resize(b.size() + body, 0xCD);
  // The Segment size, written by the muxer in eight bytes after the
  // 4-byte ID that follows the 40-byte EBML header element.
  const size_t sizeAt = 40 + 4;
  uint64_t segment = 0;
  for (int i = 1; i < 8; i++) segment = segment << 8 | src[sizeAt + i];
  segment += sizeof cluster + body;
  for (int i = 7; i >= 1; i--, segment >>= 8) b[sizeAt + i] = static_cast<uint8_t>(segment);
  return b;
}

void IsoMp4Fixture(benchmark::State& state) {
  static const Bytes file = readfixture("video/faststart.mp4");
  run(state, file, ISO_TYPES);
}
void IsoMp4MoovLast(benchmark::State& state) {
  static const Bytes file = readfixture("video/moovlast.mp4");
  run(state, file, ISO_TYPES);
}
void IsoMp4Large(benchmark::State& state) {
  static const Bytes file = bigmp4();
  run(state, file, ISO_TYPES);
}
void MatroskaFixture(benchmark::State& state) {
  static const Bytes file = readfixture("video/clip.mkv");
  run(state, file, TYPE_MKV);
}
void MatroskaLarge(benchmark::State& state) {
  static const Bytes file = bigmkv();
  run(state, file, TYPE_MKV);
}
}  // namespace

BENCHMARK(IsoMp4Fixture);
BENCHMARK(IsoMp4MoovLast);
BENCHMARK(IsoMp4Large);
BENCHMARK(MatroskaFixture);
BENCHMARK(MatroskaLarge);
