// The candidate test, from the screens of the signature table: the few
// screens that leave the first byte free are compared at every offset, and
// the first byte selects the few others a head may carry. Each comparison
// is two masked comparisons of eight bytes.
#include <bit>
#include <cstring>
#include <utility>

#include "signatures/screens.h"
#include "signatures/signatures.h"

namespace {

inline bool admits(const screens::Words& w, uint64_t lo, uint64_t hi, uint32_t mask) {
  return (lo & w.care[0]) == w.value[0] && (hi & w.care[1]) == w.value[1] && (mask & w.types) != 0;
}

// Free screen K, its bytes constants of the code, loaded no wider than
// they lie.
template <size_t K>
inline bool freeadmits(const uint8_t* h, uint64_t lo, uint64_t hi, uint32_t mask) {
  constexpr Screen s = screens::FREE[K];
  constexpr screens::Window w = screens::windowof(s.bytes);
  if ((mask & s.types) == 0) return false;
  if constexpr (w.width == 4) {
    uint32_t v;
    std::memcpy(&v, h + w.at, 4);
    return (v & w.care) == w.value;
  } else if constexpr (w.width == 8) {
    uint64_t v;
    std::memcpy(&v, h + w.at, 8);
    return (v & w.care) == w.value;
  } else {
    constexpr screens::Words words{{screens::word(s.bytes.value), screens::word(s.bytes.value + 8)},
                                   {screens::word(s.bytes.care), screens::word(s.bytes.care + 8)},
                                   s.types};
    return admits(words, lo, hi, mask);
  }
}

template <size_t... K>
inline bool anyfree(const uint8_t* h, uint64_t lo, uint64_t hi, uint32_t mask, std::index_sequence<K...>) {
  return (freeadmits<K>(h, lo, hi, mask) || ...);
}

}  // namespace

int candidate(const uint8_t* h, uint32_t mask) {
  uint64_t lo, hi;
  std::memcpy(&lo, h, 8);
  std::memcpy(&hi, h + 8, 8);
  if (anyfree(h, lo, hi, mask, std::make_index_sequence<screens::FREE.size()>())) return 1;
  uint64_t set = screens::ROWS[h[0]];
  if (set == 0) return 0;
  for (; set != 0; set &= set - 1)
    if (admits(screens::WORDS[std::countr_zero(set)], lo, hi, mask)) return 1;
  return 0;
}
