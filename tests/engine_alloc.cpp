// The scan allocates its buffers once per job: a scan of many chunks with
// many finds allocates exactly as much as a scan of one chunk with one.
#include <stdlib.h>

#include <atomic>
#include <new>

#include "tests/support/jobs.h"

namespace {
std::atomic<int64_t> allocations{0};
}

// The replaced operators below pair malloc with free; GCC, seeing both
// through inlined standard containers, takes them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

intptr_t quietsend(uint32_t, const void*) { return 0; }
void quietpost(uint32_t) {}

int64_t allocationsofscan(const std::string& img, const std::string& dest) {
  receiver = Receiver{quietsend, quietpost, nullptr};
  sourceread = readat;
  filewrite = writeat;
  carver = identify;
  mask = CAT_PICTURES;
  stopping.store(0);
  job = jobscan;
  settext(src, img);
  settext(dst, dest);
  int64_t before = allocations.load();
  scan(nullptr);
  int64_t used = allocations.load() - before;
  EXPECT_TRUE(completed);
  return used;
}

TEST(Allocation, NothingPerChunkOrPerFind) {
  TempDir d;
  Bytes jpg = readfixture("pictures/baseline.jpg");
  // One chunk, one find; then twelve chunks with a find in each and 40 more in one.
  Bytes small(100000, 0);
  std::copy(jpg.begin(), jpg.end(), small.begin() + 501);
  Bytes big(static_cast<size_t>(12 * 4194304 + 777), 0);
  for (size_t c = 0; c < 12; c++) std::copy(jpg.begin(), jpg.end(), big.begin() + static_cast<long>(c * 4194304 + 501));
  for (size_t k = 0; k < 40; k++) std::copy(jpg.begin(), jpg.end(), big.begin() + static_cast<long>(9000 + k * 4001));
  writefile(d / "small", small);
  writefile(d / "big", big);
  fs::create_directory(d / "a");
  fs::create_directory(d / "b");
  int64_t one = allocationsofscan(d / "small", d / "a");
  int64_t many = allocationsofscan(d / "big", d / "b");
  EXPECT_EQ(found, 52);
  EXPECT_EQ(many, one) << one;
}

}  // namespace
