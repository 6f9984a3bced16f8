/*
 * Test support built around MemSource, a source held in memory: view() packs its size and
 * callbacks into a SourceView, and those callbacks count reads, log them, fail a chosen range,
 * hand out bytes in place and answer the stop question from counters the test sets. identifyat
 * copies the first 16 bytes at an offset and calls identify through such a view. The other helpers
 * build inputs (fixture files, seeded random bytes, a file planted between random runs) and hash
 * results with a self-contained SHA-256.
 */
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "signatures/signatures.h"

namespace {
// Returns 1 after copying count bytes at offset, and 0 when the range leaves data or touches the
// failing range. The counters are updated before the failure check, so a failed read still counts.
// Example: with failFrom 100 and failTo 200, a read of 20 at 90 ends at 110 > 100 and fails, while
// a read of 20 at 80 ends at 100 and succeeds.
int memread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<MemSource*>(ctx);
  // Identification promises never to ask outside the source.
  EXPECT_GE(offset, 0);
  EXPECT_LE(count, s->data.size() - static_cast<uint64_t>(offset));
  // The expectations only mark the test failed; this guard keeps memcpy inside data when the test
  // goes on.
  if (offset < 0 || count > s->data.size() - static_cast<uint64_t>(offset)) return 0;
  s->reads++;
  if (s->logging) s->log.emplace_back(offset, count);
  if (count > s->largestRead) s->largestRead = count;
  s->bytesRead += count;
  if (s->failFrom >= 0 && offset < s->failTo && offset + static_cast<int64_t>(count) > s->failFrom) return 0;
  std::memcpy(dest, s->data.data() + offset, count);
  return 1;
}
// Gives a pointer into data only when the source is peekable, the range is in bounds, clear of the
// failing range and wholly inside [peekFrom, peekTo); otherwise nullptr. It never touches the read
// counters, only the log.
const uint8_t* mempeek(void* ctx, int64_t offset, uint64_t count) {
  auto* s = static_cast<MemSource*>(ctx);
  EXPECT_GE(offset, 0);
  EXPECT_LE(count, s->data.size() - static_cast<uint64_t>(offset));
  if (!s->peekable || offset < 0 || count > s->data.size() - static_cast<uint64_t>(offset)) return nullptr;
  if (s->failFrom >= 0 && offset < s->failTo && offset + static_cast<int64_t>(count) > s->failFrom) return nullptr;
  if (offset < s->peekFrom || offset + static_cast<int64_t>(count) > s->peekTo) return nullptr;
  if (s->logging) s->log.emplace_back(offset, count);
  return s->data.data() + offset;
}
// Every call counts as a question before the limits are tested. With stopAfterQuestions 2, calls
// one and two return stopNow and the third returns 1. stopAfterReads uses >=, so 0 stops at the
// first question.
int memstop(void* ctx) {
  auto* s = static_cast<MemSource*>(ctx);
  s->questions++;
  if (s->stopAfterReads >= 0 && static_cast<int64_t>(s->reads) >= s->stopAfterReads) return 1;
  if (s->stopAfterQuestions >= 0 && s->questions > s->stopAfterQuestions) return 1;
  return s->stopNow;
}
}  // namespace

SourceView MemSource::view() {
  // The peek callback is given only when peekable is set; the field after memstop is left null.
  return SourceView{static_cast<int64_t>(data.size()), memread, this, memstop, nullptr, peekable ? mempeek : nullptr};
}

Bytes readfixture(const std::string& name) {
  std::ifstream f(std::string(QM_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << name;
  // A missing file fails the test and yields an empty Bytes, since nothing can be read.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes randombytes(size_t n, uint32_t seed) {
  // The same seed always gives the same bytes; each byte is the low 8 bits of one 32-bit draw.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The file starts exactly at index offset, and the result holds offset + file.size() + after
// bytes; the tail uses seed + 1 so it differs from the leading run.
Bytes embed(const Bytes& file, size_t offset, size_t after, uint32_t seed) {
  Bytes b = randombytes(offset, seed);
  b.insert(b.end(), file.begin(), file.end());
  Bytes tail = randombytes(after, seed + 1);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes bytesof(const std::string& s) { return Bytes(s.begin(), s.end()); }

CarveResult identifyat(MemSource& src, int64_t offset, uint32_t mask) {
  uint8_t head[16] = {};
  // Bytes past the end of data stay zero: with 10 bytes of data and offset 4, head[0..5] are
  // copied and head[6..15] stay 0.
  for (size_t i = 0; i < 16 && offset + i < src.data.size(); i++) head[i] = src.data[offset + i];
  SourceView v = src.view();
  return identify(&v, offset, head, mask);
}

std::string sha256hex(const uint8_t* data, size_t n) {
  static const uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The copy lets padding be appended without touching the caller's buffer.
  Bytes m(data, data + n);
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // The message length in bits goes last, big-endian. Example: n = 3 pads to 56 bytes, plus 8
  // gives one 64-byte block; n = 56 pads to 120, giving two blocks.
  for (int i = 7; i >= 0; i--) m.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) * 8 >> (i * 8)));
  auto rotr = [](uint32_t x, int r) { return x >> r | x << (32 - r); };
  for (size_t at = 0; at < m.size(); at += 64) {
    uint32_t w[64];
    // Each block's first 16 words are read big-endian.
    for (int i = 0; i < 16; i++)
      w[i] = static_cast<uint32_t>(m[at + 4 * i]) << 24 | static_cast<uint32_t>(m[at + 4 * i + 1]) << 16 |
             static_cast<uint32_t>(m[at + 4 * i + 2]) << 8 | m[at + 4 * i + 3];
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k holds the eighth working variable.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h)
    for (int i = 28; i >= 0; i -= 4) out += hex[(v >> i) & 15];
  return out;
}
