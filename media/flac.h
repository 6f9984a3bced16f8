#pragma once
// The FLAC frame walk: a bit reader over a small window of the source, and
// the functions that pass over one frame without decoding a sample.
#include <cstdint>

#include "identify/identify.h"

// Longest frame accepted, and longest unary run (residual quotient or
// wasted-bits count) accepted inside one.
constexpr int64_t FLAC_MAXFRAME = 16000000;
constexpr int64_t FLAC_MAXRUN = 1000000;
constexpr int FLAC_MAXBLOCKS = 128;

// Reads one frame's bits, most significant first, through a 4096-byte copy
// of the source. Zero-initialise, then set view, next, base = -1 and limit.
struct BitReader {
  const SourceView* view;
  int64_t next;  // source offset of the next byte to be taken into cur
  int32_t left;  // bits of cur not yet consumed, 0..7
  int32_t cur;   // the byte being consumed
  uint8_t buf[4096];
  int64_t base;  // source offset of buf[0]; -1 while empty
  int32_t len;   // valid bytes in buf
  int32_t err;   // sticky: once set every read yields 0 bits
  // The largest value next may reach: beyond it the frame is already too
  // long to be accepted, so the walk gives up instead of reading on.
  int64_t limit;
};

int getbit(BitReader* r);
void skipbits(BitReader* r, int64_t n);
int residual(BitReader* r, int blocksize, int order);
// Length of the frame at offset f (0: no valid frame there); stores its
// block size through blocksize.
int64_t flacframe(const SourceView* view, int64_t f, int channels, int bits, int* blocksize);
