/*
 * Finds the first position in [from, to) where a byte and the one after it equal one of the pairs
 * in a BytePairs, and returns to when none does. Each test also reads buf[i + 1], so the buffer
 * must hold one byte past to. Plain byte loops, SSE2 and AVX2 do the same search, the last two
 * over 16 or 32 positions at a time. Each is listed with the CPU feature it needs, and the
 * chooser's pick serves every findpair call.
 */
#include "identify/bytesearch.h"

#include <cstring>

#include "identify/chooser.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_X86 1
#endif

namespace {

inline bool matches(const uint8_t* p, const BytePairs& s) {
  for (int k = 0; k < s.count; k++)
    if (p[0] == s.first[k] && p[1] == s.second[k]) return true;
  return false;
}

int64_t plain(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& s) {
  for (int64_t i = from; i < to; i++)
    if (matches(buf + i, s)) return i;
  return to;
}

#ifdef QM_X86
// The baseline of every x86-64 CPU: 16 positions per step, each pair tested
// as two byte compares of the block and the block one byte further on.
int64_t sse2(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& s) {
  const __m128i a0 = _mm_set1_epi8(static_cast<char>(s.first[0])), b0 = _mm_set1_epi8(static_cast<char>(s.second[0]));
  // With one pair, two is 0 and the second compare repeats the first, so the block test needs no
  // branch on the count.
  const int two = s.count > 1;
  const __m128i a1 = _mm_set1_epi8(static_cast<char>(s.first[two])), b1 = _mm_set1_epi8(static_cast<char>(s.second[two]));
  int64_t i = from;
  // The load one byte further reads buf[i + 16], at most buf[to].
  for (; i + 16 <= to; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 1));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(v0, a0), _mm_cmpeq_epi8(v1, b0));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, a1), _mm_cmpeq_epi8(v1, b1)));
    // Movemask gives one bit per position. The lowest set bit is the earliest match: a hit at byte
    // 3 gives bits 0b1000, ctz 3, so i + 3.
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (bits) return i + __builtin_ctz(bits);
  }
  // Fewer than 16 positions are left, and the plain loop tests them.
  return plain(buf, i, to, s);
}

__attribute__((target("avx2"))) int64_t avx2(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& s) {
  const __m256i a0 = _mm256_set1_epi8(static_cast<char>(s.first[0])), b0 = _mm256_set1_epi8(static_cast<char>(s.second[0]));
  const int two = s.count > 1;
  const __m256i a1 = _mm256_set1_epi8(static_cast<char>(s.first[two])),
                b1 = _mm256_set1_epi8(static_cast<char>(s.second[two]));
  int64_t i = from;
  for (; i + 32 <= to; i += 32) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 1));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(v0, a0), _mm256_cmpeq_epi8(v1, b0));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(v0, a1), _mm256_cmpeq_epi8(v1, b1)));
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (bits) return i + __builtin_ctz(bits);
  }
  // The under 32 positions left go to sse2, which leaves its own under 16 to the plain loop.
  return sse2(buf, i, to, s);
}
#endif

using Impl = int64_t (*)(const uint8_t*, int64_t, int64_t, const BytePairs&);

const Form<Impl> FORMS[] = {
    {"plain", plain, cpu::always},
#ifdef QM_X86
    {"sse2", sse2, cpu::always},
    {"avx2", avx2, cpu::avx2},
#endif
};
Chooser<Form<Impl>, sizeof FORMS / sizeof FORMS[0]> chosen{FORMS};

}  // namespace

int64_t findpair(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& pairs) {
  // An empty or reversed range returns to without reading buf.
  if (from >= to) return to;
  return chosen.use->impl(buf, from, to, pairs);
}

const char* bytesearchkind() { return chosen.use->name; }

void forcebytesearch(const char* kind) { chosen.force(kind); }
