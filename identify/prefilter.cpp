#include "identify/prefilter.h"

#include <cstring>

#include "identify/identify.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_X86 1
#endif

namespace {

// The first two bytes of every enabled signature. FF, shared by the MPEG
// audio and ADTS syncs and JPEG, is looked for separately: its second byte
// has its top three bits set (both syncs) or is D8 (JPEG). "ftyp" at
// offset 4 is looked for separately too: it leaves bytes 0 to 3 free. The
// filter may pass offsets that candidate then rejects, never the reverse.
struct Starts {
  uint8_t first[16];
  uint8_t second[16];
  int count;
  bool ff;
  bool ftyp;
};

Starts startsof(uint32_t mask) {
  Starts s{};
  auto add = [&](uint32_t bits, uint8_t a, uint8_t b) {
    if (mask & bits) s.first[s.count] = a, s.second[s.count++] = b;
  };
  add(TYPE_MKV, 0x1A, 0x45);
  add(TYPE_PDF, '%', 'P');
  add(TYPE_BMP, 'B', 'M');
  add(TYPE_GIF, 'G', 'I');
  add(TYPE_MP3, 'I', 'D');
  add(TYPE_OGG, 'O', 'g');
  add(ZIP_TYPES, 'P', 'K');
  add(RIFF_TYPES, 'R', 'I');
  add(TYPE_FLAC, 'f', 'L');
  add(TYPE_PNG, 0x89, 'P');
  s.ff = (mask & (TYPE_MP3 | TYPE_AAC | TYPE_JPEG)) != 0;
  s.ftyp = (mask & ISO_TYPES) != 0;
  return s;
}

int64_t plain(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  for (int64_t i = from; i < to; i++)
    if (candidate(buf + i, mask)) return i;
  return to;
}

#ifdef QM_X86
// Tests the candidates marked in a bit set of block positions, in order.
inline int64_t confirm(const uint8_t* buf, int64_t i, uint32_t bits, uint32_t mask) {
  while (bits) {
    int k = __builtin_ctz(bits);
    if (candidate(buf + i + k, mask)) return i + k;
    bits &= bits - 1;
  }
  return -1;
}

int64_t sse2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  const Starts s = startsof(mask);
  __m128i a[16], b[16];
  for (int k = 0; k < s.count; k++)
    a[k] = _mm_set1_epi8(static_cast<char>(s.first[k])), b[k] = _mm_set1_epi8(static_cast<char>(s.second[k]));
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF)), e0 = _mm_set1_epi8(static_cast<char>(0xE0)),
                d8 = _mm_set1_epi8(static_cast<char>(0xD8)), f = _mm_set1_epi8('f'), t = _mm_set1_epi8('t');
  int64_t i = from;
  // A block tests positions i..i+15 and, for "ftyp", reads up to i+20:
  // inside the 16 readable bytes that follow the last position.
  for (; i + 16 <= to; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 1));
    __m128i hit = _mm_setzero_si128();
    for (int k = 0; k < s.count; k++)
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, a[k]), _mm_cmpeq_epi8(v1, b[k])));
    if (s.ff) {
      __m128i sync = _mm_cmpeq_epi8(_mm_and_si128(v1, e0), e0);
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, ff), _mm_or_si128(sync, _mm_cmpeq_epi8(v1, d8))));
    }
    if (s.ftyp) {
      __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 4));
      __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 5));
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(p, f), _mm_cmpeq_epi8(q, t)));
    }
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  return plain(buf, i, to, mask);
}

__attribute__((target("avx2"))) int64_t avx2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  const Starts s = startsof(mask);
  __m256i a[16], b[16];
  for (int k = 0; k < s.count; k++)
    a[k] = _mm256_set1_epi8(static_cast<char>(s.first[k])), b[k] = _mm256_set1_epi8(static_cast<char>(s.second[k]));
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF)), e0 = _mm256_set1_epi8(static_cast<char>(0xE0)),
                d8 = _mm256_set1_epi8(static_cast<char>(0xD8)), f = _mm256_set1_epi8('f'), t = _mm256_set1_epi8('t');
  int64_t i = from;
  // Positions i..i+31; the "ftyp" loads reach i+36, inside the 16
  // readable bytes that follow the last position.
  for (; i + 32 <= to; i += 32) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 1));
    __m256i hit = _mm256_setzero_si256();
    for (int k = 0; k < s.count; k++)
      hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(v0, a[k]), _mm256_cmpeq_epi8(v1, b[k])));
    if (s.ff) {
      __m256i sync = _mm256_cmpeq_epi8(_mm256_and_si256(v1, e0), e0);
      hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(v0, ff), _mm256_or_si256(sync, _mm256_cmpeq_epi8(v1, d8))));
    }
    if (s.ftyp) {
      __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 4));
      __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 5));
      hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(p, f), _mm256_cmpeq_epi8(q, t)));
    }
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  return sse2(buf, i, to, mask);
}
#endif

using Impl = int64_t (*)(const uint8_t*, int64_t, int64_t, uint32_t);

Impl choose(const char** name) {
#ifdef QM_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return *name = "avx2", avx2;
  return *name = "sse2", sse2;
#else
  return *name = "plain", plain;
#endif
}

const char* implname = nullptr;
Impl impl = choose(&implname);

}  // namespace

int64_t nextcandidate(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  if (from >= to) return to;
  return impl(buf, from, to, mask);
}

const char* prefilterkind() { return implname; }

void forceprefilter(const char* kind) {
  if (kind == nullptr) {
    impl = choose(&implname);
    return;
  }
  if (std::strcmp(kind, "plain") == 0) impl = plain, implname = "plain";
#ifdef QM_X86
  if (std::strcmp(kind, "sse2") == 0) impl = sse2, implname = "sse2";
  if (std::strcmp(kind, "avx2") == 0 && __builtin_cpu_supports("avx2")) impl = avx2, implname = "avx2";
#endif
}
