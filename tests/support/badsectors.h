#pragma once
// Layouts of unreadable sectors around real files, shared by the tests that
// inject read errors behind the engine and those that get them from the
// kernel (the FUSE fault file system): the image, the table of layouts, and
// what a scan and a restore with skipping must make of each.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/unreadable.h"
#include "tests/support/jobs.h"

namespace badsectors {

constexpr int64_t MiB = 1048576;
constexpr int64_t K64 = 65536;
constexpr int64_t SIZE = 9 * MiB;  // three chunks: 4 MiB, 4 MiB, 1 MiB

struct Planted {
  int64_t at;
  const char* fixture;
  int64_t length;
};
// At odd offsets: the MKV crosses the second chunk's end, so that its
// identification reads the next block through the cache. The PDF and the
// archive end on a sector boundary: their end searches read on past it.
constexpr int64_t PDF_END = 2 * MiB + 102400, ZIP_END = 2 * MiB + 524288;
inline const std::vector<Planted> PLANTS = {
    {1 * MiB + 777, "pictures/baseline.jpg", 1932},
    {PDF_END - 2433, "documents/onerevision.pdf", 2433},
    {ZIP_END - 1602, "documents/deflated.zip", 1602},
    {5 * MiB + 1234, "pictures/interlaced.png", 3163},
    {6 * MiB + 300, "pictures/still87a.gif", 568},
    {8 * MiB - 3000, "video/clip.mkv", 7786},
};
constexpr int64_t PNG_AT = 5 * MiB + 1234, PNG_END = PNG_AT + 3163;
constexpr int64_t JPG_AT = 1 * MiB + 777, JPG_END = JPG_AT + 1932;
// The 4 KiB that hold the GIF.
constexpr int64_t GIF_ISLAND = 6 * MiB;

inline std::vector<uint8_t> image() {
  std::vector<jobs::Plant> p;
  for (const Planted& x : PLANTS) p.push_back({x.at, x.fixture});
  return jobs::image(SIZE, p);
}

struct Bad {
  int64_t from, length;  // whole sectors
};
struct Layout {
  const char* name;
  std::vector<Bad> bads;
};

// The planted types: pictures, videos, documents and archives.
constexpr uint32_t MASK = CAT_PICTURES | CAT_VIDEOS | CAT_DOCUMENTS | CAT_ZIP;

inline int64_t sectorof(int64_t at) { return at / 512 * 512; }

inline const std::vector<Layout>& layouts() {
  static const std::vector<Layout> table = {
      {"one sector", {{2 * MiB + 7 * 512, 512}}},
      {"two sectors across a chunk edge", {{4 * MiB - 512, 1024}}},
      {"4 KiB at an odd offset", {{3 * MiB + 3 * 512, 4096}}},
      {"64 KiB starting 2 KiB after a find", {{sectorof(JPG_END) + 512 + 2048, K64}}},
      {"1 MiB at an odd offset after a find", {{6 * MiB + 1536, MiB}}},
      {"a sector inside a find", {{sectorof(PNG_AT + 1000), 512}}},
      {"the sector just before a find", {{sectorof(PNG_AT) - 512, 512}}},
      {"the sector just after a find", {{sectorof(PNG_END) + 512, 512}}},
      {"a sector in a find's 64 KiB block", {{5 * MiB + 40960, 512}}},
      {"a sector in the block after a find that crosses a chunk", {{8 * MiB + 30208, 512}}},
      {"a find between two stretches", {{sectorof(JPG_AT) - 4096, 4096}, {sectorof(JPG_END) + 512, 4096}}},
      // The stretch's middle sector lies in the second run, the sectors
      // next to its ends in the runs: only scraping finds the island.
      {"a find on an island between two runs", {{GIF_ISLAND - 4096, 4096}, {GIF_ISLAND + 4096, 16384}}},
      {"the sector just after a PDF's end marker", {{PDF_END, 512}}},
      {"a sector in the PDF's end search, 1 KiB on", {{PDF_END + 1024, 512}}},
      {"the sector just after an archive's end record", {{ZIP_END, 512}}},
  };
  return table;
}

// The maximal runs of a layout (its stretches merged where they touch).
inline int64_t runs(const std::vector<Bad>& bads) {
  std::vector<Bad> b = bads;
  std::sort(b.begin(), b.end(), [](const Bad& x, const Bad& y) { return x.from < y.from; });
  int64_t n = 0, end = -1;
  for (const Bad& x : b) {
    if (x.from > end) n++;
    end = std::max(end, x.from + x.length);
  }
  return n;
}

// The maximal runs of stretches, in order: offset and length.
inline std::vector<std::pair<int64_t, int64_t>> merged(std::vector<Bad> b) {
  std::sort(b.begin(), b.end(), [](const Bad& x, const Bad& y) { return x.from < y.from; });
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Bad& x : b) {
    if (!out.empty() && x.from <= out.back().first + out.back().second)
      out.back().second = std::max(out.back().first + out.back().second, x.from + x.length) - out.back().first;
    else
      out.push_back({x.from, x.length});
  }
  return out;
}

// The runs "unreadable.dat" in the scan's folder holds for its checkpoint;
// {-1, verdict} when it holds none that match.
inline std::vector<std::pair<int64_t, int64_t>> keptplaces() {
  std::vector<Stretch> kept;
  Handle dir = folderopen(session);
  int verdict = keptruns(dir, key, driveSize, &kept);
  fileclose(dir);
  if (verdict != RUNS_KEPT) return {{-1, verdict}};
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Stretch& r : kept) out.push_back({r.offset, r.length});
  return out;
}

inline bool readable(const Planted& p, const std::vector<Bad>& bads) {
  for (const Bad& b : bads)
    if (b.from < p.at + p.length && p.at < b.from + b.length) return false;
  return true;
}

// The finds a scan must make over the layout: every planted file whose own
// bytes can all be read, with its exact length.
inline std::vector<std::pair<int64_t, int64_t>> wanted(const std::vector<Bad>& bads) {
  std::vector<std::pair<int64_t, int64_t>> w;
  for (const Planted& p : PLANTS)
    if (readable(p, bads)) w.push_back({p.at, p.length});
  return w;
}

// Scans (skipping) and restores with the settings given, then checks that
// every readable find was found with its length and restored byte for
// byte, and that errors counts the layout's runs.
inline void scanandrestore(const Layout& l, jobs::Settings s, const std::vector<uint8_t>& bytes) {
  s.skip = 1;
  s.mask = MASK;
  jobs::Report r = jobs::run(jobscan, s);
  EXPECT_TRUE(r.completed) << jobs::texts(r);
  EXPECT_EQ(errors, runs(l.bads));
  // Beside the checkpoint, the places of exactly those runs.
  EXPECT_EQ(keptplaces(), merged(l.bads));
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const Hit& h : r.hits) got.push_back({h.offset, h.length});
  // A find with an unreadable sector inside may or may not be found (its
  // walker need not read every byte); every readable one must be.
  for (const auto& w : wanted(l.bads))
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << "missing find at " << w.first;

  keepGoing = 1;
  jobs::Report restored = jobs::run(joball, s);
  keepGoing = 0;
  EXPECT_TRUE(restored.completed) << jobs::texts(restored);
  for (const Planted& p : PLANTS) {
    if (!readable(p, l.bads)) continue;
    char16_t name[TEXTMAX];
    uint32_t type = 0;
    for (const Hit& h : r.hits)
      if (h.offset == p.at) type = h.type;
    filename(name, static_cast<uint64_t>(p.at), type, u"Recovered_");
    auto copy = jobs::readall(fs::path(jobs::sessiondir()) / jobs::utf8(name));
    ASSERT_EQ(static_cast<int64_t>(copy.size()), p.length) << p.fixture;
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin() + p.at)) << p.fixture;
  }
}

}  // namespace badsectors
