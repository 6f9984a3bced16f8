#include "identify/prefilter.h"

#include <cstring>

#include "identify/identify.h"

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
// Every enabled signature starts with a pair of bytes (first, second) from
// a short list. Each pair goes into one of eight buckets, and a byte belongs
// to a bucket's first (or second) bytes when the bucket's bit is set both in
// the table entry of its low nibble and in that of its high nibble: two table
// look-ups per byte test all eight buckets at once. A bucket holding two
// pairs also admits the nibble mixtures of their bytes; those extra offsets
// are rejected by candidate, and the pairs sharing a bucket are chosen so
// that the mixtures are rare in text ("O"/"g" with 1A/45 gives "Je", "OG").
// Nothing that candidate accepts is ever left out. "ftyp" at offset 4 leaves
// bytes 0 to 3 free, so it is compared on its own.
struct Classes {
  alignas(16) uint8_t lo1[16];
  alignas(16) uint8_t hi1[16];
  alignas(16) uint8_t lo2[16];
  alignas(16) uint8_t hi2[16];
  bool ftyp;
};

Classes classesof(uint32_t mask) {
  Classes c{};
  auto pair = [&](uint32_t bits, int bucket, uint8_t first, uint8_t second) {
    if ((mask & bits) == 0) return;
    const uint8_t b = static_cast<uint8_t>(1u << bucket);
    c.lo1[first & 15] |= b, c.hi1[first >> 4] |= b;
    c.lo2[second & 15] |= b, c.hi2[second >> 4] |= b;
  };
  pair(TYPE_MKV, 0, 0x1A, 0x45);
  pair(TYPE_OGG, 0, 'O', 'g');
  pair(TYPE_PDF, 1, '%', 'P');
  pair(TYPE_PNG, 1, 0x89, 'P');
  pair(TYPE_BMP, 2, 'B', 'M');
  pair(TYPE_FLAC, 2, 'f', 'L');
  pair(TYPE_GIF, 3, 'G', 'I');
  pair(RIFF_TYPES, 3, 'R', 'I');
  pair(TYPE_MP3, 4, 'I', 'D');
  pair(ZIP_TYPES, 5, 'P', 'K');
  pair(TYPE_JPEG, 6, 0xFF, 0xD8);
  // The MPEG audio sync (top three bits of the second byte set) and the
  // ADTS sync (second byte F0, F1, F8 or F9) both lie in E0 to FF: any low
  // nibble under a high nibble of E or F.
  if (mask & (TYPE_MP3 | TYPE_AAC)) {
    c.lo1[0xF] |= 0x80, c.hi1[0xF] |= 0x80;
    for (int k = 0; k < 16; k++) c.lo2[k] |= 0x80;
    c.hi2[0xE] |= 0x80, c.hi2[0xF] |= 0x80;
  }
  c.ftyp = (mask & ISO_TYPES) != 0;
  return c;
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

// The baseline of every x86-64 CPU, which has no byte shuffle: the same
// pairs compared one by one.
int64_t sse2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  struct Pair {
    uint32_t bits;
    uint8_t first, second;
  };
  static const Pair PAIRS[] = {{TYPE_MKV, 0x1A, 0x45}, {TYPE_PDF, '%', 'P'},  {TYPE_BMP, 'B', 'M'},
                               {TYPE_GIF, 'G', 'I'},   {TYPE_MP3, 'I', 'D'},  {TYPE_OGG, 'O', 'g'},
                               {ZIP_TYPES, 'P', 'K'},  {RIFF_TYPES, 'R', 'I'}, {TYPE_FLAC, 'f', 'L'},
                               {TYPE_PNG, 0x89, 'P'}};
  __m128i a[10], b[10];
  int count = 0;
  for (const Pair& p : PAIRS)
    if (mask & p.bits)
      a[count] = _mm_set1_epi8(static_cast<char>(p.first)), b[count++] = _mm_set1_epi8(static_cast<char>(p.second));
  const bool ff = (mask & (TYPE_MP3 | TYPE_AAC | TYPE_JPEG)) != 0, ftyp = (mask & ISO_TYPES) != 0;
  const __m128i x = _mm_set1_epi8(static_cast<char>(0xFF)), e0 = _mm_set1_epi8(static_cast<char>(0xE0)),
                d8 = _mm_set1_epi8(static_cast<char>(0xD8)), f = _mm_set1_epi8('f'), t = _mm_set1_epi8('t');
  int64_t i = from;
  for (; i + 16 <= to; i += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 1));
    __m128i hit = _mm_setzero_si128();
    for (int k = 0; k < count; k++)
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, a[k]), _mm_cmpeq_epi8(v1, b[k])));
    if (ff) {
      __m128i sync = _mm_cmpeq_epi8(_mm_and_si128(v1, e0), e0);
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v0, x), _mm_or_si128(sync, _mm_cmpeq_epi8(v1, d8))));
    }
    if (ftyp) {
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

__attribute__((target("avx2"))) inline __m256i classify(__m256i v, __m256i lo, __m256i hi) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, nib)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib)));
}

// Positions of one 32-byte block that may start an enabled signature.
__attribute__((target("avx2"))) inline uint32_t block(const uint8_t* p, const __m256i* t, bool ftyp) {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i both = _mm256_and_si256(classify(v0, t[0], t[1]), classify(v1, t[2], t[3]));
  uint32_t bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
  if (ftyp) {
    const __m256i q4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4));
    const __m256i q5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 5));
    bits |= static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(q4, _mm256_set1_epi8('f')), _mm256_cmpeq_epi8(q5, _mm256_set1_epi8('t')))));
  }
  return bits;
}

__attribute__((target("avx2"))) int64_t avx2(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  const Classes c = classesof(mask);
  // The tables in both 128-bit lanes: the byte shuffle works within a lane.
  const __m256i t[4] = {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo1))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi1))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo2))),
                        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi2)))};
  int64_t i = from;
  // Positions i..i+63; the "ftyp" loads reach i+68, inside the 16
  // readable bytes that follow the last position.
  for (; i + 64 <= to; i += 64) {
    uint64_t bits = block(buf + i, t, c.ftyp) | static_cast<uint64_t>(block(buf + i + 32, t, c.ftyp)) << 32;
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  for (; i + 32 <= to; i += 32) {
    uint32_t bits = block(buf + i, t, c.ftyp);
    if (bits) {
      int64_t r = confirm(buf, i, bits, mask);
      if (r >= 0) return r;
    }
  }
  return plain(buf, i, to, mask);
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
