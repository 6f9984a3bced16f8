#include "identify/kernels.h"

#include <cstring>

#include "identify/chooser.h"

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

// The look-ups of bytes 4 to 15 of sixteen, which do not wait for the
// register. The loops below combine them one round ahead, so that the chain
// from one sixteen bytes to the next is the four look-ups that do wait and
// their exclusive ors, not sixteen exclusive ors in a row (the compiler
// would otherwise put all sixteen in one chain).
inline uint32_t rest(const uint32_t (&t)[16][256], const uint8_t* p) {
  return ((t[11][p[4]] ^ t[10][p[5]]) ^ (t[9][p[6]] ^ t[8][p[7]])) ^
         ((t[7][p[8]] ^ t[6][p[9]]) ^ (t[5][p[10]] ^ t[4][p[11]])) ^
         ((t[3][p[12]] ^ t[2][p[13]]) ^ (t[1][p[14]] ^ t[0][p[15]]));
}

uint32_t lsbslice(const Slices& s, uint32_t c, const uint8_t* p, uint64_t n) {
  const auto& t = s.t;
  for (uint32_t x = n >= 16 ? rest(t, p) : 0; n >= 16;) {
    const uint32_t w = c ^ loadle32(p);
    const uint32_t next = n >= 32 ? rest(t, p + 16) : 0;
    c = t[15][w & 0xFF] ^ t[14][(w >> 8) & 0xFF] ^ t[13][(w >> 16) & 0xFF] ^ t[12][w >> 24] ^ x;
    x = next;
    n -= 16, p += 16;
  }
  for (; n > 0; n--, p++) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

uint32_t msbslice(const Slices& s, uint32_t c, const uint8_t* p, uint64_t n) {
  const auto& t = s.t;
  for (uint32_t x = n >= 16 ? rest(t, p) : 0; n >= 16;) {
    const uint32_t w = c ^ loadbe32(p);
    const uint32_t next = n >= 32 ? rest(t, p + 16) : 0;
    c = t[15][w >> 24] ^ t[14][(w >> 16) & 0xFF] ^ t[13][(w >> 8) & 0xFF] ^ t[12][w & 0xFF] ^ x;
    x = next;
    n -= 16, p += 16;
  }
  for (; n > 0; n--, p++) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
  return c;
}

uint32_t crc32leslice(uint32_t c, const uint8_t* p, uint64_t n) { return lsbslice(LE, c, p, n); }
uint32_t crc32beslice(uint32_t c, const uint8_t* p, uint64_t n) { return msbslice(BE, c, p, n); }
uint16_t crc16beslice(uint16_t c, const uint8_t* p, uint64_t n) {
  return static_cast<uint16_t>(msbslice(BE16, static_cast<uint32_t>(c) << 16, p, n) >> 16);
}

#ifdef QM_X86
// ---- checksums by carry-less multiplication ----------------------------------
//
// The bytes are folded 64 at a time into four 128-bit remainders: a
// remainder R followed by T more bits equals R times x^T, and that product
// is congruent (modulo the polynomial) to R's two halves each multiplied by
// a 32-bit constant x^t mod P, which the processor's carry-less multiply
// does at once. What is left at the end, 16 bytes and the short tail, goes
// through the slicing tables as if it were the message itself.

// x^t mod P, most significant bit first, P given without its x^32 term.
constexpr uint64_t xpow(int t, uint32_t poly) {
  uint32_t r = 1;
  for (int i = 0; i < t; i++) r = (r & 0x80000000u) ? (r << 1) ^ poly : r << 1;
  return r;
}
constexpr uint32_t reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) r |= ((v >> i) & 1) << (31 - i);
  return r;
}
// The same constant for bits taken least significant first: reflected and
// shifted so that products land where the reflected remainder expects
// them, which costs a factor x^32 that the exponent gives back.
constexpr uint64_t rpow(int t, uint32_t poly) { return static_cast<uint64_t>(reflect32(static_cast<uint32_t>(xpow(t - 32, poly)))) << 1; }

struct Fold {
  uint64_t by4hi, by4lo;  // for the high and the low 64 bits, 512 bits on
  uint64_t by1hi, by1lo;  // the same, 128 bits on
};

// Most significant bit first: bytes reversed into 128-bit numbers so that
// the first bit is the highest coefficient.
__attribute__((target("pclmul,ssse3"))) inline __m128i loadrev(const uint8_t* p) {
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rev);
}
__attribute__((target("pclmul,ssse3"))) inline __m128i foldmsb(__m128i x, __m128i k) {
  // k: high constant in the high half, low constant in the low half.
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) uint32_t msbclmul(const Slices& s, const Fold& f, uint32_t c,
                                                           const uint8_t* p, uint64_t n) {
  if (n < 64) return msbslice(s, c, p, n);
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(f.by4hi), static_cast<long long>(f.by4lo));
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(f.by1hi), static_cast<long long>(f.by1lo));
  __m128i x0 = _mm_xor_si128(loadrev(p), _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
  __m128i x1 = loadrev(p + 16), x2 = loadrev(p + 32), x3 = loadrev(p + 48);
  p += 64, n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(foldmsb(x0, k4), loadrev(p));
    x1 = _mm_xor_si128(foldmsb(x1, k4), loadrev(p + 16));
    x2 = _mm_xor_si128(foldmsb(x2, k4), loadrev(p + 32));
    x3 = _mm_xor_si128(foldmsb(x3, k4), loadrev(p + 48));
  }
  __m128i x = _mm_xor_si128(foldmsb(x0, k1), x1);
  x = _mm_xor_si128(foldmsb(x, k1), x2);
  x = _mm_xor_si128(foldmsb(x, k1), x3);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(foldmsb(x, k1), loadrev(p));
  alignas(16) uint8_t last[16];
  const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(x, rev));
  return msbslice(s, msbslice(s, 0, last, 16), p, n);
}

// Least significant bit first: the first bit is bit 0 of the first byte,
// the highest coefficient, so the halves' roles swap.
__attribute__((target("pclmul,ssse3"))) inline __m128i foldlsb(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,ssse3"))) uint32_t lsbclmul(const Slices& s, const Fold& f, uint32_t c,
                                                           const uint8_t* p, uint64_t n) {
  if (n < 64) return lsbslice(s, c, p, n);
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // Low half of k: the constant for the remainder's low 64 bits (its
  // highest coefficients); high half: for its high 64 bits.
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(f.by4lo), static_cast<long long>(f.by4hi));
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(f.by1lo), static_cast<long long>(f.by1hi));
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64, n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(foldlsb(x0, k4), load(p));
    x1 = _mm_xor_si128(foldlsb(x1, k4), load(p + 16));
    x2 = _mm_xor_si128(foldlsb(x2, k4), load(p + 32));
    x3 = _mm_xor_si128(foldlsb(x3, k4), load(p + 48));
  }
  __m128i x = _mm_xor_si128(foldlsb(x0, k1), x1);
  x = _mm_xor_si128(foldlsb(x, k1), x2);
  x = _mm_xor_si128(foldlsb(x, k1), x3);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(foldlsb(x, k1), load(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  return lsbslice(s, lsbslice(s, 0, last, 16), p, n);
}

// Folding constants: x^(512+64) and x^512 for four remainders at once,
// x^(128+64) and x^128 for one.
constexpr Fold msbfold(uint32_t poly) { return Fold{xpow(576, poly), xpow(512, poly), xpow(192, poly), xpow(128, poly)}; }
constexpr Fold lsbfold(uint32_t poly) { return Fold{rpow(576, poly), rpow(512, poly), rpow(192, poly), rpow(128, poly)}; }
constexpr Fold FOLDLE = lsbfold(0x04C11DB7u);  // the reflected 0xEDB88320
constexpr Fold FOLDBE = msbfold(0x04C11DB7u);
constexpr Fold FOLDBE16 = msbfold(0x80050000u);

uint32_t crc32leclmul(uint32_t c, const uint8_t* p, uint64_t n) { return lsbclmul(LE, FOLDLE, c, p, n); }
uint32_t crc32beclmul(uint32_t c, const uint8_t* p, uint64_t n) { return msbclmul(BE, FOLDBE, c, p, n); }
uint16_t crc16beclmul(uint16_t c, const uint8_t* p, uint64_t n) {
  return static_cast<uint16_t>(msbclmul(BE16, FOLDBE16, static_cast<uint32_t>(c) << 16, p, n) >> 16);
}
#endif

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

// ---- bits that meet, one set moved -----------------------------------------

int64_t shiftedmeetplain(const uint64_t* a, int shift, const uint64_t* b, int64_t from, int64_t n) {
  for (int64_t i = from; i < n; i++)
    if (shiftedword(a, shift, i) & b[i]) return i;
  return n;
}

// Eight words tested with one branch.
int64_t shiftedmeetportable(const uint64_t* a, int shift, const uint64_t* b, int64_t from, int64_t n) {
  int64_t i = from;
  for (; i + 8 <= n; i += 8) {
    uint64_t any = 0;
    for (int64_t k = i; k < i + 8; k++) any |= shiftedword(a, shift, k) & b[k];
    if (any != 0) break;
  }
  return shiftedmeetplain(a, shift, b, i, n);
}

#ifdef QM_X86
// A vector shift by 64 or more gives zero, so one shift of the word above
// serves every shift.
__attribute__((target("avx2"))) inline __m256i meet4(const uint64_t* a, const uint64_t* b, int64_t i, __m128i down,
                                                     __m128i up) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 1));
  const __m256i v = _mm256_or_si256(_mm256_srl_epi64(lo, down), _mm256_sll_epi64(hi, up));
  return _mm256_and_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
}

// The compiler's own AVX-512 headers fill unused lanes from a value it then
// warns is unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) inline __m512i meet8(const uint64_t* a, const uint64_t* b, int64_t i, __m512i down,
                                                        __m512i up) {
  const __m512i lo = _mm512_loadu_si512(a + i);
  const __m512i hi = _mm512_loadu_si512(a + i + 1);
  const __m512i v = _mm512_or_si512(_mm512_srlv_epi64(lo, down), _mm512_sllv_epi64(hi, up));
  return _mm512_and_si512(v, _mm512_loadu_si512(b + i));
}

__attribute__((target("avx2"))) int64_t shiftedmeetavx2(const uint64_t* a, int shift, const uint64_t* b, int64_t from,
                                                        int64_t n) {
  const __m128i down = _mm_cvtsi32_si128(shift), up = _mm_cvtsi32_si128(64 - shift);
  int64_t i = from;
  for (; i + 8 <= n; i += 8) {
    const __m256i any = _mm256_or_si256(meet4(a, b, i, down, up), meet4(a, b, i + 4, down, up));
    if (!_mm256_testz_si256(any, any)) break;
  }
  return shiftedmeetplain(a, shift, b, i, n);
}

__attribute__((target("avx512f"))) int64_t shiftedmeetavx512(const uint64_t* a, int shift, const uint64_t* b,
                                                             int64_t from, int64_t n) {
  const __m512i down = _mm512_set1_epi64(shift), up = _mm512_set1_epi64(64 - shift);
  int64_t i = from;
  for (; i + 16 <= n; i += 16) {
    const __m512i any = _mm512_or_si512(meet8(a, b, i, down, up), meet8(a, b, i + 8, down, up));
    if (_mm512_test_epi64_mask(any, any) != 0) break;
  }
  return shiftedmeetplain(a, shift, b, i, n);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// ---- the choice ------------------------------------------------------------

struct Kernels {
  const char* name;
  uint32_t (*crc32le)(uint32_t, const uint8_t*, uint64_t);
  uint32_t (*crc32be)(uint32_t, const uint8_t*, uint64_t);
  uint16_t (*crc16be)(uint16_t, const uint8_t*, uint64_t);
  uint64_t (*jpegend)(const uint8_t*, uint64_t);
  int64_t (*shiftedmeet)(const uint64_t*, int, const uint64_t*, int64_t, int64_t);
  bool (*runs)();
  bool wide;  // the FLAC walk may use the count and shift instructions of AVX2 processors
  bool wordwise;  // the FLAC walk may pass over Rice codes a word at a time with AVX-512
};

#ifdef QM_X86
bool hasclmul() { return cpu::avx2() && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"); }
bool hasvbmi() {
  return hasclmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bitalg") &&
         __builtin_cpu_supports("gfni");
}
#endif

const Kernels KINDS[] = {
    {"plain", crc32leplain, crc32beplain, crc16beplain, jpegendplain, shiftedmeetplain, cpu::always, false, false},
    {"portable", crc32leslice, crc32beslice, crc16beslice, jpegendportable, shiftedmeetportable, cpu::always, false, false},
#ifdef QM_X86
    {"sse2", crc32leslice, crc32beslice, crc16beslice, jpegendsse2, shiftedmeetportable, cpu::always, false, false},
    {"avx2", crc32leslice, crc32beslice, crc16beslice, jpegendavx2, shiftedmeetavx2, cpu::avx2, true, false},
    {"clmul", crc32leclmul, crc32beclmul, crc16beclmul, jpegendavx2, shiftedmeetavx2, hasclmul, true, false},
    {"avx512", crc32leclmul, crc32beclmul, crc16beclmul, jpegendavx2, shiftedmeetavx512, hasvbmi, true, true},
#endif
};
constexpr int NKINDS = sizeof KINDS / sizeof KINDS[0];

Chooser<Kernels, NKINDS> chosen{KINDS};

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

uint32_t crc32le(uint32_t crc, const uint8_t* p, uint64_t n) { return chosen.use->crc32le(crc, p, n); }
uint32_t crc32be(uint32_t crc, const uint8_t* p, uint64_t n) { return chosen.use->crc32be(crc, p, n); }
uint16_t crc16be(uint16_t crc, const uint8_t* p, uint64_t n) { return chosen.use->crc16be(crc, p, n); }
uint64_t jpegend(const uint8_t* p, uint64_t n) { return chosen.use->jpegend(p, n); }
int64_t shiftedmeet(const uint64_t* a, int shift, const uint64_t* b, int64_t from, int64_t n) {
  return chosen.use->shiftedmeet(a, shift, b, from, n);
}

const char* kernelkind() { return chosen.use->name; }
const char* const* kernelkinds() { return NAMES.v; }
bool kernelsplain() { return chosen.use == &KINDS[0]; }
bool kernelswide() { return chosen.use->wide; }
bool kernelswordwise() { return chosen.use->wordwise; }

int forcekernels(const char* kind) { return chosen.force(kind); }
