// Bytes per second of the candidate test over random data and over data
// dense with signature bytes (every first byte of the table).
#include <benchmark/benchmark.h>

#include <cstring>

#include "identify/identify.h"
#include "tests/support/support.h"

namespace {
Bytes dense(size_t n) {
  static const uint8_t firsts[] = {0x1A, '%', 'B', 'G', 'I', 'O', 'P', 'R', 'f', 0x89, 0xFF};
  Bytes b = randombytes(n, 3);
  for (size_t i = 0; i < n; i++)
    if (b[i] & 1) b[i] = firsts[b[i] % sizeof firsts];
  return b;
}

void run(benchmark::State& state, const Bytes& data, uint32_t mask) {
  size_t n = data.size() - 16;
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = 0; i < n; i++) hits += candidate(data.data() + i, mask);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void CandidateRandom(benchmark::State& state) {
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
}  // namespace

BENCHMARK(CandidateRandom);
BENCHMARK(CandidateDense);
BENCHMARK(CandidateZeros);
