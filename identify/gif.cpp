#include "identify/identify.h"
#include "media/media.h"

// Not recognised yet: this walker lands with its own change and finds nothing until then.
int64_t gif(const SourceView*, int64_t) { return 0; }
int64_t subblocks(const SourceView*, int64_t) { return 0; }
