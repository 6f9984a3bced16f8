// Disk images written by the file systems' own drivers (ext4, FAT32, exFAT,
// NTFS; tests/fixtures/fs/make.sh makes them at test time), with files
// fragmented on purpose and files deleted: every file that lies whole and
// contiguous in an image, deleted or not, is found with its exact offset,
// length and type, by the deep and by the fast scan, unless it lies wholly
// inside the extent a fragmented file's first piece declares. Skipped, with the
// reason, where root, loop devices or the drivers' tools are missing.
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "tests/support/jobs.h"

namespace {

struct File {
  std::string name;
  Bytes bytes;
  uint32_t type;
};

struct Where {
  int64_t offset, length;
  uint32_t type;
  std::string name;
};

std::vector<Hit> hitsof(const std::string& folder) {
  Bytes b = readfile(folder + "/hits.dat");
  std::vector<Hit> out(b.size() / 24);
  for (size_t i = 0; i < out.size(); i++) std::memcpy(&out[i], b.data() + 24 * i, 24);
  return out;
}

// The files the script wrote that identification finds, on their own, as
// exactly themselves: only those can be expected back byte for byte.
std::vector<File> wholefiles(const fs::path& folder, std::vector<std::string>* left) {
  std::vector<File> out;
  std::set<fs::path> names;
  for (auto& e : fs::directory_iterator(folder)) names.insert(e.path());
  for (const fs::path& p : names) {
    Bytes b = readfile(p.string());
    MemSource src{b};
    CarveResult r = identifyat(src, 0, TYPE_ALL);
    if (r.length == static_cast<int64_t>(b.size()))
      out.push_back({p.filename().string(), b, r.type});
    else
      left->push_back(p.filename().string());
  }
  return out;
}

// Every place where a file lies whole, starting on a 512-byte boundary (file
// systems start files on cluster boundaries); also the places where only a
// file's first 4 KiB lie: a first piece, the file fragmented.
std::vector<Where> contiguous(const Bytes& img, const std::vector<File>& files, std::vector<int64_t>* pieces) {
  std::vector<Where> out;
  pieces->clear();
  for (size_t at = 0; at + 16 <= img.size(); at += 512) {
    for (const File& f : files) {
      size_t head = f.bytes.size() < 4096 ? f.bytes.size() : 4096;
      if (at + head > img.size() || std::memcmp(img.data() + at, f.bytes.data(), head) != 0) continue;
      if (at + f.bytes.size() <= img.size() && std::memcmp(img.data() + at, f.bytes.data(), f.bytes.size()) == 0)
        out.push_back({static_cast<int64_t>(at), static_cast<int64_t>(f.bytes.size()), f.type, f.name});
      else if (f.bytes.size() > 4096)
        pieces->push_back(static_cast<int64_t>(at));
    }
  }
  return out;
}

TEST(FileSystemImages, EveryContiguousFileFoundExactlyDeepAndFast) {
  TempDir d;
  std::string script = std::string(QM_FIXTURES) + "/fs/make.sh";
  std::string cmd = "bash '" + script + "' '" + (d / "fs") + "' 2>'" + (d / "make.log") + "'";
  int rc = std::system(cmd.c_str());
  std::string log;
  for (uint8_t c : readfile(d / "make.log")) log += static_cast<char>(c);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "file system images not made: " << log;
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << log;

  std::vector<std::string> left;
  std::vector<File> files = wholefiles(d.path / "fs" / "files", &left);
  ASSERT_GE(files.size(), 20u);
  for (const std::string& n : left) std::printf("not expected whole (not found alone as itself): %s\n", n.c_str());

  // The script leaves only scattered holes for its second round, but where
  // each file lands is the driver's choice: ext4's allocator, whose per-CPU
  // reservations follow the scheduler, sometimes fits every file whole.
  // Across the four file systems some files always come out in pieces.
  int fragmented = 0;
  for (const char* kind : {"ext4", "fat32", "exfat", "ntfs"}) {
    SCOPED_TRACE(kind);
    std::string img = (d.path / "fs" / (std::string(kind) + ".img")).string();
    Bytes bytes = readfile(img);
    ASSERT_FALSE(bytes.empty());
    std::vector<int64_t> pieces;
    std::vector<Where> want = contiguous(bytes, files, &pieces);
    bytes = Bytes();
    std::printf("%s: %zu files lie whole, %zu first pieces of fragmented files\n", kind, want.size(), pieces.size());
    EXPECT_GE(want.size(), 16u);
    fragmented += static_cast<int>(pieces.size());
    for (int f : {0, 1}) {
      SCOPED_TRACE(f ? "fast" : "deep");
      resetengine();
      mask = TYPE_ALL;
      fast = f;
      fs::path dest = d.path / (std::string(kind) + (f ? "-fast" : "-deep"));
      fs::create_directories(dest);
      ASSERT_TRUE(runjob(jobscan, img, dest)) << laststatus();
      std::vector<Hit> hits = hitsof(sessiondir());
      for (const Where& w : want) {
        bool exact = false, hidden = false;
        std::string cover = "nothing";
        for (const Hit& h : hits) {
          if (h.offset == w.offset && h.length == w.length && h.type == w.type) exact = true;
          // A fragmented file's first piece is found as long as its own
          // structure says, and is cut only where a file begins that runs
          // past that end: a file lying wholly inside stays hidden in it.
          if (std::find(pieces.begin(), pieces.end(), h.offset) != pieces.end() && h.offset < w.offset &&
              w.offset + w.length <= h.offset + h.length)
            hidden = true;
          if (h.offset <= w.offset && w.offset < h.offset + h.length) {
            char text[96];
            std::snprintf(text, sizeof text, "a find at %lld of %lld bytes, type %#x", static_cast<long long>(h.offset),
                          static_cast<long long>(h.length), h.type);
            cover = text;
          }
        }
        if (!exact && hidden)
          std::printf("%s at %lld lies wholly inside %s, a fragmented file's first piece\n", w.name.c_str(),
                      static_cast<long long>(w.offset), cover.c_str());
        else
          EXPECT_TRUE(exact) << w.name << " at " << w.offset << " (" << w.length << " bytes): " << cover;
      }
    }
  }
  EXPECT_GE(fragmented, 6) << "the script fragments files on purpose";
}

}  // namespace
