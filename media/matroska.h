#pragma once
// Helper of the Matroska/WebM walk, shared with the tests.
#include <cstdint>

#include "identify/identify.h"

// Reads one EBML variable-length integer at *cursor. idMode nonzero keeps the
// length marker (element IDs, 1 to 4 bytes); 0 strips it (data sizes, 1 to
// 8 bytes). Returns 1 and advances the cursor on success. An unknown size
// (all value bits set) advances and stores but returns 0.
int vint(const SourceView* view, int64_t* cursor, uint64_t* value, int idMode);
