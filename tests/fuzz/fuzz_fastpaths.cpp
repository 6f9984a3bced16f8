// Fuzz target: the fast forms of identification's inner loops against their
// plain forms, over arbitrary bytes. Every kernel kind this machine runs
// must give the plain checksums, the plain JPEG data end and the plain
// meeting of shifted bits; identification at every candidate offset, and
// the FLAC frame walk at the start, must answer the same with the plain
// kernels and bytes copied as with each faster kind and bytes looked at in
// place. The first four bytes choose the
// mask (and the FLAC frame's channels and sample size).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "identify/identify.h"
#include "identify/kernels.h"
#include "signatures/prefilter.h"
#include "media/flac.h"
#include "signatures/signatures.h"

namespace {
struct Source {
  const uint8_t* data;
  int64_t size;
};

int readmem(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<Source*>(ctx);
  if (offset < 0 || offset > s->size || count > static_cast<uint64_t>(s->size - offset)) std::abort();
  std::memcpy(dest, s->data + offset, count);
  return 1;
}
const uint8_t* peekmem(void* ctx, int64_t offset, uint64_t count) {
  auto* s = static_cast<Source*>(ctx);
  if (offset < 0 || offset > s->size || count > static_cast<uint64_t>(s->size - offset)) std::abort();
  return s->data + offset;
}

struct Answers {
  uint32_t le, be;
  uint16_t be16;
  uint64_t jpeg;
  int64_t meet;
};

Answers kernels(const uint8_t* p, size_t n, uint32_t seed) {
  size_t cut = seed % (n + 1);
  Answers a{};
  a.le = crc32le(crc32le(seed, p, cut), p + cut, n - cut);
  a.be = crc32be(crc32be(seed, p, cut), p + cut, n - cut);
  a.be16 = crc16be(crc16be(static_cast<uint16_t>(seed), p, cut), p + cut, n - cut);
  a.jpeg = n > 0 ? jpegend(p, n) : 0;
  // The bytes as two sets of bits: n + 1 words moved, n words against them.
  const size_t words = n / 8 >= 1 ? (n / 8 - 1) / 2 : 0;
  std::vector<uint64_t> bits(2 * words + 1);
  std::memcpy(bits.data(), p, std::min(bits.size() * 8, n));
  a.meet = shiftedmeet(bits.data(), static_cast<int>(seed % 64), bits.data() + words + 1,
                       static_cast<int64_t>(seed >> 8) % static_cast<int64_t>(words + 1), static_cast<int64_t>(words));
  return a;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t head;
  std::memcpy(&head, data, 4);
  const uint32_t mask = head & TYPE_ALL;
  data += 4;
  size -= 4;

  forcekernels("plain");
  const Answers want = kernels(data, size, head);
  for (const char* const* k = kernelkinds(); *k; k++) {
    forcekernels(*k);
    Answers got = kernels(data, size, head);
    if (got.le != want.le || got.be != want.be || got.be16 != want.be16 || got.jpeg != want.jpeg || got.meet != want.meet) std::abort();
  }
  forcekernels(nullptr);
  if (size < 16) return 0;

  Source src{data, static_cast<int64_t>(size)};
  SourceView copied{src.size, readmem, &src, nullptr};
  SourceView inplace{src.size, readmem, &src, nullptr, nullptr, peekmem};
  auto same = [&](int64_t at, const uint8_t* h, uint32_t m) {
    forcekernels("plain");
    CarveResult w = identify(&copied, at, h, m);
    for (const char* const* k = kernelkinds(); *k; k++) {
      forcekernels(*k);
      CarveResult a = identify(&copied, at, h, m), b = identify(&inplace, at, h, m);
      if (a.length != w.length || a.type != w.type || b.length != w.length || b.type != w.type) std::abort();
    }
    forcekernels(nullptr);
  };
  same(0, data, TYPE_ALL);
  const int64_t last = src.size - 16;
  for (int64_t i = nextcandidate(data, 0, last + 1, mask); i <= last; i = nextcandidate(data, i + 1, last + 1, mask))
    same(i, data + i, mask);

  // The frame walk on its own, the bytes taken as a frame whatever they hold.
  const int channels = static_cast<int>(head >> 24) % 8 + 1;
  const int bits = static_cast<int>(head >> 28) + 4 + static_cast<int>(head >> 20 & 15);
  int wbs = -1;
  int64_t w = flacframeplain(&copied, 0, channels, bits, &wbs);
  for (const char* const* k = kernelkinds(); *k; k++) {
    forcekernels(*k);
    int abs = -1, bbs = -1;
    int64_t a = flacframe(&copied, 0, channels, bits, &abs), b = flacframe(&inplace, 0, channels, bits, &bbs);
    if (a != w || b != w || abs != wbs || bbs != wbs) std::abort();
  }
  forcekernels(nullptr);
  return 0;
}
