#include "identify/kernels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_X86 1
#endif

namespace {

// ---- checksums -------------------------------------------------------------

// Table k gives the effect on the register of a byte followed by k zero
// bytes, so sixteen bytes cost sixteen independent look-ups instead of a
// chain of sixteen dependent ones.
struct Slices {
  uint32_t t[16][256];
};

// Most significant bit first, 32-bit register. A 16-bit CRC runs in the top
// half of the register with its polynomial shifted up by 16: the low half
// stays zero throughout.
constexpr Slices msbslices(uint32_t poly) {
  Slices s{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t r = b << 24;
    for (int k = 0; k < 8; k++) r = (r & 0x80000000u) ? (r << 1) ^ poly : r << 1;
    s.t[0][b] = r;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t b = 0; b < 256; b++) s.t[k][b] = (s.t[k - 1][b] << 8) ^ s.t[0][s.t[k - 1][b] >> 24];
  return s;
}

// Least significant bit first (reflected polynomial).
constexpr Slices lsbslices(uint32_t poly) {
  Slices s{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t r = b;
    for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    s.t[0][b] = r;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t b = 0; b < 256; b++) s.t[k][b] = (s.t[k - 1][b] >> 8) ^ s.t[0][s.t[k - 1][b] & 0xFF];
  return s;
}

constexpr Slices LE = lsbslices(0xEDB88320u);
constexpr Slices BE = msbslices(0x04C11DB7u);
constexpr Slices BE16 = msbslices(0x80050000u);

// The plain forms: one table look-up per byte, in a chain.
struct Plain16 {
  uint16_t t[256];
};
constexpr Plain16 plain16() {
  Plain16 p{};
  for (int b = 0; b < 256; b++) p.t[b] = static_cast<uint16_t>(BE16.t[0][b] >> 16);
  return p;
}
constexpr Plain16 P16 = plain16();

uint32_t crc32leplain(uint32_t c, const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) c = LE.t[0][(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}
uint32_t crc32beplain(uint32_t c, const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) c = (c << 8) ^ BE.t[0][((c >> 24) ^ p[i]) & 0xFF];
  return c;
}
uint16_t crc16beplain(uint16_t c, const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) c = static_cast<uint16_t>((c << 8) ^ P16.t[(c >> 8) ^ p[i]]);
  return c;
}

inline uint32_t loadle32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t loadbe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

uint32_t lsbslice(const Slices& s, uint32_t c, const uint8_t* p, uint64_t n) {
  const auto& t = s.t;
  for (; n >= 16; n -= 16, p += 16) {
    uint32_t w = c ^ loadle32(p);
    c = t[15][w & 0xFF] ^ t[14][(w >> 8) & 0xFF] ^ t[13][(w >> 16) & 0xFF] ^ t[12][w >> 24] ^ t[11][p[4]] ^
        t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
        t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  for (; n > 0; n--, p++) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

uint32_t msbslice(const Slices& s, uint32_t c, const uint8_t* p, uint64_t n) {
  const auto& t = s.t;
  for (; n >= 16; n -= 16, p += 16) {
    uint32_t w = c ^ loadbe32(p);
    c = t[15][w >> 24] ^ t[14][(w >> 16) & 0xFF] ^ t[13][(w >> 8) & 0xFF] ^ t[12][w & 0xFF] ^ t[11][p[4]] ^
        t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
        t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  }
  for (; n > 0; n--, p++) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
  return c;
}

uint32_t crc32leslice(uint32_t c, const uint8_t* p, uint64_t n) { return lsbslice(LE, c, p, n); }
uint32_t crc32beslice(uint32_t c, const uint8_t* p, uint64_t n) { return msbslice(BE, c, p, n); }
uint16_t crc16beslice(uint16_t c, const uint8_t* p, uint64_t n) {
  return static_cast<uint16_t>(msbslice(BE16, static_cast<uint32_t>(c) << 16, p, n) >> 16);
}

// ---- the end of JPEG entropy-coded data ------------------------------------

inline bool ends(uint8_t next) { return next != 0x00 && next != 0xFF && (next & 0xF8) != 0xD0; }

uint64_t jpegendplain(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i + 1 < n; i++)
    if (p[i] == 0xFF && ends(p[i + 1])) return i;
  return n - 1;
}

// Jumps from one FF to the next with the C library's search.
uint64_t jpegendportable(const uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  while (i + 1 < n) {
    const void* ff = std::memchr(p + i, 0xFF, n - 1 - i);
    if (ff == nullptr) break;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - p);
    if (ends(p[i + 1])) return i;
    i++;
  }
  return n - 1;
}

#ifdef QM_X86
// Marks, in a vector of positions, those holding FF whose next byte ends
// the data. next is the same bytes one position on.
inline __m128i endsat(__m128i v, __m128i next) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i stuffed = _mm_cmpeq_epi8(next, _mm_setzero_si128());
  const __m128i fill = _mm_cmpeq_epi8(next, ff);
  const __m128i restart =
      _mm_cmpeq_epi8(_mm_and_si128(next, _mm_set1_epi8(static_cast<char>(0xF8))), _mm_set1_epi8(static_cast<char>(0xD0)));
  return _mm_andnot_si128(_mm_or_si128(_mm_or_si128(stuffed, fill), restart), _mm_cmpeq_epi8(v, ff));
}

uint64_t jpegendsse2(const uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  // Positions i..i+15 need the bytes up to i+16, which lie inside p.
  for (; i + 17 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)) == 0) continue;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(endsat(v, next)));
    if (bits) return i + static_cast<uint64_t>(__builtin_ctz(bits));
  }
  return i + jpegendplain(p + i, n - i);
}

__attribute__((target("avx2"))) uint64_t jpegendavx2(const uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i f8 = _mm256_set1_epi8(static_cast<char>(0xF8));
  const __m256i d0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  for (; i + 33 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, ff)) == 0) continue;
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const __m256i no = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_setzero_si256()), _mm256_cmpeq_epi8(next, ff)),
        _mm256_cmpeq_epi8(_mm256_and_si256(next, f8), d0));
    unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(no, _mm256_cmpeq_epi8(v, ff))));
    if (bits) return i + static_cast<uint64_t>(__builtin_ctz(bits));
  }
  return i + jpegendsse2(p + i, n - i);
}
#endif

// ---- the choice ------------------------------------------------------------

struct Kernels {
  const char* name;
  uint32_t (*crc32le)(uint32_t, const uint8_t*, uint64_t);
  uint32_t (*crc32be)(uint32_t, const uint8_t*, uint64_t);
  uint16_t (*crc16be)(uint16_t, const uint8_t*, uint64_t);
  uint64_t (*jpegend)(const uint8_t*, uint64_t);
  bool (*runs)();
};

bool always() { return true; }
#ifdef QM_X86
bool hasavx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

const Kernels KINDS[] = {
    {"plain", crc32leplain, crc32beplain, crc16beplain, jpegendplain, always},
    {"portable", crc32leslice, crc32beslice, crc16beslice, jpegendportable, always},
#ifdef QM_X86
    {"sse2", crc32leslice, crc32beslice, crc16beslice, jpegendsse2, always},
    {"avx2", crc32leslice, crc32beslice, crc16beslice, jpegendavx2, hasavx2},
#endif
};
constexpr int NKINDS = sizeof KINDS / sizeof KINDS[0];

const Kernels* best() {
  const Kernels* k = &KINDS[0];
  for (const Kernels& c : KINDS)
    if (c.runs()) k = &c;
  return k;
}

const Kernels* use = best();

struct Names {
  const char* v[NKINDS + 1];
};
Names runnable() {
  Names n{};
  int count = 0;
  for (const Kernels& c : KINDS)
    if (c.runs()) n.v[count++] = c.name;
  return n;
}
const Names NAMES = runnable();

}  // namespace

uint32_t crc32le(uint32_t crc, const uint8_t* p, uint64_t n) { return use->crc32le(crc, p, n); }
uint32_t crc32be(uint32_t crc, const uint8_t* p, uint64_t n) { return use->crc32be(crc, p, n); }
uint16_t crc16be(uint16_t crc, const uint8_t* p, uint64_t n) { return use->crc16be(crc, p, n); }
uint64_t jpegend(const uint8_t* p, uint64_t n) { return use->jpegend(p, n); }

const char* kernelkind() { return use->name; }
const char* const* kernelkinds() { return NAMES.v; }
bool kernelsplain() { return use == &KINDS[0]; }

int forcekernels(const char* kind) {
  if (kind == nullptr) {
    use = best();
    return 1;
  }
  for (const Kernels& c : KINDS)
    if (std::strcmp(c.name, kind) == 0 && c.runs()) {
      use = &c;
      return 1;
    }
  return 0;
}
