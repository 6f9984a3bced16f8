// Identification's fast inner loops (checksum and search kernels, the FLAC
// walk's word-wide bit reader) and its looks at the scan buffer in place
// change how fast a scan runs, never what it finds: "hits.dat" is the same,
// byte for byte, as with the plain forms and every read copied, for every
// set of categories, deep and fast, on disks full of one type of file, on
// the sample image and on random bytes. The sample image's indexes are also
// pinned to what the walkers gave before they had fast forms.
#include <algorithm>

#include "identify/kernels.h"
#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;

// Fixture files of each type, by extension.
const std::vector<std::vector<std::string>> TYPES = {
    {".mp3"}, {".wav"}, {".flac"}, {".m4a"}, {".ogg", ".opus", ".spx"}, {".aac"}, {".jpg"},
    {".png"}, {".gif"}, {".webp"}, {".bmp"}, {".mp4"}, {".avi"}, {".mkv", ".webm"},
    {".pdf"}, {".zip"}, {".docx"}, {".xlsx"}, {".pptx"}, {".mov"}};

std::vector<Bytes> filesof(const std::vector<std::string>& exts) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(QM_FIXTURES))
    if (e.is_regular_file() && std::find(exts.begin(), exts.end(), e.path().extension().string()) != exts.end())
      paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> out;
  for (const auto& p : paths) out.push_back(readfile(p.string()));
  return out;
}

// A stretch per type, each made only of that type's files back to back,
// one stretch after another; several files cross the end of the first 4 MiB
// chunk, where walks read past the bytes the scan buffer holds.
Bytes densetypes() {
  Bytes img;
  for (const auto& exts : TYPES) {
    const std::vector<Bytes> files = filesof(exts);
    EXPECT_FALSE(files.empty()) << exts[0];
    for (size_t k = 0; k < 4 * files.size() + 30; k++) {
      const Bytes& f = files[k % files.size()];
      img.insert(img.end(), f.begin(), f.end());
    }
  }
  return img;
}

// The category sets as the command line names them.
std::string listof(int m) {
  static const char* const names[5] = {"music", "pictures", "videos", "documents", "zip"};
  std::string s;
  for (int k = 0; k < 5; k++)
    if (m >> k & 1) s += (s.empty() ? "" : ",") + std::string(names[k]);
  return s;
}
uint32_t maskof(int m) {
  uint32_t mk = 0;
  for (int k = 0; k < 5; k++)
    if (m >> k & 1) mk |= categories[k];
  return mk;
}

struct Way {
  const char* kernels;
  int held;  // reads (and looks in place) from the scan buffer
};

Bytes indexof(const std::string& img, const fs::path& dest, uint32_t m, int f, Way w) {
  resetengine();
  mask = m;
  fast = f;
  EXPECT_TRUE(forcekernels(w.kernels)) << w.kernels;
  heldreads = w.held;
  fs::create_directories(dest);
  EXPECT_TRUE(runjob(jobscan, img, dest.string()));
  Bytes out = readfile(sessiondir() + "/hits.dat");
  forcekernels(nullptr);
  heldreads = 1;
  fs::remove_all(dest);
  return out;
}

TEST(SameResults, FastWalkersLeaveTheIndexThePlainOnesLeave) {
  TempDir d;
  const Bytes dense = densetypes();
  ASSERT_GT(dense.size(), static_cast<size_t>(4 * MIB));
  writefile(d / "dense", dense);
  writefile(d / "random", randombytes(static_cast<size_t>(5 * MIB + 333), 61));

  const Way reference{"plain", 0};
  // The fastest kernels this machine has (each kind on its own is compared
  // with the plain one walker by walker, in the identification tests).
  Way fastest{"plain", 1};
  for (const char* const* k = kernelkinds(); *k; k++) fastest.kernels = *k;
  size_t records = 0;
  int run = 0;
  for (const char* image : {"dense", "random"})
    for (int m = 1; m < 32; m++)
      for (int f : {0, 1}) {
        SCOPED_TRACE(std::string(image) + " " + listof(m) + (f ? " fast" : " deep"));
        const Bytes want = indexof(d / image, d.path / std::to_string(run++), maskof(m), f, reference);
        records += want.size() / 24;
        EXPECT_EQ(indexof(d / image, d.path / std::to_string(run++), maskof(m), f, fastest), want);
      }
  // Every type's stretch was found, under every set that includes it.
  EXPECT_GT(records, 2000u);
}

// The digests of the sample image's 62 indexes (31 category sets, deep and
// fast), one line each, digested once more. Computed with the walkers as
// they were before any had a fast form.
constexpr char SAMPLE_DIGEST[] = "3745d5213247949dc57a29a6b4be88994af6ac56947cfced0ee131292f31a117";

TEST(SameResults, SampleImageIndexesAreTheOnesPinnedFromBefore) {
  const std::string sample = (fs::path(QM_FIXTURES).parent_path().parent_path() / "sample/sample.img").string();
  ASSERT_TRUE(fs::exists(sample));
  TempDir d;
  int run = 0;
  for (Way w : {Way{"plain", 0}, Way{nullptr, 1}}) {
    for (const char* const* k = kernelkinds(); *k; k++)
      if (w.kernels == nullptr || std::string(w.kernels) != "plain") w.kernels = *k;
    SCOPED_TRACE(w.kernels);
    std::string lines;
    for (int m = 1; m < 32; m++)
      for (int f : {0, 1})
        lines += listof(m) + (f ? " fast " : " deep ") +
                 sha256hex(indexof(sample, d.path / std::to_string(run++), maskof(m), f, w)) + "\n";
    EXPECT_EQ(sha256hex(lines), SAMPLE_DIGEST) << lines;
  }
}

}  // namespace
