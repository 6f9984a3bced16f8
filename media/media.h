#pragma once
// Music and video branches of identification (and WebP, which shares the
// RIFF walk). Each is carried out by identify; one file per format.
#include <cstdint>

#include "identify/identify.h"

// MPEG audio Layer III frame header check on the first 3 bytes; returns the
// frame length or 0, and stores the sample-rate code on acceptance.
int mpframe(const uint8_t* h, int* rateCode);
CarveResult mp3(const SourceView* view, int64_t offset, const uint8_t* head);
CarveResult adts(const SourceView* view, int64_t offset, const uint8_t* head);
int64_t ogg(const SourceView* view, int64_t offset);
CarveResult flac(const SourceView* view, int64_t offset, const uint8_t* head);
CarveResult wav(const SourceView* view, int64_t offset, const uint8_t* head);
int64_t riffmedia(const SourceView* view, int64_t offset, const uint8_t* head, int type);
CarveResult isomedia(const SourceView* view, int64_t offset, const uint8_t* head);
CarveResult matroska(const SourceView* view, int64_t offset, const uint8_t* head);
