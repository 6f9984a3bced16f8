#pragma once
// The inner loops identification spends its time in: the checksums that
// walkers verify over whole files, the search for the marker that ends a
// JPEG's entropy-coded data, and the test of the places where a PDF's
// sections lie against the numbers its trailers hold. Each has a plain form, the reference every
// faster form is tested against, and faster forms chosen at run time by
// what the processor offers. All forms give the same answers.
#include <cstdint>

// CRC-32, reflected polynomial 0xEDB88320 (PNG chunks). crc is carried from
// one call to the next; the caller applies the initial and final inversion.
uint32_t crc32le(uint32_t crc, const uint8_t* p, uint64_t n);

// CRC-32, polynomial 0x04C11DB7, most significant bit first, no inversion
// (Ogg pages).
uint32_t crc32be(uint32_t crc, const uint8_t* p, uint64_t n);

// CRC-16, polynomial 0x8005, most significant bit first, no inversion
// (FLAC frames).
uint16_t crc16be(uint16_t crc, const uint8_t* p, uint64_t n);

// In entropy-coded JPEG data, the first i < n - 1 where p[i] is FF and
// p[i + 1] is a marker that ends the data: not a stuffed 00, not a fill
// byte FF, not a restart marker D0 to D7. Returns n - 1 when no such i
// exists (n must be at least 1): the caller looks at the last byte itself,
// since what follows it lies outside p.
uint64_t jpegend(const uint8_t* p, uint64_t n);

// Word i of a read from its bit `shift` on (0 to 63), the bits above
// taken up from word i + 1.
inline uint64_t shiftedword(const uint64_t* a, int shift, int64_t i) {
  // Two shifts for the word above, so that a shift of 0 takes none of it.
  return a[i] >> shift | a[i + 1] << (63 - shift) << 1;
}

// Where two sets of bits meet with one of them moved: the first i in
// [from, n) where shiftedword(a, shift, i) shares a bit with word i of b;
// n when there is none. a holds n + 1 words, b n.
int64_t shiftedmeet(const uint64_t* a, int shift, const uint64_t* b, int64_t from, int64_t n);

// The implementation in use: "plain" (byte tables, a byte at a time, and
// the FLAC walk a bit at a time), "portable" (slicing tables, word-sized
// reads), then what the processor adds: "sse2", "avx2" (vector searches),
// "clmul" (avx2 searches and carry-less multiplication for the checksums),
// "avx512" (clmul, and the FLAC walk a word of Rice codes at a time).
const char* kernelkind();
// Every kind this machine can run, null-terminated, slowest first.
const char* const* kernelkinds();
// For tests and benchmarks: forces a kind (0 when this machine cannot run
// it); null chooses by the processor again.
int forcekernels(const char* kind);
// True while the plain forms are in use: walkers that keep a reference form
// of their own (the FLAC frame walk) choose it then.
bool kernelsplain();
// True with the kinds for processors that have AVX2, whose count and shift
// instructions the FLAC walk may use.
bool kernelswide();
// True with the kind for processors with AVX-512 (byte permutes, bit
// algorithms, Galois-field affine): the FLAC walk may use them.
bool kernelswordwise();
