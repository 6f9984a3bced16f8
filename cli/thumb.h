#pragma once
// A small JPEG picture of a find, decoded from the record's bytes and
// scaled to fit a square.
#include <cstdint>
#include <vector>

#include "cli/meta.h"

// Largest record decoded for a thumbnail, and the most pixels a decoded
// picture may have: a larger (or lying) one gets the placeholder instead of
// a huge allocation.
constexpr int64_t THUMB_RECORD_MAX = 64LL << 20;
constexpr int64_t THUMB_PIXELS_MAX = 64LL << 20;

// The thumbnail of a JPEG, PNG, GIF (its first frame), WebP (its first
// frame) or BMP, at most side pixels on its longer edge, as JPEG bytes in
// *out. 0 when the picture does not decode: damaged, cut short, too large,
// or a kind this does not draw. Never reads outside the record.
int thumbnail(const Record& r, uint32_t type, int side, std::vector<uint8_t>* out);
