// The scan's fast paths change how fast it runs, never what it finds: the
// vectorised walk to the next candidate, and identification's reads answered
// from the scan buffer, give the same "hits.dat", byte for byte, as the
// candidate test at every byte with every read through the cache.
#include <algorithm>
#include <random>

#include "signatures/prefilter.h"
#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;

std::vector<Bytes> fixturefiles() {
  std::vector<Bytes> out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(QM_FIXTURES))
    if (e.is_regular_file() && e.path().extension() != ".sh" && e.file_size() > 0 && e.file_size() < (1 << 20))
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) out.push_back(readfile(p.string()));
  return out;
}

// Copies b into img at offset at, cut at the end of img.
void put(Bytes& img, size_t at, const Bytes& b) {
  for (size_t i = 0; i < b.size() && at + i < img.size(); i++) img[at + i] = b[i];
}

// Random bytes with every fixture at odd offsets and at multiples of 512
// (where the fast scan looks), one across the first chunk's end, and one
// cut short by the end of the source.
Bytes fixturedense(const std::vector<Bytes>& files) {
  Bytes img = randombytes(static_cast<size_t>(5 * MIB + 777), 41);
  std::mt19937 rng(43);
  size_t at = 1001;
  for (int round = 0; round < 3; round++)
    for (const Bytes& f : files) {
      if (round == 1) at = (at + 511) / 512 * 512;
      put(img, at, f);
      at += f.size() + rng() % 3000 + 1;
    }
  put(img, static_cast<size_t>(4 * MIB - 700), files[files.size() / 2]);
  put(img, img.size() - 300, files.front());
  return img;
}

// Heads of every signature, whole and cut short, packed closely: most fail
// identification after a few reads, some at the edge of a 64 KiB block or of
// a chunk. Between them, runs of the bytes that open signatures.
Bytes bytebuilt(const std::vector<Bytes>& files) {
  using namespace std::string_literals;
  const std::string heads[] = {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01"s, "%PDF-1.4\n"s, "%PDF-2.0\n%%EOF\n"s,
                               "BM\x3A\0\0\0\0\0\0\0\x36\0\0\0"s, "GIF89a\1\0\1\0\0\0\0,"s, "GIF87a"s,
                               "ID3\3\0\0\0\0\0\x0A"s, "OggS\0\2"s, "PK\3\4\x14\0"s, "RIFF\x24\0\0\0WAVEfmt "s,
                               "RIFF\x10\0\0\0AVI LIST"s, "RIFF\x10\0\0\0WEBPVP8 "s, "fLaC\0\0\0\x22"s,
                               "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "\xFF\xFB\x90\x64"s, "\xFF\xF1\x50\x80"s,
                               "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "\0\0\0\x18" "ftypisom"s, "\0\0\0\x14" "ftypM4A "s,
                               "\0\0\0\x14" "ftypqt  "s, "ftyp"s};
  Bytes img = randombytes(static_cast<size_t>(4 * MIB + 100000), 47);
  std::mt19937 rng(53);
  size_t at = 3;
  while (at + 64 < img.size()) {
    const std::string& h = heads[rng() % std::size(heads)];
    put(img, at, Bytes(h.begin(), h.end()));
    at += h.size() + rng() % 40;
    if (rng() % 16 == 0) {
      // A real file cut at a random length: its walker fails part-way.
      const Bytes& f = files[rng() % files.size()];
      put(img, at, Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(rng() % f.size())));
      at += f.size() / 2;
    }
    if (rng() % 64 == 0) at = (at | 0xFFFF) - 6;  // a head across a 64 KiB block end
  }
  return img;
}

struct Way {
  const char* prefilter;  // nextcandidate's implementation
  int held;               // identification's reads from the scan buffer
};

// The index a deep or fast scan of img with mask leaves, run the given way.
Bytes indexof(const std::string& img, const fs::path& dest, uint32_t m, int f, Way w) {
  resetengine();
  mask = m;
  fast = f;
  forceprefilter(w.prefilter);
  heldreads = w.held;
  fs::create_directories(dest);
  EXPECT_TRUE(runjob(jobscan, img, dest.string()));
  Bytes out = readfile(sessiondir() + "/hits.dat");
  forceprefilter(nullptr);
  heldreads = 1;
  return out;
}

TEST(FastPath, SameIndexAsTheCandidateTestAtEveryByte) {
  const std::vector<Bytes> files = fixturefiles();
  ASSERT_FALSE(files.empty());
  TempDir d;
  writefile(d / "dense", fixturedense(files));
  writefile(d / "built", bytebuilt(files));

  std::vector<uint32_t> masks(std::begin(categories), std::end(categories));
  masks.insert(masks.end(), {TYPE_ALL, TYPE_MP3, TYPE_AAC, TYPE_JPEG, TYPE_M4A, TYPE_GIF, TYPE_ZIP | TYPE_PDF});
  const Way reference{"plain", 0};
  const Way fastways[] = {{nullptr, 1}, {"sse2", 1}};

  size_t records = 0;
  int run = 0;
  for (const char* image : {"dense", "built"})
    for (uint32_t m : masks)
      for (int f : {0, 1}) {
        SCOPED_TRACE(std::string(image) + " mask " + std::to_string(m) + (f ? " fast" : " deep"));
        const Bytes want = indexof(d / image, d.path / std::to_string(run++), m, f, reference);
        records += want.size() / 24;
        for (const Way& w : fastways) {
          // The sse2 walk only matters where the deep scan uses it.
          if (f && w.prefilter) continue;
          EXPECT_EQ(indexof(d / image, d.path / std::to_string(run++), m, f, w), want)
              << (w.prefilter ? w.prefilter : "default") << " walk";
        }
      }
  // The comparison means something only if the scans found files.
  EXPECT_GT(records, 3 * files.size());
}

// Identification's reads of bytes inside the chunk are served from the
// scan buffer, also the part inside it of a read that runs past the chunk's
// end; only the bytes past the end are read from the device (here the
// look-ahead's block), where they can fail.
TEST(FastPath, OnlyBytesInsideTheChunkComeFromTheScanBuffer) {
  TempDir d;
  const std::string img = d / "img";
  const std::string ogg = "OggS";
  makeimage(img, 9 * MIB, {{5 * MIB + 10, ogg}, {8 * MIB - 20, ogg}});
  for (int held : {1, 0}) {
    SCOPED_TRACE(held);
    resetengine();
    carver = harnesscarve;  // reads 32 bytes at each candidate
    mask = TYPE_OGG;
    heldreads = held;
    H.planted[5 * MIB + 10] = {50, TYPE_OGG};
    H.planted[8 * MIB - 20] = {50, TYPE_OGG};
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    ASSERT_TRUE(runjob(jobscan, img, d / "dest"));
    EXPECT_EQ(found, 2);
    auto blockread = [](int64_t at) {
      return std::count(H.reads.begin(), H.reads.end(), std::pair<int64_t, uint32_t>{at, 65536}) > 0;
    };
    EXPECT_EQ(blockread(5 * MIB), held == 0);
    EXPECT_EQ(blockread(8 * MIB - 65536), held == 0);
    EXPECT_TRUE(blockread(8 * MIB));
  }
  heldreads = 1;
}

}  // namespace

namespace {

// A disk full of archives and documents: their end records lie past the
// find, so identification reads past the chunk's end, and a local header on
// a 512-byte boundary inside one searches for its own end record to the end
// of the source. Where those bytes lie in the next chunk, which the scan
// reads ahead (here the whole rest of the source), the source gives each
// byte once, and only the key's blocks (the last 64 KiB may span two) and
// each chunk's look-ahead block a second time.
TEST(FastPath, FilesBackToBackReadEachByteOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    int64_t size;  // about this much, whole files
  } cases[] = {
      {"presentations", {"documents/small.pptx"}, 8 * MIB - 5000},
      {"archives and workbooks", {"documents/deflated.zip", "documents/stored.zip", "documents/small.xlsx"}, 8 * MIB - 3000},
  };
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img;
    int64_t files = 0;
    for (size_t k = 0;; k++) {
      Bytes f = readfixture(c.files[k % c.files.size()]);
      if (static_cast<int64_t>(img.size() + f.size()) > c.size) break;
      img.insert(img.end(), f.begin(), f.end());
      files++;
    }
    writefile(d / "img", img);
    resetengine();
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    ASSERT_TRUE(runjob(jobscan, d / "img", d / "dest"));
    EXPECT_EQ(found, files);
    int64_t read = 0;
    for (auto& r : H.reads) read += r.second;
    const int64_t chunks = (static_cast<int64_t>(img.size()) + 4 * MIB - 1) / (4 * MIB);
    EXPECT_LE(read, static_cast<int64_t>(img.size()) + (3 + chunks - 1) * 65536)
        << read / static_cast<double>(img.size()) << " times the image";
  }
}

}  // namespace
