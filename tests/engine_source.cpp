// Reading the source through the 64 KiB cache: which device reads a request
// costs, and what a failed one leaves behind.
#include "tests/support/jobs.h"

namespace {

struct CacheTest : ::testing::Test {
  TempDir d;
  SourceInfo info{};
  Bytes data;
  void open(int64_t size) {
    resetengine();
    data = randombytes(static_cast<size_t>(size), 3);
    writefile(d / "img", data);
    char16_t path[TEXTMAX];
    settext(path, d / "img");
    ASSERT_TRUE(sourceopen(path, 0, &info));
    handle = info.handle;
    driveSize = info.size;
    cache = static_cast<uint8_t*>(pagealloc(BLOCK));
    cachebase = -1;
    cachelen = 0;
    ioerr = 0;
  }
  void TearDown() override {
    fileclose(handle);
    handle = NOHANDLE;
    pagefree(cache, BLOCK);
    cache = nullptr;
    cachebase = -1;
    cachelen = 0;
  }
};

TEST_F(CacheTest, DeviceReadsPerRequest) {
  using R = std::pair<int64_t, uint32_t>;
  struct Case {
    int64_t size, offset, count;
    int ok;
    std::vector<R> reads;
  } cases[] = {
      {65536, 65520, 16, 1, {{0, 65536}}},                    // the whole file in one fill
      {65536, 65536, 1, 0, {}},                               // past the end: no device read
      {70000, 65500, 100, 1, {{0, 65536}, {65536, 4464}}},    // two blocks, the second short
      {70000, 69990, 20, 0, {{65536, 4464}}},                 // reaches past the end
      {70000, 100, 0, 1, {}},                                 // nothing asked, nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " @" + std::to_string(c.offset) + " +" + std::to_string(c.count));
    open(c.size);
    uint8_t out[128] = {};
    EXPECT_EQ(reader(nullptr, c.offset, out, static_cast<uint64_t>(c.count)), c.ok);
    EXPECT_EQ(H.reads, c.reads);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(out, data.data() + c.offset, static_cast<size_t>(c.count)), 0);
    }
    TearDown();
  }
}

TEST_F(CacheTest, FailedFillEmptiesTheCacheAndSetsIoerr) {
  open(200000);
  uint8_t out[16];
  ASSERT_TRUE(reader(nullptr, 10, out, 16));
  H.onread = [](int64_t, uint32_t) { return 0; };
  EXPECT_FALSE(reader(nullptr, 70000, out, 16));
  EXPECT_EQ(ioerr, 1);
  EXPECT_EQ(cachebase, -1);
  EXPECT_EQ(cachelen, 0);
  // The next request asks the device again.
  H.onread = nullptr;
  H.reads.clear();
  EXPECT_TRUE(reader(nullptr, 10, out, 16));
  EXPECT_EQ(H.reads.size(), 1u);
}

}  // namespace
