#pragma once
// Helpers of the ISO base media walk (M4A, MP4, MOV), shared with the tests.
#include <cstdint>

#include "identify/identify.h"

// Handler types that media_boxes reports; 0 also means failure.
constexpr int HANDLER_SOUN = 1;
constexpr int HANDLER_VIDE = 2;

// Reads the box header at p into buf (16 bytes: size, type, largesize as
// stored), stores its length (8 or 16) in *headerLength and returns the box
// size, or 0 when no acceptable box lies at p before limit (exclusive).
int64_t box(const SourceView* view, int64_t p, int64_t limit, uint8_t* buf, int* headerLength);

// Walks the boxes filling [start, end) at nesting depth and returns the
// handler types found inside trak/mdia/moov boxes, or 0.
int media_boxes(const SourceView* view, int64_t start, int64_t end, int depth);
