// A scan over damage that would make identification read the same bytes
// again and again: the local headers of an archive whose end record is
// lost, and document headers without a trailer. The scan must read such a
// run about once, and find exactly what identification without its memory
// finds.
#include <random>

#include "identify/bytesearch.h"
#include "identify/memo.h"
#include "tests/support/jobs.h"

namespace {

// Identification as the scan calls it, but without the memory it lends.
CarveResult forgetful(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t m) {
  SourceView v = *view;
  v.memo = nullptr;
  return identify(&v, offset, head, m);
}

void put16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); }
void put32(Bytes& b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }

// Stored entries of an archive whose central directory and end record are gone.
Bytes orphanentries(int n, std::mt19937& rng) {
  Bytes b;
  for (int i = 0; i < n; i++) {
    std::string name = "part" + std::to_string(i) + ".txt";
    Bytes data = randombytes(40 + rng() % 40, rng());
    put32(b, 0x04034b50);
    put16(b, 20), put16(b, 0), put16(b, 0), put16(b, 0), put16(b, 0);
    put32(b, 0), put32(b, static_cast<uint32_t>(data.size())), put32(b, static_cast<uint32_t>(data.size()));
    put16(b, static_cast<uint16_t>(name.size())), put16(b, 0);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

uint64_t bytesread() {
  uint64_t n = 0;
  for (auto& r : H.reads) n += r.second;
  return n;
}

}  // namespace

TEST(DamagedRuns, ReadAboutOnceWithTheSameFinds) {
  TempDir d;
  std::mt19937 rng(9);
  Bytes image = randombytes(70001, 1);
  const int entries = 2500, documents = 1500;
  Bytes orphans = orphanentries(entries, rng);
  image.insert(image.end(), orphans.begin(), orphans.end());
  // Real finds among the damage, which both ways must agree on.
  for (const char* f : {"documents/deflated.zip", "documents/onerevision.pdf", "pictures/baseline.jpg"}) {
    Bytes file = readfixture(f);
    Bytes gap = randombytes(3001, rng());
    image.insert(image.end(), gap.begin(), gap.end());
    image.insert(image.end(), file.begin(), file.end());
  }
  // Headers after the last trailer: each would search to the end.
  for (int i = 0; i < documents; i++) {
    Bytes pdf = bytesof("%PDF-1.4\n");
    Bytes noise = randombytes(90, rng());
    image.insert(image.end(), pdf.begin(), pdf.end());
    image.insert(image.end(), noise.begin(), noise.end());
  }
  Bytes tail = randombytes(200003, 2);
  image.insert(image.end(), tail.begin(), tail.end());
  writefile(d / "img", image);
  fs::create_directory(d / "remembered");
  fs::create_directory(d / "plain");

  // Identification's reads are counted where they reach the device: both
  // runs send them all through the cache, since reads answered from the
  // scan buffer would hide the re-reading from the count.
  resetengine();
  heldreads = 0;
  ASSERT_TRUE(runjob(jobscan, d / "img", d / "remembered"));
  const uint64_t remembered = bytesread();
  const Bytes hits = readfile(sessiondir() + "/hits.dat");

  resetengine();
  heldreads = 0;
  carver = forgetful;
  ASSERT_TRUE(runjob(jobscan, d / "img", d / "plain"));
  const uint64_t plain = bytesread();

  EXPECT_EQ(hits, readfile(sessiondir() + "/hits.dat"));
  EXPECT_EQ(hits.size(), 3u * 24);
  // Device reads are whole 64 KiB cache blocks, and a header answered from
  // the memory may still read the one block where the remembered region
  // ends: a constant per header, so the cost grows with the image, where
  // reading every run again grows with the square of the damage.
  const uint64_t bound = 4 * image.size() + 2 * 65536ull * (entries + documents);
  EXPECT_LT(remembered, bound) << "plain reading took " << plain;
  EXPECT_GT(plain, 3 * remembered);
  heldreads = 1;
}

TEST(DamagedRuns, MemoryAndByteSearchChangeNoResultNorCheckpoint) {
  // Documents, archives and damage among random bytes, and the bundled
  // sample image when it is there; deep and fast, with bad blocks passed
  // over or not: hits.dat and progress.dat are the same byte for byte with
  // the memory or without, and whichever byte search the CPU allows.
  TempDir d;
  std::mt19937 rng(12);
  Bytes image = randombytes(5000, 3);
  Bytes orphans = orphanentries(300, rng);
  image.insert(image.end(), orphans.begin(), orphans.end());
  for (const char* f : {"documents/deflated.zip", "documents/linearized.pdf", "documents/streamed.zip",
                        "documents/updated.pdf", "documents/small.docx", "pictures/baseline.jpg", "documents/stored.zip"}) {
    Bytes gap = randombytes(513 + rng() % 3000, rng());
    gap.insert(gap.end(), {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'});
    image.insert(image.end(), gap.begin(), gap.end());
    Bytes file = readfixture(f);
    image.insert(image.end(), file.begin(), file.end());
  }
  Bytes tail = randombytes(300001, 4);
  image.insert(image.end(), tail.begin(), tail.end());
  writefile(d / "img", image);
  std::vector<fs::path> sources = {d / "img"};
  fs::path sample = fs::path(QM_FIXTURES) / "../../sample/sample.img";
  if (fs::exists(sample)) sources.push_back(sample);

  int n = 0;
  for (const fs::path& src : sources)
    for (int fastscan : {0, 1})
      for (int bad : {0, 1}) {
        SCOPED_TRACE(src.string() + (fastscan ? " fast" : " deep") + (bad ? " with bad blocks" : ""));
        std::vector<std::pair<Bytes, Bytes>> runs;
        for (int way = 0; way < 4; way++) {
          // way 0: the memory and the CPU's own byte search; 1: no memory;
          // 2, 3: the memory with the plain or the baseline vector search.
          if (way >= 2) forcebytesearch(way == 2 ? "plain" : "sse2");
          resetengine();
          fast = fastscan;
          skip = bad;
          if (bad) H.onread = [](int64_t offset, uint32_t) { return offset / 65536 % 7 != 3; };
          if (way == 1) carver = forgetful;
          fs::path dest = d / ("out" + std::to_string(n++));
          fs::create_directory(dest);
          runjob(jobscan, src.string(), dest);
          runs.push_back({readfile(sessiondir() + "/hits.dat"), readfile(sessiondir() + "/progress.dat")});
          forcebytesearch(nullptr);
        }
        ASSERT_FALSE(runs[0].second.empty());
        for (size_t k = 1; k < runs.size(); k++) {
          EXPECT_EQ(runs[0].first, runs[k].first) << "way " << k;
          EXPECT_EQ(runs[0].second, runs[k].second) << "way " << k;
        }
      }
  resetengine();
}

// Files of one stream type back to back (a folder of music) are walked as
// one long find; a frame that happens to start on a 512-byte boundary
// inside it starts the same stream again, and walking it to its end from
// every such boundary made the scan's cost grow with the square of the
// stream. Probing a boundary for a file of another type need not walk a
// stream that can only be the find's own type.
TEST(DamagedRuns, OneLongStreamIsReadAboutOnce) {
  TempDir d;
  Bytes file = readfixture("music/aac_adts_stereo.aac");
  Bytes image;
  while (image.size() < (8u << 20)) image.insert(image.end(), file.begin(), file.end());
  Bytes tail = randombytes(4096, 3);
  image.insert(image.end(), tail.begin(), tail.end());
  writefile(d / "img", image);
  fs::create_directory(d / "dest");
  resetengine();
  // Identification's reads go through the cache, where they are counted.
  heldreads = 0;
  ASSERT_TRUE(runjob(jobscan, d / "img", d / "dest"));
  heldreads = 1;
  EXPECT_LT(bytesread(), 3 * image.size());
  // The stream is one find.
  EXPECT_EQ(readfile(sessiondir() + "/hits.dat").size(), 24u);
}
