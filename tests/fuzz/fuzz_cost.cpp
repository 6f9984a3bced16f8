// Fuzz target: the scan's cost. A miniature scan (tests/fuzz/minscan.h) runs
// over the input with the search memory, and fails when identification
// reads more than a fixed multiple of the input's size: damage that makes
// the scan read the same bytes again for every candidate grows with the
// square of the source. Every answer must also be the one identification
// gives without the memory.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/fuzz/minscan.h"

namespace {
// Bytes read per byte of input that no input may exceed.
constexpr uint64_t COST = 64;
// The document and archive walkers, which search forward and lend the
// memory its facts.
constexpr uint32_t MASK = TYPE_PDF | ZIP_TYPES;

CarveMemo* memory() {
  static CarveMemo* memo = new CarveMemo();
  return memo;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  MiniSource src{data, static_cast<int64_t>(size), 0, 0};
  uint64_t read = miniscan(&src, MASK, memory());
  if (read > COST * size) std::abort();

  // The same answers without the memory, at every candidate, in the order
  // the scan asks and then backwards: with the memory the scan left, and
  // with local walks kept in a pool far too small for them (growing a
  // little, or not at all) and end records in a list that starts short and
  // may grow only a little, so that room is made in both again and again,
  // and the headers of the blocks read kept or not, in lists that grow from
  // nothing.
  MiniSource plain{data, static_cast<int64_t>(size), 0, 0};
  SourceView bare{plain.size, minisourceread, &plain, nullptr, nullptr};
  SourceView lent{src.size, minisourceread, &src, nullptr, memory()};
  std::vector<int64_t> offsets;
  for (int64_t i = nextcandidate(data, 0, plain.size - 15, MASK); i <= plain.size - 16;
       i = nextcandidate(data, i + 1, plain.size - 15, MASK))
    offsets.push_back(i);
  // Without the memory a run of damage costs the square of its length.
  if (offsets.size() > 400) offsets.resize(400);
  std::vector<CarveResult> answers;
  for (int64_t i : offsets) answers.push_back(identify(&bare, i, data + i, MASK));
  for (int pool = 0; pool < 2; pool++) {
    if (pool == 1) {
      MiniRooms r;
      // A pool of walks that starts small and may not grow, or grows a
      // little (from the heap) before it thins.
      r.links = 16 + data[size / 2] % 113;
      r.linksmost = r.links * (1 + data[size / 8] % 4);
      r.marks = 1 + data[size / 3] % 23;
      r.most = r.marks * (1 + data[size / 4] % 4);
      // The headers of the blocks read: none kept, or lists that start
      // with room for one and grow to a block's worth or a little more.
      const int heads = data[size / 5] % 3;
      r.heads = r.blocks = 1;
      r.headsmost = heads == 0 ? 0 : static_cast<int32_t>(ZIP_BLOCK / 4) * heads + data[size / 6];
      r.blocksmost = 1 + data[size / 7] % 3;
      lendmemo(memory(), lent, r);
    }
    for (int pass = 0; pass < 2; pass++)
      for (size_t k = 0; k < offsets.size(); k++) {
        size_t j = pass == 0 ? k : offsets.size() - 1 - k;
        CarveResult a = answers[j], b = identify(&lent, offsets[j], data + offsets[j], MASK);
        if (a.length != b.length || (a.length != 0 && a.type != b.type)) std::abort();
      }
  }
  return 0;
}
