#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "signatures/signatures.h"

namespace {
int memread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<MemSource*>(ctx);
  // Identification promises never to ask outside the source.
  EXPECT_GE(offset, 0);
  EXPECT_LE(count, s->data.size() - static_cast<uint64_t>(offset));
  if (offset < 0 || count > s->data.size() - static_cast<uint64_t>(offset)) return 0;
  s->reads++;
  if (count > s->largestRead) s->largestRead = count;
  s->bytesRead += count;
  if (s->failFrom >= 0 && offset < s->failTo && offset + static_cast<int64_t>(count) > s->failFrom) return 0;
  std::memcpy(dest, s->data.data() + offset, count);
  return 1;
}
int memstop(void* ctx) {
  auto* s = static_cast<MemSource*>(ctx);
  s->questions++;
  if (s->stopAfterReads >= 0 && static_cast<int64_t>(s->reads) >= s->stopAfterReads) return 1;
  if (s->stopAfterQuestions >= 0 && s->questions > s->stopAfterQuestions) return 1;
  return s->stopNow;
}
}  // namespace

SourceView MemSource::view() { return SourceView{static_cast<int64_t>(data.size()), memread, this, memstop}; }

Bytes readfixture(const std::string& name) {
  std::ifstream f(std::string(QM_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes randombytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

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
  for (size_t i = 0; i < 16 && offset + i < src.data.size(); i++) head[i] = src.data[offset + i];
  SourceView v = src.view();
  return identify(&v, offset, head, mask);
}
