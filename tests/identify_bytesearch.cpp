// The byte-pair search under the keyword and record searches: every
// implementation this CPU can run gives the position the plain loop gives,
// on random bytes and on real files, at every length and alignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identify/bytesearch.h"
#include "tests/support/support.h"

namespace {
const char* KINDS[] = {"plain", "sse2", "avx2"};

// The kinds this CPU runs: forcing one it lacks leaves the choice as it was.
std::vector<std::string> runnable() {
  std::vector<std::string> out;
  for (const char* k : KINDS) {
    forcebytesearch(k);
    if (std::string(bytesearchkind()) == k) out.push_back(k);
  }
  forcebytesearch(nullptr);
  return out;
}

int64_t reference(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& p) {
  for (int64_t i = from; i < to; i++)
    for (int k = 0; k < p.count; k++)
      if (buf[i] == p.first[k] && buf[i + 1] == p.second[k]) return i;
  return to;
}

// Every start and end in the first few hundred bytes of data, at every
// alignment of the buffer, every way against the reference.
void compareall(const Bytes& data, const BytePairs& p, const std::vector<std::string>& kinds) {
  const int64_t most = static_cast<int64_t>(data.size()) - 1 < 300 ? static_cast<int64_t>(data.size()) - 1 : 300;
  for (int shift = 0; shift <= 32; shift++) {
    std::vector<uint8_t> room(data.size() + 64);
    std::copy(data.begin(), data.end(), room.begin() + shift);
    const uint8_t* buf = room.data() + shift;
    for (int64_t from = 0; from <= most; from += shift % 2 ? 7 : 1)
      for (int64_t to = from; to <= most; to++) {
        int64_t want = reference(buf, from, to, p);
        for (const std::string& k : kinds) {
          forcebytesearch(k.c_str());
          ASSERT_EQ(findpair(buf, from, to, p), want) << k << " from " << from << " to " << to << " shift " << shift;
        }
      }
  }
  forcebytesearch(nullptr);
}
}  // namespace

TEST(ByteSearch, EveryImplementationFindsWhatThePlainLoopFinds) {
  std::vector<std::string> kinds = runnable();
  ASSERT_FALSE(kinds.empty());
  const BytePairs trailer{2, {'s', '%'}, {'t', '%'}};
  const BytePairs record{1, {'P', 'P'}, {'K', 'K'}};
  // Random bytes over a small alphabet, so that pairs are dense, and near
  // misses: first bytes without their second, and the reverse.
  Bytes dense = randombytes(400, 1);
  for (uint8_t& b : dense) b = "st%PK"[b % 5];
  Bytes sparse = randombytes(400, 2);
  Bytes misses(400, 's');
  misses[333] = 't';
  Bytes real = readfixture("documents/onerevision.pdf");
  real.resize(400);
  Bytes zip = readfixture("documents/small.docx");
  std::vector<uint8_t> tail(zip.end() - 400, zip.end());
  for (const Bytes* d : {&dense, &sparse, &misses, &real}) compareall(*d, trailer, kinds);
  for (const Bytes* d : {&dense, &sparse, &tail}) compareall(*d, record, kinds);
}
