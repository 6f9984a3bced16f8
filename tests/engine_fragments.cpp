// A find ends where a file of another type begins on a 512-byte boundary
// inside it and runs past its end: file systems start files on those
// boundaries, so such a file shows that the find's own file was fragmented
// there. Real files on boundaries first, then the walk itself with a
// stand-in for identification: what cuts and what does not, stops, read
// failures and resumes in the middle of the probing.
#include "tests/support/jobs.h"

namespace {

constexpr int64_t MIB = 1048576;

std::vector<Hit> hitsfile() {
  Bytes b = readfile(sessiondir() + "/hits.dat");
  std::vector<Hit> out(b.size() / 24);
  for (size_t i = 0; i < out.size(); i++) std::memcpy(&out[i], b.data() + 24 * i, 24);
  return out;
}

struct Want {
  int64_t offset, length;
  uint32_t type;
  bool operator==(const Want& o) const { return offset == o.offset && length == o.length && type == o.type; }
};
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.offset << ", " << w.length << ", 0x" << std::hex << w.type << std::dec << "}";
}
std::vector<Want> wants() {
  std::vector<Want> out;
  for (const Hit& h : hitsfile()) out.push_back({h.offset, h.length, h.type});
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)); }

// Offset of the n-th (from 0) occurrence of what in b at or after from.
size_t nth(const Bytes& b, const std::string& what, int n, size_t from = 1) {
  for (size_t i = from; i + what.size() <= b.size(); i++)
    if (std::memcmp(b.data() + i, what.data(), what.size()) == 0 && n-- == 0) return i;
  ADD_FAILURE() << "no " << what;
  return 0;
}

// Pieces of files laid into a zero-filled image.
struct Piece {
  int64_t at;
  Bytes bytes;
};
void layimage(const std::string& path, int64_t size, const std::vector<Piece>& pieces) {
  Bytes img(static_cast<size_t>(size), 0);
  for (const Piece& p : pieces) std::copy(p.bytes.begin(), p.bytes.end(), img.begin() + p.at);
  writefile(path, img);
}

const std::string FRAME = "\xFF\xFB";  // the sync and header bits of every frame of the CBR stream

struct RealCase {
  const char* name;
  std::function<std::vector<Piece>()> pieces;
  std::function<std::vector<Want>()> want;
  int fasttoo;  // every find starts on a multiple of 512, so the fast scan finds the same
};

// The cases on real files. Each image is what a file system leaves
// behind: files starting on 512-byte boundaries, a fragmented file's first
// piece followed by another file.
TEST(Fragments, RealFilesOnBoundaries) {
  Bytes wav = readfixture("audio/wav16-stereo.wav");
  Bytes mp3 = readfixture("music/mp3_cbr_mpeg1_id3v23_id3v1.mp3");
  Bytes plain = readfixture("music/mp3_cbr_mpeg1_notag.mp3");
  Bytes mov = readfixture("fragments/mjpeg.mov");
  Bytes zip = readfixture("fragments/photo-stored.zip");
  Bytes jpeg = readfixture("pictures/baseline.jpg");
  Bytes ogg = readfixture("music/ogg_vorbis.ogg");
  // The stream from its fifth frame on, cut at 5,120 bytes: its last frame
  // begins before the cut and runs on into whatever follows.
  size_t fifth = nth(plain, FRAME, 4, 0);
  Bytes midstream = slice(plain, fifth, fifth + 5120);
  size_t picture = nth(zip, "\xFF\xD8\xFF", 0);
  // A frame and a page that are not the first, put on a boundary.
  size_t frame = nth(mp3, FRAME, 6, 0), page = nth(ogg, "OggS", 1);
  int64_t mp3at = 8192 - static_cast<int64_t>(frame) % 512, oggat = 8192 - static_cast<int64_t>(page) % 512;
  ASSERT_EQ(slice(zip, picture, picture + jpeg.size()), jpeg);

  const RealCase cases[] = {
      {"a WAV's declared size runs over the MP3 after its first piece",
       [&] { return std::vector<Piece>{{4096, slice(wav, 0, 4096)}, {8192, mp3}}; },
       [&] { return std::vector<Want>{{4096, 4096, TYPE_WAV}, {8192, int64_t(mp3.size()), TYPE_MP3}}; }, 1},
      {"a mid-stream MP3's last frame runs into a movie of JPEG frames",
       [&] { return std::vector<Piece>{{1024, midstream}, {6144, mov}}; },
       [&] { return std::vector<Want>{{1024, 5120, TYPE_MP3}, {6144, int64_t(mov.size()), TYPE_MOV}}; }, 1},
      {"a JPEG stored in an archive ends inside it",
       [&] { return std::vector<Piece>{{1536 - int64_t(picture), zip}}; },
       [&] { return std::vector<Want>{{1536 - int64_t(picture), int64_t(zip.size()), TYPE_ZIP}}; }, 0},
      {"an MP3 frame on a boundary inside its stream",
       [&] { return std::vector<Piece>{{mp3at, mp3}}; },
       [&] { return std::vector<Want>{{mp3at, int64_t(mp3.size()), TYPE_MP3}}; }, 0},
      {"an Ogg page on a boundary inside its stream",
       [&] { return std::vector<Piece>{{oggat, ogg}}; },
       [&] { return std::vector<Want>{{oggat, int64_t(ogg.size()), TYPE_OGG}}; }, 0},
  };
  for (const RealCase& c : cases) {
    for (int f : {0, 1}) {
      if (f && !c.fasttoo) continue;
      SCOPED_TRACE(std::string(c.name) + (f ? ", fast" : ", deep"));
      TempDir d;
      layimage(d / "img", 64 * 1024, c.pieces());
      resetengine();
      fast = f;
      ASSERT_TRUE(runjob(jobscan, d / "img", d.path));
      EXPECT_EQ(wants(), c.want());
    }
  }
}

// A shortened find is restored and previewed as it was recorded, byte for
// byte, and the file that ran out of it whole; the unchanged source never
// gets the changed-file text.
TEST(Fragments, ShortenedFindRestoresAndPreviewsAsRecorded) {
  Bytes wav = readfixture("audio/wav16-stereo.wav");
  Bytes mp3 = readfixture("music/mp3_cbr_mpeg1_id3v23_id3v1.mp3");
  TempDir d;
  layimage(d / "img", 64 * 1024, {{4096, slice(wav, 0, 4096)}, {8192, mp3}});
  resetengine();
  mask = TYPE_WAV | TYPE_MP3;
  ASSERT_TRUE(runjob(jobscan, d / "img", d.path));
  ASSERT_EQ(wants(), (std::vector<Want>{{4096, 4096, TYPE_WAV}, {8192, int64_t(mp3.size()), TYPE_MP3}}));

  ASSERT_TRUE(runjob(joball, d / "img", d.path)) << laststatus();
  EXPECT_EQ(readfile(sessiondir() + SEP + "Recovered_1000.wav"), slice(wav, 0, 4096));
  EXPECT_EQ(readfile(sessiondir() + SEP + "Recovered_2000.mp3"), mp3);
  previewIndex = 0;
  ASSERT_TRUE(runjob(jobpreview, d / "img", d.path)) << laststatus();
  EXPECT_EQ(readfile(sessiondir() + SEP + "Preview_1000.wav"), slice(wav, 0, 4096));

  // Without the MP3 the same record no longer holds: the WAV runs whole.
  Bytes img = readfile(d / "img");
  std::fill(img.begin() + 8192, img.begin() + 8192 + 16, 0);
  writefile(d / "img", img);
  fs::remove(sessiondir() + SEP + "Preview_1000.wav");
  runjob(jobpreview, d / "img", d.path);
  EXPECT_TRUE(laststatus() == he(TX_FILECHANGED) ||
              laststatus() == he(TX_SOURCECHANGED))
      << laststatus();
  EXPECT_FALSE(fs::exists(sessiondir() + SEP + "Preview_1000.wav"));
}

// The walk with a stand-in for identification: "OggS" marks an offset the
// candidate test lets through, and each case plants what identification
// answers there.
struct Walk : ::testing::Test {
  TempDir d;
  std::string img;
  void SetUp() override { img = d / "img"; }
  void fresh(int f = 0) {
    resetengine();
    // These tests follow every checkpoint the loop takes.
    checkpointthread = 0;
    carver = harnesscarve;
    mask = TYPE_OGG | TYPE_M4A;
    fast = f;
  }
  void plant(int64_t size, const std::map<int64_t, Planted>& at) {
    std::map<int64_t, std::string> marks;
    for (auto& [off, p] : at) {
      marks[off] = "OggS";
      H.planted[off] = p;
    }
    makeimage(img, size, marks);
  }
  int scanto(const std::string& dest) {
    fs::create_directories(dest);
    return runjob(jobscan, img, dest);
  }
};

TEST_F(Walk, WhatEndsAFindAndWhatDoesNot) {
  const Planted A{10000, TYPE_OGG};  // at 1,024: boundaries 1,536 to 10,752, end 11,024
  struct Case {
    const char* name;
    std::map<int64_t, Planted> inside;
    std::vector<Want> want;
  } cases[] = {
      {"another type running past the end", {{1536, {20000, TYPE_M4A}}},
       {{1024, 512, TYPE_OGG}, {1536, 20000, TYPE_M4A}}},
      {"the first of two that would", {{2048, {20000, TYPE_M4A}}, {1536, {20000, TYPE_M4A}}},
       {{1024, 512, TYPE_OGG}, {1536, 20000, TYPE_M4A}}},
      {"the same type running past the end", {{1536, {20000, TYPE_OGG}}}, {{1024, 10000, TYPE_OGG}}},
      {"another type ending inside", {{1536, {100, TYPE_M4A}}}, {{1024, 10000, TYPE_OGG}}},
      {"another type ending exactly at the end", {{1536, {11024 - 1536, TYPE_M4A}}}, {{1024, 10000, TYPE_OGG}}},
      {"the last boundary", {{10752, {300, TYPE_M4A}}}, {{1024, 9728, TYPE_OGG}, {10752, 300, TYPE_M4A}}},
      {"off a boundary", {{1537, {20000, TYPE_M4A}}}, {{1024, 10000, TYPE_OGG}}},
      {"a type not selected cuts, and is stepped over", {{1536, {20000, TYPE_MP4}}}, {{1024, 512, TYPE_OGG}}},
      {"nothing at the boundary", {{1536, {0, 0}}}, {{1024, 10000, TYPE_OGG}}},
  };
  for (int f : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (f ? ", fast" : ", deep"));
      fresh(f);
      std::map<int64_t, Planted> at = c.inside;
      at[1024] = A;
      plant(64 * 1024, at);
      fs::remove_all(d.path / "dest");
      ASSERT_TRUE(scanto(d / "dest"));
      EXPECT_EQ(wants(), c.want);
    }
  }
  // A find of a type that is not selected is cut the same way before it is
  // stepped over, and the walk goes on at the boundary; the deep scan's
  // first boundary after an unaligned find is the next multiple of 512.
  fresh();
  plant(64 * 1024, {{1000, {10000, TYPE_MP4}}, {1024, {20000, TYPE_M4A}}});
  fs::remove_all(d.path / "dest");
  ASSERT_TRUE(scanto(d / "dest"));
  EXPECT_EQ(wants(), (std::vector<Want>{{1024, 20000, TYPE_M4A}}));
}

// A find across several chunks: stopped at any moment of its probing, or
// while a boundary is identified, and resumed as often as it takes, the scan
// ends exactly as an uninterrupted one; every checkpoint meanwhile keeps the
// find's offset.
TEST_F(Walk, StopsWhileProbingResumeToTheUninterruptedResult) {
  const int64_t size = 14 * MIB;
  const std::map<int64_t, Planted> at = {{1000, {12 * MIB, TYPE_OGG}},
                                         {5 * MIB, {100, TYPE_M4A}},
                                         {9 * MIB + 512, {4 * MIB, TYPE_M4A}},
                                         {13 * MIB + 1024, {4096, TYPE_OGG}}};
  fresh();
  plant(size, at);
  ASSERT_TRUE(scanto(d / "whole"));
  EXPECT_EQ(wants(), (std::vector<Want>{{1000, 9 * MIB + 512 - 1000, TYPE_OGG},
                                        {9 * MIB + 512, 4 * MIB, TYPE_M4A},
                                        {13 * MIB + 1024, 4096, TYPE_OGG}}));
  Bytes hits = readfile(sessiondir() + "/hits.dat"), progress = readfile(sessiondir() + "/progress.dat");
  EXPECT_EQ(H.checkpoints, (std::vector<int64_t>{0, 1000, 1000, 9 * MIB + 512, size}));

  struct Moment {
    const char* name;
    std::function<void()> arm;
  } moments[] = {
      {"after the first chunk", [] { H.onreport = [](const Report& r) { if (r.msg == MSG_UPDATE && r.pos == 1000) stopping.store(1); }; }},
      {"identifying a boundary inside the find", [] { H.oncarve = [](int64_t o) { if (o == 5 * MIB) stopping.store(1); }; }},
      {"identifying the boundary that ends it", [] { H.oncarve = [](int64_t o) { if (o == 9 * MIB + 512) stopping.store(1); }; }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    fresh();
    H.planted = {};
    for (auto& [off, p] : at) H.planted[off] = p;
    fs::remove_all(d.path / "parts");
    m.arm();
    ASSERT_FALSE(scanto(d / "parts"));
    EXPECT_EQ(laststatus(), he(TX_SCANSTOPPED));
    EXPECT_TRUE(hitsfile().empty()) << "nothing is recorded while its boundaries are probed";
    for (int64_t c : H.checkpoints) EXPECT_LE(c, 1000);
    H.onreport = nullptr;
    H.oncarve = nullptr;
    stopping.store(0);
    ASSERT_TRUE(scanto(d / "parts"));
    EXPECT_EQ(readfile(sessiondir() + "/hits.dat"), hits);
    EXPECT_EQ(readfile(sessiondir() + "/progress.dat"), progress);
  }
}

// Reading through a find is identification's reading: a chunk that cannot
// be read while a find is probed ends the scan with identification's text,
// or with skip on counts once the find is decided and leaves the unreadable
// block's boundaries untested.
TEST_F(Walk, ReadFailuresWhileProbing) {
  // The marker at 4 MiB + 64.5 KiB lies in a block that cannot be read.
  const std::map<int64_t, Planted> at = {{1000, {10 * MIB, TYPE_OGG}},
                                         {4 * MIB + 66048, {20 * MIB, TYPE_M4A}},
                                         {6 * MIB, {20 * MIB, TYPE_M4A}}};
  auto badblock = [](int64_t off, uint32_t n) { return !(off < 4 * MIB + 131072 && off + n > 4 * MIB + 65536); };
  // The look-ahead's own bytes, read through the cache, cannot be read.
  auto badahead = [](int64_t off, uint32_t n) { return !(off <= 8 * MIB && off + n > 8 * MIB && n <= 65536); };
  const std::string failed = he(TX_VERIFYFAILED, 5);
  const std::vector<Want> cut = {{1000, 6 * MIB - 1000, TYPE_OGG}, {6 * MIB, 20 * MIB, TYPE_M4A}};
  struct Case {
    const char* name;
    int withskip;
    std::function<int(int64_t, uint32_t)> onread;
    int done;
    std::vector<Want> want;
    int64_t errs;
    std::string text;
  } cases[] = {
      {"a chunk inside the find, skip off", 0, badblock, 0, {}, 0, failed},
      {"a chunk inside the find, skip on", 1, badblock, 1, cut, 1, he(TX_FINISHEDERRORS)},
      {"the look-ahead of a chunk inside a find, skip off", 0, badahead, 0, {}, 1, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    skip = c.withskip;
    plant(32 * MIB, at);
    H.onread = c.onread;
    fs::remove_all(d.path / "dest");
    EXPECT_EQ(scanto(d / "dest"), c.done);
    EXPECT_EQ(laststatus(), c.text);
    EXPECT_EQ(wants(), c.want);
    EXPECT_EQ(errors, c.errs);
    if (!c.done) {
      for (int64_t p : H.checkpoints) EXPECT_LE(p, 1000) << "nothing is saved past a find still probed";
    }
  }
  // A boundary's identification that fails a read, with skip on: counted
  // once, however often it is met, and its answer used.
  fresh();
  skip = 1;
  plant(32 * MIB, {{1000, {10 * MIB, TYPE_OGG}}, {6 * MIB, {20 * MIB, TYPE_M4A}}});
  H.onread = [](int64_t off, uint32_t n) { return !(off <= 6 * MIB && off + n > 6 * MIB && n <= 65536); };
  heldreads = 0;  // the stand-in's read of the boundary goes to the device
  fs::remove_all(d.path / "dest");
  EXPECT_TRUE(scanto(d / "dest"));
  EXPECT_EQ(wants(), (std::vector<Want>{{1000, 6 * MIB - 1000, TYPE_OGG}, {6 * MIB, 20 * MIB, TYPE_M4A}}));
  // The boundary's probe and the walk's identification meet one run.
  EXPECT_EQ(errors, 1);
}

}  // namespace
