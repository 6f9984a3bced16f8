// The FLAC subframe walk in its reference form, the one the fast walk in
// flac.cpp is tested against: every bit taken one at a time through a
// byte-wide reader. The frame's header and CRC-16 are the ones flac.cpp
// checks. It runs while the plain kernels are forced.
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
  FrameHeader h;
  if (!frameheader(view, f, channels, bitsper, &h)) return 0;

  PlainReader r;
  std::memset(&r, 0, sizeof r);
  r.view = view;
  r.next = h.body;
  r.base = -1;
  // The frame ends two bytes after next; beyond this it would be too long.
  r.limit = f + FLAC_MAXFRAME - 2;
  for (int c = 0; c < channels; c++)
    if (!subframe(&r, h.blocksize, subframebits(h, c, bitsper))) return 0;
  // Padding to the byte boundary is zero.
  if (r.left > 0 && (r.cur & ((1 << r.left) - 1)) != 0) return 0;
  if (r.err) return 0;

  int64_t length = frameend(view, f, r.next);
  if (length > 0) *blocksize = h.blocksize;
  return length;
}
