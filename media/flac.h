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

// Reads one frame's bits, most significant first, through a 64-bit window
// refilled a word at a time from a block of up to 4096 source bytes (held
// in place when the view offers them, else copied into buf). Set up with
// startbits.
struct BitReader {
  const SourceView* view;
  // The bits not yet consumed, the next one in the top bit. Below the valid
  // ones the window holds zeros or the source's own following bits.
  uint64_t window;
  int32_t have;  // valid bits in window, 0..63
  int32_t err;   // sticky: once set every read yields 0 bits
  int64_t next;  // source offset of the next byte to enter the window
  const uint8_t* block;  // source bytes from base on, len of them
  int64_t base;          // -1 while there is no block
  int32_t len;
  // The largest value the end of the consumed bits (in whole bytes) may
  // reach: beyond it the frame is already too long to be accepted. Blocks
  // are never fetched from beyond it; bits consumed past it within a block
  // fail the frame when it ends.
  int64_t limit;
  uint8_t buf[4096];
};

void startbits(BitReader* r, const SourceView* view, int64_t at, int64_t limit);
int getbit(BitReader* r);
void skipbits(BitReader* r, int64_t n);
int residual(BitReader* r, int blocksize, int order);
// Length of the frame at offset f (0: no valid frame there); stores its
// block size through blocksize.
int64_t flacframe(const SourceView* view, int64_t f, int channels, int bits, int* blocksize);
// The same walk in its reference form, a bit at a time: what flacframe is
// tested against, and what it runs while the plain kernels are forced.
int64_t flacframeplain(const SourceView* view, int64_t f, int channels, int bits, int* blocksize);
