#pragma once
// What one signature is: the bytes a file of its types starts with, the
// walker that measures such a file, and the bytes the candidate test looks
// for in front of the walk. Written as compile-time values, so that the
// candidate test and the prefilter are derived from the table itself.
#include <cstddef>
#include <cstdint>

#include "identify/identify.h"

// Every walker answers the same question: the file starting at offset, of
// which type and how long ({0, 0}: none). head holds the source's 16 bytes
// from offset.
using Walker = CarveResult (*)(const SourceView* view, int64_t offset, const uint8_t* head);

// The bytes of a head a signature may look at.
constexpr int HEAD_BYTES = 16;

// Bytes of a head compared under a mask of bits: head[k] & care[k] must
// equal value[k] for every k (care 0: any value there).
struct Pattern {
  uint8_t value[HEAD_BYTES];
  uint8_t care[HEAD_BYTES];
};

// The candidate test's part of an entry: its bytes, admitted when the scan
// looks for any of types.
struct Screen {
  uint32_t types;
  Pattern bytes;
};

constexpr int MAX_SCREENS = 2;

struct Signature {
  const char* name;
  uint32_t types;  // the types the walker answers with; any enabled bit enables the walk
  Pattern bytes;   // the head the walk is tried on
  Walker walk;
  // The heads the candidate test admits for this entry: by default the
  // entry's own bytes and types; an entry may screen more narrowly (values
  // no real writer produces) or more widely (a whole family by its common
  // bytes). Any one screen admits.
  Screen screens[MAX_SCREENS];
  int screencount;

  // This entry with its screens replaced by the given patterns, admitted
  // under admits.
  constexpr Signature screened(uint32_t admits, Pattern a) const {
    Signature s = *this;
    s.screens[0] = Screen{admits, a};
    s.screencount = 1;
    return s;
  }
  constexpr Signature screened(uint32_t admits, Pattern a, Pattern b) const {
    Signature s = screened(admits, a);
    s.screens[1] = Screen{admits, b};
    s.screencount = 2;
    return s;
  }
};

// Whether head carries the pattern (only the bytes it cares about are read).
constexpr bool matches(const Pattern& p, const uint8_t* head) {
  for (int k = 0; k < HEAD_BYTES; k++)
    if (p.care[k] != 0 && (head[k] & p.care[k]) != p.value[k]) return false;
  return true;
}

// ---- Building entries ------------------------------------------------------

// The literal's characters (its own NUL left out) compared whole, from at.
template <size_t N>
constexpr Pattern text(uint8_t at, const char (&bytes)[N]) {
  static_assert(N >= 2, "a signature compares at least one byte");
  Pattern p{};
  for (size_t k = 0; k + 1 < N; k++) {
    p.value[at + k] = static_cast<uint8_t>(bytes[k]);
    p.care[at + k] = 0xFF;
  }
  return p;
}
template <size_t N>
constexpr Pattern text(const char (&bytes)[N]) {
  return text(0, bytes);
}

// The literal's characters from the start, compared under care's bits.
template <size_t N>
constexpr Pattern masked(const char (&bytes)[N], const char (&care)[N]) {
  static_assert(N - 1 <= HEAD_BYTES, "a signature looks at the head's 16 bytes at most");
  Pattern p{};
  for (size_t k = 0; k + 1 < N; k++) {
    p.care[k] = static_cast<uint8_t>(care[k]);
    p.value[k] = static_cast<uint8_t>(bytes[k] & care[k]);
  }
  return p;
}

constexpr Signature signature(const char* name, uint32_t types, Pattern bytes, Walker walk) {
  Signature s{name, types, bytes, walk, {}, 0};
  return s.screened(types, bytes);
}
