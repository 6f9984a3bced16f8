#pragma once
// What the candidate test and the prefilter in front of it look for, worked
// out from the signature table when the program is compiled. Nothing here
// names a signature: a new table entry changes these values alone.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "signatures/table.h"

namespace screens {

constexpr size_t CAPACITY = SIGNATURE_COUNT * MAX_SCREENS;

constexpr bool same(const Pattern& a, const Pattern& b) {
  for (int k = 0; k < HEAD_BYTES; k++)
    if (a.value[k] != b.value[k] || a.care[k] != b.care[k]) return false;
  return true;
}

// ---- The candidate test ----------------------------------------------------

constexpr int caredbits(const Pattern& p) {
  int n = 0;
  for (int k = 0; k < HEAD_BYTES; k++) n += std::popcount(p.care[k]);
  return n;
}

// Every distinct screen of the table; screens with the same bytes are one,
// admitted under the union of their types. The loosest come first: a head
// that carries a screen is most often one of those.
struct Screens {
  Screen list[CAPACITY];
  int count;
};
inline constexpr Screens SCREENS = [] {
  Screens s{};
  for (const Signature& e : SIGNATURES)
    for (int j = 0; j < e.screencount; j++) {
      const Screen& n = e.screens[j];
      int k = 0;
      while (k < s.count && !same(s.list[k].bytes, n.bytes)) k++;
      if (k == s.count)
        s.list[s.count++] = n;
      else
        s.list[k].types |= n.types;
    }
  for (int i = 1; i < s.count; i++)
    for (int j = i; j > 0 && caredbits(s.list[j].bytes) < caredbits(s.list[j - 1].bytes); j--) {
      Screen t = s.list[j];
      s.list[j] = s.list[j - 1];
      s.list[j - 1] = t;
    }
  return s;
}();
static_assert(SCREENS.count <= 64, "the candidate test keeps its screens in a 64-bit set");

// A screen as the candidate test compares it: the head's two 8-byte halves
// as the machine loads them.
struct Words {
  uint64_t value[2];
  uint64_t care[2];
  uint32_t types;
};

constexpr uint64_t word(const uint8_t* b) {
  uint64_t w = 0;
  for (int k = 0; k < 8; k++) {
    int at = std::endian::native == std::endian::little ? 7 - k : k;
    w = w << 8 | b[at];
  }
  return w;
}

inline constexpr auto WORDS = [] {
  std::array<Words, SCREENS.count> w{};
  for (int k = 0; k < SCREENS.count; k++) {
    const Screen& s = SCREENS.list[k];
    w[k] = Words{{word(s.bytes.value), word(s.bytes.value + 8)}, {word(s.bytes.care), word(s.bytes.care + 8)}, s.types};
  }
  return w;
}();

// For each value of a head's first byte, the screens that care about the
// first byte and allow that value (bit k: SCREENS.list[k]).
inline constexpr auto ROWS = [] {
  std::array<uint64_t, 256> rows{};
  for (int b = 0; b < 256; b++)
    for (int k = 0; k < SCREENS.count; k++) {
      const Pattern& p = SCREENS.list[k].bytes;
      if (p.care[0] != 0 && (b & p.care[0]) == p.value[0]) rows[b] |= uint64_t{1} << k;
    }
  return rows;
}();

// The screens that leave the first byte free, tested at every offset.
inline constexpr auto FREE = [] {
  constexpr int count = [] {
    int n = 0;
    for (int k = 0; k < SCREENS.count; k++) n += SCREENS.list[k].bytes.care[0] == 0;
    return n;
  }();
  std::array<Screen, count> free{};
  for (int k = 0, n = 0; k < SCREENS.count; k++)
    if (SCREENS.list[k].bytes.care[0] == 0) free[n++] = SCREENS.list[k];
  return free;
}();

// Where a screen's bytes lie, as the narrowest load of 4 or 8 bytes that
// holds them (width 16: two loads of 8 are needed).
struct Window {
  int at, width;
  uint64_t value, care;
};

constexpr Window windowof(const Pattern& p) {
  int first = 0, last = HEAD_BYTES - 1;
  while (p.care[first] == 0) first++;
  while (p.care[last] == 0) last--;
  int width = last - first < 4 ? 4 : last - first < 8 ? 8 : 16;
  int at = width == 16 ? 0 : first + width <= HEAD_BYTES ? first : HEAD_BYTES - width;
  Window w{at, width, 0, 0};
  if (width < 16) {
    uint8_t value[8]{}, care[8]{};
    for (int k = 0; k < width; k++) value[k] = p.value[at + k], care[k] = p.care[at + k];
    w.value = word(value), w.care = word(care);
    if (width == 4) {
      w.value = std::endian::native == std::endian::little ? w.value & 0xFFFFFFFF : w.value >> 32;
      w.care = std::endian::native == std::endian::little ? w.care & 0xFFFFFFFF : w.care >> 32;
    }
  }
  return w;
}

// ---- The prefilter -----------------------------------------------------------

// The two bytes of a screen that the prefilter looks for: the first byte
// the screen cares about and the one after it.
struct Pair {
  uint32_t types;
  int at;  // where the first of them lies in the head
  uint8_t value[2];
  uint8_t care[2];
};

constexpr bool samepair(const Pair& a, const Pair& b) {
  return a.at == b.at && a.value[0] == b.value[0] && a.value[1] == b.value[1] && a.care[0] == b.care[0] &&
         a.care[1] == b.care[1];
}

struct Pairs {
  Pair list[CAPACITY];
  int count;
};

// The distinct pairs of the screens that begin at the head's first byte
// (leading) or further on (later).
constexpr Pairs pairsat(bool leading) {
  Pairs s{};
  for (int k = 0; k < SCREENS.count; k++) {
    const Pattern& p = SCREENS.list[k].bytes;
    int at = 0;
    while (at < HEAD_BYTES && p.care[at] == 0) at++;
    if (at > HEAD_BYTES - 2) throw "a screen must care about a byte before the head's last";
    if ((at == 0) != leading) continue;
    Pair n{SCREENS.list[k].types, at, {p.value[at], p.value[at + 1]}, {p.care[at], p.care[at + 1]}};
    int j = 0;
    while (j < s.count && !samepair(s.list[j], n)) j++;
    if (j == s.count)
      s.list[s.count++] = n;
    else
      s.list[j].types |= n.types;
  }
  return s;
}
inline constexpr Pairs LEADING = pairsat(true);
inline constexpr Pairs LATER = pairsat(false);
static_assert(LEADING.count <= 64 && LATER.count <= 64, "the prefilter keeps its pairs in 64-bit sets");

// Whether every byte pair that pair b admits, pair a admits too.
constexpr bool covers(const Pair& a, const Pair& b) {
  for (int k = 0; k < 2; k++)
    if ((a.care[k] & ~b.care[k]) != 0 || (b.value[k] & a.care[k]) != a.value[k]) return false;
  return a.at == b.at;
}

// For each leading pair, the other leading pairs that cover it: when one of
// those is looked for, this one needs no comparing of its own.
inline constexpr auto COVERED = [] {
  std::array<uint64_t, LEADING.count> c{};
  for (int i = 0; i < LEADING.count; i++)
    for (int j = 0; j < LEADING.count; j++)
      if (i != j && covers(LEADING.list[j], LEADING.list[i])) c[i] |= uint64_t{1} << j;
  return c;
}();

// ---- Buckets of the nibble classifier ----------------------------------------
// A byte (value v, care c) is the set of bytes whose low nibble lies in one
// set of 16 and whose high nibble lies in another: each bit is compared on
// its own. Pairs in one bucket share those sets, and so also admit the
// mixtures of their bytes; the buckets are chosen so that the mixtures
// weigh least, bytes of text and zero bytes weighing most.

constexpr uint16_t nibbles(uint8_t value, uint8_t care, int shift) {
  uint16_t set = 0;
  for (int n = 0; n < 16; n++)
    if ((n & (care >> shift & 15)) == (value >> shift & 15)) set |= static_cast<uint16_t>(1u << n);
  return set;
}

struct Nibbles {
  uint16_t lo1, hi1, lo2, hi2;
};

constexpr Nibbles nibblesof(const Pair& p) {
  return Nibbles{nibbles(p.value[0], p.care[0], 0), nibbles(p.value[0], p.care[0], 4),
                 nibbles(p.value[1], p.care[1], 0), nibbles(p.value[1], p.care[1], 4)};
}

constexpr uint64_t byteweight(int b) {
  if (b == 0) return 4;
  if (b >= 0x20 && b < 0x7F) return 2;
  return 1;
}

constexpr int MAXWEIGHT = 4;

// For each high nibble and each level below MAXWEIGHT, the low nibbles whose
// byte weighs more than the level: a sum of weights becomes a few counts of
// bits, which keeps the work of choosing buckets small when compiling.
inline constexpr auto HEAVIER = [] {
  std::array<std::array<uint16_t, MAXWEIGHT>, 16> t{};
  for (int h = 0; h < 16; h++)
    for (int l = 0; l < 16; l++) {
      if (byteweight(h << 4 | l) > MAXWEIGHT) throw "a byte weighs MAXWEIGHT at most";
      for (uint64_t k = 0; k < byteweight(h << 4 | l); k++) t[h][k] |= static_cast<uint16_t>(1u << l);
    }
  return t;
}();

// The weight of the bytes a low and a high nibble set make up.
constexpr uint64_t weight(uint16_t lo, uint16_t hi) {
  uint64_t w = 0;
  for (int h = 0; h < 16; h++)
    if (hi >> h & 1)
      for (int k = 0; k < MAXWEIGHT; k++) w += static_cast<uint64_t>(std::popcount(static_cast<uint16_t>(lo & HEAVIER[h][k])));
  return w;
}

constexpr uint64_t weight(const Nibbles& n) { return weight(n.lo1, n.hi1) * weight(n.lo2, n.hi2); }

constexpr Nibbles join(const Nibbles& a, const Nibbles& b) {
  return Nibbles{static_cast<uint16_t>(a.lo1 | b.lo1), static_cast<uint16_t>(a.hi1 | b.hi1),
                 static_cast<uint16_t>(a.lo2 | b.lo2), static_cast<uint16_t>(a.hi2 | b.hi2)};
}

constexpr int BUCKETS = 8;

// The bucket of each leading pair: each pair its own at first, then the
// two buckets whose joining adds the least weight are joined, until eight
// are left.
inline constexpr auto BUCKET = [] {
  std::array<int, LEADING.count> bucket{};
  Nibbles sets[CAPACITY]{};
  int count = 0;
  for (int i = 0; i < LEADING.count; i++) {
    bucket[i] = count;
    sets[count++] = nibblesof(LEADING.list[i]);
  }
  uint64_t weights[CAPACITY]{};
  for (int i = 0; i < count; i++) weights[i] = weight(sets[i]);
  while (count > BUCKETS) {
    int a = 0, b = 1;
    uint64_t best = ~uint64_t{0};
    for (int i = 0; i < count; i++)
      for (int j = i + 1; j < count; j++) {
        uint64_t joined = weight(join(sets[i], sets[j])), apart = weights[i] + weights[j];
        uint64_t added = joined > apart ? joined - apart : 0;
        if (added < best) best = added, a = i, b = j;
      }
    sets[a] = join(sets[a], sets[b]);
    weights[a] = weight(sets[a]);
    sets[b] = sets[--count];
    weights[b] = weights[count];
    for (int& k : bucket) {
      if (k == b) k = a;
      if (k == count) k = b;
    }
  }
  return bucket;
}();

}  // namespace screens
