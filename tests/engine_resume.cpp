// A scan stopped at any moment and resumed, as often as it takes, leaves
// the same index and checkpoint as one uninterrupted scan.
#include <atomic>

#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;

// Real picture files made by real tools, planted in random bytes; one of
// them straddles the first chunk boundary.
Bytes pictureimage() {
  const char* files[] = {"pictures/baseline.jpg", "pictures/ancillary.png", "pictures/still87a.gif",
                         "pictures/truecolor24.bmp", "pictures/progressive.jpg", "pictures/interlaced.png",
                         "pictures/palette8.bmp", "pictures/animated89a.gif"};
  int64_t at[] = {1001, 700001, 4 * MIB - 777, 4 * MIB + 12345, 5 * MIB + 3, 6 * MIB + 511, 8 * MIB + 1, 9 * MIB - 5000};
  Bytes img = randombytes(static_cast<size_t>(9 * MIB + 4321), 99);
  for (size_t i = 0; i < std::size(files); i++) {
    Bytes f = readfixture(files[i]);
    std::copy(f.begin(), f.end(), img.begin() + at[i]);
  }
  return img;
}

// Scan threads call identification too, all at once.
std::atomic<int> carvecalls{0};
int stopatcall = -1;
CarveResult stoppingcarver(const SourceView* v, int64_t off, const uint8_t* head, uint32_t m) {
  if (++carvecalls == stopatcall) stopping.store(1);
  return identify(v, off, head, m);
}

TEST(Resume, StopsAtManyMomentsGiveTheUninterruptedResult) {
  TempDir d;
  writefile(d / "img", pictureimage());
  resetengine();
  mask = CAT_PICTURES;
  fs::create_directory(d / "whole");
  ASSERT_TRUE(runjob(jobscan, d / "img", d / "whole"));
  Bytes hits = readfile(sessiondir() + "/hits.dat");
  Bytes progress = readfile(sessiondir() + "/progress.dat");
  ASSERT_GE(hits.size(), 24u * 8) << "every planted picture is found";
  int64_t updates = count(MSG_UPDATE), finds = count(MSG_HIT);

  struct Moment {
    const char* kind;
    int n;
  };
  std::vector<Moment> moments;
  for (int n = 1; n <= updates; n += 2) moments.push_back({"update", n});
  for (int n = 1; n <= finds; n += 3) moments.push_back({"find", n});
  for (int n : {1, 2, 5, 9, 17}) moments.push_back({"identification", n});

  // The loop alone, and with scan threads working ahead of it.
  for (int n : {1, 3, 8})
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::string(m.kind) + " " + std::to_string(m.n) + ", " + std::to_string(n) + " threads");
    fs::remove_all(d / "parts");
    fs::create_directory(d / "parts");
    resetengine();
    threads = n;
    mask = CAT_PICTURES;
    int seen = 0;
    if (std::string(m.kind) == "identification") {
      carvecalls = 0;
      stopatcall = m.n;
      carver = stoppingcarver;
    } else {
      uint32_t which = std::string(m.kind) == "update" ? MSG_UPDATE : MSG_HIT;
      H.onreport = [&, which](const Report& r) {
        if (r.msg == which && ++seen == m.n) stopping.store(1);
      };
    }
    int runs = 0;
    while (!runjob(jobscan, d / "img", d / "parts")) {
      ASSERT_EQ(laststatus(), he(TX_SCANSTOPPED));
      H.onreport = nullptr;
      carver = identify;
      stopping.store(0);
      ASSERT_LT(++runs, 3);
    }
    EXPECT_EQ(readfile(sessiondir() + "/hits.dat"), hits);
    EXPECT_EQ(readfile(sessiondir() + "/progress.dat"), progress);
  }
  threads = 1;
}

// A load job reports exactly the finds the scan left, in order, and leaves
// the scan's files as they were; it reads the source only for its key, and a
// scan after it resumes where the first one ended. A load of a stopped scan
// reports the finds so far, and the resumed scan still gives the whole
// result.
TEST(Resume, LoadReportsTheFindsAndReadsNoFurther) {
  TempDir d;
  writefile(d / "img", pictureimage());
  for (int stopped : {0, 1}) {
    SCOPED_TRACE(stopped ? "stopped scan" : "finished scan");
    std::string dest = d / (stopped ? "stopped" : "finished");
    fs::create_directory(dest);
    resetengine();
    mask = CAT_PICTURES;
    int finds = 0;
    if (stopped)
      H.onreport = [&](const Report& r) {
        if (r.msg == MSG_HIT && ++finds == 3) stopping.store(1);
      };
    EXPECT_EQ(runjob(jobscan, d / "img", dest), stopped ? 0 : 1);
    std::vector<Hit> scanned;
    for (auto& r : H.reports)
      if (r.msg == MSG_HIT) scanned.push_back(r.hit);
    Bytes hits = readfile(sessiondir() + "/hits.dat");
    Bytes progress = readfile(sessiondir() + "/progress.dat");

    resetengine();
    mask = CAT_PICTURES;
    ASSERT_TRUE(runjob(jobload, d / "img", dest)) << laststatus();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(found, static_cast<int64_t>(scanned.size()));
    std::vector<Hit> loaded;
    for (auto& r : H.reports)
      if (r.msg == MSG_HIT) loaded.push_back(r.hit);
    ASSERT_EQ(loaded.size(), scanned.size());
    for (size_t i = 0; i < loaded.size(); i++) EXPECT_EQ(std::memcmp(&loaded[i], &scanned[i], sizeof(Hit)), 0);
    EXPECT_EQ(count(MSG_CLEAR), 1);
    EXPECT_TRUE(H.checkpoints.empty());
    for (auto& [offset, n] : H.reads) EXPECT_LE(n, static_cast<uint32_t>(BLOCK)) << "a chunk read at " << offset;
    EXPECT_EQ(readfile(sessiondir() + "/hits.dat"), hits);
    EXPECT_EQ(readfile(sessiondir() + "/progress.dat"), progress);

    if (stopped) {
      resetengine();
      mask = CAT_PICTURES;
      ASSERT_TRUE(runjob(jobscan, d / "img", dest));
      EXPECT_EQ(readfile(sessiondir() + "/hits.dat"), readfile(d / "finished" + "/" + fs::path(sessiondir()).filename().string() + "/hits.dat"));
    }
  }
}

}  // namespace
