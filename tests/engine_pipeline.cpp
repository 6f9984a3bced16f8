// The scan on several threads gives exactly what the scan loop alone gives:
// hits.dat and progress.dat byte for byte, the same texts and the same
// error count, for every category, deep and fast, on the sample image,
// random bytes, an image dense with real files, files across the chunk
// edges, and sources with unreadable stretches with and without skipping.
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "tests/support/jobs.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t MIB = 1048576;

// Every fixture file a user could lose, the makers and notes left out.
std::vector<Bytes> fixturefiles() {
  std::vector<Bytes> out;
  std::vector<fs::path> paths;
  for (auto& e : fs::recursive_directory_iterator(QM_FIXTURES)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext == ".sh" || ext == ".py" || ext == ".md" || ext == ".txt") continue;
    if (e.file_size() > 2 * MIB) continue;
    paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths) out.push_back(readfile(p.string()));
  return out;
}

Bytes randombytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void put(Bytes& img, size_t at, const Bytes& f) {
  if (at + f.size() <= img.size()) std::copy(f.begin(), f.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

// Real files one after another over random bytes: on sector starts with
// gaps of 0 to 3 sectors, and every third one at an odd offset.
Bytes denseimage(size_t size) {
  auto files = fixturefiles();
  Bytes img = randombytes(size, 11);
  std::mt19937 rng(5);
  size_t at = 512;
  for (size_t i = 0; at < size; i++) {
    const Bytes& f = files[i % files.size()];
    size_t where = i % 3 == 2 ? at + 1 + rng() % 300 : at;
    put(img, where, f);
    at = (where + f.size() + 511) / 512 * 512 + 512 * (rng() % 4);
  }
  return img;
}

// Real files over random bytes, one at each chunk edge in turn: across it,
// ending on it, starting on it, and with its first bytes in the last 15
// bytes before it.
Bytes edgeimage(size_t size) {
  auto files = fixturefiles();
  Bytes img = randombytes(size, 23);
  size_t k = 0;
  for (size_t edge = 4 * MIB; edge < size; edge += 4 * MIB, k++) {
    const Bytes& f = files[(k * 7) % files.size()];
    size_t shape = k % 4;
    size_t at = shape == 0 ? edge - f.size() / 2 : shape == 1 ? edge - f.size() : shape == 2 ? edge : edge - 7;
    put(img, at, f);
  }
  return img;
}

struct Outcome {
  int completed;
  int64_t errors;
  Bytes hits, progress, runs;  // runs: the record of unreadable runs, empty when none
  std::vector<std::string> texts;
};

// Unreadable stretches: every read that touches one fails, as bad sectors do.
std::vector<std::pair<int64_t, int64_t>> bad;
int badread(Handle h, int64_t offset, void* buf, uint32_t count) {
  for (auto& [from, length] : bad)
    if (offset < from + length && from < offset + static_cast<int64_t>(count)) {
      setlasterror(5);
      return 0;
    }
  return readat(h, offset, buf, count);
}

struct PipelineTest : ::testing::Test {
  TempDir d;
  int runs = 0;
  void TearDown() override {
    threads = 1;
    bad.clear();
  }
  Outcome scanwith(const std::string& img, uint32_t m, int isfast, int isskip, int n,
                   CarveResult (*c)(const SourceView*, int64_t, const uint8_t*, uint32_t) = identify) {
    resetengine();
    carver = c;
    sourceread = badread;
    mask = m;
    fast = isfast;
    skip = isskip;
    threads = n;
    std::string dest = d / ("dest" + std::to_string(runs++));
    fs::create_directory(dest);
    Outcome o;
    o.completed = runjob(jobscan, img, dest);
    o.errors = errors;
    o.hits = readfile(sessiondir() + "/hits.dat");
    o.progress = readfile(sessiondir() + "/progress.dat");
    o.runs = readfile(sessiondir() + "/unreadable.dat");
    o.texts = statuses();
    threads = 1;
    carver = identify;
    return o;
  }
  // Every category and all, deep and fast: 2, 3 and 8 threads against one.
  void compare(const std::string& img, std::vector<uint32_t> masks, int isskip = 0, int64_t minfinds = 1) {
    for (uint32_t m : masks) {
      for (int isfast : {0, 1}) {
        Outcome one = scanwith(img, m, isfast, isskip, 1);
        SCOPED_TRACE("mask " + std::to_string(m) + (isfast ? " fast" : " deep") + (isskip ? " skip" : ""));
        if (m == TYPE_ALL && !isfast) {
          EXPECT_GE(static_cast<int64_t>(one.hits.size() / 24), minfinds);
        }
        for (int n : {2, 3, 8}) {
          SCOPED_TRACE(std::to_string(n) + " threads");
          Outcome many = scanwith(img, m, isfast, isskip, n);
          EXPECT_EQ(many.completed, one.completed);
          EXPECT_EQ(many.errors, one.errors);
          EXPECT_EQ(many.texts, one.texts);
          EXPECT_TRUE(many.hits == one.hits) << many.hits.size() / 24 << " finds against " << one.hits.size() / 24;
          EXPECT_TRUE(many.progress == one.progress);
          EXPECT_TRUE(many.runs == one.runs);
        }
      }
    }
  }
};

const std::vector<uint32_t> EVERY = {TYPE_ALL, CAT_MUSIC, CAT_PICTURES, CAT_VIDEOS, CAT_DOCUMENTS, CAT_ZIP};

TEST_F(PipelineTest, SampleImage) {
  fs::path sample = fs::path(QM_FIXTURES).parent_path().parent_path() / "sample" / "sample.img";
  ASSERT_TRUE(fs::exists(sample)) << sample;
  compare(sample.string(), EVERY, 0, 10);
}

TEST_F(PipelineTest, RandomBytes) {
  writefile(d / "random.img", randombytes(14 * MIB + 4321, 3));
  compare(d / "random.img", EVERY, 0, 0);
}

TEST_F(PipelineTest, DenseWithRealFiles) {
  writefile(d / "dense.img", denseimage(14 * MIB + 999));
  compare(d / "dense.img", EVERY, 0, 200);
}

TEST_F(PipelineTest, FilesAcrossChunkEdges) {
  writefile(d / "edges.img", edgeimage(17 * MIB));
  compare(d / "edges.img", EVERY, 0, 4);
}

TEST_F(PipelineTest, UnreadableStretchesWithAndWithoutSkipping) {
  writefile(d / "dense.img", denseimage(14 * MIB + 999));
  // One stretch inside a file's bytes in the second chunk, one across the
  // third chunk's start, one of a single sector late in the image.
  bad = {{5 * MIB + 12345, 1000}, {8 * MIB - 4096, 70000}, {13 * MIB + 512 * 9, 512}};
  for (int isskip : {0, 1}) compare(d / "dense.img", {TYPE_ALL, CAT_PICTURES}, isskip, 1);
  // With skip the scan kept where the runs lie, whatever the threads.
  EXPECT_FALSE(scanwith(d / "dense.img", TYPE_ALL, 0, 1, 8).runs.empty());
}

// More finds in a window than a scan thread keeps for it (a find every 256
// bytes, through a stand-in for identification that any thread may call):
// the window is known up to its last kept find and the loop walks the rest
// itself, meeting the threads' walk again in the next window.
CarveResult everyogg(const SourceView*, int64_t, const uint8_t* head, uint32_t) {
  return std::memcmp(head, "OggS", 4) == 0 ? CarveResult{200, TYPE_OGG} : CarveResult{0, 0};
}

TEST_F(PipelineTest, WindowsWithMoreFindsThanTheyKeep) {
  Bytes img = randombytes(6 * MIB + 777, 9);
  for (size_t at = MIB + 100; at + 4 < 3 * MIB; at += 256) std::memcpy(img.data() + at, "OggS", 4);
  writefile(d / "many.img", img);
  Bytes one;
  for (int n : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    Outcome o = scanwith(d / "many.img", TYPE_OGG, 0, 0, n, everyogg);
    ASSERT_TRUE(o.completed);
    if (n == 1) {
      one = o.hits;
      EXPECT_GE(one.size() / 24, 8000u);
    }
    EXPECT_TRUE(o.hits == one) << o.hits.size() / 24 << " finds against " << one.size() / 24;
  }
}

// A walk of the threads that begins inside a file (at the start of a run of
// windows, 4 MiB here) can take a find that lies inside that file and runs on
// past its end into the next window. The loop, which took the file itself,
// then stands where that walk never stood: it walks itself there, and finds
// the file that follows.
const std::map<int64_t, CarveResult> planted = {
    {4 * MIB - 1000, {600000, TYPE_OGG}},      // across the run's start, ends in its second window
    {4 * MIB + 100000, {900000, TYPE_OGG}},    // inside it, past its end and the second window's start
    {4 * MIB - 1000 + 600000, {1000, TYPE_OGG}},  // right after it
};
CarveResult plantedogg(const SourceView*, int64_t offset, const uint8_t*, uint32_t) {
  auto it = planted.find(offset);
  return it == planted.end() ? CarveResult{0, 0} : it->second;
}

TEST_F(PipelineTest, TheLoopWalksItselfWhereARunBeganInsideAFile) {
  std::map<int64_t, std::string> at;
  for (auto& [offset, r] : planted) at[offset] = "OggS";
  makeimage(d / "inside.img", 12 * MIB, at);
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    Outcome o = scanwith(d / "inside.img", TYPE_OGG, 0, 0, n, plantedogg);
    ASSERT_TRUE(o.completed);
    Bytes want = record(4 * MIB - 1000, 600000, TYPE_OGG);
    Bytes next = record(4 * MIB - 1000 + 600000, 1000, TYPE_OGG);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_TRUE(o.hits == want);
  }
}

// The point of the scan threads: the loop takes their answers instead of
// reading and testing the bytes again. On a dense image the loop itself
// reads no chunk and identifies almost nothing; the threads between them
// test each offset about as often as one thread does.
std::thread::id loopthread;
std::atomic<int64_t> looptests{0}, alltests{0}, loopbytes{0};
CarveResult countedcarve(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t m) {
  alltests++;
  if (std::this_thread::get_id() == loopthread) looptests++;
  return identify(view, offset, head, m);
}
int countedread(Handle h, int64_t offset, void* buf, uint32_t count) {
  if (std::this_thread::get_id() == loopthread) loopbytes += count;
  return readat(h, offset, buf, count);
}

TEST_F(PipelineTest, TheLoopTakesTheThreadsAnswersInsteadOfTestingAgain) {
  writefile(d / "dense.img", denseimage(14 * MIB + 999));
  loopthread = std::this_thread::get_id();
  std::map<int, std::array<int64_t, 3>> seen;  // threads: loop's tests, every test, loop's bytes read
  Bytes hits1;
  for (int n : {1, 8}) {
    resetengine();
    carver = countedcarve;
    sourceread = countedread;
    threads = n;
    looptests = alltests = loopbytes = 0;
    std::string dest = d / ("count" + std::to_string(n));
    fs::create_directory(dest);
    ASSERT_TRUE(runjob(jobscan, d / "dense.img", dest));
    seen[n] = {looptests.load(), alltests.load(), loopbytes.load()};
    Bytes hits = readfile(sessiondir() + "/hits.dat");
    if (n == 1) hits1 = hits;
    EXPECT_TRUE(hits == hits1);
  }
  threads = 1;
  carver = identify;
  ASSERT_GT(seen[1][0], 1000);
  EXPECT_EQ(seen[1][0], seen[1][1]);
  // Only the key's reads of the first and last 64 KiB (through the cache,
  // three blocks at most), no chunk.
  EXPECT_LE(seen[8][2], 3 * 65536) << seen[8][2];
  EXPECT_LE(seen[8][0], seen[1][0] / 100) << seen[8][0] << " of " << seen[1][0];
  // Windows that begin inside a file test its bytes, which one thread
  // passes over: a little more work in all, no more.
  EXPECT_LE(seen[8][1], seen[1][0] + seen[1][0] / 4) << seen[8][1] << " against " << seen[1][0];
}

}  // namespace
