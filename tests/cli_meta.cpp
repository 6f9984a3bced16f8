// What the command line reads from a find's own bytes: each reader on real
// files, against the values ffprobe, exiftool, pdfinfo (or unzip, for an
// Office file's core properties) report for the same files; and the same
// files cut short and damaged, which must leave fields empty, never crash,
// and never read outside the record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cli/meta.h"
#include "tests/support/support.h"

namespace {

struct Expect {
  const char* file;
  uint32_t type;
  int64_t width, height;
  int64_t ms;  // -1: no duration
  int64_t slack;  // milliseconds the duration may differ from the tool's figure
  const char* date;
  const char* make;
  const char* model;
  const char* title;
  const char* artist;
  const char* album;
  const char* author;
  int64_t pages;
};

// The figures in each row come from ffprobe -show_entries format=duration
// (rounded to the millisecond), exiftool -ImageWidth -ImageHeight
// -DateTimeOriginal -Make -Model, pdfinfo, and unzip -p docProps/core.xml
// and docProps/app.xml.
// MP3 durations may differ by part of a frame: a decoder's delay and
// padding are not counted the same way by every reader.
const Expect CASES[] = {
    {"pictures/baseline.jpg", TYPE_JPEG, 96, 64, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/progressive.jpg", TYPE_JPEG, 96, 64, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/restart.jpg", TYPE_JPEG, 96, 64, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/exif_thumb.jpg", TYPE_JPEG, 96, 64, -1, 0, "", "Quillmarsh", "Fixture", "", "", "", "", 0},
    {"meta/camera.jpg", TYPE_JPEG, 80, 60, -1, 0, "2019:05:01 10:20:30", "Quillmarsh Optics", "QM-1", "", "", "", "", 0},
    {"pictures/ancillary.png", TYPE_PNG, 40, 30, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/interlaced.png", TYPE_PNG, 40, 30, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/animated89a.gif", TYPE_GIF, 24, 16, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/still87a.gif", TYPE_GIF, 32, 24, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/core12.bmp", TYPE_BMP, 12, 8, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/palette8.bmp", TYPE_BMP, 20, 12, -1, 0, "", "", "", "", "", "", "", 0},
    {"pictures/truecolor24.bmp", TYPE_BMP, 20, 12, -1, 0, "", "", "", "", "", "", "", 0},
    {"riff/lossy.webp", TYPE_WEBP, 48, 32, -1, 0, "", "", "", "", "", "", "", 0},
    {"riff/lossless.webp", TYPE_WEBP, 48, 32, -1, 0, "", "", "", "", "", "", "", 0},
    {"riff/alpha.webp", TYPE_WEBP, 48, 32, -1, 0, "", "", "", "", "", "", "", 0},
    {"riff/animated.webp", TYPE_WEBP, 48, 32, -1, 0, "", "", "", "", "", "", "", 0},

    {"audio/wav16-list.wav", TYPE_WAV, 0, 0, 200, 1, "", "", "", "Quillmarsh test", "fixture", "", "", 0},
    {"audio/wav8-mono.wav", TYPE_WAV, 0, 0, 500, 1, "", "", "", "", "", "", "", 0},
    {"audio/wav24-mono.wav", TYPE_WAV, 0, 0, 300, 1, "", "", "", "", "", "", "", 0},
    {"audio/flac16-mono.flac", TYPE_FLAC, 0, 0, 350, 1, "", "", "", "", "", "", "", 0},
    {"audio/ffmpeg16-stereo.flac", TYPE_FLAC, 0, 0, 300, 1, "", "", "", "", "", "", "", 0},
    {"meta/tagged.flac", TYPE_FLAC, 0, 0, 700, 1, "", "", "", "Quiet Tone", "Quillmarsh", "Fixtures", "", 0},
    {"meta/tagged.m4a", TYPE_M4A, 0, 0, 900, 25, "", "", "", "Short Tone", "Quillmarsh", "Fixtures", "", 0},
    {"video/tone.m4a", TYPE_M4A, 0, 0, 500, 25, "", "", "", "", "", "", "", 0},
    {"meta/tagged.mp3", TYPE_MP3, 0, 0, 1254, 60, "", "", "", "Song <script>alert(1)</script>", "Marsh & Reed",
     "Field Notes", "", 0},
    {"music/mp3_cbr_mpeg1_id3v23_id3v1.mp3", TYPE_MP3, 0, 0, 528, 60, "", "", "", "Two tones", "Quillmarsh", "", "", 0},
    {"music/mp3_cbr_mpeg1_notag.mp3", TYPE_MP3, 0, 0, 549, 60, "", "", "", "", "", "", "", 0},
    {"music/mp3_vbr_mpeg1_id3v23.mp3", TYPE_MP3, 0, 0, 549, 60, "", "", "", "Two tones", "", "", "", 0},
    {"music/mp3_vbr_mpeg2_notag.mp3", TYPE_MP3, 0, 0, 575, 60, "", "", "", "", "", "", "", 0},
    {"music/ogg_vorbis.ogg", TYPE_OGG, 0, 0, 500, 1, "", "", "", "", "", "", "", 0},
    {"music/ogg_opus.opus", TYPE_OGG, 0, 0, 507, 10, "", "", "", "", "", "", "", 0},
    {"music/aac_adts_stereo.aac", TYPE_AAC, 0, 0, 534, 30, "", "", "", "", "", "", "", 0},

    {"video/faststart.mp4", TYPE_MP4, 64, 48, 600, 1, "", "", "", "", "", "", "", 0},
    {"video/moovlast.mp4", TYPE_MP4, 64, 48, 600, 1, "", "", "", "", "", "", "", 0},
    // Without a movie-extends header the length is only in the fragments.
    {"video/fragmented.mp4", TYPE_MP4, 64, 48, 1000, 1, "", "", "", "", "", "", "", 0},
    {"video/clip.mov", TYPE_MOV, 64, 48, 1000, 1, "", "", "", "", "", "", "", 0},
    {"video/clip.mkv", TYPE_MKV, 64, 48, 832, 1, "", "", "", "", "", "", "", 0},
    {"video/mkvmerge.mkv", TYPE_MKV, 64, 48, 832, 1, "", "", "", "", "", "", "", 0},
    {"video/clip.webm", TYPE_MKV, 64, 48, 807, 1, "", "", "", "", "", "", "", 0},
    // A live recording has no duration: ffprobe shows none either.
    {"video/live.mkv", TYPE_MKV, 64, 48, -1, 0, "", "", "", "", "", "", "", 0},
    {"riff/tiny.avi", TYPE_AVI, 32, 24, 600, 1, "", "", "", "", "", "", "", 0},
    {"riff/tiny-audio.avi", TYPE_AVI, 32, 24, 400, 1, "", "", "", "", "", "", "", 0},

    {"meta/titled.pdf", TYPE_PDF, 0, 0, -1, 0, "", "", "", "Marsh Survey", "", "", "Q. Marsh", 3},
    {"documents/onerevision.pdf", TYPE_PDF, 0, 0, -1, 0, "", "", "", "", "", "", "", 1},
    // The update's own Info dictionary wins over the first revision's.
    {"documents/updated.pdf", TYPE_PDF, 0, 0, -1, 0, "", "", "", "Updated", "", "", "", 1},
    {"meta/titled.docx", TYPE_DOCX, 0, 0, -1, 0, "", "", "", "Harvest Report", "", "", "R. Heron", 1},
    {"documents/small.xlsx", TYPE_XLSX, 0, 0, -1, 0, "", "", "", "", "", "", "openpyxl", 1},
    {"documents/small.pptx", TYPE_PPTX, 0, 0, -1, 0, "", "", "", "", "", "", "", 1},
};

// A record over an exact-size heap copy whose every fetch is checked to lie
// inside it (and the sanitizers see any byte read past it).
struct Held {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  int outside = 0;
  Record record() {
    return Record(static_cast<int64_t>(size), [this](int64_t offset, uint8_t* out, size_t count) {
      if (offset < 0 || static_cast<uint64_t>(offset) + count > size) {
        outside++;
        return 0;
      }
      std::memcpy(out, bytes.get() + offset, count);
      return 1;
    });
  }
};

Held hold(const Bytes& b, size_t size) {
  Held h{std::make_unique<uint8_t[]>(size ? size : 1), size};
  std::memcpy(h.bytes.get(), b.data(), size);
  return h;
}

bool empty(const Meta& m) {
  return m.width == 0 && m.height == 0 && m.ms < 0 && m.pages == 0 && m.date.empty() && m.make.empty() &&
         m.model.empty() && m.title.empty() && m.artist.empty() && m.album.empty() && m.author.empty();
}

TEST(Meta, EachReaderOnRealFiles) {
  for (const Expect& e : CASES) {
    SCOPED_TRACE(e.file);
    Bytes b = readfixture(e.file);
    Held h = hold(b, b.size());
    Meta m = readmeta(h.record(), e.type);
    EXPECT_EQ(h.outside, 0);
    EXPECT_EQ(m.width, e.width);
    EXPECT_EQ(m.height, e.height);
    if (e.ms < 0) {
      EXPECT_EQ(m.ms, -1);
    } else {
      EXPECT_NEAR(static_cast<double>(m.ms), static_cast<double>(e.ms), static_cast<double>(e.slack));
    }
    EXPECT_EQ(m.date, e.date);
    EXPECT_EQ(m.make, e.make);
    EXPECT_EQ(m.model, e.model);
    EXPECT_EQ(m.title, e.title);
    EXPECT_EQ(m.artist, e.artist);
    EXPECT_EQ(m.album, e.album);
    EXPECT_EQ(m.author, e.author);
    EXPECT_EQ(m.pages, e.pages);
  }
}

// Every fixture cut at many lengths, and damaged at many places: nothing is
// read outside the record, every text is clean, and a record too short to
// hold any header says nothing at all.
TEST(Meta, TruncatedAndMutatedFilesAreSafe) {
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (const Expect& e : CASES) {
    SCOPED_TRACE(e.file);
    Bytes b = readfixture(e.file);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, size_t{7}, b.size() / 4, b.size() / 2, b.size() - 1}) {
      SCOPED_TRACE(cut);
      Held h = hold(b, cut);
      Meta m = readmeta(h.record(), e.type);
      EXPECT_EQ(h.outside, 0);
      if (cut < 7) {
        EXPECT_TRUE(empty(m));
      }
      for (const std::string* s : {&m.title, &m.artist, &m.album, &m.author, &m.model}) EXPECT_EQ(*s, cleantext(*s));
    }
    for (int round = 0; round < 60; round++) {
      Bytes d = b;
      int flips = 1 + static_cast<int>(next() % 8);
      for (int i = 0; i < flips; i++) {
        size_t at = next() % d.size();
        // Lengths and counts are where a reader goes wrong: all-ones bytes
        // and zeroes as well as random ones.
        uint32_t kind = next() % 3;
        d[at] = kind == 0 ? 0xff : kind == 1 ? 0 : static_cast<uint8_t>(next() >> 16);
      }
      Held h = hold(d, d.size());
      Meta m = readmeta(h.record(), e.type);
      EXPECT_EQ(h.outside, 0);
      for (const std::string* s : {&m.title, &m.artist, &m.album, &m.author, &m.model, &m.date})
        EXPECT_EQ(*s, cleantext(*s));
    }
  }
}

// Duration fields at their largest multiply past 64 bits: the duration is
// absent, never a wrapped figure (and never undefined arithmetic).
TEST(Meta, LargestDurationFieldsGiveNoDuration) {
  Bytes avi = readfixture("riff/tiny.avi");
  auto put = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  size_t strh = std::string(avi.begin(), avi.end()).find("strh");
  ASSERT_NE(strh, std::string::npos);
  struct Case {
    const char* what;
    size_t at[3];
    uint32_t value[3];
  } cases[] = {
      // The video stream's length and scale, rate 1.
      {"stream", {strh + 28, strh + 40, strh + 32}, {0xffffffff, 0xffffffff, 1}},
      // No usable stream header (rate 0): the main header's frames and
      // microseconds per frame.
      {"main header", {32, 48, strh + 32}, {0xffffffff, 0xffffffff, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes d = avi;
    for (int i = 0; i < 3; i++) put(d, c.at[i], c.value[i]);
    Held h = hold(d, d.size());
    Meta m = readmeta(h.record(), TYPE_AVI);
    EXPECT_EQ(m.ms, -1);
    EXPECT_EQ(m.width, 32);
  }
  EXPECT_EQ(durationms(INT64_MAX, INT64_MAX, 1), -1);
  EXPECT_EQ(durationms(48000, 1024, 48000), 1024000);
  EXPECT_EQ(durationms(0, 1, 1), -1);
}

TEST(Meta, TextAndJsonForms) {
  Meta m;
  m.width = 80;
  m.height = 60;
  m.date = "2019:05:01 10:20:30";
  m.make = "Quillmarsh Optics";
  m.model = "QM-1";
  EXPECT_EQ(metatext(m), "80x60 | 2019:05:01 10:20:30 | Quillmarsh Optics QM-1");
  Meta song;
  song.ms = 754000;
  song.title = "</script><script>alert(1)</script>";
  song.artist = "A \"B\" \\ C";
  EXPECT_EQ(metatext(song), "12:34 | A \"B\" \\ C - </script><script>alert(1)</script>");
  EXPECT_EQ(metajson(song),
            ",\"ms\":754000,\"title\":\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""
            ",\"artist\":\"A \\\"B\\\" \\\\ C\"");
  // Text that is not UTF-8, control characters and a tab never reach a line.
  EXPECT_EQ(cleantext("a\tb\x01\xff\xc3\xa9 \xe2\x80\xa8 "), "a b \xc3\xa9");
  EXPECT_EQ(cleantext(std::string(300, 'x')).size(), 160u);
}

}  // namespace
