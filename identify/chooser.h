#pragma once
// One operation written several times, from the plainest form to the one
// for the widest processor: the last form this processor runs is used, and
// tests and benchmarks may force one by name. A form is any T with a name
// and a runs() test; the forms are listed slowest first.
#include <cstddef>
#include <cstring>

namespace cpu {
inline bool always() { return true; }
#if defined(__x86_64__) || defined(__i386__)
inline bool avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif
}  // namespace cpu

template <class T, size_t N>
struct Chooser {
  const T (&forms)[N];
  const T* use = best();

  const T* best() const {
    const T* k = &forms[0];
    for (const T& c : forms)
      if (c.runs()) k = &c;
    return k;
  }
  // The named form, when this processor runs it (1; 0 leaves the choice as
  // it was); null: the processor's best again.
  int force(const char* name) {
    if (name == nullptr) {
      use = best();
      return 1;
    }
    for (const T& c : forms)
      if (std::strcmp(c.name, name) == 0 && c.runs()) {
        use = &c;
        return 1;
      }
    return 0;
  }
};

// A form that is one function.
template <class F>
struct Form {
  const char* name;
  F impl;
  bool (*runs)();
};
