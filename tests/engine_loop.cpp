// The scan loop's walk over a source: which offsets are tested, which chunks
// are read, where checkpoints land, and how read and write failures end it.
// Identification is stood in for, so that the walk alone is judged: "OggS"
// marks an offset the candidate test lets through, and the stand-in answers
// what each test plants there.
#include "tests/support/jobs.h"

namespace {

const std::string OGG = "OggS";
constexpr int64_t MIB = 1048576;

struct LoopTest : ::testing::Test {
  TempDir d;
  std::string img;
  void SetUp() override {
    resetengine();
    // These tests follow every checkpoint the loop takes, so none may be
    // replaced by a newer one before it is written.
    checkpointthread = 0;
    carver = harnesscarve;
    mask = TYPE_OGG | TYPE_M4A;
    img = d / "img";
  }
  int scanit() { return runjob(jobscan, img, d.path); }
  int64_t hitsheard() {
    return std::count_if(H.reports.begin(), H.reports.end(), [](const Report& r) { return r.msg == MSG_HIT; });
  }
  std::vector<std::pair<int64_t, uint32_t>> chunkreads(uint32_t minimum = 65537) {
    std::vector<std::pair<int64_t, uint32_t>> out;
    for (auto& r : H.reads)
      if (r.second >= minimum) out.push_back(r);
    return out;
  }
  // Sets the resume position of the existing checkpoint (same key and size).
  void resumeat(int64_t pos) {
    stopping.store(1);
    scanit();  // a stopped job: folder, empty index and a checkpoint at 0
    stopping.store(0);
    std::string p = sessiondir() + "/progress.dat";
    Bytes b = readfile(p);
    ASSERT_EQ(b.size(), 48u);
    std::memcpy(b.data() + 24, &pos, 8);
    writefile(p, b);
  }
};

TEST_F(LoopTest, ResumedDeepScanChunksLookAheadAndLastTestedOffset) {
  const int64_t size = 10485760;
  makeimage(img, size,
            {{4999000, OGG}, {5000000, OGG}, {9191423, OGG}, {10485744, OGG}, {10485748, OGG}});
  resumeat(5000000);
  ASSERT_TRUE(scanit());
  using R = std::pair<int64_t, uint32_t>;
  // The second chunk is read from where the look-ahead's block ends.
  EXPECT_EQ(chunkreads(), (std::vector<R>{{4997120, 4194304}, {9240576, 1245184}}));
  // The look-ahead of the first chunk came through the cache: one 64 KiB
  // block holding bytes 9,191,424 to 9,191,439.
  bool ahead = false;
  for (auto& r : H.reads) ahead = ahead || (r.first == 9175040 && r.second == 65536);
  EXPECT_TRUE(ahead);
  // 9,191,423 straddles the chunk end: its head is completed by the look-ahead.
  EXPECT_EQ(H.tested, (std::vector<int64_t>{5000000, 9191423, 10485744}));
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{5000000, 9191424, 10485760}));
  EXPECT_EQ(statuses()[1], he(TX_RESUMING));
  EXPECT_EQ(laststatus(), he(TX_FINISHED));
}

TEST_F(LoopTest, SourceShorterThanSixteenBytes) {
  makeimage(img, 10, {{0, OGG}});
  ASSERT_TRUE(scanit());
  EXPECT_TRUE(H.tested.empty());
  using R = std::pair<int64_t, uint32_t>;
  EXPECT_EQ(H.reads, (std::vector<R>{{0, 10}, {0, 10}}));  // the key's read, then the one chunk
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(statuses()[1], he(TX_SCANNING));
  EXPECT_EQ(laststatus(), he(TX_FINISHED));
}

TEST_F(LoopTest, CompletedScanStartedAgainReadsNoChunk) {
  makeimage(img, 300000, {{1000, OGG}});
  H.planted[1000] = {500, TYPE_OGG};
  ASSERT_TRUE(scanit());
  ASSERT_TRUE(scanit());
  EXPECT_TRUE(chunkreads(300000).empty());
  EXPECT_TRUE(H.tested.empty());
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{300000}));
  EXPECT_EQ(count(MSG_HIT), 1);  // the earlier find is listed again
  EXPECT_EQ(laststatus(), he(TX_FINISHED));
}

// After a file the walk goes on at its end, whether it was recorded or its
// type was not selected; the fast scan then rounds up to 512. Inside the
// file only its 512-byte boundaries are offered, to see whether another
// file runs out of it (the same type never does).
TEST_F(LoopTest, WalkResumesAfterEachFile) {
  struct Case {
    const char* name;
    int fast;
    int64_t at, length;
    uint32_t type;
    std::vector<int64_t> markers, tested;
    int64_t hits;
  } cases[] = {
      {"deep find", 0, 100, 50, TYPE_OGG, {100, 120, 150}, {100, 150}, 1},
      {"fast find", 1, 1024, 3000, TYPE_OGG, {600, 1024, 2048, 3584, 4096}, {1024, 2048, 3584, 4096}, 1},
      {"deep, type not selected", 0, 100, 50, TYPE_MP4, {100, 120, 150}, {100, 150}, 0},
      {"fast, type not selected", 1, 1024, 3000, TYPE_MP4, {1024, 2048, 4096}, {1024, 2048, 4096}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetengine();
    carver = harnesscarve;
    mask = TYPE_OGG | TYPE_M4A;
    fast = c.fast;
    std::map<int64_t, std::string> at;
    for (int64_t m : c.markers) at[m] = OGG;
    makeimage(img, 8192, at);
    H.planted[c.at] = {c.length, c.type};
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    ASSERT_TRUE(runjob(jobscan, img, d / "dest"));
    EXPECT_EQ(H.tested, c.tested);
    EXPECT_EQ(found, c.hits);
    EXPECT_EQ(count(MSG_HIT), c.hits);
    EXPECT_EQ(fs::file_size(sessiondir() + "/hits.dat"), static_cast<uintmax_t>(24 * c.hits));
  }
}

TEST_F(LoopTest, FileEndingFarBeyondItsChunk) {
  const int64_t end = 4 * MIB + 10 * MIB + 123;
  makeimage(img, 16 * MIB, {{1000, OGG}, {5000000, OGG}, {end, OGG}});
  H.planted[1000] = {end - 1000, TYPE_OGG};
  ASSERT_TRUE(scanit());
  using R = std::pair<int64_t, uint32_t>;
  // The walk reads on through the file, chunk after chunk, to probe its
  // boundaries (5,000,000 is none); until it reaches the file's end, every
  // checkpoint keeps the file's offset. Each chunk after the first reads
  // only what the look-ahead before it did not (its first 64 KiB).
  EXPECT_EQ(chunkreads(), (std::vector<R>{{0, 4194304}, {4259840, 4128768}, {8454144, 4128768}, {12648448, 4128768}}));
  EXPECT_EQ(H.tested, (std::vector<int64_t>{1000, end}));
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{0, 1000, 1000, 1000, 16 * MIB}));
  EXPECT_EQ(count(MSG_HIT), 1);
}

// Whatever identification answers, nothing impossible reaches the index.
TEST_F(LoopTest, ImpossibleAnswersCountAsNothingFound) {
  struct Case {
    const char* name;
    int64_t length;
    uint32_t type;
  } cases[] = {
      {"past the end of the source", 8192 - 100 + 1, TYPE_OGG},
      {"two type bits", 50, TYPE_OGG | TYPE_MP3},
      {"bit 20", 50, 1u << 20},
      {"no type", 50, 0},
      {"negative length", -5, TYPE_OGG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetengine();
    carver = harnesscarve;
    mask = TYPE_ALL;
    makeimage(img, 8192, {{100, OGG}, {120, OGG}});
    H.planted[100] = {c.length, c.type};
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    ASSERT_TRUE(runjob(jobscan, img, d / "dest"));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(H.tested, (std::vector<int64_t>{100, 120}));
  }
}

TEST_F(LoopTest, SkipReadsAFailedChunkAgainInPieces) {
  // A device that fails the large read but answers every smaller one: the
  // chunk is read again in 64 KiB pieces of the source, and nothing is lost.
  makeimage(img, 5 * MIB, {{100, OGG}, {70000, OGG}});
  skip = 1;
  H.onread = [](int64_t off, uint32_t n) { return !(off == 0 && n > 65536); };
  ASSERT_TRUE(scanit());
  using R = std::pair<int64_t, uint32_t>;
  auto failed = std::find(H.reads.begin(), H.reads.end(), R{0, 4194304});
  ASSERT_NE(failed, H.reads.end());
  ASSERT_NE(failed + 1, H.reads.end());
  EXPECT_EQ(*(failed + 1), (R{0, 65536}));
  EXPECT_EQ(H.tested, (std::vector<int64_t>{100, 70000}));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{0, 4 * MIB, 5 * MIB}));
  EXPECT_EQ(laststatus(), he(TX_FINISHED));
}

TEST_F(LoopTest, SkipPassesOverAnUnreadableBlock) {
  makeimage(img, 5 * MIB, {{100, OGG}, {70000, OGG}, {140000, OGG}});
  skip = 1;
  H.onread = [](int64_t off, uint32_t n) { return !(off < 131072 && off + n > 65536); };
  ASSERT_TRUE(scanit());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(H.tested, (std::vector<int64_t>{100, 140000}));
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{0, 4 * MIB, 5 * MIB}));
  EXPECT_EQ(laststatus(), he(TX_FINISHEDERRORS));
  Bytes cp = readfile(sessiondir() + "/progress.dat");
  int64_t saved;
  std::memcpy(&saved, cp.data() + 32, 8);
  EXPECT_EQ(saved, 1);
}

// Unreadable blocks met by one job say nothing of the next one's source: a
// program that ran a scan over a failing disk still reads ahead when it
// then scans one that reads well, bad blocks passed over or not.
TEST_F(LoopTest, AnEarlierJobsUnreadableBlocksLeaveTheReadAheadOn) {
  skip = 1;
  makeimage(img, 9 * MIB, {{100, OGG}});
  H.onread = [](int64_t off, uint32_t n) { return !(off < 131072 && off + n > 65536); };
  ASSERT_TRUE(scanit());
  EXPECT_EQ(errors, 1);
  makeimage(d / "good", 9 * MIB, {{100, OGG}});
  H.onread = nullptr;
  fs::create_directory(d / "again");
  ASSERT_TRUE(runjob(jobscan, d / "good", d / "again"));
  EXPECT_EQ(errors, 0);
  // The chunk at 4 MiB came from the read ahead, past the block its
  // look-ahead read, not from a read of the whole chunk at its turn.
  using R = std::pair<int64_t, uint32_t>;
  EXPECT_EQ(chunkreads(), (std::vector<R>{{0, 4194304}, {4259840, 4128768}, {8454144, 983040}}));
}

TEST_F(LoopTest, StopDuringIdentificationKeepsThatOffset) {
  makeimage(img, 8192, {{100, OGG}, {3000, OGG}, {5000, OGG}});
  H.planted[100] = {50, TYPE_OGG};
  H.planted[3000] = {50, TYPE_OGG};
  H.oncarve = [](int64_t off) {
    if (off == 3000) stopping.store(1);
  };
  EXPECT_FALSE(scanit());
  EXPECT_EQ(H.checkpoints.back(), 3000);
  EXPECT_EQ(found, 1);  // nothing found after the request is recorded
  // The reports end: the loop's stop text, the position, the job's stop text, the end.
  ASSERT_GE(H.reports.size(), 4u);
  auto n = H.reports.size();
  EXPECT_EQ(H.reports[n - 4].text, he(TX_LOOPSTOPPED));
  EXPECT_EQ(H.reports[n - 3].msg, MSG_UPDATE);
  EXPECT_EQ(H.reports[n - 2].text, he(TX_SCANSTOPPED));
  EXPECT_EQ(H.reports[n - 1].msg, MSG_DONE);

  H.oncarve = nullptr;
  stopping.store(0);
  ASSERT_TRUE(scanit()) << laststatus();
  EXPECT_EQ(H.tested, (std::vector<int64_t>{3000, 5000}));
  EXPECT_EQ(found, 2);
}

// A read that fails because the user asked to stop is no bad block and no
// read error: the job stops, and the checkpoint keeps the position.
TEST_F(LoopTest, ReadFailingBecauseOfAStopIsAStop) {
  for (int withskip : {0, 1}) {
    for (int where : {0, 1}) {  // 0: the chunk read, 1: the look-ahead
      SCOPED_TRACE(withskip * 10 + where);
      resetengine();
      carver = harnesscarve;
      mask = TYPE_OGG;
      skip = withskip;
      makeimage(img, 9 * MIB, {{100, OGG}, {5 * MIB, OGG}});
      fs::remove_all(d.path / "dest");
      fs::create_directory(d.path / "dest");
      // The chunk at 4 MiB: read ahead from its second block on (the
      // look-ahead read the first), or whole where nothing was read ahead.
      // The look-ahead at 8 MiB reads one block.
      auto target = [where](int64_t off, uint32_t c) {
        if (where == 0) return c > 65536 && (off == 4 * MIB || off == 4 * MIB + 65536);
        return off == 8 * MIB && c == 65536;
      };
      // A cancelled read fails, and so does every read after it while the
      // stop is under way.
      H.onread = [&](int64_t off, uint32_t c) {
        if (target(off, c)) stopping.store(1);
        return stopping.load() ? 0 : 1;
      };
      EXPECT_FALSE(runjob(jobscan, img, d / "dest"));
      EXPECT_EQ(errors, 0);
      for (auto& s : statuses())
        for (Text readerror : {TX_READFAILED, TX_LOOKAHEADFAILED, TX_VERIFYFAILED})
          EXPECT_NE(s.rfind(he(readerror), 0), 0u) << s;
      EXPECT_EQ(laststatus(), he(TX_SCANSTOPPED));
      Bytes cp = readfile(sessiondir() + "/progress.dat");
      int64_t pos;
      std::memcpy(&pos, cp.data() + 24, 8);
      if (where == 0) {
        // The chunk at 4 MiB is read ahead while the first one is tested:
        // the stop lands somewhere in that test, or just after it.
        EXPECT_LE(pos, 4 * MIB);
      } else {
        EXPECT_EQ(pos, 4 * MIB);
      }
    }
  }
}

// Each failure ends the job with its text, shown once, and leaves the last
// checkpoint and every record written before it on disk.
TEST_F(LoopTest, FailuresEndTheJobAndKeepWhatWasSaved) {
  struct Case {
    const char* name;
    int withskip;
    std::function<int(int64_t, uint32_t)> onread, onwrite;
    std::string text;
    int64_t checkpoint;  // position left in progress.dat
  } cases[] = {
      // (The look-ahead read its first block.)
      {"chunk read", 0, [](int64_t o, uint32_t n) { return !((o == 4 * MIB || o == 4 * MIB + 65536) && n > 65536); },
       nullptr,
       he(TX_READFAILED, 5), 4 * MIB},
      // The look-ahead's own bytes, read through the cache, cannot be read.
      {"look-ahead read", 0, [](int64_t o, uint32_t n) { return !(o <= 4 * MIB && o + n > 4 * MIB && n <= 65536); },
       nullptr,
       he(TX_LOOKAHEADFAILED, 5), 0},
      // The find just before 8 MiB reads past its chunk, through the cache
      // (every read of identification, for this case), and its own bytes
      // there cannot be read.
      {"read during identification", 0,
       [](int64_t o, uint32_t n) { return !(o < 8 * MIB && o + n > 8 * MIB - 20 && n <= 65536); }, nullptr,
       he(TX_VERIFYFAILED, 5), 4 * MIB},
      {"record write", 0, nullptr, [](int64_t o, uint32_t n) { return harnesscheckpoint || !(o <= 24 && o + n > 24); },
       he(TX_RECORDFAILED, 28), 4 * MIB},
      {"checkpoint after a chunk", 0, nullptr,
       [k = 0](int64_t, uint32_t) mutable { return !(harnesscheckpoint && ++k == 3); },
       he(TX_CHECKPOINTFAILED, 28), 4 * MIB},
      {"first checkpoint", 0, nullptr, [](int64_t, uint32_t) { return !harnesscheckpoint; },
       he(TX_FIRSTCHECKPOINT, 28), -1},
      {"checkpoint after a chunk with an unreadable block", 1,
       [](int64_t o, uint32_t) { return !(o >= 4 * MIB && o < 4 * MIB + 65536); },
       [k = 0](int64_t, uint32_t) mutable { return !(harnesscheckpoint && ++k == 3); },
       he(TX_CHECKPOINTFAILED, 28), 4 * MIB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetengine();
    checkpointthread = 0;
    carver = harnesscarve;
    mask = TYPE_OGG;
    skip = c.withskip;
    // The failing read during identification is a second read of bytes
    // the chunk holds: only the cache reads them again.
    heldreads = c.text == he(TX_VERIFYFAILED, 5) ? 0 : 1;
    // Finds at 100 and inside the second chunk (5 MiB), a third after it,
    // and a fourth whose reads cross the second chunk's end.
    makeimage(img, 9 * MIB, {{100, OGG}, {5 * MIB, OGG}, {6 * MIB, OGG}, {8 * MIB - 20, OGG}});
    H.planted[100] = {50, TYPE_OGG};
    H.planted[5 * MIB] = {50, TYPE_OGG};
    H.planted[6 * MIB] = {50, TYPE_OGG};
    H.planted[8 * MIB - 20] = {50, TYPE_OGG};
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    H.onread = c.onread;
    H.onwrite = c.onwrite;
    EXPECT_FALSE(runjob(jobscan, img, d / "dest"));
    auto s = statuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), c.text), 1);
    EXPECT_EQ(s.back(), c.text);
    Bytes cp = readfile(sessiondir() + "/progress.dat");
    if (c.checkpoint < 0) {
      EXPECT_TRUE(cp.empty());
      continue;
    }
    ASSERT_EQ(cp.size(), 48u);
    int64_t pos, counted;
    std::memcpy(&pos, cp.data() + 24, 8);
    std::memcpy(&counted, cp.data() + 40, 8);
    EXPECT_EQ(pos, c.checkpoint);
    EXPECT_EQ(fs::file_size(sessiondir() + "/hits.dat"), static_cast<uintmax_t>(24 * found));
    EXPECT_EQ(hitsheard(), found);
    EXPECT_LE(counted, found);
    EXPECT_FALSE(fs::exists(sessiondir() + "/progress.tmp"));
  }
}

// Records of many finds in one chunk reach the index several at a time;
// the front end hears of each find once its record is written, in order,
// and a write that fails leaves the index, the count and the list agreeing.
TEST_F(LoopTest, ManyFindsInOneChunkAreWrittenAndHeardInOrder) {
  std::map<int64_t, std::string> plants;
  std::vector<int64_t> offsets;
  for (int64_t at = 1000; offsets.size() < 5000; at += 200) {
    plants[at] = OGG;
    offsets.push_back(at);
    H.planted[at] = {100, TYPE_OGG};
  }
  makeimage(img, 2 * MIB, plants);
  struct Case {
    const char* name;
    int64_t failfrom;  // the first record whose write fails; -1: none
  } cases[] = {{"every write succeeds", -1}, {"a write from record 3000 on fails", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d.path / "dest");
    fs::create_directory(d.path / "dest");
    H.reports.clear();
    H.onwrite = [&c](int64_t o, uint32_t n) { return !(!harnesscheckpoint && c.failfrom >= 0 && (o + n) / 24 > c.failfrom); };
    EXPECT_EQ(runjob(jobscan, img, d / "dest"), c.failfrom < 0);
    const int64_t kept = found;
    if (c.failfrom < 0)
      EXPECT_EQ(kept, 5000);
    else
      EXPECT_LE(kept, c.failfrom);
    Bytes index = readfile(sessiondir() + "/hits.dat");
    ASSERT_EQ(index.size(), static_cast<size_t>(24 * kept));
    std::vector<int64_t> written, heard;
    for (size_t i = 0; i < index.size(); i += 24) {
      int64_t o;
      std::memcpy(&o, index.data() + i, 8);
      written.push_back(o);
    }
    for (const Report& r : H.reports)
      if (r.msg == MSG_HIT) heard.push_back(r.hit.offset);
    const std::vector<int64_t> expected(offsets.begin(), offsets.begin() + kept);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(heard, expected);
  }
}

TEST_F(LoopTest, SkipCountsAReadErrorDuringIdentificationAndUsesTheResult) {
  makeimage(img, 5 * MIB, {{100, OGG}, {4 * MIB - 20, OGG}});
  skip = 1;
  H.planted[100] = {50, TYPE_OGG};
  H.planted[4 * MIB - 20] = {50, TYPE_OGG};
  // The stand-in's own read of the second find crosses its chunk's end.
  // The scan would answer its bytes inside the chunk from the scan buffer;
  // here every read goes through the cache, so that it reads them again,
  // and they cannot be read this time: the chunk itself read well.
  heldreads = 0;
  H.onread = [](int64_t o, uint32_t n) { return !(o < 4 * MIB && o + n > 4 * MIB - 20 && n <= 65536); };
  ASSERT_TRUE(scanit());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(found, 2);
  EXPECT_EQ(laststatus(), he(TX_FINISHEDERRORS));
}

}  // namespace
