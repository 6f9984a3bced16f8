#include "signatures/prefilter.h"

#include <array>
#include <cstring>
#include <utility>

#include "identify/chooser.h"
#include "signatures/screens.h"
#include "signatures/signatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_X86 1
#endif

namespace {

int64_t plain(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  for (int64_t i = from; i < to; i++)
    if (candidate(buf + i, mask)) return i;
  return to;
}

#ifdef QM_X86
// Every screen of the table is looked for by a pair of bytes: the first it
// cares about and the one after it (signatures/screens.h). The pairs that
// start a head go into eight buckets, and a byte belongs to a bucket's first
// (or second) bytes when the bucket's bit is set both in the table entry of
// its low nibble and in that of its high nibble: two table look-ups per byte
// test all eight buckets at once. A bucket holding two pairs also admits the
// nibble mixtures of their bytes; those extra offsets are rejected by
// candidate. Pairs further into the head are compared on their own. Nothing
// that candidate accepts is ever left out.
struct Classes {
  alignas(16) uint8_t lo1[16];
  alignas(16) uint8_t hi1[16];
  alignas(16) uint8_t lo2[16];
  alignas(16) uint8_t hi2[16];
};

// What each leading pair sets in the four tables: its bucket's bit at the
// nibbles its bytes allow.
constexpr auto SHARES = [] {
  std::array<Classes, screens::LEADING.count> shares{};
  for (int i = 0; i < screens::LEADING.count; i++) {
    const screens::Nibbles n = screens::nibblesof(screens::LEADING.list[i]);
    const uint8_t b = static_cast<uint8_t>(1u << screens::BUCKET[i]);
    for (int k = 0; k < 16; k++) {
      if (n.lo1 >> k & 1) shares[i].lo1[k] = b;
      if (n.hi1 >> k & 1) shares[i].hi1[k] = b;
      if (n.lo2 >> k & 1) shares[i].lo2[k] = b;
      if (n.hi2 >> k & 1) shares[i].hi2[k] = b;
    }
  }
  return shares;
}();

// What one mask looks for, worked out once per mask and thread: the scan
// asks with the same mask chunk after chunk.
struct Setup {
  Classes classes;
  uint64_t later;  // the later pairs looked for (bit k: screens::LATER.list[k])
  // The leading pairs as the baseline compares them, each not covered by
  // another: whole pairs; a pair with a masked second byte together with a
  // whole pair of the same first byte (one comparison of the first byte
  // serves both); pairs with a whole first byte; the others.
  __m128i whole[2][screens::LEADING.count];
  __m128i fused[4][screens::LEADING.count];
  __m128i firstwhole[3][screens::LEADING.count];
  __m128i part[4][screens::LEADING.count];
  int wholes, fuseds, firstwholes, parts;
  bool all;  // every leading pair is looked for
};

void prepare(Setup& s, uint32_t mask) {
  s = Setup{};
  uint64_t on = 0;
  for (int i = 0; i < screens::LEADING.count; i++)
    if (mask & screens::LEADING.list[i].types) on |= uint64_t{1} << i;
  for (int i = 0; i < screens::LEADING.count; i++) {
    if ((on >> i & 1) == 0) continue;
    for (int k = 0; k < 16; k++) {
      s.classes.lo1[k] |= SHARES[i].lo1[k], s.classes.hi1[k] |= SHARES[i].hi1[k];
      s.classes.lo2[k] |= SHARES[i].lo2[k], s.classes.hi2[k] |= SHARES[i].hi2[k];
    }
  }
  s.all = on == (uint64_t{1} << screens::LEADING.count) - 1;
  auto v = [](uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); };
  auto whole = [](const screens::Pair& q) { return q.care[0] == 0xFF && q.care[1] == 0xFF; };
  uint64_t left = 0;
  for (int i = 0; i < screens::LEADING.count; i++)
    if ((on >> i & 1) != 0 && (screens::COVERED[i] & on) == 0) left |= uint64_t{1} << i;
  for (int i = 0; i < screens::LEADING.count; i++) {
    const screens::Pair& q = screens::LEADING.list[i];
    if ((left >> i & 1) == 0 || q.care[0] != 0xFF || whole(q)) continue;
    for (int j = 0; j < screens::LEADING.count; j++) {
      const screens::Pair& w = screens::LEADING.list[j];
      if ((left >> j & 1) == 0 || !whole(w) || w.value[0] != q.value[0]) continue;
      s.fused[0][s.fuseds] = v(q.value[0]), s.fused[1][s.fuseds] = v(w.value[1]);
      s.fused[2][s.fuseds] = v(q.care[1]), s.fused[3][s.fuseds++] = v(q.value[1]);
      left &= ~(uint64_t{1} << i | uint64_t{1} << j);
      break;
    }
  }
  for (int i = 0; i < screens::LEADING.count; i++) {
    if ((left >> i & 1) == 0) continue;
    const screens::Pair& q = screens::LEADING.list[i];
    if (whole(q)) {
      s.whole[0][s.wholes] = v(q.value[0]), s.whole[1][s.wholes++] = v(q.value[1]);
    } else if (q.care[0] == 0xFF) {
      s.firstwhole[0][s.firstwholes] = v(q.value[0]), s.firstwhole[1][s.firstwholes] = v(q.care[1]);
      s.firstwhole[2][s.firstwholes++] = v(q.value[1]);
    } else {
      s.part[0][s.parts] = v(q.care[0]), s.part[1][s.parts] = v(q.value[0]);
      s.part[2][s.parts] = v(q.care[1]), s.part[3][s.parts++] = v(q.value[1]);
    }
  }
  for (int k = 0; k < screens::LATER.count; k++)
    if (mask & screens::LATER.list[k].types) s.later |= uint64_t{1} << k;
}

const Setup& setupof(uint32_t mask) {
  thread_local Setup setup;
  thread_local uint32_t known = 0;
  thread_local bool made = false;
  if (!made || known != mask) prepare(setup, mask), known = mask, made = true;
  return setup;
}

// Tests the candidates marked in a bit set of block positions, in order.
inline int64_t confirm(const uint8_t* buf, int64_t i, uint64_t bits, uint32_t mask) {
  while (bits) {
    int k = __builtin_ctzll(bits);
    if (candidate(buf + i + k, mask)) return i + k;
    bits &= bits - 1;
  }
  return -1;
}

// The positions of a 16-byte block where later pair K is found.
template <int K>
inline __m128i later16(const uint8_t* p) {
  constexpr screens::Pair q = screens::LATER.list[K];
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q.at));
  if constexpr (q.care[0] != 0xFF) a = _mm_and_si128(a, _mm_set1_epi8(static_cast<char>(q.care[0])));
  __m128i hit = _mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(q.value[0])));
  if constexpr (q.care[1] != 0) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q.at + 1));
    if constexpr (q.care[1] != 0xFF) b = _mm_and_si128(b, _mm_set1_epi8(static_cast<char>(q.care[1])));
    hit = _mm_and_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(q.value[1]))));
  }
  return hit;
}

template <size_t... K>
inline __m128i later16all(__m128i hit, const uint8_t* p, uint64_t later, std::index_sequence<K...>) {
  ((hit = (later >> K & 1) ? _mm_or_si128(hit, later16<K>(p)) : hit), ...);
  return hit;
}

// Leading pair K at every position of a 16-byte block, its bytes
// constants of the code (a pair covered by another is left to that one).
template <int K>
inline __m128i leading16(__m128i v0, __m128i v1) {
  constexpr screens::Pair q = screens::LEADING.list[K];
  if constexpr (screens::COVERED[K] != 0) {
    return _mm_setzero_si128();
  } else {
    if constexpr (q.care[0] != 0xFF) v0 = _mm_and_si128(v0, _mm_set1_epi8(static_cast<char>(q.care[0])));
    if constexpr (q.care[1] != 0xFF) v1 = _mm_and_si128(v1, _mm_set1_epi8(static_cast<char>(q.care[1])));
    return _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(q.value[0]))),
                         _mm_cmpeq_epi8(v1, _mm_set1_epi8(static_cast<char>(q.value[1]))));
  }
}

template <size_t... K>
inline __m128i leading16all(__m128i v0, __m128i v1, std::index_sequence<K...>) {
  __m128i hit = _mm_setzero_si128();
  ((hit = _mm_or_si128(hit, leading16<K>(v0, v1))), ...);
  return hit;
}

// The baseline of every x86-64 CPU, which has no byte shuffle: the leading
// pairs compared one by one, without masking the bytes compared whole.
// When every type is looked for, the comparisons are constants of the code.
template <bool All>
int64_t sse2with(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask, const Setup& s) {
  const uint64_t later = s.later;
  int64_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 1));
    __m128i hit;
    if constexpr (All) {
      hit = leading16all(v0, v1, std::make_index_sequence<screens::LEADING.count>());
    } else {
      hit = _mm_setzero_si128();
      for (int k = 0; k < s.wholes; k++)
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, s.whole[0][k]), _mm_cmpeq_epi8(v1, s.whole[1][k])));
      for (int k = 0; k < s.fuseds; k++) {
        const __m128i second = _mm_or_si128(_mm_cmpeq_epi8(v1, s.fused[1][k]),
                                            _mm_cmpeq_epi8(_mm_and_si128(v1, s.fused[2][k]), s.fused[3][k]));
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, s.fused[0][k]), second));
      }
      for (int k = 0; k < s.firstwholes; k++)
        hit =
            _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, s.firstwhole[0][k]),
                                            _mm_cmpeq_epi8(_mm_and_si128(v1, s.firstwhole[1][k]), s.firstwhole[2][k])));
      for (int k = 0; k < s.parts; k++)
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v0, s.part[0][k]), s.part[1][k]),
                                              _mm_cmpeq_epi8(_mm_and_si128(v1, s.part[2][k]), s.part[3][k])));
    }
    if (later) hit = later16all(hit, buf + i, later, std::make_index_sequence<screens::LATER.count>());
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  return plain(buf, i, to, mask);
}

int64_t sse2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  const Setup& s = setupof(mask);
  return s.all ? sse2with<true>(buf, from, to, mask, s) : sse2with<false>(buf, from, to, mask, s);
}

__attribute__((target("avx2"))) inline __m256i classify(__m256i v, __m256i lo, __m256i hi) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, nib)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib)));
}

// Positions of a 32-byte block where later pair K is found.
template <int K>
__attribute__((target("avx2"))) inline uint32_t later32(const uint8_t* p) {
  constexpr screens::Pair q = screens::LATER.list[K];
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q.at));
  if constexpr (q.care[0] != 0xFF) a = _mm256_and_si256(a, _mm256_set1_epi8(static_cast<char>(q.care[0])));
  __m256i hit = _mm256_cmpeq_epi8(a, _mm256_set1_epi8(static_cast<char>(q.value[0])));
  if constexpr (q.care[1] != 0) {
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q.at + 1));
    if constexpr (q.care[1] != 0xFF) b = _mm256_and_si256(b, _mm256_set1_epi8(static_cast<char>(q.care[1])));
    hit = _mm256_and_si256(hit, _mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(q.value[1]))));
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

template <size_t... K>
__attribute__((target("avx2"))) inline uint32_t later32all(const uint8_t* p, uint64_t later,
                                                           std::index_sequence<K...>) {
  uint32_t bits = 0;
  ((bits |= (later >> K & 1) ? later32<K>(p) : 0u), ...);
  return bits;
}

// Positions of one 32-byte block that may start an enabled signature.
__attribute__((target("avx2"))) inline uint32_t block(const uint8_t* p, const __m256i* t, uint64_t later) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i both = _mm256_and_si256(classify(v0, t[0], t[1]), classify(v1, t[2], t[3]));
  uint32_t bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
  if (later) bits |= later32all(p, later, std::make_index_sequence<screens::LATER.count>());
  return bits;
}

__attribute__((target("avx2"))) int64_t avx2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  const Setup& s = setupof(mask);
  const Classes& c = s.classes;
  const uint64_t later = s.later;
  // The tables in both 128-bit lanes: the byte shuffle works within a lane.
  const __m256i t[4] = {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo1))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi1))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo2))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi2)))};
  int64_t i = from;
  // Positions i..i+63; a later pair's loads reach i+64 plus its place in
  // the head, inside the 16 readable bytes that follow the last position.
  for (; i + 64 <= to; i += 64) {
    uint64_t bits = block(buf + i, t, later) | static_cast<uint64_t>(block(buf + i + 32, t, later)) << 32;
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  for (; i + 32 <= to; i += 32) {
    uint32_t bits = block(buf + i, t, later);
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  return plain(buf, i, to, mask);
}
#endif

using Impl = int64_t (*)(const uint8_t*, int64_t, int64_t, uint32_t);

const Form<Impl> FORMS[] = {
    {"plain", plain, cpu::always},
#ifdef QM_X86
    {"sse2", sse2, cpu::always},
    {"avx2", avx2, cpu::avx2},
#endif
};
Chooser<Form<Impl>, sizeof FORMS / sizeof FORMS[0]> chosen{FORMS};

}  // namespace

int64_t nextcandidate(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  if (from >= to) return to;
  return chosen.use->impl(buf, from, to, mask);
}

const char* prefilterkind() { return chosen.use->name; }

void forceprefilter(const char* kind) { chosen.force(kind); }
