// Bytes per second of the candidate test over random data and over data
// dense with signature bytes (every first byte of the table).
#include <benchmark/benchmark.h>

#include <cstring>

#include "identify/identify.h"
#include "signatures/prefilter.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {
// Builds n random bytes and replaces each odd byte with an entry of firsts, picked by the byte's
// value modulo the table's 11 entries: 53 is odd and 53 % 11 = 9, so it becomes firsts[9]. About
// half the buffer ends up as those bytes.
Bytes dense(size_t n) {
  static const uint8_t firsts[] = {0x1A, '%', 'B', 'G', 'I', 'O', 'P', 'R', 'f', 0x89, 0xFF};
  Bytes b = randombytes(n, 3);
  for (size_t i = 0; i < n; i++)
    if (b[i] & 1) b[i] = firsts[b[i] % sizeof firsts];
  return b;
}

// Calls candidate at every position with 16 bytes still after it, and counts each position tested
// as one byte processed.
void run(benchmark::State& state, const Bytes& data, uint32_t mask) {
  size_t n = data.size() - 16;
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = 0; i < n; i++) hits += candidate(data.data() + i, mask);
    // Keeps the hit count live so that the compiler cannot drop the loop.
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void CandidateRandom(benchmark::State& state) {
  // Static, so the 4 MiB buffer (1 << 22 bytes) is built once and not on every run.
  static const Bytes data = randombytes(1 << 22, 1);
  run(state, data, TYPE_ALL);
}
void CandidateDense(benchmark::State& state) {
  static const Bytes data = dense(1 << 22);
  run(state, data, TYPE_ALL);
}
void CandidateZeros(benchmark::State& state) {
  static const Bytes data(1 << 22, 0);
  run(state, data, TYPE_ALL);
}
// Counts candidates by restarting nextcandidate one byte past each hit, and stops once it returns
// n or more.
void walk(benchmark::State& state, const Bytes& data, const char* kind) {
  forceprefilter(kind);
  // The label shows the kind prefilterkind reports after forcing, not the string that was asked
  // for.
  state.SetLabel(prefilterkind());
  int64_t n = static_cast<int64_t>(data.size()) - 16;
  for (auto _ : state) {
    int64_t hits = 0;
    for (int64_t i = nextcandidate(data.data(), 0, n, TYPE_ALL); i < n; i = nextcandidate(data.data(), i + 1, n, TYPE_ALL))
      hits++;
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
  forceprefilter(nullptr);
}

// Appends whole copies of the sentence, then cuts the result to n bytes, so the last copy may be
// partial.
Bytes text(size_t n) {
  const char* words = "Lorem ipsum dolor sit amet, consectetur adipiscing elit; Sed do eiusmod tempor.\n";
  Bytes b;
  while (b.size() < n) b.insert(b.end(), words, words + 82);
  b.resize(n);
  return b;
}

void PrefilterRandom(benchmark::State& state) {
  static const Bytes data = randombytes(1 << 22, 1);
  // Argument 0, 1 and 2 from DenseRange select plain, sse2 and avx2.
  walk(state, data, state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "sse2" : "avx2");
}
void PrefilterText(benchmark::State& state) {
  static const Bytes data = text(1 << 22);
  walk(state, data, state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "sse2" : "avx2");
}
void PrefilterZeros(benchmark::State& state) {
  static const Bytes data(1 << 22, 0);
  walk(state, data, state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "sse2" : "avx2");
}
void PrefilterDense(benchmark::State& state) {
  static const Bytes data = dense(1 << 22);
  walk(state, data, state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "sse2" : "avx2");
}
}  // namespace

BENCHMARK(PrefilterRandom)->DenseRange(0, 2);
BENCHMARK(PrefilterText)->DenseRange(0, 2);
BENCHMARK(PrefilterZeros)->DenseRange(0, 2);
BENCHMARK(PrefilterDense)->DenseRange(0, 2);
BENCHMARK(CandidateRandom);
BENCHMARK(CandidateDense);
BENCHMARK(CandidateZeros);
