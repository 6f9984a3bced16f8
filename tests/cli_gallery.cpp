// quillmarsh gallery: thumbnails of every picture kind (and none, never a
// crash, for damaged ones), the page and its thumbnails written only into
// the scan's folder, made once, in the user's language, with every text
// from a find escaped; and the page itself driven in a real headless
// browser through its own script.
#include <errno.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli/thumb.h"
#include "engine/engine.h"
#include "tests/support/cli.h"
#include "tests/support/jobs.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

// The size of a JPEG, read by the library that the page's browser does not
// share; 0x0 when it does not decode.
std::pair<int, int> jpegsize(const std::vector<uint8_t>& b) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), static_cast<unsigned long>(b.size()));
  std::pair<int, int> out{0, 0};
  if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) out = {static_cast<int>(c.image_width), static_cast<int>(c.image_height)};
  jpeg_destroy_decompress(&c);
  return out;
}

struct Picture {
  const char* file;
  uint32_t type;
  int width, height;  // of the thumbnail at 32 pixels
};

const Picture PICTURES[] = {
    {"pictures/baseline.jpg", TYPE_JPEG, 32, 21},  {"pictures/progressive.jpg", TYPE_JPEG, 32, 21},
    {"pictures/restart.jpg", TYPE_JPEG, 32, 21},   {"meta/camera.jpg", TYPE_JPEG, 32, 24},
    {"pictures/ancillary.png", TYPE_PNG, 32, 24},  {"pictures/interlaced.png", TYPE_PNG, 32, 24},
    // Pictures smaller than the square keep their own size.
    {"pictures/animated89a.gif", TYPE_GIF, 24, 16}, {"pictures/still87a.gif", TYPE_GIF, 32, 24},
    {"pictures/core12.bmp", TYPE_BMP, 12, 8},      {"pictures/palette8.bmp", TYPE_BMP, 20, 12},
    {"pictures/truecolor24.bmp", TYPE_BMP, 20, 12}, {"riff/lossy.webp", TYPE_WEBP, 32, 21},
    {"riff/lossless.webp", TYPE_WEBP, 32, 21},     {"riff/alpha.webp", TYPE_WEBP, 32, 21},
    {"riff/animated.webp", TYPE_WEBP, 32, 21},
};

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

fs::path fixturepath(const std::string& name) { return fs::path(QM_FIXTURES) / name; }

Held hold(const Bytes& b, size_t size) {
  Held h{std::make_unique<uint8_t[]>(size ? size : 1), size};
  std::memcpy(h.bytes.get(), b.data(), size);
  return h;
}

TEST(Thumbnail, EveryPictureKindDecodesAndScales) {
  for (const Picture& p : PICTURES) {
    SCOPED_TRACE(p.file);
    Bytes b = readfixture(p.file);
    Held h = hold(b, b.size());
    std::vector<uint8_t> jpeg;
    ASSERT_EQ(thumbnail(h.record(), p.type, 32, &jpeg), 1);
    EXPECT_EQ(jpegsize(jpeg), std::make_pair(p.width, p.height));
    EXPECT_EQ(h.outside, 0);
  }
}

// Cut short or damaged pictures give a thumbnail or none, never a crash or
// a read outside the record; nothing at all is not a picture.
TEST(Thumbnail, DamagedPicturesNeverCrash) {
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (const Picture& p : PICTURES) {
    SCOPED_TRACE(p.file);
    Bytes b = readfixture(p.file);
    std::vector<uint8_t> jpeg;
    for (size_t cut : {size_t{0}, size_t{10}, size_t{30}, b.size() / 2, b.size() - 1}) {
      Held h = hold(b, cut);
      int ok = thumbnail(h.record(), p.type, 32, &jpeg);
      if (cut <= 10) {
        EXPECT_EQ(ok, 0);
      }
      if (ok) {
        EXPECT_GT(jpegsize(jpeg).first, 0);
      }
      EXPECT_EQ(h.outside, 0);
    }
    for (int round = 0; round < 40; round++) {
      Bytes d = b;
      for (int i = 0; i < 1 + static_cast<int>(next() % 6); i++) {
        uint32_t kind = next() % 3;
        d[next() % d.size()] = kind == 0 ? 0xff : kind == 1 ? 0 : static_cast<uint8_t>(next() >> 16);
      }
      Held h = hold(d, d.size());
      if (thumbnail(h.record(), p.type, 32, &jpeg)) {
        EXPECT_GT(jpegsize(jpeg).first, 0);
      }
      EXPECT_EQ(h.outside, 0);
    }
  }
}

#ifdef QM_CLI

using cli::quillmarsh;
using cli::Ran;
using cli::readtext;
using cli::scanfolder;

// An image of real files apart in zeros: pictures of every kind, one JPEG
// with a broken Huffman table (found, but it will not decode), a song
// whose title is markup, a document whose title reads like the page
// template's marks, and a video.
const char* const PLANTED[] = {
    "meta/camera.jpg",        "pictures/interlaced.png", "pictures/animated89a.gif", "pictures/palette8.bmp",
    "riff/animated.webp",     "pictures/core12.bmp",     "meta/tagged.mp3",          "meta/titled.pdf",
    "video/faststart.mp4",    "meta/tagged.flac",
};
constexpr size_t STEP = 65536;
const char MARKTITLE[] = "@DATA@@INFO@";

// Unreadable runs in the zeros after three of the finds, as a scan that
// skips them meets them: offset and length.
const std::pair<int64_t, int64_t> UNREADABLE[] = {
    {STEP * 2 + 40960, 4096}, {STEP * 5 + 36864, 12288}, {STEP * 10 + 49152, 512}};

int unreadableread(Handle h, int64_t offset, void* buf, uint32_t count) {
  for (const auto& [from, length] : UNREADABLE)
    if (offset < from + length && from < offset + static_cast<int64_t>(count)) {
      errno = EIO;
      return 0;
    }
  return readat(h, offset, buf, count);
}

// Scans img into dest inside this process, as `quillmarsh scan img dest
// --skip-unreadable` would over a disk with UNREADABLE in it.
void scanwithunreadable(const fs::path& img, const fs::path& dest) {
  fs::create_directories(dest);
  jobs::Settings s;
  s.source = img.string();
  s.dest = dest.string();
  s.skip = 1;
  sourceread = unreadableread;
  jobs::Report r = jobs::run(jobscan, s);
  sourceread = readat;
  ASSERT_TRUE(r.completed) << jobs::texts(r);
  ASSERT_EQ(errors, static_cast<int64_t>(std::size(UNREADABLE)));
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

void makeimage(const fs::path& path) {
  Bytes img(STEP * (std::size(PLANTED) + 2), 0);
  for (size_t i = 0; i < std::size(PLANTED); i++) {
    Bytes f = readfixture(PLANTED[i]);
    std::string text(f.begin(), f.end());
    size_t title = text.find("/Title(Marsh Survey)");
    if (title != std::string::npos) std::memcpy(f.data() + title + 7, MARKTITLE, 12);  // as long: the offsets stay
    std::copy(f.begin(), f.end(), img.begin() + static_cast<std::ptrdiff_t>(STEP * (i + 1)));
  }
  Bytes bad = readfixture("pictures/baseline.jpg");
  for (size_t i = 2; i + 9 < bad.size(); i++)
    if (bad[i] == 0xff && bad[i + 1] == 0xc4) {
      for (size_t k = 0; k < 16; k++) bad[i + 5 + k] = 0xff;  // more codes than a table may hold
      break;
    }
  std::copy(bad.begin(), bad.end(), img.begin() + static_cast<std::ptrdiff_t>(STEP * (std::size(PLANTED) + 1)));
  jobs::writeall(path, img);
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Gallery, PageAndThumbnailsInsideTheScanFolderMadeOnce) {
  jobs::TempDir s;
  fs::path img = s.path / "img", dest = s.path / "dest";
  makeimage(img);
  // No scan yet: a clear error, and nothing is made.
  fs::create_directories(dest);
  Ran none = quillmarsh({"gallery", img, dest});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find(en(TX_NORESULTS)), std::string::npos) << none.err;
  EXPECT_TRUE(fs::is_empty(dest));

  ASSERT_EQ(quillmarsh({"scan", img, dest}).code, 0);
  fs::path folder = scanfolder(dest);
  // Other settings name another scan, which was never made: refused, and
  // no folder is left for it.
  Ran other = quillmarsh({"gallery", img, dest, "--fast"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find(en(TX_NORESULTS)), std::string::npos) << other.err;
  EXPECT_EQ(names(dest), std::vector<std::string>{folder.filename().string()});
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"gallery", img, dest, "--json"}, {"gallery", img, dest, "7"}, {"gallery", img}}) {
    EXPECT_EQ(quillmarsh(bad).code, 2);
  }

  Ran g = quillmarsh({"gallery", img, dest});
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(g.out, (folder / "gallery.html").string() + "\n");
  EXPECT_NE(g.err.find("thumbnails: 6 made, 0 kept from an earlier run, 1 would not decode"), std::string::npos) << g.err;
  std::vector<std::string> thumbs = names(folder / "thumbs");
  EXPECT_EQ(thumbs.size(), 7u);
  EXPECT_EQ(std::count_if(thumbs.begin(), thumbs.end(), [](const std::string& n) { return n.find(".jpg") != std::string::npos; }), 6);
  EXPECT_EQ(std::count_if(thumbs.begin(), thumbs.end(), [](const std::string& n) { return n.find(".none") != std::string::npos; }), 1);
  // Nothing was written beside the scan folder, nor into the source.
  EXPECT_EQ(names(dest).size(), 1u);

  std::string page = readtext(folder / "gallery.html");
  EXPECT_NE(page.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos);
  // The markup in a song's title is data: escaped, never a tag.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("Song \\u003cscript\\u003ealert(1)\\u003c/script\\u003e"), std::string::npos);
  // A title that reads like the template's marks is data like any other:
  // it stays in its row (the first page's rows and all rows), and each mark
  // of the template was filled where it stands.
  EXPECT_EQ(occurrences(page, std::string("\"title\":\"") + MARKTITLE + "\""), 2u);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"data\">[["), std::string::npos);
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"info\">{\"source\":"), std::string::npos);
  // Self-contained: nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);

  // Made once: a second run makes nothing and leaves the thumbnails as they are.
  auto stamp = fs::last_write_time(folder / "thumbs" / thumbs[0]);
  Ran again = quillmarsh({"gallery", img, dest});
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(again.err.find("thumbnails: 0 made, 6 kept from an earlier run, 1 would not decode"), std::string::npos) << again.err;
  EXPECT_EQ(fs::last_write_time(folder / "thumbs" / thumbs[0]), stamp);

  // A restored song gets a player: the page knows it is there. Its row:
  // offset, length, type, category, thumbnail, restored, ...
  const std::string song = "[458752," + std::to_string(fs::file_size(fixturepath("meta/tagged.mp3"))) + ",\"mp3\",0,0,";
  EXPECT_NE(page.find(song + "0,"), std::string::npos);
  Ran l = quillmarsh({"list", img, dest});
  size_t at = l.out.find("\t458752\t");
  ASSERT_NE(at, std::string::npos) << l.out;
  std::string number = l.out.substr(l.out.rfind('\n', at) + 1);
  number = number.substr(0, number.find('\t'));
  ASSERT_EQ(quillmarsh({"restore", img, dest, number}).code, 0);
  ASSERT_EQ(quillmarsh({"gallery", img, dest}).code, 0);
  page = readtext(folder / "gallery.html");
  EXPECT_NE(page.find(song + "1,"), std::string::npos);

  // A thumbs folder that is a link elsewhere is refused, and nothing is written through it.
  fs::remove_all(folder / "thumbs");
  fs::create_directories(s.path / "elsewhere");
  fs::create_directory_symlink(s.path / "elsewhere", folder / "thumbs");
  Ran linked = quillmarsh({"gallery", img, dest});
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.err.find("cannot make the thumbs folder"), std::string::npos) << linked.err;
  EXPECT_TRUE(fs::is_empty(s.path / "elsewhere"));
  fs::remove(folder / "thumbs");

  // In Hebrew, right to left.
  ASSERT_EQ(quillmarsh({"gallery", img, dest}, cli::inlocale("he_IL.UTF-8")).code, 0);
  page = readtext(folder / "gallery.html");
  EXPECT_NE(page.find("<html lang=\"he\" dir=\"rtl\">"), std::string::npos);
  EXPECT_NE(page.find("מה שהסריקה מצאה"), std::string::npos);
}

// The value of "key": in a flat JSON text, as written (a string keeps its quotes).
std::string member(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  size_t end = at;
  if (json[at] == '"') {
    for (end = at + 1; end < json.size() && json[end] != '"'; end++)
      if (json[end] == '\\') end++;
    return json.substr(at, end + 1 - at);
  }
  int depth = 0;
  for (; end < json.size(); end++) {
    char c = json[end];
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') depth--;
    if (depth < 0 || (depth == 0 && c == ',')) break;
  }
  return json.substr(at, end - at + (depth > 0 ? 1 : 0));
}

TEST(Gallery, PageWorksInAHeadlessBrowser) {
  const std::string chromium = "/usr/bin/chromium";
  if (access(chromium.c_str(), X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page was not opened in a browser";
  jobs::TempDir s;
  fs::path img = s.path / "img", dest = s.path / "dest";
  makeimage(img);
  scanwithunreadable(img, dest);
  Ran g = quillmarsh({"gallery", img, dest});
  ASSERT_EQ(g.code, 0) << g.err;
  std::string page = g.out.substr(0, g.out.size() - 1);
  Ran b = cli::runprogram(chromium,
                  {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + (s.path / "profile").string(), "--virtual-time-budget=5000", "--dump-dom",
                   "file://" + page + "#selftest"});
  ASSERT_EQ(b.code, 0) << b.err;
  size_t at = b.out.find("<pre id=\"selftest\">");
  ASSERT_NE(at, std::string::npos) << "the page's self-check did not finish: " << b.out.substr(0, 2000);
  std::string r = b.out.substr(at + 19, b.out.find("</pre>", at) - at - 19);
  // --dump-dom writes the text as HTML.
  for (auto [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
    for (size_t p = r.find(from); p != std::string::npos; p = r.find(from, p + to.size())) r.replace(p, from.size(), to);
  SCOPED_TRACE(r);

  // Every thumbnail on the page decodes in the browser.
  EXPECT_EQ(member(r, "thumbnails"), "6");
  EXPECT_EQ(member(r, "expectedThumbnails"), "6");
  EXPECT_EQ(member(r, "undecoded"), "[]");
  // Each category and each type filter shows exactly its finds.
  EXPECT_EQ(member(r, "categories"), "{\"music\":true,\"pictures\":true,\"videos\":true,\"documents\":true}");
  std::string types = member(r, "types");
  EXPECT_NE(types.find("\"jpg\":true"), std::string::npos);
  EXPECT_NE(types.find("\"mp3\":true"), std::string::npos);
  EXPECT_EQ(types.find("false"), std::string::npos);
  EXPECT_EQ(member(r, "sortedBySize"), "true");
  // The search for the song's title finds that one song.
  std::string hits = member(r, "searchHits");
  EXPECT_EQ(std::count(hits.begin(), hits.end(), ','), 0) << hits;
  EXPECT_NE(hits, "[]");
  // Ticking three cards builds the restore command with their numbers, in order.
  EXPECT_EQ(member(r, "chosen"), "[0,1,2]");
  EXPECT_EQ(member(r, "command"), "\"quillmarsh restore " + img.string() + " " + dest.string() + " 0 1 2\"");
  // The title's markup stayed text: no script was added, and it reads as written.
  EXPECT_EQ(member(r, "scripts"), "5");  // the page's own: texts, facts, first rows, code, all rows
  EXPECT_NE(member(r, "cardText").find("Song <script>alert(1)</script>"), std::string::npos);
  EXPECT_NE(member(r, "cardText").find(MARKTITLE), std::string::npos);
  // The unreadable runs lie on the strip's foot where they lie on the
  // source (1,000 columns for 786,432 bytes), and the legend names them.
  EXPECT_EQ(member(r, "stripUnreadable"), "[[218,224],[463,480],[895,897]]");
  EXPECT_NE(member(r, "legend").find("Unreadable"), std::string::npos);
  EXPECT_NE(member(r, "summary").find("3 unreadable stretches were passed over."), std::string::npos);
}

// Without a record of where the unreadable runs lie that belongs to the
// checkpoint, the page is written all the same: the strip leaves them out
// and the reason is given, on the page and on the terminal.
TEST(Gallery, StripWithoutItsRecordSaysWhy) {
  jobs::TempDir s;
  fs::path img = s.path / "img", dest = s.path / "dest";
  makeimage(img);
  scanwithunreadable(img, dest);
  fs::path folder = scanfolder(dest), record = folder / "unreadable.dat";
  Ran g = quillmarsh({"gallery", img, dest});
  ASSERT_EQ(g.code, 0) << g.err;
  EXPECT_NE(readtext(folder / "gallery.html").find("\"stretches\":[[172032,4096],[364544,12288],[704512,512]],\"stretchnote\":\"\""),
            std::string::npos);
  const std::string kept = readtext(record);

  struct Case {
    const char* name;
    void (*harm)(const fs::path&);
    Text why;
  };
  const Case cases[] = {
      {"a byte changed", [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('\x7f');
       }, TX_STRIPDAMAGED},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 16); }, TX_STRIPDAMAGED},
      {"missing", [](const fs::path& p) { fs::remove(p); }, TX_STRIPNOPLACES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record, std::ios::binary | std::ios::trunc) << kept;
    c.harm(record);
    fs::remove(folder / "gallery.html");
    Ran h = quillmarsh({"gallery", img, dest});
    EXPECT_EQ(h.code, 0) << h.err;
    std::string why = en(c.why);
    EXPECT_NE(h.err.find(why), std::string::npos) << h.err;
    std::string page = readtext(folder / "gallery.html");
    EXPECT_NE(page.find("\"stretches\":[],\"stretchnote\":\"" + why + "\""), std::string::npos);
  }
}

#endif

}  // namespace
