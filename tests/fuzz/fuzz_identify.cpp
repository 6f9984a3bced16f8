// Fuzz target: identification over arbitrary bytes and masks. The first
// four bytes choose the mask; identify runs at every offset where the
// candidate test answers, plus offset 0 with every family enabled, whose
// find is then probed at its 512-byte boundaries for a file that ends it. A
// result must lie inside the source and name one type bit; a find that is
// ended keeps its type and only gets shorter.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "identify/identify.h"
#include "signatures/prefilter.h"
#include "signatures/signatures.h"

namespace {
struct Source {
  const uint8_t* data;
  int64_t size;
};

int readmem(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<Source*>(ctx);
  // Identification promises never to ask outside the source.
  if (offset < 0 || offset > s->size || count > static_cast<uint64_t>(s->size - offset)) std::abort();
  std::memcpy(dest, s->data + offset, count);
  return 1;
}

void check(CarveResult r, int64_t offset, int64_t size) {
  if (r.length < 0 || r.length > size - offset) std::abort();
  if (r.length > 0 && (r.type == 0 || (r.type & (r.type - 1)) != 0 || (r.type & ~TYPE_ALL) != 0)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t mask;
  std::memcpy(&mask, data, 4);
  mask &= TYPE_ALL;
  data += 4;
  size -= 4;
  if (size < 16) return 0;
  Source src{data, static_cast<int64_t>(size)};
  SourceView view{src.size, readmem, &src, nullptr};
  const int64_t last = src.size - 16;  // the scan tests an offset only while 16 bytes remain
  CarveResult first = identify(&view, 0, data, TYPE_ALL);
  check(first, 0, src.size);
  if (first.length > 0) {
    CarveResult cut = cutfind(&view, 0, first, mask);
    if (cut.type != first.type || cut.length <= 0 || cut.length > first.length) std::abort();
    if (cut.length < first.length && cut.length % BOUNDARY != 0) std::abort();
  }
  for (int64_t i = nextcandidate(data, 0, last + 1, mask); i <= last; i = nextcandidate(data, i + 1, last + 1, mask)) {
    if (!candidate(data + i, mask)) std::abort();
    check(identify(&view, i, data + i, mask), i, src.size);
  }
  return 0;
}
