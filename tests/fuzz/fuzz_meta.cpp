// Fuzz target: what the command line reads from a find's bytes. The first
// byte picks the find's type; the rest is the record. Every metadata reader
// and every thumbnail decoder must stay inside the record, never crash, and
// give only clean text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/meta.h"
#include "cli/thumb.h"
#include "identify/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t type = 1u << (data[0] % 20);
  // An exact-size copy: the sanitizer sees any byte read past the record.
  std::vector<uint8_t> bytes(data + 1, data + size);
  Record r(static_cast<int64_t>(bytes.size()), [&bytes](int64_t offset, uint8_t* out, size_t count) {
    if (offset < 0 || static_cast<uint64_t>(offset) + count > bytes.size()) std::abort();
    std::memcpy(out, bytes.data() + offset, count);
    return 1;
  });
  Meta m = readmeta(r, type);
  for (const std::string* s : {&m.date, &m.make, &m.model, &m.title, &m.artist, &m.album, &m.author})
    if (*s != cleantext(*s)) std::abort();
  if (type & CAT_PICTURES) {
    std::vector<uint8_t> jpeg;
    thumbnail(r, type, 64, &jpeg);
  }
  return 0;
}
