#pragma once
// The closer look at a candidate offset, across every format: the one place
// that knows both the picture and document walkers (identify/) and the music
// and video walkers (media/). The engine calls it; no walker does.
#include <cstdint>

#include "identify/identify.h"

// Picks the one branch whose signature head carries.
// The type found may lie outside mask when a family branch settles on a
// sibling type; the caller decides what to do with it.
CarveResult identify(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask);
