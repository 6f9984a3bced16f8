// FLAC: the stream states its sample count but not its byte length, and a
// frame has no length field, so every frame is walked bit by bit to find
// its end and then checked by its CRC-16. No sample is decoded.
#include "media/flac.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "identify/bytes.h"
#include "identify/kernels.h"
#include "media/media.h"

namespace {

constexpr int BLOCKBYTES = 4096;

// CRC-8 with polynomial x^8 + x^2 + x + 1, MSB first from 0: a header that
// carries its own CRC sums to 0. (The frame's CRC-16 is crc16be.)
struct Crc8 {
  uint8_t t[256];
};
constexpr Crc8 makecrc8() {
  Crc8 c{};
  for (int i = 0; i < 256; i++) {
    unsigned v = static_cast<unsigned>(i);
    for (int k = 0; k < 8; k++) v = (v & 0x80) ? ((v << 1) ^ 0x07) & 0xFF : (v << 1) & 0xFF;
    c.t[i] = static_cast<uint8_t>(v);
  }
  return c;
}
constexpr Crc8 crc8 = makecrc8();

// End of the consumed bits, rounded up to whole bytes.
inline int64_t consumed(const BitReader* r) { return (r->next * 8 - r->have + 7) / 8; }

// Makes the block hold next, fetching the block that starts there when it
// does not; 0 (and err set) when it cannot: past the source, a failed read,
// or a frame that taking that byte would make too long. Called only when a
// bit of that byte is about to be consumed, so the blocks fetched are the
// ones a walk a bit at a time would fetch.
int load(BitReader* r) {
  if (r->err) return 0;
  if (r->next >= r->limit) {
    r->err = 1;
    return 0;
  }
  if (r->next >= r->base && r->next < r->base + r->len) return 1;
  int64_t rest = remaining(r->view, r->next);
  r->base = r->next;
  r->len = static_cast<int32_t>(rest < BLOCKBYTES ? rest : BLOCKBYTES);
  r->block = r->len > 0 ? look(r->view, r->base, r->buf, static_cast<uint64_t>(r->len)) : nullptr;
  if (r->block == nullptr) {
    r->len = 0;
    r->err = 1;
    return 0;
  }
  return 1;
}

// Tops the window up from the block, never beyond it: eight bytes read as
// one word where the block has them (taking as many whole bytes as fit),
// else byte by byte. Leaves have at most 63.
inline void refill(BitReader* r) {
  int64_t at = r->next - r->base;
  if (at >= 0 && at + 8 <= r->len) {
    uint64_t w;
    std::memcpy(&w, r->block + at, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    r->window |= w >> r->have;
    r->next += (63 - r->have) >> 3;
    r->have |= 56;
    return;
  }
  while (r->have <= 55 && at >= 0 && at < r->len) {
    r->window |= static_cast<uint64_t>(r->block[at]) << (56 - r->have);
    r->have += 8;
    at++;
    r->next++;
  }
}

// At least n (1 to 56) valid bits in the window; 0 (err set) when the
// source cannot give them.
inline int need(BitReader* r, int n) {
  if (r->have >= n) return 1;
  refill(r);
  while (r->have < n) {
    // The block is used up: the bits needed start at next.
    if (!load(r)) return 0;
    refill(r);
  }
  return 1;
}

// The next n bits (1 to 32) as an unsigned number.
inline uint32_t bits(BitReader* r, int n) {
  if (r->err || !need(r, n)) return 0;
  uint32_t v = static_cast<uint32_t>(r->window >> (64 - n));
  r->window <<= n;
  r->have -= n;
  return v;
}

// Zero bits up to the next one bit, which is consumed too. A run longer
// than any real encoder writes marks the frame as damaged; the run is
// counted a window at a time, and a new block is fetched only while it is
// still short enough.
int64_t unary(BitReader* r) {
  int64_t n = 0;
  while (!r->err) {
    refill(r);
    // A one bit below the valid ones is the source's too, but is taken
    // only once the window covers it.
    int q = r->window != 0 ? std::countl_zero(r->window) : 64;
    if (q < r->have) {
      n += q;
      r->window <<= q + 1;
      r->have -= q + 1;
      if (n > FLAC_MAXRUN) r->err = 1;
      return n;
    }
    n += r->have;
    r->window = 0;
    r->have = 0;
    if (n > FLAC_MAXRUN) {
      r->err = 1;
      break;
    }
    if (!load(r)) break;
  }
  return n;
}

// Walks one subframe; 1 when its bits were passed over without error.
int subframe(BitReader* r, int blocksize, int samplesize) {
  if (getbit(r) != 0) return 0;
  int type = static_cast<int>(bits(r, 6));
  if (getbit(r)) samplesize -= static_cast<int>(unary(r)) + 1;
  if (r->err || samplesize < 1 || samplesize > 33) return 0;

  if (type == 0) {  // constant
    skipbits(r, samplesize);
  } else if (type == 1) {  // verbatim
    skipbits(r, static_cast<int64_t>(blocksize) * samplesize);
  } else if (type >= 8 && type <= 12) {  // fixed predictor
    int order = type - 8;
    if (blocksize < order) return 0;
    skipbits(r, static_cast<int64_t>(order) * samplesize);
    if (!residual(r, blocksize, order)) return 0;
  } else if (type >= 32) {  // linear predictor
    int order = (type & 31) + 1;
    if (blocksize < order) return 0;
    skipbits(r, static_cast<int64_t>(order) * samplesize);
    int precision = static_cast<int>(bits(r, 4));
    if (precision == 15) return 0;
    skipbits(r, static_cast<int64_t>(order) * (precision + 1) + 5);  // coefficients and shift
    if (!residual(r, blocksize, order)) return 0;
  } else {
    return 0;  // reserved subframe types
  }
  return r->err == 0;
}

// A partition of samples codes with parameter 0: each code is a run of
// zero bits ended by a one bit, so the partition ends just after its
// samples-th one bit. The one bits of each window are counted at once; the
// window in which the count is reached gives the position of the last one.
// Runs longer than any real encoder writes are measured across windows as
// unary measures them, and blocks are fetched at the same points.
__attribute__((always_inline)) inline void stopbits(BitReader* r, int samples) {
  int64_t run = 0;  // zero bits since the last one bit
  while (!r->err) {
    refill(r);
    const int have = r->have;
    const uint64_t valid = have > 0 ? r->window & ~(~uint64_t{0} >> have) : 0;
    const int ones = std::popcount(valid);
    if (ones >= samples) {
      // The samples-th one bit from the top is the (ones - samples)-th
      // from the bottom.
      uint64_t v = valid;
      for (int k = ones - samples; k > 0; k--) v &= v - 1;
      if (run + std::countl_zero(valid) > FLAC_MAXRUN) r->err = 1;
      const int used = 64 - std::countr_zero(v);
      r->window = used < 64 ? r->window << used : 0;
      r->have = have - used;
      return;
    }
    if (ones > 0) {
      if (run + std::countl_zero(valid) > FLAC_MAXRUN) {
        r->err = 1;
        return;
      }
      run = std::countr_zero(valid) - (64 - have);
    } else {
      run += have;
    }
    samples -= ones;
    r->window = 0;
    r->have = 0;
    if (run > FLAC_MAXRUN) {
      r->err = 1;
      return;
    }
    if (!load(r)) return;
  }
}

// The bits of w in the opposite order: the window's first bit becomes bit 0.
__attribute__((always_inline)) inline uint64_t reversed(uint64_t w) {
  w = __builtin_bswap64(w);
  w = (w >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (w & 0x0F0F0F0F0F0F0F0Fu) << 4;
  w = (w >> 2 & 0x3333333333333333u) | (w & 0x3333333333333333u) << 2;
  return (w >> 1 & 0x5555555555555555u) | (w & 0x5555555555555555u) << 1;
}

// A partition of samples codes with parameter 1: a run of zero bits, the
// stop bit, one more bit. After a zero bit a code always begins or goes on
// with its run, so in each run of one bits the stop bits are its first,
// third, fifth... bit. With the window's first bit as bit 0, an addition
// carries through every run that begins at an even bit and marks it; the
// stop bits are then the even bits of those runs and the odd bits of the
// others. The codes whose second bit lies in the window are counted at
// once; a code that does not fit takes the general path as in riceloop.
__attribute__((always_inline)) inline void pairs(BitReader* r, int samples) {
  constexpr uint64_t EVEN = 0x5555555555555555u;
  while (samples > 0) {
    refill(r);
    const int have = r->have;
    const uint64_t x = reversed(have > 0 ? r->window & ~(~uint64_t{0} >> have) : 0);
    const uint64_t starts = x & ~(x << 1);
    const uint64_t evenruns = x & ~(x + (starts & EVEN));
    const uint64_t stops = (evenruns & EVEN) | (x & ~evenruns & ~EVEN);
    // A code whose stop bit is the last valid one is not whole yet.
    const uint64_t whole = have > 1 ? stops & (~uint64_t{0} >> (65 - have)) : 0;
    const int count = std::popcount(whole);
    if (count == 0) {
      unary(r);
      skipbits(r, 1);
      if (r->err) return;
      samples--;
      continue;
    }
    uint64_t v = whole;
    if (count > samples)
      for (int k = samples - 1; k > 0; k--) v &= v - 1;
    // The last stop bit taken, and its second bit, end the bits used.
    const int last = count > samples ? std::countr_zero(v) : 63 - std::countl_zero(v);
    const int used = last + 2;
    r->window = used < 64 ? r->window << used : 0;
    r->have = have - used;
    samples -= count < samples ? count : samples;
  }
}

// The source byte at at of the block and the seven after it, first one on top.
__attribute__((always_inline)) inline uint64_t word(const uint8_t* block, int64_t at) {
  uint64_t w;
  std::memcpy(&w, block + at, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Leaves the reader at bit b (0 to 63) of the 64 from byte at of its block
// on, as a refill leaves it; the block holds at least 16 bytes from at.
__attribute__((always_inline)) inline void standat(BitReader* r, int64_t at, int b) {
  const int64_t byte = at + b / 8;
  r->window = word(r->block, byte) << (b % 8);
  r->have = 56 - b % 8;
  r->next = r->base + byte + 7;
}

// The 64 bits from bit b (0 to 7) of byte at of the block on; the block
// holds at least 9 bytes from at.
__attribute__((always_inline)) inline uint64_t bitsat(const uint8_t* block, int64_t at, int b) {
  return word(block, at) << b | static_cast<uint64_t>(block[at + 8]) >> (8 - b);
}

// The codes of a partition (parameter at least 2; after is the parameter
// and the stop bit) passed over a group at a time, as long as the block
// holds the bits ahead: a group is as many codes as fit in 64 bits when
// each quotient is short, taken with no branch between them, and kept only
// when they did fit in the 64 bits read at the group's start. While a
// group is counted, the 64 bits after it are read from the block; the bits
// it leaves in the window and those give the next group's 64 bits, so the
// only wait from one group to the next is the codes themselves. Returns
// the codes passed over; the reader then stands just after them, with
// nothing read past the block.
template <bool LZCNT>
__attribute__((always_inline)) inline int groups(BitReader* r, int samples, int after) {
  const int n = 64 / (after + 2);
  if (r->err || samples < n || r->next < r->base) return 0;
  const uint8_t* block = r->block;
  const int64_t last = r->len - 24;  // the last group start whose bits and the next 64 lie in the block
  // The position as a byte of the block and a bit of that byte.
  int64_t at = r->next - r->base - (r->have + 7) / 8;
  int b = 7 - (r->have + 7) % 8;
  if (at < 0 || at > last) return 0;
  uint64_t w = bitsat(block, at, b);
  int s = 0;
  while (samples - s >= n && at <= last) {
    const uint64_t next = bitsat(block, at + 8, b);
    // The bits of the 64 left after the group: each code's quotient is
    // taken straight off them, so the next group's bits wait for one
    // subtraction after the last count.
    uint64_t v = w;
    int left = 64 - n * after;
    for (int j = 0; j < n; j++) {
      const int zeros = LZCNT ? std::countl_zero(v) : std::countl_zero(v | 1);
      left -= zeros;
      v = (v << after) << (zeros & 63);
    }
    if (left < 0) break;
    s += n;
    // v is w shifted by the bits used (each shift under 64), zeros below.
    w = v | next >> left;
    b += 64 - left;
    at += b >> 3;
    b &= 7;
  }
  if (s > 0) standat(r, at, b);
  return s;
}

// The bits from bit p of the block on that one 8-byte read gives (57 to
// 64 of them, the block holds 8 bytes from p's byte), at the top of a
// word, the last of them replaced by a set bit, zeros below it: see walks.
__attribute__((always_inline)) inline uint64_t marked(const uint8_t* block, int64_t p) {
  return (word(block, p >> 3) | 1) << (p & 7);
}

// One code from bit p of the block: false when it does not lie whole in
// the 64 bits read there. The block holds at least 9 bytes from p.
template <bool LZCNT>
__attribute__((always_inline)) inline bool onecode(const uint8_t* block, int64_t& p, int after) {
  const uint64_t w = bitsat(block, p >> 3, static_cast<int>(p & 7));
  const int zeros = LZCNT ? std::countl_zero(w) : std::countl_zero(w | 1);
  if (zeros + after > 64) return false;
  p += zeros + after;
  return true;
}

constexpr int WALKS = 3;
constexpr int WALKGROUPS = 512;  // groups each walk notes in one round

// WALKS walks side by side from at[], N codes a group, until the first
// reaches until, groups is reached, or one is about to start a group beyond
// the byte last: where each group of each walk began in starts, where each
// walk ends in at; returns the groups each walk took. A group that does
// not fit in the bits read is taken by that walk a code at a time; a code
// longer than 64 bits, or one too near the block's end, stops them all
// where the group began.
template <bool LZCNT, int N>
__attribute__((always_inline)) inline int lockstep(const uint8_t* block, int64_t last, int64_t at[WALKS],
                                                   int64_t until, int groups, int after,
                                                   int32_t (*starts)[WALKGROUPS + 1]) {
  int64_t pa = at[0], pb = at[1], pc = at[2];
  uint64_t va = marked(block, pa), vb = marked(block, pb), vc = marked(block, pc);
  int g = 0;
  while (g < groups && pa < until && pa >> 3 <= last && pb >> 3 <= last && pc >> 3 <= last) {
    starts[0][g] = static_cast<int32_t>(pa);
    starts[1][g] = static_cast<int32_t>(pb);
    starts[2][g] = static_cast<int32_t>(pc);
#pragma GCC unroll 16
    for (int j = 0; j < N; j++) {
      const int za = LZCNT ? std::countl_zero(va) : std::countl_zero(va | 1);
      const int zb = LZCNT ? std::countl_zero(vb) : std::countl_zero(vb | 1);
      const int zc = LZCNT ? std::countl_zero(vc) : std::countl_zero(vc | 1);
      va = (va << after) << (za & 63);
      vb = (vb << after) << (zb & 63);
      vc = (vc << after) << (zc & 63);
    }
    // The mark has moved up by the bits the group used: the walk goes on
    // from its byte plus the mark's place.
    if ((va == 0) | (vb == 0) | (vc == 0)) [[unlikely]] {
      int64_t q[WALKS] = {pa, pb, pc};
      const uint64_t v[WALKS] = {va, vb, vc};
      bool stop = false;
      for (int k = 0; k < WALKS && !stop; k++) {
        if (v[k] != 0) {
          q[k] = (q[k] & ~int64_t{7}) + std::countr_zero(v[k]);
          continue;
        }
        for (int j = 0; j < N && !stop; j++) stop = q[k] >> 3 > last || !onecode<LZCNT>(block, q[k], after);
      }
      if (stop) break;
      pa = q[0], pb = q[1], pc = q[2];
    } else {
      pa = (pa & ~int64_t{7}) + std::countr_zero(va);
      pb = (pb & ~int64_t{7}) + std::countr_zero(vb);
      pc = (pc & ~int64_t{7}) + std::countr_zero(vc);
    }
    va = marked(block, pa);
    vb = marked(block, pb);
    vc = marked(block, pc);
    g++;
  }
  starts[0][g] = static_cast<int32_t>(pa);
  starts[1][g] = static_cast<int32_t>(pb);
  starts[2][g] = static_cast<int32_t>(pc);
  at[0] = pa;
  at[1] = pb;
  at[2] = pc;
  return g;
}

// The codes of a long partition (parameter at least 2) passed over by
// several walks at once, so that the processor runs their chains of counts
// and shifts side by side instead of one. The first walk starts where the
// reader stands, walk k at a guess of where the k-th of as many equal
// parts of the partition begins, most likely not where a code begins. Each
// takes groups of n codes as groups does and notes where each group
// begins. A code's end is found the same whoever walks from it, so once
// the true walk, going on a code at a time, stands on a group start that
// walk k noted, walk k's groups from there on are the partition's: they
// are counted, and the true walk goes on from walk k's end to meet the
// next. A walk that is never met is dropped: the count is always the true
// walk's own.
//
// The bits a group used are not summed code by code: the last bit read is
// replaced by a set bit, and after the group's shifts that bit stands as
// many places up as the group used. Every code that lies whole in the bits
// before it finds its stop bit above it, so a group that fits there leaves
// the mark; one that does not shifts everything out and leaves 0 (as does
// one that needed the replaced bit itself). Every read lies within the
// block as in groups; returns the codes passed over, the reader then
// standing just after them. Below 32 groups a walk the guess and the
// meetings cost more than they save.
//
// Several walks run side by side because one code's count waits for the
// previous one's shift; three are about as many as the processor's
// registers hold and its units keep busy.
template <bool LZCNT>
__attribute__((always_inline)) inline int walks(BitReader* r, int samples, int after) {
  // As many codes as fit in 56 bits when each quotient is short: the bits
  // read are 57 at least.
  const int n = 56 / (after + 2);
  if (r->err || samples < 32 * WALKS * n || r->next < r->base || n < 2) return 0;
  const uint8_t* block = r->block;
  const int64_t last = r->len - 24;  // the last byte a group may start in
  const int64_t at = r->next - r->base - (r->have + 7) / 8;
  if (at < 0 || at > last) return 0;
  int32_t starts[WALKS][WALKGROUPS + 1];
  int64_t p = at * 8 + 7 - (r->have + 7) % 8;  // where the true walk stands
  int done = 0;                                 // and the codes it passed
  int64_t per = (after + 1) * 16;               // bits per code in sixteenths: a guess, then what was seen
  while (samples - done >= 32 * WALKS * n) {
    // Equal parts, as far as the block lets groups start.
    const int64_t part = std::min((samples - done) * per / 16, last * 8 - p) / WALKS;
    if (part < 8 * 64) break;
    const int64_t p0 = p;
    int64_t pos[WALKS];
    for (int k = 0; k < WALKS; k++) pos[k] = p + k * part;
    const int most = std::min(WALKGROUPS, (samples - done) / n);
    int g = 0;
    switch (n) {
#define QM_LOCKSTEP(N)                                                        \
  case N:                                                                     \
    g = lockstep<LZCNT, N>(block, last, pos, p0 + part, most, after, starts); \
    break;
      QM_LOCKSTEP(2)
      QM_LOCKSTEP(3)
      QM_LOCKSTEP(4)
      QM_LOCKSTEP(5)
      QM_LOCKSTEP(6)
      QM_LOCKSTEP(7)
      QM_LOCKSTEP(8)
      QM_LOCKSTEP(9)
      QM_LOCKSTEP(11)
#undef QM_LOCKSTEP
      default:
        break;
    }
    if (g == 0) break;
    p = pos[0];
    done += g * n;
    per = (p - p0) * 16 / (g * n);
    bool end = false;
    for (int k = 1; k < WALKS && !end; k++) {
      // The true walk a code at a time until it stands on a group start
      // of walk k, or has passed them all. It stands near walk k's first
      // ones, and takes its codes from 64 bits read at once.
      const int32_t* s = starts[k];
      int i = 0;
      uint64_t w = 0;
      int have = 0;
      for (int steps = 0; i <= g && s[i] != p;) {
        if (s[i] < p) {
          i++;
          continue;
        }
        if (done == samples || steps++ == 64) break;
        int zeros = LZCNT ? std::countl_zero(w) : std::countl_zero(w | 1);
        if (zeros + after > have) {
          if (p >> 3 > last) break;
          w = bitsat(block, p >> 3, static_cast<int>(p & 7));
          have = 64;
          zeros = LZCNT ? std::countl_zero(w) : std::countl_zero(w | 1);
          if (zeros + after > have) break;
        }
        w = (w << after) << zeros;
        have -= zeros + after;
        p += zeros + after;
        done++;
      }
      if (i > g || s[i] != p) continue;
      if (done + (g - i) * n >= samples) {
        const int m = (samples - done) / n;
        p = s[i + m];
        done += m * n;
        end = true;
      } else {
        done += (g - i) * n;
        p = s[g];
      }
    }
    if (end) break;
  }
  if (done > 0) standat(r, p >> 3, static_cast<int>(p & 7));
  return done;
}

#if defined(__x86_64__) || defined(__i386__)
#define QM_WORDWISE 1
// The compiler's own AVX-512 headers fill unused lanes from a value it then
// warns is unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The codes of a partition (after: the parameter and the stop bit, at least
// 2) passed over 64 bits at a time. For every bit j of a word, where a code
// starting there would end: j, its zero bits up to the stop bit (the 8 bits
// from j are looked at, all 64 at once), the stop bit and the parameter's
// bits. Following these ends from each j until one leaves the word gives,
// for every bit a walk can enter the word at, the bit of the next word it
// enters at and how many codes end on the way; doubling the steps each
// round takes five rounds at most for codes of two bits or more. Ends
// past the word (64 to 101) look up a second table where each stays where
// it is and adds no code, and 127 marks a walk that met a quotient too long
// to see: it stays 127. Those tables depend on the word alone,
// so they are made for several words ahead, and the walk from one word to
// the next is one look-up. A quotient of eight zero bits or more, a
// partition that ends inside a word, and the end of the block stop it;
// the codes there take the paths a code at a time. Returns the codes passed
// over; the reader then stands just after them, with nothing read past the
// block.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512bitalg,gfni"))) int words(BitReader* r, int samples,
                                                                                  int after) {
  if (r->err || r->next < r->base || samples < 64) return 0;
  const uint8_t* block = r->block;
  const int64_t last = r->len - 24;  // the last word whose tables and stand look within the block
  int64_t at = r->next - r->base - (r->have + 7) / 8;
  int s = 7 - (r->have + 7) % 8;  // the bit of the word at at the walk enters at
  if (at < 0 || at > last) return 0;
  // A walk leaves a word within 64 / after steps, rounded up; 2 to the
  // rounds must reach that.
  const int rounds = after >= 33 ? 1 : after >= 17 ? 2 : after >= 9 ? 3 : after >= 5 ? 4 : 5;

  // Each byte's bits reversed, so a word's first bit is bit 0 of a lane.
  const __m512i reverse = _mm512_set1_epi64(0x8040201008040201);
  // Lane b of qword m takes the qword of bytes m to m + 7 and the 8 bits
  // of it from bit b: the stream's bits 8m + b to 8m + b + 7.
  alignas(64) static constexpr uint8_t spread[64] = {
      0, 1, 2, 3, 4, 5,  6,  7,  1, 2, 3, 4, 5, 6,  7,  8,  2, 3, 4, 5, 6,  7,  8,  9,  3, 4,  5,  6,  7,  8,  9,  10,
      4, 5, 6, 7, 8, 9, 10, 11, 5, 6, 7, 8, 9, 10, 11, 12, 6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14};
  const __m512i gather = _mm512_load_si512(spread);
  const __m512i from = _mm512_set1_epi64(0x0706050403020100);
  __m512i ends0 = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42,
                                  41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                  20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  ends0 = _mm512_add_epi8(ends0, _mm512_set1_epi8(static_cast<char>(after)));
  const __m512i one = _mm512_set1_epi8(1), lost = _mm512_set1_epi8(127), none = _mm512_setzero_si512();
  const __m512i beyond = _mm512_add_epi8(ends0, _mm512_set1_epi8(static_cast<char>(64 - after)));

  constexpr int AHEAD = 4;
  alignas(64) uint8_t leave[AHEAD][64], count[AHEAD][64];
  int left = samples;
  while (at + 8 * (AHEAD - 1) <= last) {
    for (int i = 0; i < AHEAD; i++) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at + 8 * i));
      const __m512i bytes = _mm512_gf2p8affine_epi64_epi8(_mm512_zextsi128_si512(raw), reverse, 0);
      const __m512i v = _mm512_multishift_epi64_epi8(from, _mm512_permutexvar_epi8(gather, bytes));
      const __m512i zeros = _mm512_popcnt_epi8(_mm512_andnot_si512(v, _mm512_sub_epi8(v, one)));
      __m512i t = _mm512_mask_mov_epi8(_mm512_add_epi8(ends0, zeros), _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512()),
                                       lost);
      __m512i c = one;
      for (int k = 0; k < rounds; k++) {
        c = _mm512_add_epi8(c, _mm512_permutex2var_epi8(c, t, none));
        t = _mm512_permutex2var_epi8(t, t, beyond);
      }
      _mm512_store_si512(leave[i], t);
      _mm512_store_si512(count[i], c);
    }
    for (int i = 0; i < AHEAD; i++) {
      const int e = leave[i][s], n = count[i][s];
      if (e == 127 || n > left) {
        standat(r, at, s);
        return samples - left;
      }
      left -= n;
      s = e - 64;
      at += 8;
      if (left == 0) {
        standat(r, at, s);
        return samples;
      }
    }
  }
  standat(r, at, s);
  return samples - left;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// One Rice partition of samples codes with parameter param: each a unary
// quotient and param more bits. Codes that lie whole in the window are
// passed over with one count of leading zeros and one shift each, as many
// as the window holds before it is topped up; the others (a quotient that
// outruns the window, the end of the block) take the general path. Without
// a count instruction that answers 64 for an empty window, "| 1" gives it a
// count of 63, which never fits either. The shift by the parameter and the
// stop bit does not wait for the count, so one code follows the previous
// after a count and one shift. Long partitions go first to the walks a
// word at a time (with AVX-512) or to several walks side by side (without).
template <bool LZCNT, bool WORDWISE = false>
__attribute__((always_inline)) inline void riceloop(BitReader* r, int samples, int param) {
  if (param == 0) {
    stopbits(r, samples);
    return;
  }
  int s = 0;
  if (param == 1) {
#ifdef QM_WORDWISE
    if constexpr (WORDWISE) s = words(r, samples, 2);
#endif
    pairs(r, samples - s);
    return;
  }
  const int after = param + 1;
  while (s < samples) {
#ifdef QM_WORDWISE
    if constexpr (WORDWISE) s += words(r, samples - s, after);
#endif
    if constexpr (!WORDWISE) s += walks<LZCNT>(r, samples - s, after);
    s += groups<LZCNT>(r, samples - s, after);
    if (s == samples) break;
    refill(r);
    uint64_t w = r->window;
    int have = r->have;
    for (; s < samples; s++) {
      const int zeros = LZCNT ? std::countl_zero(w) : std::countl_zero(w | 1);
      const int len = zeros + after;
      if (len > have) break;
      w = (w << after) << zeros;
      have -= len;
    }
    r->window = w;
    r->have = have;
    if (s == samples) break;
    refill(r);
    if (std::countl_zero(r->window | 1) + after <= r->have) continue;
    unary(r);
    skipbits(r, param);
    if (r->err) return;
    s++;
  }
}

void rice(BitReader* r, int samples, int param) { riceloop<false>(r, samples, param); }

#if defined(__x86_64__) || defined(__i386__)
// The chain from one code to the next is the count and the shift: with the
// count and shift instructions of the processors that have AVX2 it is
// shorter. Chosen with those kernels.
__attribute__((target("lzcnt,bmi2,popcnt"))) void ricewide(BitReader* r, int samples, int param) {
  riceloop<true>(r, samples, param);
}
bool wide() { return kernelswide(); }
// And a word of codes at a time with AVX-512, chosen with its kernels.
__attribute__((target("lzcnt,bmi2,popcnt"))) void ricewords(BitReader* r, int samples, int param) {
  riceloop<true, true>(r, samples, param);
}
bool wordwise() { return kernelswordwise(); }
#else
void ricewords(BitReader* r, int samples, int param) { riceloop<false>(r, samples, param); }
bool wordwise() { return false; }
void ricewide(BitReader* r, int samples, int param) { riceloop<false>(r, samples, param); }
bool wide() { return false; }
#endif

}  // namespace

void startbits(BitReader* r, const SourceView* view, int64_t at, int64_t limit) {
  r->view = view;
  r->window = 0;
  r->have = 0;
  r->err = 0;
  r->next = at;
  r->block = nullptr;
  r->base = -1;
  r->len = 0;
  r->limit = limit;
}

int getbit(BitReader* r) { return static_cast<int>(bits(r, 1)); }

void skipbits(BitReader* r, int64_t n) {
  if (r->err) return;
  if (n <= r->have) {
    r->window = n < 64 ? r->window << n : 0;
    r->have -= static_cast<int32_t>(n);
    return;
  }
  // Past the window: whole bytes are jumped without being read, and only
  // a last partial byte is fetched.
  int64_t p = r->next * 8 - r->have + n;
  r->window = 0;
  r->have = 0;
  r->next = p / 8;
  int part = static_cast<int>(p % 8);
  if (part > 0 && load(r)) {
    refill(r);
    r->window <<= part;
    r->have -= part;
  }
  int64_t end = (p + 7) / 8;
  if (end > r->view->size || end > r->limit) r->err = 1;
}

int residual(BitReader* r, int blocksize, int order) {
  int method = static_cast<int>(bits(r, 2));
  if (method > 1) return 0;
  int parambits = method == 0 ? 4 : 5;
  int escape = method == 0 ? 15 : 31;
  int porder = static_cast<int>(bits(r, 4));
  const bool widerice = wide(), wordrice = wordwise();
  int part = blocksize >> porder;
  if ((blocksize & ((1 << porder) - 1)) != 0 || part < order) return 0;

  for (int p = 0; p < (1 << porder) && !r->err; p++) {
    int samples = p == 0 ? part - order : part;
    int param = static_cast<int>(bits(r, parambits));
    if (param == escape) {
      skipbits(r, static_cast<int64_t>(samples) * bits(r, 5));
    } else if (wordrice) {
      ricewords(r, samples, param);
    } else if (widerice) {
      ricewide(r, samples, param);
    } else {
      rice(r, samples, param);
    }
  }
  return r->err == 0;
}

int frameheader(const SourceView* view, int64_t f, int channels, int bitsper, FrameHeader* out) {
  uint8_t h[16];
  if (!fetch(view, f, h, sizeof h)) return 0;
  // Sync code; the last bit of byte 1 is the blocking strategy and free.
  if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF8 || (h[3] & 1) != 0) return 0;

  // Sample size in bits of each sample-size code; 0 for "as in STREAMINFO"
  // and for the two reserved codes, which are rejected before use.
  static constexpr int b[8] = {0, 8, 12, 0, 16, 20, 24, 0};
  int sizecode = h[2] >> 4, ratecode = h[2] & 15;
  int assign = h[3] >> 4, bitscode = (h[3] >> 1) & 7;
  if (sizecode == 0 || ratecode == 15 || assign > 10 || bitscode == 3 || bitscode == 7) return 0;
  if ((assign < 8 ? assign + 1 : 2) != channels) return 0;
  if (bitscode != 0 && b[bitscode] != bitsper) return 0;

  // The coded frame or sample number: a byte below 0x80 alone, else as
  // many bytes as its leading one bits, each further byte 10xxxxxx.
  int p = 4;
  if (h[4] >= 0x80) {
    int m = 0;
    while (m < 8 && (h[4] & (0x80 >> m))) m++;
    if (m < 2 || m > 7) return 0;
    for (int i = 1; i < m; i++)
      if ((h[4 + i] & 0xC0) != 0x80) return 0;
    p += m;
  } else {
    p += 1;
  }

  // p is at most 11 here, and at most two bytes each follow for the block
  // size and the sample rate, so the CRC byte lies within the 16 read.
  int bs;
  if (sizecode == 1) {
    bs = 192;
  } else if (sizecode <= 5) {
    bs = 576 << (sizecode - 2);
  } else if (sizecode == 6) {
    bs = h[p++] + 1;
  } else if (sizecode == 7) {
    bs = be16(h + p) + 1;
    p += 2;
  } else {
    bs = 256 << (sizecode - 8);
  }
  if (ratecode == 12) p += 1;
  if (ratecode == 13 || ratecode == 14) p += 2;

  uint8_t c8 = 0;
  for (int i = 0; i <= p; i++) c8 = crc8.t[c8 ^ h[i]];
  if (c8 != 0) return 0;
  *out = FrameHeader{f + p + 1, bs, assign};
  return 1;
}

int subframebits(const FrameHeader& h, int c, int bitsper) {
  int side = ((h.assign == 8 || h.assign == 10) && c == 1) || (h.assign == 9 && c == 0);
  return bitsper + side;
}

int64_t frameend(const SourceView* view, int64_t f, int64_t bitsend) {
  if (remaining(view, bitsend) < 2) return 0;
  int64_t end = bitsend + 2;
  if (end - f > FLAC_MAXFRAME) return 0;

  // The CRC-16 covers the whole frame, footer included.
  uint8_t chunk[BLOCKBYTES];
  uint16_t c16 = 0;
  for (int64_t at = f; at < end;) {
    int64_t n = end - at < BLOCKBYTES ? end - at : BLOCKBYTES;
    const uint8_t* bytes = look(view, at, chunk, static_cast<uint64_t>(n));
    if (bytes == nullptr) return 0;
    c16 = crc16be(c16, bytes, static_cast<uint64_t>(n));
    at += n;
  }
  return c16 == 0 ? end - f : 0;
}

int64_t flacframe(const SourceView* view, int64_t f, int channels, int bitsper, int* blocksize) {
  if (kernelsplain()) return flacframeplain(view, f, channels, bitsper, blocksize);
  FrameHeader h;
  if (!frameheader(view, f, channels, bitsper, &h)) return 0;

  BitReader r;
  // The frame ends two bytes after the bits; beyond this it would be too long.
  startbits(&r, view, h.body, f + FLAC_MAXFRAME - 2);
  for (int c = 0; c < channels; c++)
    if (!subframe(&r, h.blocksize, subframebits(h, c, bitsper))) return 0;
  if (r.err) return 0;
  // Padding to the byte boundary is zero.
  int pad = r.have % 8;
  if (pad > 0 && (r.window >> (64 - pad)) != 0) return 0;
  int64_t bitsend = consumed(&r);
  if (bitsend > r.limit) return 0;

  int64_t length = frameend(view, f, bitsend);
  if (length > 0) *blocksize = h.blocksize;
  return length;
}

CarveResult flac(const SourceView* view, int64_t offset, const uint8_t*) {
  const CarveResult none{0, 0};
  int64_t cur = offset + 4;  // after "fLaC"
  int channels = 0, bitsper = 0;
  int64_t total = 0;

  for (int blocks = 0;;) {
    uint8_t bh[4];
    if (!fetch(view, cur, bh, 4)) return none;
    cur += 4;
    int64_t length = static_cast<int64_t>(bh[1]) << 16 | bh[2] << 8 | bh[3];
    if (length > remaining(view, cur)) return none;
    if (blocks == 0) {
      // STREAMINFO comes first and gives the frames' shape and the total.
      uint8_t si[34];
      if ((bh[0] & 0x7F) != 0 || length != 34 || !fetch(view, cur, si, 34)) return none;
      int64_t rate = static_cast<int64_t>(si[10]) << 12 | si[11] << 4 | si[12] >> 4;
      channels = ((si[12] >> 1) & 7) + 1;
      bitsper = ((si[12] & 1) << 4 | si[13] >> 4) + 1;
      total = static_cast<int64_t>(si[13] & 15) << 32 | be32(si + 14);
      if (rate < 1 || rate > 655350 || bitsper < 4 || total == 0) return none;
    }
    cur += length;
    blocks++;
    if (bh[0] & 0x80) break;  // last-block flag
    if (blocks == FLAC_MAXBLOCKS) return none;
  }

  // Frames follow one another with no gap; the one that completes the
  // stated sample count ends the file.
  for (int64_t sum = 0; sum < total;) {
    if (stopped(view)) return none;
    int bs = 0;
    int64_t length = flacframe(view, cur, channels, bitsper, &bs);
    if (length == 0) return none;
    sum += bs;
    if (sum > total) return none;
    cur += length;
  }
  if (stopped(view)) return none;
  return CarveResult{cur - offset, TYPE_FLAC};
}
