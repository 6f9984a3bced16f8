// The FLAC frame walk in its reference form, the one the fast walk in
// flac.cpp is tested against: every bit taken one at a time, the CRC-16 a
// byte at a time. It runs while the plain kernels are forced.
#include <bit>
#include <cstring>

#include "identify/bytes.h"
#include "media/flac.h"

namespace {

// The bit reader as first written: one byte at a time through a 4096-byte
// copy of the source.
struct PlainReader {
  const SourceView* view;
  int64_t next;
  int32_t left;
  int32_t cur;
  uint8_t buf[4096];
  int64_t base;
  int32_t len;
  int32_t err;
  int64_t limit;
};

int getbit(PlainReader* r);
void skipbits(PlainReader* r, int64_t n);
int residual(PlainReader* r, int blocksize, int order);

struct CrcTables {
  uint8_t crc8[256];
  uint16_t crc16[256];
};

// CRC-8 with polynomial x^8 + x^2 + x + 1 and CRC-16 with x^16 + x^15 + x^2
// + 1, both MSB first from 0: a header or frame that carries its own CRC
// sums to 0.
constexpr CrcTables maketables() {
  CrcTables t{};
  for (int i = 0; i < 256; i++) {
    unsigned c8 = static_cast<unsigned>(i);
    unsigned c16 = static_cast<unsigned>(i) << 8;
    for (int k = 0; k < 8; k++) {
      c8 = (c8 & 0x80) ? ((c8 << 1) ^ 0x07) & 0xFF : (c8 << 1) & 0xFF;
      c16 = (c16 & 0x8000) ? ((c16 << 1) ^ 0x8005) & 0xFFFF : (c16 << 1) & 0xFFFF;
    }
    t.crc8[i] = static_cast<uint8_t>(c8);
    t.crc16[i] = static_cast<uint16_t>(c16);
  }
  return t;
}
constexpr CrcTables crc = maketables();

// Makes the byte at next available in the window for the caller to take
// (moving next one further); 0 (and err set) when it cannot be: past the
// source, a failed read, or a frame that taking it would make too long.
int load(PlainReader* r) {
  if (r->err) return 0;
  if (r->next >= r->limit) {
    r->err = 1;
    return 0;
  }
  if (r->next < r->base || r->next >= r->base + r->len) {
    int64_t rest = remaining(r->view, r->next);
    r->base = r->next;
    r->len = static_cast<int32_t>(rest < 4096 ? rest : 4096);
    if (r->len <= 0 || !fetch(r->view, r->base, r->buf, static_cast<uint64_t>(r->len))) {
      r->len = 0;
      r->err = 1;
      return 0;
    }
  }
  return 1;
}

// The next n bits (n at most 8) as an unsigned number.
int bits(PlainReader* r, int n) {
  int v = 0;
  for (int i = 0; i < n; i++) v = v << 1 | getbit(r);
  return v;
}

// Zero bits up to the next one bit, which is consumed too. A run longer
// than any real encoder writes marks the frame as damaged. The bits left in
// the current byte are taken at once: residuals are the bulk of a frame.
int64_t unary(PlainReader* r) {
  int64_t n = 0;
  while (!r->err) {
    if (r->left == 0) {
      if (!load(r)) break;
      r->cur = r->buf[r->next - r->base];
      r->next++;
      r->left = 8;  // whole byte unread; brought back to 0..7 below
    }
    unsigned rest = static_cast<unsigned>(r->cur) & ((1u << r->left) - 1);
    if (rest != 0) {
      int top = 31 - std::countl_zero(rest);  // position of the one bit
      n += r->left - 1 - top;
      r->left = top;
      if (n > FLAC_MAXRUN) r->err = 1;
      return n;
    }
    n += r->left;
    r->left = 0;
    if (n > FLAC_MAXRUN) r->err = 1;
  }
  return n;
}

// Walks one subframe; 1 when its bits were passed over without error.
int subframe(PlainReader* r, int blocksize, int samplesize) {
  if (getbit(r) != 0) return 0;
  int type = bits(r, 6);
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
    int precision = bits(r, 4);
    if (precision == 15) return 0;
    skipbits(r, static_cast<int64_t>(order) * (precision + 1) + 5);  // coefficients and shift
    if (!residual(r, blocksize, order)) return 0;
  } else {
    return 0;  // reserved subframe types
  }
  return r->err == 0;
}

int getbit(PlainReader* r) {
  if (r->err) return 0;
  if (r->left > 0) {
    r->left--;
    return (r->cur >> r->left) & 1;
  }
  if (!load(r)) return 0;
  r->cur = r->buf[r->next - r->base];
  r->next++;
  r->left = 7;
  return (r->cur >> 7) & 1;
}

void skipbits(PlainReader* r, int64_t n) {
  if (n <= r->left) {
    r->left -= static_cast<int32_t>(n);
    return;
  }
  n -= r->left;
  r->left = 0;
  r->next += n / 8;  // whole bytes are jumped without being read
  int part = static_cast<int>(n % 8);
  if (part > 0 && load(r)) {  // the last few bits come from one more byte
    r->cur = r->buf[r->next - r->base];
    r->next++;
    r->left = 8 - part;
  }
  if (r->next > r->view->size || r->next > r->limit) r->err = 1;
}

int residual(PlainReader* r, int blocksize, int order) {
  int method = bits(r, 2);
  if (method > 1) return 0;
  int parambits = method == 0 ? 4 : 5;
  int escape = method == 0 ? 15 : 31;
  int porder = bits(r, 4);
  int part = blocksize >> porder;
  if ((blocksize & ((1 << porder) - 1)) != 0 || part < order) return 0;

  for (int p = 0; p < (1 << porder) && !r->err; p++) {
    int samples = p == 0 ? part - order : part;
    int param = bits(r, parambits);
    if (param == escape) {
      skipbits(r, static_cast<int64_t>(samples) * bits(r, 5));
    } else {
      for (int s = 0; s < samples && !r->err; s++) {
        unary(r);
        skipbits(r, param);
      }
    }
  }
  return r->err == 0;
}

}  // namespace

int64_t flacframeplain(const SourceView* view, int64_t f, int channels, int bitsper, int* blocksize) {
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
  for (int i = 0; i <= p; i++) c8 = crc.crc8[c8 ^ h[i]];
  if (c8 != 0) return 0;

  PlainReader r;
  std::memset(&r, 0, sizeof r);
  r.view = view;
  r.next = f + p + 1;
  r.base = -1;
  // The frame ends two bytes after next; beyond this it would be too long.
  r.limit = f + FLAC_MAXFRAME - 2;

  for (int c = 0; c < channels; c++) {
    // The side channel of a stereo decorrelation carries one bit more.
    int side = ((assign == 8 || assign == 10) && c == 1) || (assign == 9 && c == 0);
    if (!subframe(&r, bs, bitsper + side)) return 0;
  }
  // Padding to the byte boundary is zero.
  if (r.left > 0 && (r.cur & ((1 << r.left) - 1)) != 0) return 0;
  if (r.err) return 0;

  if (remaining(view, r.next) < 2) return 0;
  int64_t end = r.next + 2;
  if (end - f > FLAC_MAXFRAME) return 0;

  // The CRC-16 covers the whole frame, footer included.
  uint8_t chunk[4096];
  uint16_t c16 = 0;
  for (int64_t at = f; at < end;) {
    int64_t n = end - at < 4096 ? end - at : 4096;
    if (!fetch(view, at, chunk, static_cast<uint64_t>(n))) return 0;
    for (int64_t i = 0; i < n; i++) c16 = static_cast<uint16_t>((c16 << 8) ^ crc.crc16[(c16 >> 8) ^ chunk[i]]);
    at += n;
  }
  if (c16 != 0) return 0;

  *blocksize = bs;
  return end - f;
}

