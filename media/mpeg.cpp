#include "identify/identify.h"
#include "media/media.h"

// Not recognised yet: this walker lands with its own change and finds nothing until then.
int mpframe(const uint8_t*, int*) { return 0; }
CarveResult mp3(const SourceView*, int64_t, const uint8_t*) { return CarveResult{0, 0}; }
CarveResult adts(const SourceView*, int64_t, const uint8_t*) { return CarveResult{0, 0}; }
