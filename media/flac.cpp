#include "identify/identify.h"
#include "media/media.h"

// Not recognised yet: this walker lands with its own change and finds nothing until then.
CarveResult flac(const SourceView*, int64_t, const uint8_t*) { return CarveResult{0, 0}; }
