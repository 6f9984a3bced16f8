/*
 * Converts text between zero-terminated UTF-8 and UTF-16 and counts UTF-16 units. Malformed input
 * is refused rather than patched. toutf16 and toutf8 each write into a caller's buffer of cap
 * units. Each returns 1 only when the whole text and its terminating zero fit; on 0 the buffer's
 * contents mean nothing.
 */
#include "engine/steps.h"

// Counts char16_t units up to the terminating zero, so a character outside the basic plane counts
// as two; s must be zero-terminated.
size_t textlen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// The lead byte's high bits give the number of continuation bytes, 0 to 3. For example, E2 82 AC
// starts with c = 2 and extra = 2, then becomes 0x82 and then 0x20AC: one unit, since it is at
// least 0x800.
int toutf16(const char* in, char16_t* out, size_t cap) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  size_t n = 0;
  while (*p) {
    uint32_t c;
    int extra;
    if (*p < 0x80) {
      c = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      c = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      c = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      c = *p & 0x07;
      extra = 3;
    } else {
      // A stray continuation byte (80 to BF) or a lead byte F8 or above cannot start a character.
      return 0;
    }
    p++;
    for (int i = 0; i < extra; i++, p++) {
      // The input's terminating zero also fails this test, so a sequence cut short by the end is
      // refused without reading past it.
      if ((*p & 0xC0) != 0x80) return 0;
      c = c << 6 | (*p & 0x3F);
    }
    // Overlong forms and surrogate code points would let two spellings name one path.
    static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    if (c >= 0x10000) {
      // The >= keeps one unit free for the terminator. For example, U+1F600 gives c = 0xF600,
      // which is written as D83D then DE00.
      if (n + 2 >= cap) return 0;
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 >= cap) return 0;
      out[n++] = static_cast<char16_t>(c);
    }
  }
  // Covers empty input too: writing just the terminator still needs cap of at least 1.
  if (n >= cap) return 0;
  out[n] = 0;
  return 1;
}

// Encodes each code point in 1 to 4 bytes; surrogate pairs are joined first, and unpaired halves
// are refused.
int toutf8(const char16_t* in, char* out, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; in[i]; i++) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // When the high surrogate is last, in[i + 1] is the terminator, which fails the range test,
      // so nothing past the end is read.
      if (in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return 0;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return 0;
    }
    char b[4];
    size_t k;
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      k = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | c >> 6);
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      k = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | c >> 12);
      b[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      k = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | c >> 18);
      b[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[3] = static_cast<char>(0x80 | (c & 0x3F));
      k = 4;
    }
    // As in toutf16, the >= reserves one byte for the terminating zero.
    if (n + k >= cap) return 0;
    for (size_t j = 0; j < k; j++) out[n++] = b[j];
  }
  if (n >= cap) return 0;
  out[n] = 0;
  return 1;
}
