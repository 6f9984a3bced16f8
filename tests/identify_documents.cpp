// How far a PDF document or a ZIP archive reaches, and which Office type an
// archive is: real files from real tools, then byte-built edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identify/bytes.h"
#include "identify/identify.h"
#include "identify/memo.h"
#include "signatures/signatures.h"
#include "tests/fuzz/minscan.h"
#include "tests/support/support.h"

namespace {
// ---------------------------------------------------------------- helpers

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

CarveResult carve(const Bytes& data, int64_t offset = 0, uint32_t mask = TYPE_ALL) {
  MemSource src{data};
  return identifyat(src, offset, mask);
}

// One entry of a byte-built archive.
struct Entry {
  std::string name;
  std::string data;
  uint16_t flags = 0;
};

// Where the parts of a byte-built archive lie, so that cases can damage one.
struct Zip {
  Bytes bytes;
  size_t cd = 0;   // first central directory entry
  size_t end = 0;  // end of central directory record
};

// Stored entries, a central directory and an end record, laid out the way
// an archiver writes them.
Zip makezip(const std::vector<Entry>& entries, const std::string& comment = "") {
  Zip z;
  std::vector<size_t> locals;
  for (const Entry& e : entries) {
    locals.push_back(z.bytes.size());
    Bytes h(30, 0);
    put32(h, 0, 0x04034B50);
    put16(h, 4, 20);
    put16(h, 6, e.flags);
    put32(h, 18, (e.flags & 8) ? 0 : static_cast<uint32_t>(e.data.size()));
    put32(h, 22, (e.flags & 8) ? 0 : static_cast<uint32_t>(e.data.size()));
    put16(h, 26, static_cast<uint32_t>(e.name.size()));
    append(z.bytes, h);
    append(z.bytes, e.name);
    append(z.bytes, e.data);
    if (e.flags & 8) {
      Bytes d(16, 0);
      put32(d, 0, 0x08074B50);
      put32(d, 8, static_cast<uint32_t>(e.data.size()));
      put32(d, 12, static_cast<uint32_t>(e.data.size()));
      append(z.bytes, d);
    }
  }
  z.cd = z.bytes.size();
  for (size_t i = 0; i < entries.size(); i++) {
    Bytes h(46, 0);
    put32(h, 0, 0x02014B50);
    put16(h, 4, 20);
    put16(h, 6, 20);
    put16(h, 8, entries[i].flags);
    put32(h, 20, static_cast<uint32_t>(entries[i].data.size()));
    put32(h, 24, static_cast<uint32_t>(entries[i].data.size()));
    put16(h, 28, static_cast<uint32_t>(entries[i].name.size()));
    put32(h, 42, static_cast<uint32_t>(locals[i]));
    append(z.bytes, h);
    append(z.bytes, entries[i].name);
  }
  z.end = z.bytes.size();
  Bytes r(22, 0);
  put32(r, 0, 0x06054B50);
  put16(r, 8, static_cast<uint32_t>(entries.size()));
  put16(r, 10, static_cast<uint32_t>(entries.size()));
  put32(r, 12, static_cast<uint32_t>(z.end - z.cd));
  put32(r, 16, static_cast<uint32_t>(z.cd));
  put16(r, 20, static_cast<uint32_t>(comment.size()));
  append(z.bytes, r);
  append(z.bytes, comment);
  return z;
}

Zip plainzip() { return makezip({{"a.txt", "first entry"}, {"b.txt", "second entry"}}); }

// ---------------------------------------------------------------- fixtures

struct FixtureCase {
  const char* file;
  uint32_t type;
  const char* lengthof;  // the fixture whose size is the expected length; null: this one
};

const FixtureCase FIXTURES[] = {
    {"documents/onerevision.pdf", TYPE_PDF, nullptr},
    // The update was appended to onerevision.pdf; only the first revision counts.
    {"documents/updated.pdf", TYPE_PDF, "documents/onerevision.pdf"},
    // Its first-page trailer points at the header: the whole file is found.
    {"documents/linearized.pdf", TYPE_PDF, nullptr},
    {"documents/deflated.zip", TYPE_ZIP, nullptr},
    {"documents/stored.zip", TYPE_ZIP, nullptr},
    {"documents/streamed.zip", TYPE_ZIP, nullptr},
    {"documents/comment.zip", TYPE_ZIP, nullptr},
    {"documents/small.docx", TYPE_DOCX, nullptr},
    {"documents/small.xlsx", TYPE_XLSX, nullptr},
    {"documents/small.pptx", TYPE_PPTX, nullptr},
};

int64_t fixturelength(const FixtureCase& c, const Bytes& file) {
  return static_cast<int64_t>(c.lengthof != nullptr ? readfixture(c.lengthof).size() : file.size());
}
}  // namespace

TEST(DocumentFixtures, FoundWithExactLengthAloneAndPlanted) {
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    Bytes file = readfixture(c.file);
    ASSERT_FALSE(file.empty());
    int64_t length = fixturelength(c, file);

    CarveResult alone = carve(file);
    EXPECT_EQ(alone.length, length);
    EXPECT_EQ(alone.type, c.type);

    const size_t at = 4099;  // odd, and across a 4,096-byte boundary
    CarveResult planted = carve(embed(file, at, 5000, 11), at);
    EXPECT_EQ(planted.length, length);
    EXPECT_EQ(planted.type, c.type);
  }
}

TEST(DocumentFixtures, CutShortIsNotFound) {
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    Bytes file = readfixture(c.file);
    int64_t length = fixturelength(c, file);
    // A PDF cut inside its end marker; an archive cut inside its end record
    // or comment.
    size_t cut = c.type == TYPE_PDF ? static_cast<size_t>(length) - 4 : file.size() - 1;
    file.resize(cut);
    EXPECT_EQ(carve(file).length, 0);
  }
}

TEST(DocumentFixtures, FamilyTypeIsSettledWhateverTheMask) {
  // The scan steps over a find outside the mask, so the carver must settle
  // the real type even when only a sibling is asked for.
  CarveResult zip = carve(readfixture("documents/deflated.zip"), 0, CAT_DOCUMENTS);
  EXPECT_EQ(zip.type, TYPE_ZIP);
  EXPECT_EQ(zip.length, static_cast<int64_t>(readfixture("documents/deflated.zip").size()));
  CarveResult docx = carve(readfixture("documents/small.docx"), 0, CAT_ZIP);
  EXPECT_EQ(docx.type, TYPE_DOCX);
  EXPECT_EQ(docx.length, static_cast<int64_t>(readfixture("documents/small.docx").size()));
}

TEST(DocumentFixtures, StoredArchiveInsideArchiveGivesTheOuterOne) {
  Bytes inner = readfixture("documents/deflated.zip");
  Zip outer = makezip({{"[Content_Types].xml", "<Types/>"},
                       {"inner.zip", std::string(inner.begin(), inner.end())},
                       {"word/document.xml", "<w:document/>"}});
  CarveResult r = carve(outer.bytes);
  EXPECT_EQ(r.length, static_cast<int64_t>(outer.bytes.size()));
  EXPECT_EQ(r.type, TYPE_DOCX);
}

// ---------------------------------------------------------------- PDF

namespace {
struct PdfCase {
  const char* name;
  std::string text;
  int64_t length;  // 0: not found
};
}  // namespace

TEST(Pdf, WhereTheDocumentEnds) {
  const std::string head = "%PDF-1.4\n";
  const std::string body = head + "1 0 obj\n<<>>\nendobj\nxref\ntrailer\n<<>>\nstartxref\n9\n";
  const int64_t b = static_cast<int64_t>(body.size());
  const PdfCase cases[] = {
      {"marker with CR LF takes both", body + "%%EOF\r\nnext", b + 7},
      {"marker with three LF takes two", body + "%%EOF\n\n\nnext", b + 7},
      {"marker with CR CR takes two", body + "%%EOF\r\rnext", b + 7},
      {"marker with LF CR takes two", body + "%%EOF\n\rnext", b + 7},
      {"marker with a space takes none", body + "%%EOF \n", b + 5},
      {"marker at the very end", body + "%%EOF", b + 5},
      {"marker then one LF at the end", body + "%%EOF\n", b + 6},
      {"marker before startxref is ignored", head + "%%EOF\nxref\nstartxref\n15\n%%EOF\n", static_cast<int64_t>(head.size()) + 30},
      {"two revisions end after the first", body + "%%EOF\n2 0 obj\nendobj\nstartxref\n99\n%%EOF\n", b + 6},
      {"startxref without marker", body + "%%EO", 0},
      {"marker without startxref", head + "trailer\n%%EOF\n", 0},
      {"source ends eight bytes after the start", "%PDF-1.7", 0},
      {"no room for a keyword", "%PDF-1.7\nstartxre", 0},
      {"marker right after the number", head + "xref\nstartxref 9%%EOF", static_cast<int64_t>(head.size()) + 21},
  };
  for (const PdfCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carve(bytesof(c.text), 0, TYPE_PDF).length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(carve(bytesof(c.text), 0, TYPE_PDF).type, TYPE_PDF);
    }
  }
}

TEST(Pdf, OnlyATrailerThatPointsBackAtItsOwnSectionCounts) {
  // The document starts 3 bytes into the source, so that numbers count from
  // its first byte and not from the source's. "xref" lies at 12 and an
  // object header at 20, both from the document's start.
  const std::string head = "%PDF-1.4\n   xref\n   12 0 obj\n<</Type/XRef>>\nendobj\n";
  const std::string lead = "abc";
  const int64_t h = static_cast<int64_t>(head.size());
  const std::string end = "\n%%EOF\n";
  struct {
    const char* name;
    std::string tail;  // after the head; the first trailer that counts ends the document
    int64_t length;    // 0: not found
  } cases[] = {
      {"points at xref", "startxref\n12" + end, -1},
      {"points at the whitespace before xref", "startxref\n9" + end, -1},
      {"points at an object header", "startxref\n20" + end, -1},
      {"points inside the object header's number", "startxref\n21" + end, -1},
      {"points at the header", "startxref\n0" + end, 0},
      {"points at text", "startxref\n30" + end, 0},
      {"points past the match", "startxref\n" + std::to_string(h) + end, 0},
      {"points beyond the source", "startxref\n999999" + end, 0},
      {"no number", "startxref\n%%EOF\n", 0},
      {"ten digits", "startxref 0000000012" + end, -1},
      {"eleven digits", "startxref 00000000012" + end, 0},
      {"every kind of whitespace before the number", std::string("startxref\0\t\n\f\r 12", 17) + end, -1},
      {"one that points nowhere is passed over", "startxref\n30\n%%EOF\nstartxref\n12" + end, -2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = bytesof(lead + head + c.tail + "next file");
    int64_t whole = h + static_cast<int64_t>(c.tail.size());
    int64_t want = c.length == 0 ? 0 : whole;
    CarveResult r = carve(d, static_cast<int64_t>(lead.size()), TYPE_PDF);
    EXPECT_EQ(r.length, want);
  }

  // How much whitespace may come before the section.
  for (int spaces : {15, 16, 17}) {
    SCOPED_TRACE(std::to_string(spaces) + " whitespace bytes before xref");
    std::string doc = "%PDF-1.4\n" + std::string(static_cast<size_t>(spaces), ' ') + "xref\nstartxref\n9" + end;
    EXPECT_EQ(carve(bytesof(doc), 0, TYPE_PDF).length, spaces <= 16 ? static_cast<int64_t>(doc.size()) : 0);
  }
  // Object headers: the parts, the whitespace between them, their widths.
  struct {
    const char* header;
    int counts;
  } objects[] = {{"7 0 obj", 1},           {"1234567890 65535 obj", 1}, {"12345678901 0 obj", 0}, {"7 123456 obj", 0},
                 {"7\r\n0\t\tobj", 1},     {"7 0obj", 0},               {"70 obj", 0},             {"7 0 ob", 0},
                 {"7  0  obj", 1},         {"x 0 obj", 0}};
  for (auto& o : objects) {
    SCOPED_TRACE(o.header);
    std::string doc = std::string("%PDF-1.4\n") + o.header + "\nstartxref\n9" + end;
    EXPECT_EQ(carve(bytesof(doc), 0, TYPE_PDF).length, o.counts ? static_cast<int64_t>(doc.size()) : 0);
  }
}

TEST(Pdf, TheFirstPieceOfAFragmentedDocumentTakesNoForeignTrailer) {
  // The first piece of a document whose rest lies elsewhere, then other
  // files and a whole document: the piece's search meets only the other
  // document's trailer, whose number points elsewhere from the piece's
  // header, so the piece is not found and every file after it is.
  Bytes piece = readfixture("documents/onerevision.pdf");
  piece.resize(piece.size() / 2);
  const char* others[] = {"pictures/baseline.jpg", "documents/deflated.zip", "documents/linearized.pdf",
                          "documents/updated.pdf"};
  Bytes image = randombytes(1000, 7);
  const int64_t start = static_cast<int64_t>(image.size());
  append(image, piece);
  std::vector<std::pair<int64_t, int64_t>> files;
  for (const char* f : others) {
    append(image, randombytes(777, 8));
    Bytes file = readfixture(f);
    files.push_back({static_cast<int64_t>(image.size()), static_cast<int64_t>(file.size())});
    append(image, file);
  }
  append(image, randombytes(500, 9));
  files.back().second = static_cast<int64_t>(readfixture("documents/onerevision.pdf").size());
  EXPECT_EQ(carve(image, start).length, 0);
  for (auto [at, length] : files) EXPECT_EQ(carve(image, at).length, length) << "file at " << at;
}

TEST(Pdf, KeywordsAcrossWindowBoundariesAreFound) {
  // Windows start 8 bytes after the header; shift each keyword over every
  // position across the first boundary.
  const int64_t boundary = 8 + 4096;
  for (int kw = 0; kw < 2; kw++) {
    for (int64_t at = boundary - 10; at <= boundary + 1; at++) {
      SCOPED_TRACE(std::string(kw ? "marker at " : "startxref at ") + std::to_string(at));
      Bytes d(static_cast<size_t>(boundary) + 64, ' ');
      std::memcpy(d.data(), "%PDF-1.5", 8);
      std::memcpy(d.data() + 50, "xref", 4);
      int64_t mark;
      if (kw == 0) {
        std::memcpy(d.data() + at, "startxref 50", 12);
        mark = at + 12;
      } else {
        std::memcpy(d.data() + 100, "startxref 50", 12);
        mark = at;
      }
      std::memcpy(d.data() + mark, "%%EOF", 5);
      EXPECT_EQ(carve(d, 0, TYPE_PDF).length, mark + 5);
    }
  }
}

TEST(Pdf, VersionThreeEntersTheBranchOnlyWhenCalledDirectly) {
  Bytes d = bytesof("%PDF-3.0\nxref\nstartxref\n9\n%%EOF\n");
  EXPECT_EQ(candidate(d.data(), TYPE_PDF), 0) << "the scan never tries it";
  d.resize(40, 0);
  CarveResult r = carve(d, 0, TYPE_PDF);
  EXPECT_EQ(r.length, 32);
  EXPECT_EQ(r.type, TYPE_PDF);
}

TEST(Pdf, StopAndFailedReadGiveNothing) {
  Bytes d = bytesof("%PDF-1.4\nxref\nstartxref\n9\n%%EOF\n");
  ASSERT_EQ(carve(d, 0, TYPE_PDF).length, static_cast<int64_t>(d.size()));
  MemSource stop{d};
  stop.stopNow = 1;
  EXPECT_EQ(identifyat(stop, 0, TYPE_PDF).length, 0);
  MemSource broken{d};
  broken.failFrom = 20;
  broken.failTo = 21;
  EXPECT_EQ(identifyat(broken, 0, TYPE_PDF).length, 0);
}

namespace {
// A source of 2^30 + 64 bytes that exists only as a rule: spaces, with a
// header at 0, "xref" at 50 and 66, "startxref 50" at 100 (a trailer for a
// document at 0 or at 16) and an end marker at a chosen position.
struct Vast {
  int64_t size;
  int64_t mark;
  uint64_t largest = 0;
  uint64_t reads = 0;
};
int vastread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* v = static_cast<Vast*>(ctx);
  EXPECT_GE(offset, 0);
  EXPECT_LE(static_cast<int64_t>(count), v->size - offset);
  if (count > v->largest) v->largest = count;
  v->reads++;
  std::memset(dest, ' ', count);
  auto place = [&](int64_t at, const char* s) {
    for (int64_t i = 0; s[i] != 0; i++)
      if (at + i >= offset && at + i < offset + static_cast<int64_t>(count)) dest[at + i - offset] = static_cast<uint8_t>(s[i]);
  };
  place(0, "%PDF-1.4");
  place(50, "xref");
  place(66, "xref");
  place(100, "startxref 50");
  place(v->mark, "%%EOF");
  return 1;
}
}  // namespace

TEST(Pdf, SearchEndsOneGibibyteAfterTheStart) {
  const int64_t gib = int64_t{1} << 30;
  struct {
    int64_t mark;
    int64_t length;
  } cases[] = {{gib - 5, gib}, {gib - 4, 0}};
  auto memo = std::make_unique<CarveMemo>();
  memoreset(memo.get());
  for (auto c : cases) {
    Vast v{gib + 64, c.mark};
    // The search that fails lends its memory to a header 16 bytes later.
    SourceView view{v.size, vastread, &v, nullptr, c.length == 0 ? memo.get() : nullptr};
    EXPECT_EQ(pdf(&view, 0), c.length) << c.mark;
    EXPECT_LE(v.largest, 4112u);
    if (c.length != 0) continue;
    // That header searches 16 bytes further: the bytes near the first
    // search's limit were not all settled and must be searched again. The
    // remembered trailer still has its section read for this header, and
    // the marker its line end.
    uint64_t before = v.reads;
    EXPECT_EQ(pdf(&view, 16), gib - 4 + 5 - 16);
    EXPECT_LE(v.reads - before, 4u) << "the memory was not used";
  }
}

// ---------------------------------------------------------------- ZIP

namespace {
struct NamesCase {
  const char* name;
  std::vector<std::string> names;
  uint32_t type;
};
}  // namespace

TEST(Zip, CentralDirectoryNamesDecideTheType) {
  const std::string ct = "[Content_Types].xml";
  const NamesCase cases[] = {
      {"docx", {ct, "_rels/.rels", "word/document.xml"}, TYPE_DOCX},
      {"docx without content types", {"_rels/.rels", "word/document.xml"}, TYPE_ZIP},
      {"xlsx", {ct, "xl/workbook.xml", "xl/styles.xml"}, TYPE_XLSX},
      {"pptx", {ct, "ppt/presentation.xml"}, TYPE_PPTX},
      {"word and xl", {ct, "word/document.xml", "xl/workbook.xml"}, TYPE_ZIP},
      {"word and ppt", {ct, "word/document.xml", "ppt/presentation.xml"}, TYPE_ZIP},
      {"all three kinds", {ct, "word/a", "xl/b", "ppt/c"}, TYPE_ZIP},
      {"content types only", {ct, "docProps/app.xml"}, TYPE_ZIP},
      {"capital W is no folder", {ct, "Word/document.xml"}, TYPE_ZIP},
      {"bare xl is no folder", {ct, "xl"}, TYPE_ZIP},
      {"the xl folder itself counts", {ct, "xl/"}, TYPE_XLSX},
      {"content types in a subfolder does not count", {"sub/[Content_Types].xml", "word/document.xml"}, TYPE_ZIP},
      {"content types with other case does not count", {"[content_types].xml", "word/document.xml"}, TYPE_ZIP},
      {"content types anywhere in the directory", {"word/document.xml", ct}, TYPE_DOCX},
      {"a kind seen twice is one kind", {ct, "ppt/a", "ppt/b", "ppt/c"}, TYPE_PPTX},
      {"long name beyond what is read", {ct, "word/" + std::string(600, 'n')}, TYPE_DOCX},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries;
    for (const std::string& n : c.names) entries.push_back({n, "<x/>"});
    Zip z = makezip(entries);
    CarveResult r = carve(z.bytes);
    EXPECT_EQ(r.length, static_cast<int64_t>(z.bytes.size()));
    EXPECT_EQ(r.type, c.type);
  }
}

namespace {
struct DamageCase {
  const char* name;
  void (*damage)(Zip&);
  int found;
};
}  // namespace

TEST(Zip, WhichArchivesAreAccepted) {
  const DamageCase cases[] = {
      {"intact", [](Zip&) {}, 1},
      {"version needed 10", [](Zip& z) { put16(z.bytes, 4, 10); }, 1},
      {"version needed 63", [](Zip& z) { put16(z.bytes, 4, 63); }, 1},
      {"version needed 9", [](Zip& z) { put16(z.bytes, 4, 9); }, 0},
      {"version needed 64", [](Zip& z) { put16(z.bytes, 4, 64); }, 0},
      {"first name length 0", [](Zip& z) { put16(z.bytes, 26, 0); }, 0},
      {"first name length 4097", [](Zip& z) { put16(z.bytes, 26, 4097); }, 0},
      {"total entries 0", [](Zip& z) { put16(z.bytes, z.end + 8, 0); put16(z.bytes, z.end + 10, 0); }, 0},
      {"total entries 65535", [](Zip& z) { put16(z.bytes, z.end + 8, 65535); put16(z.bytes, z.end + 10, 65535); }, 0},
      {"entries on this disk differ", [](Zip& z) { put16(z.bytes, z.end + 8, 1); }, 0},
      {"number of this disk", [](Zip& z) { put16(z.bytes, z.end + 4, 1); }, 0},
      {"disk of the directory", [](Zip& z) { put16(z.bytes, z.end + 6, 1); }, 0},
      {"directory offset one too far", [](Zip& z) { put32(z.bytes, z.end + 16, static_cast<uint32_t>(z.cd + 1)); }, 0},
      {"directory size one short", [](Zip& z) { put32(z.bytes, z.end + 12, static_cast<uint32_t>(z.end - z.cd - 1)); }, 0},
      {"more entries than the directory holds", [](Zip& z) { put16(z.bytes, z.end + 8, 3); put16(z.bytes, z.end + 10, 3); }, 0},
      {"fewer entries than the directory holds", [](Zip& z) { put16(z.bytes, z.end + 8, 1); put16(z.bytes, z.end + 10, 1); }, 0},
      {"central signature", [](Zip& z) { z.bytes[z.cd + 2] = 9; }, 0},
      {"central name length 0", [](Zip& z) { put16(z.bytes, z.cd + 28, 0); }, 0},
      {"local offset at the directory",
       [](Zip& z) { put32(z.bytes, z.cd + 42, static_cast<uint32_t>(z.cd)); }, 0},
      {"comment past the end of the source", [](Zip& z) { put16(z.bytes, z.end + 20, 1); }, 0},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Zip z = plainzip();
    c.damage(z);
    CarveResult r = carve(z.bytes);
    EXPECT_EQ(r.length, c.found ? static_cast<int64_t>(z.bytes.size()) : 0);
    EXPECT_EQ(r.type, c.found ? TYPE_ZIP : 0u);
  }
}

TEST(Zip, LengthTakesTheCommentAndStopsThere) {
  Zip z = makezip({{"a.txt", "text"}}, "a comment of the archive");
  Bytes d = z.bytes;
  append(d, std::string(100, 'x'));
  EXPECT_EQ(carve(d).length, static_cast<int64_t>(z.bytes.size()));
}

TEST(Zip, RejectedEndRecordLeavesNoTrace) {
  // Between the local entries and the directory lies a leftover directory
  // entry under word/ and an end record that claims it but counts two
  // entries. The search meets that record first and rejects it; the word
  // kind met while testing it must not turn the spreadsheet into a plain
  // archive.
  Zip z = makezip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<w/>"}});
  const std::string stale = "word/document.xml";
  Bytes junk(46, 0);
  put32(junk, 0, 0x02014B50);
  put16(junk, 28, static_cast<uint32_t>(stale.size()));
  append(junk, stale);
  Bytes fake(22, 0);
  put32(fake, 0, 0x06054B50);
  put16(fake, 8, 2);
  put16(fake, 10, 2);
  put32(fake, 12, static_cast<uint32_t>(junk.size()));
  put32(fake, 16, static_cast<uint32_t>(z.cd));
  append(junk, fake);
  z.bytes.insert(z.bytes.begin() + static_cast<long>(z.cd), junk.begin(), junk.end());
  z.cd += junk.size();
  z.end += junk.size();
  put32(z.bytes, z.end + 16, static_cast<uint32_t>(z.cd));
  CarveResult r = carve(z.bytes);
  EXPECT_EQ(r.length, static_cast<int64_t>(z.bytes.size()));
  EXPECT_EQ(r.type, TYPE_XLSX);
}

TEST(Zip, LocalWalkJumpsOverStoredData) {
  // A stored entry whose bytes happen to hold a directory and an end record
  // that fit the archive's own start: only the jump over the entry's data
  // keeps that record from cutting the archive short.
  const std::string name = "a.txt";
  const size_t inside = 30 + name.size();  // where the stored data begins
  Bytes decoy(46, 0);
  put32(decoy, 0, 0x02014B50);
  put16(decoy, 28, static_cast<uint32_t>(name.size()));
  append(decoy, name);
  Bytes rec(22, 0);
  put32(rec, 0, 0x06054B50);
  put16(rec, 8, 1);
  put16(rec, 10, 1);
  put32(rec, 12, static_cast<uint32_t>(decoy.size()));
  put32(rec, 16, static_cast<uint32_t>(inside));
  append(decoy, rec);
  Zip z = makezip({{name, std::string(decoy.begin(), decoy.end())}, {"b.txt", "after"}});
  CarveResult r = carve(z.bytes);
  EXPECT_EQ(r.length, static_cast<int64_t>(z.bytes.size()));
  EXPECT_EQ(r.type, TYPE_ZIP);
}

TEST(Zip, FileDataIsJumpedNotRead) {
  Bytes file = readfixture("documents/stored.zip");
  MemSource src{file};
  ASSERT_EQ(identifyat(src, 0, TYPE_ZIP).length, static_cast<int64_t>(file.size()));
  // The two stored texts make up nearly all of the archive.
  EXPECT_LT(src.bytesRead, file.size() / 4);
}

TEST(Zip, DataDescriptorsEndTheLocalWalkButNotTheSearch) {
  // The search starts inside the first entry's data, which holds an end
  // record whose directory does not end at it: it is skipped.
  Bytes decoy(22, 0);
  put32(decoy, 0, 0x06054B50);
  put16(decoy, 8, 1);
  put16(decoy, 10, 1);
  put32(decoy, 12, 46);
  Zip z = makezip({{"[Content_Types].xml", std::string(decoy.begin(), decoy.end()), 8}, {"xl/workbook.xml", "<w/>", 8}});
  CarveResult r = carve(z.bytes);
  EXPECT_EQ(r.length, static_cast<int64_t>(z.bytes.size()));
  EXPECT_EQ(r.type, TYPE_XLSX);
}

TEST(Zip, StopAndFailedReadGiveNothing) {
  Zip z = plainzip();
  MemSource stop{z.bytes};
  stop.stopNow = 1;
  EXPECT_EQ(identifyat(stop, 0, TYPE_ZIP).length, 0);
  struct {
    const char* name;
    int64_t from;
  } fails[] = {{"first header", 10}, {"end record", static_cast<int64_t>(z.end) + 4}, {"central entry", static_cast<int64_t>(z.cd) + 4},
               {"central name", static_cast<int64_t>(z.cd) + 47}};
  for (auto f : fails) {
    MemSource broken{z.bytes};
    broken.failFrom = f.from;
    broken.failTo = f.from + 1;
    EXPECT_EQ(identifyat(broken, 0, TYPE_ZIP).length, 0) << f.name;
  }
}

TEST(Zip, StopAtAnyQuestionGivesNothing) {
  Zip z = plainzip();
  MemSource src{z.bytes};
  SourceView v = src.view();
  ASSERT_NE(zipcarve(&v, 0).length, 0);
  const int64_t questions = src.questions;
  ASSERT_GT(questions, 3);
  // Stops at each of the places where the walker asks.
  for (int64_t k = 0; k < questions; k++) {
    src.questions = 0;
    src.stopAfterQuestions = k;
    EXPECT_EQ(zipcarve(&v, 0).length, 0) << "stop at question " << k;
  }
}

// ---------------------------------------------------------------- robustness

namespace {
// identify over a view that remembers the largest single read.
CarveResult watched(MemSource& src, int64_t offset, uint64_t& largest) {
  src.largestRead = 0;
  SourceView v = src.view();
  uint8_t head[16] = {};
  for (size_t i = 0; i < 16 && offset + i < src.data.size(); i++) head[i] = src.data[offset + i];
  CarveResult r = identify(&v, offset, head, TYPE_PDF | ZIP_TYPES);
  largest = src.largestRead;
  return r;
}
}  // namespace

TEST(DocumentRobustness, MutatedAndTruncatedFixturesStayInBounds) {
  // MemSource fails the test on any read outside the source; the sanitizer
  // build catches any write outside a stack buffer.
  std::mt19937 rng(5);
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    const Bytes file = readfixture(c.file);
    for (int round = 0; round < 200; round++) {
      Bytes d = file;
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; i++) {
        size_t at = rng() % d.size();
        // Aim half of the damage at the structures near the end.
        if (rng() & 1) at = d.size() - 1 - (rng() % (d.size() < 200 ? d.size() : 200));
        d[at] = static_cast<uint8_t>(rng());
      }
      MemSource src{d};
      uint64_t largest = 0;
      CarveResult r = watched(src, 0, largest);
      EXPECT_LE(largest, 4120u);
      EXPECT_LE(r.length, static_cast<int64_t>(d.size()));
      EXPECT_GE(r.length, 0);
    }
    for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 300) {
      Bytes d(file.begin(), file.begin() + static_cast<long>(cut));
      d.resize(cut < 16 ? 16 : cut, 0);
      MemSource src{d};
      uint64_t largest = 0;
      CarveResult r = watched(src, 0, largest);
      EXPECT_LE(largest, 4120u);
      EXPECT_LE(r.length, static_cast<int64_t>(d.size()));
    }
  }
}

TEST(DocumentRobustness, RandomBytesBehindSignatures) {
  const char* heads[] = {"%PDF-1.4", "PK\x03\x04\x14\x00"};
  for (uint32_t seed = 1; seed <= 300; seed++) {
    Bytes d = randombytes(64 + seed * 13, seed);
    const char* h = heads[seed % 2];
    std::memcpy(d.data(), h, std::strlen(h));
    // Sprinkle keywords and record signatures so the deeper paths run.
    for (int i = 0; i < 6; i++) {
      size_t at = (seed * 7919u + static_cast<uint32_t>(i) * 104729u) % (d.size() - 24);
      static const char* bits[] = {"startxref", "%%EOF", "PK\x05\x06", "PK\x01\x02", "PK\x03\x04"};
      const char* b = bits[(seed + static_cast<uint32_t>(i)) % 5];
      std::memcpy(d.data() + at, b, std::strlen(b));
    }
    MemSource src{d};
    uint64_t largest = 0;
    CarveResult r = watched(src, 0, largest);
    EXPECT_LE(largest, 4120u);
    EXPECT_LE(r.length, static_cast<int64_t>(d.size()));
    EXPECT_GE(r.length, 0);
  }
}

// ---------------------------------------------------------------- memory

namespace {
struct Call {
  int64_t offset;
  CarveResult result;
};

CarveResult identifywith(MemSource& src, int64_t offset, uint32_t mask, CarveMemo* memo) {
  uint8_t head[16] = {};
  for (size_t i = 0; i < 16 && offset + i < src.data.size(); i++) head[i] = src.data[offset + i];
  SourceView v = src.view();
  v.memo = memo;
  return identify(&v, offset, head, mask);
}

// Offsets where the candidate test sends the scan to identify.
std::vector<int64_t> candidates(const Bytes& data, uint32_t mask) {
  std::vector<int64_t> out;
  for (size_t i = 0; i + 16 <= data.size(); i++)
    if (candidate(data.data() + i, mask)) out.push_back(static_cast<int64_t>(i));
  return out;
}

std::vector<Call> calls(MemSource& src, const std::vector<int64_t>& offsets, CarveMemo* memo) {
  std::vector<Call> out;
  for (int64_t o : offsets) out.push_back({o, identifywith(src, o, TYPE_PDF | ZIP_TYPES, memo)});
  return out;
}

// A memory that gives back what it took from the heap when it goes.
struct MemoFree {
  void operator()(CarveMemo* memo) const {
    memorelease(memo);
    delete memo;
  }
};
std::unique_ptr<CarveMemo, MemoFree> newmemo() {
  std::unique_ptr<CarveMemo, MemoFree> memo(new CarveMemo());
  memoreset(memo.get());
  return memo;
}

// Local headers of an archive whose directory and end record are lost.
Bytes headless(int entries, uint16_t flags, size_t datasize) {
  Bytes out;
  for (int i = 0; i < entries; i++) {
    Zip z = makezip({{"f" + std::to_string(i) + ".txt", std::string(datasize, 'a' + static_cast<char>(i % 26)), flags}});
    out.insert(out.end(), z.bytes.begin(), z.bytes.begin() + static_cast<long>(z.cd));
  }
  return out;
}

// PDF headers whose documents never got a trailer.
Bytes trailerless(int headers, size_t body) {
  Bytes out;
  for (int i = 0; i < headers; i++) {
    append(out, std::string("%PDF-1.4\n"));
    append(out, std::string(body, 'q'));
  }
  return out;
}

void expectsame(const std::vector<Call>& plain, const std::vector<Call>& remembered) {
  ASSERT_EQ(plain.size(), remembered.size());
  for (size_t i = 0; i < plain.size(); i++) {
    EXPECT_EQ(plain[i].result.length, remembered[i].result.length) << "offset " << plain[i].offset;
    if (plain[i].result.length != 0) {
      EXPECT_EQ(plain[i].result.type, remembered[i].result.type) << "offset " << plain[i].offset;
    }
  }
}
}  // namespace

namespace {
// Local header units of 41 bytes: stored, sizes 10/10, name "a", no end.
Bytes units(int n) {
  Bytes u(30, 0);
  put32(u, 0, 0x04034B50);
  put16(u, 4, 20);
  put32(u, 18, 10);
  put32(u, 22, 10);
  put16(u, 26, 1);
  append(u, std::string("a0123456789"));
  Bytes out;
  for (int i = 0; i < n; i++) append(out, u);
  return out;
}

// An archive of more entries than an end record can count: its record
// says 0xFFFF, and it is refused.
Bytes toomany(int n) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; i++) entries.push_back({"e" + std::to_string(i), ""});
  Zip z = makezip(entries);
  put16(z.bytes, z.end + 8, 0xFFFF);
  put16(z.bytes, z.end + 10, 0xFFFF);
  return z.bytes;
}

// PDF headers each followed by trailers whose numbers point at different
// places, none of them a section for any header: every header checks the
// positions its own number points at, and many headers share them. All
// lie on multiples of 8 and the numbers are multiples of 8, so no number
// reaches the "xref" inside a "startxref". spread: how many different
// numbers there may be.
Bytes scatteredtrailers(int headers, int trailers, uint32_t spread = 512) {
  Bytes out;
  uint32_t x = 7;
  for (int h = 0; h < headers; h++) {
    append(out, std::string("%PDF-1.4\nqqqqqqq"));
    for (int t = 0; t < trailers; t++) {
      x = x * 1103515245u + 12345u;
      std::string s = "startxref\n" + std::to_string((x >> 16) % spread * 8) + "\n%%EOF\n";
      append(out, s + std::string((8 - s.size() % 8) % 8, 'q'));
    }
  }
  return out;
}

// Archives placed 100 bytes past a 512-byte boundary whose every later
// local header sits on a boundary, as a fast scan meets them, among random
// bytes: each such header's archive does not end where its search looks.
Bytes boundaryheaders(int archives) {
  Bytes image = randombytes(1000, 5);
  for (int a = 0; a < archives; a++) {
    std::vector<Entry> entries;
    for (int i = 0; i < 40; i++) entries.push_back({"e" + std::to_string(1000 + i), std::string(i == 0 ? 377 : 477, 'd')});
    image.resize((image.size() / 512 + 2) * 512 + 100);
    append(image, makezip(entries).bytes);
  }
  append(image, randombytes(30000, 6));
  return image;
}

// Local header units whose entry at `jumper` claims an extra field so long
// that the walk from any header before it lands past the later headers, on
// no header: the walks from those later headers never meet it.
Bytes jumpedover(int n, int jumper) {
  Bytes out = units(n);
  put16(out, static_cast<size_t>(jumper) * 41 + 28, static_cast<uint32_t>((n - jumper - 3) * 41 + 7));
  return out;
}

// Archives back to back, each with a second local header that a search
// from it runs to the end, behind archives whose end is lost: the
// searches meet every later end record, more of them than a list holds.
Bytes archivesinarow(int n) {
  Bytes out = headless(3, 8, 5);
  Bytes one = makezip({{"a", std::string(60, 'a')}, {"b", "bb"}}).bytes;
  for (int i = 0; i < n; i++) append(out, one);
  return out;
}

// n archives of 512 bytes in a row behind a lost one, each with its second
// local header on a 512-byte boundary: a scan that looks inside each find
// (and the fast scan) searches from every one of them past every end record
// that follows.
Bytes alignedinner(int n) {
  Bytes out = headless(3, 8, 5);
  const size_t bare = makezip({{"a", ""}, {"b", "bb"}}).bytes.size();
  Bytes one = makezip({{"a", std::string(512 - bare, 'a')}, {"b", "bb"}}).bytes;
  const size_t inner = 30 + 1 + (512 - bare);  // where "b" begins
  out.resize((out.size() + inner + 511) / 512 * 512 - inner, 0);
  for (int i = 0; i < n; i++) append(out, one);
  return out;
}

// k archives whose entries interleave: each entry's data holds the next
// headers of the other k - 1, so no walk ever meets another.
Bytes interleaved(int k, int n) {
  const size_t step = 40;
  Bytes out(step * static_cast<size_t>(k * n + k), 0);
  for (int i = 0; i < k * n; i++) {
    size_t at = step * static_cast<size_t>(i);
    put32(out, at, 0x04034B50);
    put16(out, at + 4, 20);
    put32(out, at + 18, static_cast<uint32_t>(step * static_cast<size_t>(k) - 31));
    put32(out, at + 22, static_cast<uint32_t>(step * static_cast<size_t>(k) - 31));
    put16(out, at + 26, 1);
    out[at + 30] = 'a';
  }
  return out;
}

// What the miniature scan reads of the image with random bytes after it:
// the bytes identification asks for, and the bytes of the blocks a
// one-block cache reads for them.
struct MiniCost {
  uint64_t read, blocks, size;
};
MiniCost minicost(Bytes image, CarveMemo* memo, const MiniRooms& rooms) {
  append(image, randombytes(65536, 3));
  image.resize(image.size() + 16, 0);
  MiniSource src{image.data(), static_cast<int64_t>(image.size()) - 16, 0, 0};
  miniscan(&src, TYPE_PDF | ZIP_TYPES, memo, rooms);
  return {src.bytesread, src.blockbytes, image.size()};
}
// With a pool of walks that may grow to `links` positions.
MiniCost minicost(Bytes image, CarveMemo* memo, int32_t links = ZIP_LINKS_MOST, int32_t marks = ZIP_MARKS) {
  MiniRooms rooms;
  rooms.links = std::min(links, ZIP_LINKS), rooms.linksmost = links, rooms.marks = marks;
  return minicost(std::move(image), memo, rooms);
}
}  // namespace

TEST(DocumentMemory, DamagedRunsAreReadOnce) {
  // A miniature scan (deep, 512-byte boundaries inside each find, fast)
  // reads such damage a few times over, not once per candidate in it.
  std::string pointless;
  for (int i = 0; i < 4000; i++) pointless += "%PDF-1.4\nstartxref\n" + std::to_string(i % 3) + "\n%%EOF\n";
  struct {
    const char* name;
    Bytes image;
    int32_t links = ZIP_LINKS_MOST;  // the most the pool of local walk positions may grow to
    int32_t marks = ZIP_MARKS;  // the room the list of end records starts with
  } cases[] = {
      {"archive of 3000 entries without its end", headless(3000, 0, 40)},
      {"3000 entries with sizes after the data, without an end", headless(3000, 8, 40)},
      {"2000 PDF headers without a trailer", trailerless(2000, 120)},
      {"100,000 local header units", units(100000)},
      {"80,000 entries without their directory", headless(80000, 0, 3)},
      {"an archive of 70,000 entries", toomany(70000)},
      {"PDF headers with a marker but no trailer", [] {
         Bytes b;
         for (int i = 0; i < 10000; i++) append(b, "%PDF-1.4\n" + std::string(100, 'q') + "%%EOF\n");
         return b;
       }()},
      {"trailers that point at no section", bytesof(pointless)},
      {"more such trailers than the memory holds", [] {
         std::string many;
         for (int i = 0; i < 20000; i++) many += "%PDF-1.4\nstartxref\n" + std::to_string(i % 3) + "\n%%EOF\n";
         return bytesof(many);
       }()},
      {"headers each followed by trailers pointing at different places", scatteredtrailers(2000, 4)},
      {"... at more different places than were once summed up", scatteredtrailers(2000, 4, 1 << 16)},
      {"local headers on 512-byte boundaries inside archives", boundaryheaders(30)},
      {"an entry whose walk lands past the headers after it", jumpedover(20000, 40)},
      {"five archives whose entries hold each other's headers", interleaved(5, 5000)},
      {"65 such archives", interleaved(65, 400)},
      {"300 such archives", interleaved(300, 60)},
      {"1000 such archives", interleaved(1000, 25)},
      {"300 such archives, their walks in a pool of a fifth of their headers", interleaved(300, 60), 3600},
      {"more archives in a row than the list of end records first holds", archivesinarow(ZIP_MARKS + ZIP_MARKS / 4)},
      // A list that could not grow would read the rest of the image again
      // for every few dozen archives passed.
      {"5,000 archives with a header inside on a 512-byte boundary, end records in a list that starts with room for 64",
       alignedinner(5000), ZIP_LINKS_MOST, 64},
  };
  auto memo = newmemo();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MiniCost cost = minicost(c.image, memo.get(), c.links, c.marks);
    // Every byte once for the walk or the search in each scan, plus a
    // header and a few unsettled bytes per call.
    EXPECT_LT(cost.read, 8 * cost.size) << cost.read << " bytes read of " << cost.size;
  }
}

TEST(DocumentMemory, InterleavedWalksReadEachBlockOnce) {
  // Archives inside each other's data: the walk of each passes through the
  // same blocks ahead of the scan. A header read alone costs its whole
  // block in a one-block cache, once per archive that walks there (1000
  // archives: 919 times the image); the headers of a block read for one
  // walk serve the others. More headers than the memory holds itself make
  // its lists grow instead of reading the rest alone again.
  MiniRooms pool, growing, fromone, own;
  pool.links = pool.linksmost = 3600;
  growing.links = 16;
  fromone.heads = fromone.blocks = 1;
  own.headsmost = ZIP_HEADERS;
  own.blocksmost = ZIP_BLOCKS;
  own.linksmost = ZIP_LINKS;
  struct {
    const char* name;
    Bytes image;
    MiniRooms rooms = {};
    double most = 8;  // blocks read per byte of image
  } cases[] = {
      {"65 archives", interleaved(65, 400)},
      {"1000 archives", interleaved(1000, 25)},
      {"300 archives, their walks in a pool of a fifth of their headers", interleaved(300, 60), pool},
      {"1000 archives, their walks in a pool that starts with room for 16", interleaved(1000, 25), growing},
      {"300 archives, the headers kept in lists that start with room for one", interleaved(300, 60), fromone},
      {"100 archives with twice the headers the memory holds itself", interleaved(100, 1300)},
      // What a memory that could not grow reads: the rest alone, once
      // per archive.
      {"... in a memory that may not grow", interleaved(100, 1300), own, 1e9},
  };
  auto memo = newmemo();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MiniCost cost = minicost(c.image, memo.get(), c.rooms);
    EXPECT_LT(static_cast<double>(cost.blocks), c.most * static_cast<double>(cost.size)) << cost.blocks << " bytes of blocks read for " << cost.size;
    if (c.most > 8) {
      EXPECT_GT(cost.blocks, 8 * cost.size) << "the case no longer shows what growing spares";
    }
  }
}

namespace {
// Broken and whole documents and archives mixed, for comparing calls with
// and without the memory.
std::vector<Bytes> mixedimages() {
  Bytes deflated = readfixture("documents/deflated.zip");
  Bytes docx = readfixture("documents/small.docx");
  Bytes updated = readfixture("documents/updated.pdf");
  Bytes streamed = readfixture("documents/streamed.zip");

  std::vector<Bytes> images;
  // Broken archives and header-only documents before whole ones, so that
  // remembered regions hold the later files' end records and trailers.
  Bytes a = headless(30, 0, 17);
  append(a, randombytes(333, 1));
  append(a, deflated);
  append(a, trailerless(5, 50));
  append(a, updated);
  append(a, headless(20, 8, 9));
  append(a, docx);
  append(a, randombytes(100, 2));
  images.push_back(a);
  // Archives end to end, one of them streamed, and a stored archive inside.
  Bytes b = streamed;
  append(b, deflated);
  Zip nest = makezip({{"inner.zip", std::string(deflated.begin(), deflated.end())}, {"x", "y"}});
  append(b, nest.bytes);
  append(b, trailerless(3, 4200));
  append(b, bytesof("startxref\n1\n%%EOF\r\n"));
  images.push_back(b);
  // Small files back to back: what follows a find is settled only as far
  // as it was really searched.
  Bytes c;
  for (int i = 0; i < 6; i++)
    append(c, "%PDF-1.4\n" + std::string(static_cast<size_t>(i), ' ') + "xref\nstartxref\n" + std::to_string(9 + i) + "\n%%EOF" +
                  std::string(i % 3, '\n'));
  for (int i = 0; i < 6; i++) append(c, makezip({{"n" + std::to_string(i), std::string(static_cast<size_t>(i), 'z')}}).bytes);
  images.push_back(c);
  // A header whose search must read more than a window before it reaches
  // what a later header's search remembered, with a trailer just past the
  // first window's own positions.
  Bytes d(20000, ' ');
  std::memcpy(d.data(), "%PDF-1.4\n", 9);
  std::memcpy(d.data() + 4106, "startxref 5\n", 12);
  std::memcpy(d.data() + 9000, "%PDF-1.4\n", 9);
  images.push_back(d);
  // Headers sharing trailers that point at different places: a section for
  // some headers, bytes between sections or a run of spaces for others.
  Bytes e = scatteredtrailers(6, 3);
  for (int i = 0; i < 4; i++) {
    append(e, "%PDF-1.4\n" + std::string(static_cast<size_t>(i * 7), ' ') + "xref\n" + std::to_string(i) + " 0 obj\n");
    for (int v : {9, 16, 25, 31, 47}) append(e, "startxref\n" + std::to_string(v + i) + "\n%%EOF\n");
  }
  images.push_back(e);
  // Walks that never meet: one jumped over the headers after it, and
  // archives inside each other's data.
  images.push_back(jumpedover(300, 20));
  images.push_back(interleaved(3, 60));
  images.push_back(interleaved(7, 30));
  // More such archives than a memory of a fixed number of walks would keep.
  images.push_back(interleaved(70, 4));
  // Random bytes behind signatures.
  for (uint32_t seed = 1; seed <= 20; seed++) {
    Bytes r = randombytes(3000, seed);
    const char* bits[] = {"%PDF-1.4", "startxref", "%%EOF", "PK\x05\x06", "PK\x01\x02", "PK\x03\x04\x14\x00"};
    std::mt19937 rng(seed);
    for (int i = 0; i < 40; i++) {
      const char* s = bits[rng() % 6];
      size_t at = rng() % (r.size() - 30);
      std::memcpy(r.data() + at, s, std::strlen(s) + 1);
    }
    images.push_back(r);
  }
  return images;
}
}  // namespace

namespace {
// What a region promises: its marks in order inside it, each mark's next
// event after it and inside it, its first event inside it.
void expectregion(const MarkRegion& r) {
  ASSERT_LE(r.from, r.to);
  EXPECT_TRUE(r.firstevent == -1 || (r.firstevent >= r.from && r.firstevent < r.to)) << r.firstevent;
  for (int k = 0; k < r.n; k++) {
    const Mark& m = r.marks[k];
    EXPECT_TRUE(m.at >= r.from && m.at < r.to) << m.at;
    if (k > 0) {
      EXPECT_LT(r.marks[k - 1].at, m.at);
    }
    EXPECT_TRUE(m.next == -1 || (m.next > m.at && m.next < r.to)) << m.next;
    if (k > 0 && r.marks[k - 1].next == -1) {
      EXPECT_EQ(m.next, -1);
    }
  }
  if (!r.keyed) return;
  // A keyed region holds only its values, each mark once in its value's
  // chain, newest first, in a list no longer than it may grow.
  EXPECT_LE(r.n, r.cap);
  EXPECT_LE(r.cap, r.capmost);
  std::vector<int> seen(static_cast<size_t>(r.n), 0);
  const uint32_t buckets = 2u * static_cast<uint32_t>(r.cap);
  for (uint32_t b = 0; b < buckets; b++)
    for (int32_t i = r.head[b]; i != 0; i = r.older[i - 1]) {
      ASSERT_LE(i, r.n);
      EXPECT_EQ(markbucket(&r, r.marks[i - 1].value), b) << "mark " << i - 1;
      EXPECT_LT(r.older[i - 1], i);
      seen[static_cast<size_t>(i - 1)]++;
    }
  for (int k = 0; k < r.n; k++) {
    EXPECT_TRUE(r.marks[k].value >= r.lo && r.marks[k].value < r.hi) << r.marks[k].value;
    EXPECT_EQ(seen[static_cast<size_t>(k)], 1) << "mark " << k << " is not in its chain once";
  }
}
}  // namespace

TEST(DocumentMemory, SameResultsAsWithoutInAnyOrder) {
  std::vector<Bytes> images = mixedimages();
  for (size_t n = 0; n < images.size(); n++) {
    SCOPED_TRACE("image " + std::to_string(n));
    MemSource src{images[n]};
    std::vector<int64_t> offsets = candidates(images[n], TYPE_PDF | ZIP_TYPES);
    std::vector<Call> plain = calls(src, offsets, nullptr);
    auto memo = newmemo();
    expectsame(plain, calls(src, offsets, memo.get()));

    expectregion(memo->pdf);
    expectregion(memo->zip);

    // Backwards from an empty memory: each search reads up to what a later
    // one remembered, then goes on from the memory.
    memoreset(memo.get());
    std::vector<int64_t> backwards(offsets.rbegin(), offsets.rend());
    std::vector<Call> back = calls(src, backwards, memo.get());
    std::reverse(back.begin(), back.end());
    expectsame(plain, back);
    expectregion(memo->pdf);
    expectregion(memo->zip);

    // As a scan that also looks inside each find asks: forward, and at
    // every earlier candidate again after each find.
    memoreset(memo.get());
    for (size_t k = 0; k < offsets.size(); k++) {
      Call c{offsets[k], identifywith(src, offsets[k], TYPE_PDF | ZIP_TYPES, memo.get())};
      EXPECT_EQ(c.result.length, plain[k].result.length) << "offset " << c.offset;
      if (c.result.length == 0) continue;
      for (size_t j = k; j-- > 0 && offsets[j] + 5000 > offsets[k];)
        EXPECT_EQ(identifywith(src, offsets[j], TYPE_PDF | ZIP_TYPES, memo.get()).length, plain[j].result.length)
            << "offset " << offsets[j] << " after " << offsets[k];
    }
    expectregion(memo->pdf);
    expectregion(memo->zip);

    // A memory filled through another source must not leak into this one.
    Bytes other = images[(n + 1) % images.size()];
    MemSource othersrc{other};
    calls(othersrc, candidates(other, TYPE_PDF | ZIP_TYPES), memo.get());
    expectsame(plain, calls(src, offsets, memo.get()));

    // Bytes looked at in place, where the view holds all of them or only a
    // stretch, as a scan buffer holds one chunk: the same answers.
    const int64_t size = static_cast<int64_t>(images[n].size());
    for (auto [from, to] : {std::pair<int64_t, int64_t>{0, size}, {size / 3, 2 * size / 3}, {0, size / 2}}) {
      SCOPED_TRACE("in place from " + std::to_string(from) + " to " + std::to_string(to));
      MemSource held{images[n]};
      held.peekable = true;
      held.peekFrom = from;
      held.peekTo = to;
      memoreset(memo.get());
      expectsame(plain, calls(held, offsets, memo.get()));
      expectsame(plain, calls(held, offsets, nullptr));
    }
  }
}

TEST(DocumentMemory, SameResultsAsWithoutWhereverAReadFails) {
  // A bad stretch anywhere: every call must meet it, or miss it, exactly as
  // reading without the memory does, whichever call filled the memory.
  std::vector<Bytes> images = mixedimages();
  // One memory, emptied for each case as a scan empties its own: a fresh
  // one each time would spend the test's time zeroing tens of megabytes.
  auto memo = newmemo();
  for (size_t n = 0; n < images.size(); n++) {
    std::vector<int64_t> offsets = candidates(images[n], TYPE_PDF | ZIP_TYPES);
    std::vector<int64_t> backwards(offsets.rbegin(), offsets.rend());
    for (size_t bad = 0; bad < images[n].size(); bad += 97) {
      SCOPED_TRACE("image " + std::to_string(n) + ", bad bytes at " + std::to_string(bad));
      MemSource src{images[n]};
      src.failFrom = static_cast<int64_t>(bad);
      src.failTo = src.failFrom + 3;
      std::vector<Call> plain = calls(src, offsets, nullptr);
      // Each source lies where the one before lay: emptied by hand.
      memoreset(memo.get());
      expectsame(plain, calls(src, offsets, memo.get()));
      std::vector<Call> back = calls(src, backwards, memo.get());
      std::reverse(back.begin(), back.end());
      expectsame(plain, back);
      // With the first half of the bytes held in place.
      MemSource held = src;
      held.peekable = true;
      held.peekTo = static_cast<int64_t>(images[n].size() / 2);
      memoreset(memo.get());
      expectsame(plain, calls(held, offsets, memo.get()));
    }
  }
}

TEST(DocumentMemory, FullListsFallBackToReading) {
  // More marks, end record signatures and chain links than the memory
  // holds: the walkers must go on by reading and answer the same.
  Bytes pdfs = trailerless(1, 10);
  for (int i = 0; i < MEMO_MARKS + 50; i++) append(pdfs, std::string("%%EOF\n"));
  append(pdfs, trailerless(3, 10));
  for (int i = 0; i < MEMO_MARKS + 50; i++) append(pdfs, "startxref\n" + std::to_string(i % 7) + "\n");
  append(pdfs, trailerless(3, 10));
  append(pdfs, std::string("%%EOF"));

  Bytes records = headless(3, 8, 5);
  Bytes fake(22, 0);
  put32(fake, 0, 0x06054B50);
  put16(fake, 8, 1);
  put16(fake, 10, 1);
  for (int i = 0; i < ZIP_MARKS + 50; i++) append(records, fake);
  append(records, makezip({{"z", "zz"}}).bytes);

  Bytes chain = headless(5000, 0, 0);
  append(chain, randombytes(100, 4));

  // An archive whose local headers and directory lie apart, with more end
  // records between them than the list first holds that all fit its start
  // and close nothing: asked again, the list holds more of them than can be
  // picked out by value, and weighs them all in order until the real one.
  Zip whole = makezip({{"z", "zz"}});
  Bytes apart(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(whole.cd));
  for (int i = 0; i < ZIP_MARKS + ZIP_MARKS / 8; i++) {
    Bytes pointing = fake;
    put32(pointing, 16, static_cast<uint32_t>(apart.size()));
    append(apart, pointing);
  }
  Bytes closing(whole.bytes.begin() + static_cast<long>(whole.cd), whole.bytes.end());
  put32(closing, whole.end - whole.cd + 16, static_cast<uint32_t>(apart.size()));
  append(apart, closing);
  append(apart, randombytes(100, 5));
  MemSource apartsrc{apart};
  ASSERT_EQ(identifywith(apartsrc, 0, ZIP_TYPES, nullptr).length, static_cast<int64_t>(apart.size()) - 100);

  struct {
    const char* name;
    const Bytes* image;
    size_t stride;  // compare every stride-th call: plain walks of a long chain are slow
    int32_t links;  // the pool of local walk positions
  } cases[] = {{"pdf marks", &pdfs, 1, ZIP_LINKS},
               {"end records", &records, 1, ZIP_LINKS},
               {"chain links", &chain, 7, 4000},
               {"end records that all fit one start", &apart, 1, ZIP_LINKS}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src{*c.image};
    std::vector<int64_t> offsets = candidates(*c.image, TYPE_PDF | ZIP_TYPES);
    auto memo = newmemo();
    lendmemo(memo.get(), src.view(), c.links);
    std::vector<Call> remembered = calls(src, offsets, memo.get());
    // And again, answered from what the first calls left.
    std::vector<Call> again = calls(src, offsets, memo.get());
    expectsame(remembered, again);
    std::vector<int64_t> sample;
    std::vector<Call> picked;
    for (size_t i = 0; i < offsets.size(); i++) {
      if (i % c.stride != 0 && i + 3 < offsets.size()) continue;
      sample.push_back(offsets[i]);
      picked.push_back(remembered[i]);
    }
    expectsame(calls(src, sample, nullptr), picked);
    expectregion(memo->zip);
  }
}

TEST(DocumentMemory, NarrowedEndRecordListsAnswerAsWithout) {
  // Archives back to back, each holding a local header of its own further
  // in, behind archives whose end is lost: the searches from those headers
  // run to the end and meet more end records than the list holds (made
  // short here), which then grows, or when it may not, keeps only the
  // starts the scan meets next and reads again past them. Every order of the calls, and a bad byte, must
  // give what reading without the memory gives.
  Bytes image = headless(3, 8, 5);
  append(image, randombytes(77, 9));
  for (int i = 0; i < 300; i++)
    append(image, makezip({{"a" + std::to_string(i), std::string(static_cast<size_t>(60 + i % 7), 'a')}, {"b", "bb"}}).bytes);
  append(image, headless(2, 0, 9));
  append(image, randombytes(300, 10));
  std::vector<int64_t> offsets = candidates(image, TYPE_PDF | ZIP_TYPES);
  std::vector<int64_t> backwards(offsets.rbegin(), offsets.rend());
  for (int64_t bad : {int64_t{-1}, static_cast<int64_t>(image.size() / 2)}) {
    SCOPED_TRACE("bad byte at " + std::to_string(bad));
    MemSource src{image};
    src.failFrom = bad;
    src.failTo = bad + 1;
    std::vector<Call> plain = calls(src, offsets, nullptr);
    if (bad < 0) {
      ASSERT_GE(std::count_if(plain.begin(), plain.end(), [](const Call& c) { return c.result.length != 0; }), 300);
    }
    auto memo = newmemo();
    // Lists that may not grow, one that grows and then makes room, one
    // that grows as far as it needs.
    for (auto [cap, most] : {std::pair{16, 16}, {40, 40}, {128, 128}, {16, 128}, {16, ZIP_MARKS_MOST}}) {
      SCOPED_TRACE("a list of " + std::to_string(cap) + " growing up to " + std::to_string(most));
      // Bound to this source first, so that the shorter list stays.
      auto shortlist = [&] { lendmemo(memo.get(), src.view(), ZIP_LINKS, cap, most); };
      shortlist();
      expectsame(plain, calls(src, offsets, memo.get()));
      expectregion(memo->zip);
      expectsame(plain, calls(src, offsets, memo.get()));
      shortlist();
      std::vector<Call> back = calls(src, backwards, memo.get());
      std::reverse(back.begin(), back.end());
      expectsame(plain, back);
      expectregion(memo->zip);
    }
  }
}

namespace {
// What the chains of local walks promise, checked against the bytes: each
// chain holds positions in the order a walk reaches them, each as many
// headers after the one before as their steps differ (one where nothing
// was thinned), in a stretch of the pool of its own; a closed chain ends
// at a position where every walk ends.
void expectwalks(const ZipWalks& w, const Bytes& data) {
  auto after = [&](int64_t pos) -> int64_t {  // where a walk goes from pos, -1 if it ends there
    if (pos < 0 || pos + 30 > static_cast<int64_t>(data.size())) return -1;
    const uint8_t* h = data.data() + pos;
    if (std::memcmp(h, "PK\x03\x04", 4) != 0 || (le16(h + 6) & 8) != 0) return -1;
    return pos + 30 + le16(h + 26) + le16(h + 28) + int64_t{le32(h + 18)};
  };
  ASSERT_LE(w.top, w.room);
  ASSERT_LE(w.chains, w.room / 2);
  if (w.grown) {
    EXPECT_LE(w.room, w.most);
  }
  std::vector<std::pair<int32_t, int32_t>> stretches;
  for (int32_t id = 0; id < w.chains; id++) {
    const ZipChain& c = w.chain[id];
    if (c.n == 0) continue;
    ASSERT_TRUE(c.start >= 0 && c.n <= c.cap && c.start + c.cap <= w.top) << "chain " << id;
    stretches.push_back({c.start, c.start + c.cap});
    for (int32_t e = c.start; e < c.start + c.n; e++) {
      EXPECT_EQ(w.owner[e], id);
      if (e == c.start) continue;
      ASSERT_GT(w.step[e], w.step[e - 1]) << "chain " << id;
      int64_t p = w.at[e - 1];
      for (int64_t k = w.step[e - 1]; k < w.step[e] && p >= 0; k++) p = after(p);
      EXPECT_EQ(p, w.at[e]) << "chain " << id << ", " << w.step[e] - w.step[e - 1] << " steps from " << w.at[e - 1];
    }
    if (c.closed) {
      EXPECT_EQ(after(w.at[c.start + c.n - 1]), -1) << "chain " << id;
    }
  }
  std::sort(stretches.begin(), stretches.end());
  for (size_t i = 1; i < stretches.size(); i++) EXPECT_LE(stretches[i - 1].second, stretches[i].first);
}
}  // namespace

namespace {
// What the kept blocks promise, checked against the bytes: each block holds
// exactly the local headers that begin in it and lie whole in it and in the
// source, in order, each with where a walk goes from it; the index finds
// every block and nothing else; the lists hold no more than their room,
// nor their room more than its most.
void expectheaders(const ZipHeaders& h, const Bytes& data) {
  ASSERT_LE(h.n, h.room);
  ASSERT_LE(h.blocks, h.blockroom);
  if (h.blocks > 0) {
    EXPECT_LE(h.room, h.most);
    EXPECT_LE(h.blockroom, h.blockmost);
  }
  const auto size = static_cast<int64_t>(data.size());
  int32_t e = 0;
  for (int32_t b = 0; b < h.blocks; b++) {
    const ZipBlock& k = h.block[b];
    ASSERT_EQ(k.first, e) << "block " << b;
    const int64_t from = k.at, to = std::min(from + ZIP_BLOCK, size);
    for (int64_t p = from; p + 30 <= to; p++) {
      const uint8_t* l = data.data() + p;
      if (std::memcmp(l, "PK\x03\x04", 4) != 0 || (le16(l + 6) & 8) != 0) continue;
      ASSERT_LT(e, k.first + k.count) << "the header at " << p << " is not kept";
      EXPECT_EQ(from + static_cast<int64_t>(h.entry[e] & 0xFFFF), p);
      EXPECT_EQ(p + static_cast<int64_t>(h.entry[e] >> 16), p + 30 + le16(l + 26) + le16(l + 28) + int64_t{le32(l + 18)});
      e++;
    }
    ASSERT_EQ(e, k.first + k.count) << "block " << b << " keeps more than its headers";
    // Each bucket of 256 bytes begins at its first entry.
    int32_t i = 0;
    for (int32_t q = 0; q <= ZIP_BLOCK / 256; q++) {
      while (i < k.count && static_cast<int32_t>(h.entry[k.first + i] & 0xFFFF) < 256 * q) i++;
      ASSERT_EQ(k.bucket[q], i) << "block " << b << ", bucket " << q;
    }
  }
  EXPECT_EQ(e, h.n);
  std::vector<int32_t> indexed;
  for (int32_t k = 0; k < 2 * h.blockroom; k++)
    if (h.blockslot[k] != 0) indexed.push_back(h.blockslot[k]);
  std::sort(indexed.begin(), indexed.end());
  std::vector<int32_t> all(static_cast<size_t>(h.blocks));
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(indexed, all) << "the index of blocks";
}
}  // namespace

TEST(DocumentMemory, SmallPoolsOfWalksAnswerAsWithout) {
  // Local walks kept in pools far smaller than the walks: the pool is made
  // room in again and again, forgetting what lies behind the asking call,
  // thinning the chains ahead, or keeping only the walk being made. Every
  // order of the calls must give what reading without the memory gives,
  // and the chains hold only what the bytes say.
  std::vector<Bytes> images = mixedimages();
  images.push_back(units(3000));
  images.push_back(interleaved(40, 60));
  images.push_back(interleaved(300, 60));
  for (size_t n = 0; n < images.size(); n++) {
    SCOPED_TRACE("image " + std::to_string(n));
    MemSource src{images[n]};
    std::vector<int64_t> offsets = candidates(images[n], TYPE_PDF | ZIP_TYPES);
    std::vector<Call> plain = calls(src, offsets, nullptr);
    std::vector<int64_t> backwards(offsets.rbegin(), offsets.rend());
    std::vector<int64_t> shuffled = offsets;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<uint32_t>(n)));
    auto memo = newmemo();
    // With each pool (fixed, or starting with room for 16 positions and
    // growing from the heap: as far as the walks need, never thinning
    // them, or to a little and thinning past it), the headers of the
    // blocks read kept: as many as a block can hold and a little more (one
    // block at a time, its neighbours read alone until the blocks behind
    // the call make way), a few blocks' worth, none, or as many as the
    // memory has; lists that start with room for one header and one
    // block, or for a block's worth and two, and grow (to as much as the
    // memory has, or to a little and no further); and the memory reset
    // after growing, its own room used again.
    enum { ANY, WHOLE, THINNED };  // what the walks ahead of the last image's first calls are kept as
    struct {
      int32_t links, linksmost, heads, headsmost, blocks, blocksmost;
      int thin = ANY;
    } pools[] = {
        {16, 16, ZIP_HEADERS, ZIP_BLOCK / 4 + 100, ZIP_BLOCKS, ZIP_BLOCKS_MOST},
        {40, 40, ZIP_HEADERS, ZIP_BLOCK / 4 + 5000, ZIP_BLOCKS, ZIP_BLOCKS_MOST},
        {200, 200, ZIP_HEADERS, 0, ZIP_BLOCKS, ZIP_BLOCKS_MOST},
        {1000, 1000, ZIP_HEADERS, ZIP_HEADERS_MOST, ZIP_BLOCKS, ZIP_BLOCKS_MOST},
        {1000, 1000, 1, ZIP_HEADERS_MOST, 1, ZIP_BLOCKS_MOST},
        {40, 40, ZIP_BLOCK / 4 + 2000, ZIP_HEADERS_MOST, 2, ZIP_BLOCKS_MOST},
        {40, 40, 1, ZIP_BLOCK / 4 + 3000, 1, 3},
        {16, 16, 1, 3 * ZIP_BLOCK / 4, 2, 5},
        {16, ZIP_LINKS_MOST, ZIP_HEADERS, ZIP_HEADERS_MOST, ZIP_BLOCKS, ZIP_BLOCKS_MOST, WHOLE},
        {16, 2000, 1, ZIP_HEADERS_MOST, 1, ZIP_BLOCKS_MOST, THINNED},
        {16, ZIP_LINKS_MOST, ZIP_HEADERS, 0, ZIP_BLOCKS, ZIP_BLOCKS_MOST, WHOLE},
        {ZIP_LINKS, ZIP_LINKS_MOST, ZIP_HEADERS, ZIP_HEADERS_MOST, ZIP_BLOCKS, ZIP_BLOCKS_MOST, WHOLE},
    };
    for (auto p : pools) {
      SCOPED_TRACE("a pool of " + std::to_string(p.links) + " up to " + std::to_string(p.linksmost) +
                   ", headers kept from " + std::to_string(p.heads) + " up to " + std::to_string(p.headsmost) + " in " +
                   std::to_string(p.blocks) + " up to " + std::to_string(p.blocksmost) + " blocks");
      auto lend = [&] {
        MiniRooms r;
        r.links = p.links, r.linksmost = p.linksmost;
        r.heads = p.heads, r.headsmost = p.headsmost;
        r.blocks = p.blocks, r.blocksmost = p.blocksmost;
        lendmemo(memo.get(), src.view(), r);
      };
      lend();
      expectsame(plain, calls(src, offsets, memo.get()));
      expectwalks(memo->walks, images[n]);
      expectheaders(memo->heads, images[n]);
      lend();
      std::vector<Call> back = calls(src, backwards, memo.get());
      std::reverse(back.begin(), back.end());
      expectsame(plain, back);
      expectwalks(memo->walks, images[n]);
      expectheaders(memo->heads, images[n]);
      // Shuffled, on top of what the backward calls left.
      std::vector<Call> mixed = calls(src, shuffled, memo.get());
      for (size_t k = 0; k < shuffled.size(); k++) {
        size_t at = static_cast<size_t>(std::find(offsets.begin(), offsets.end(), shuffled[k]) - offsets.begin());
        EXPECT_EQ(mixed[k].result.length, plain[at].result.length) << "offset " << shuffled[k];
      }
      expectwalks(memo->walks, images[n]);
      expectheaders(memo->heads, images[n]);
      if (p.thin != ANY && n + 1 == images.size()) {
        // A third of the way in, the walks ahead reach more headers than
        // the pool's least room holds.
        lend();
        calls(src, std::vector<int64_t>(offsets.begin(), offsets.begin() + offsets.size() / 3), memo.get());
        const ZipWalks& w = memo->walks;
        int thinned = 0;
        for (int32_t id = 0; id < w.chains; id++)
          for (int32_t e = w.chain[id].start + 1; e < w.chain[id].start + w.chain[id].n; e++)
            thinned |= w.step[e] != w.step[e - 1] + 1;
        EXPECT_EQ(thinned, p.thin == THINNED) << "the pool grew to " << w.room;
        expectwalks(w, images[n]);
      }
    }
  }
}

// A source of pages for the memory's long lists that keeps what it handed
// out, so that a test sees each block given back once, with its own size;
// `refuse` makes it have nothing to give.
struct LentPages {
  std::vector<std::pair<void*, size_t>> out;
  int taken = 0, mismatched = 0;
  bool refuse = false;
};
LentPages lent;
void* lenttake(size_t bytes) {
  if (lent.refuse) return nullptr;
  void* p = std::calloc(1, bytes);
  lent.out.push_back({p, bytes});
  lent.taken++;
  return p;
}
void lentgive(void* p, size_t bytes) {
  auto it = std::find_if(lent.out.begin(), lent.out.end(), [p](const auto& b) { return b.first == p; });
  if (it == lent.out.end() || it->second != bytes) {
    lent.mismatched++;
    return;  // not ours, or a size that would unmap the wrong pages: kept, and the test fails
  }
  lent.out.erase(it);
  std::free(p);
}

TEST(DocumentMemory, ListsGrowInLentPagesAndGoBackWhole) {
  // The pool of walks and the list of headers grow into pages the memory's
  // owner lends. Whether they are taken once and grow in place, or cannot
  // be had at all, every call answers as without the memory, and a reset
  // gives back every block taken, each with the size it was taken with.
  Bytes image = interleaved(300, 60);
  MemSource src{image};
  std::vector<int64_t> offsets = candidates(image, TYPE_PDF | ZIP_TYPES);
  std::vector<Call> plain = calls(src, offsets, nullptr);
  struct {
    const char* what;
    int32_t links, linksmost, headsmost;
    bool refuse;
  } cases[] = {
      {"both grow to their most", 16, ZIP_LINKS_MOST, ZIP_HEADERS_MOST, false},
      {"both grow to a little and no further", 16, 3000, ZIP_BLOCK / 4 + 3000, false},
      {"no pages to be had: the lists keep the memory's own room", 16, ZIP_LINKS_MOST, ZIP_HEADERS_MOST, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto memo = newmemo();
    memo->pages = PageSource{lenttake, lentgive};
    lent = LentPages{};
    lent.refuse = c.refuse;
    MiniRooms r;
    r.links = c.links, r.linksmost = c.linksmost;
    r.heads = 1, r.headsmost = c.headsmost;
    lendmemo(memo.get(), src.view(), r);
    expectsame(plain, calls(src, offsets, memo.get()));
    expectwalks(memo->walks, image);
    expectheaders(memo->heads, image);
    if (c.refuse) {
      EXPECT_EQ(lent.taken, 0);
      EXPECT_FALSE(memo->walks.grown);
      EXPECT_EQ(memo->walks.room, c.links);
    } else {
      // The lists were taken once each, for their most; then only the
      // index was taken anew at each growth, the old one given back.
      EXPECT_TRUE(memo->walks.grown);
      EXPECT_NE(memo->heads.grownentries, nullptr);
      EXPECT_GT(memo->walks.room, c.links);
      EXPECT_EQ(lent.out.size(), 3u) << "lists, index and headers";
    }
    // Calls on top of what is kept, backwards: the grown lists are used again.
    std::vector<Call> back = calls(src, std::vector<int64_t>(offsets.rbegin(), offsets.rend()), memo.get());
    std::reverse(back.begin(), back.end());
    expectsame(plain, back);
    memoreset(memo.get());
    EXPECT_EQ(lent.out.size(), 0u) << "blocks never given back";
    EXPECT_EQ(lent.mismatched, 0);
    EXPECT_EQ(memo->pages.take, lenttake) << "a reset keeps where the pages come from";
    // After the reset the memory starts from its own room and grows again.
    lent.refuse = false;
    lendmemo(memo.get(), src.view(), r);
    expectsame(plain, calls(src, offsets, memo.get()));
    memorelease(memo.get());
    EXPECT_EQ(lent.out.size(), 0u);
    EXPECT_EQ(lent.mismatched, 0);
    memoreset(memo.get());
  }
}

TEST(DocumentMemory, WalksTakenUpFromMemoryReadOnlyNewHeaders) {
  // Local header units far more than one walk may take: every walk ends at
  // its step limit, one header further than the walk before, and goes on
  // from the end of the remembered chain instead of walking it again.
  // (Reading it again cost two places far apart per call, which a scan's
  // one-block cache of the source reads afresh each time.)
  Bytes image = units(150000);
  append(image, randombytes(100, 8));
  MemSource src{image};
  std::vector<int64_t> offsets = candidates(image, TYPE_PDF | ZIP_TYPES);
  auto memo = newmemo();
  calls(src, std::vector<int64_t>(offsets.begin(), offsets.begin() + 100000), memo.get());
  const uint64_t before = src.reads;
  std::vector<int64_t> later(offsets.begin() + 100000, offsets.begin() + 101000);
  calls(src, later, memo.get());
  // Its own header, and the one new header its walk reaches.
  EXPECT_LE(src.reads - before, 2 * later.size());
}

TEST(DocumentMemory, StopIsHonouredWhenAnsweringFromMemory) {
  Bytes image = headless(5, 0, 10);
  append(image, trailerless(3, 10));
  append(image, readfixture("documents/onerevision.pdf"));
  append(image, readfixture("documents/deflated.zip"));
  MemSource src{image};
  std::vector<int64_t> offsets = candidates(image, TYPE_PDF | ZIP_TYPES);
  auto memo = newmemo();
  std::vector<Call> first = calls(src, offsets, memo.get());
  ASSERT_TRUE(std::any_of(first.begin(), first.end(), [](const Call& c) { return c.result.length != 0; }));
  src.stopNow = 1;
  for (const Call& c : calls(src, offsets, memo.get())) EXPECT_EQ(c.result.length, 0) << "offset " << c.offset;
}

TEST(DocumentMemory, WalksFromTheMemoryKeepTheirStepLimit) {
  // A chain longer than the walk's step limit: the walk from the second
  // header ends one header further than the walk from the first, just
  // before an entry whose data holds a directory and an end record that fit
  // an archive starting at that second header. Walking too far from the
  // remembered chain would jump over them.
  const int entries = 82000, holder = 65540;
  Bytes image;
  std::vector<int64_t> at;
  for (int i = 0; i < entries; i++) {
    at.push_back(static_cast<int64_t>(image.size()));
    Bytes data;
    if (i == holder) {
      const size_t dir = image.size() + 31;
      data.assign(46, 0);
      put32(data, 0, 0x02014B50);
      put16(data, 28, 1);
      data.push_back('d');
      Bytes rec(22, 0);
      put32(rec, 0, 0x06054B50);
      put16(rec, 8, 1);
      put16(rec, 10, 1);
      put32(rec, 12, 47);
      put32(rec, 16, static_cast<uint32_t>(dir - static_cast<size_t>(at[1])));
      append(data, rec);
    }
    Bytes h(30, 0);
    put32(h, 0, 0x04034B50);
    put16(h, 4, 20);
    put32(h, 18, static_cast<uint32_t>(data.size()));
    put16(h, 26, 1);
    append(image, h);
    image.push_back('e');
    append(image, data);
  }
  MemSource src{image};
  std::vector<int64_t> offsets = {at[0], at[1], at[2]};
  std::vector<Call> plain = calls(src, offsets, nullptr);
  ASSERT_EQ(plain[1].result.length, at[holder] + 31 + 47 + 22 - at[1]);
  auto memo = newmemo();
  expectsame(plain, calls(src, offsets, memo.get()));
}

namespace {
// A local header with one-letter name and the given flags and stored size.
Bytes localheader(char name, uint16_t flags, uint32_t size) {
  Bytes h(30, 0);
  put32(h, 0, 0x04034B50);
  put16(h, 4, 20);
  put16(h, 6, flags);
  put32(h, 18, size);
  put16(h, 26, 1);
  h.push_back(static_cast<uint8_t>(name));
  return h;
}

// A one-entry central directory and its end record, for an archive whose
// directory lies at dir bytes from its start.
Bytes directory(char name, uint32_t dir) {
  Bytes d(46, 0);
  put32(d, 0, 0x02014B50);
  put16(d, 28, 1);
  d.push_back(static_cast<uint8_t>(name));
  Bytes rec(22, 0);
  put32(rec, 0, 0x06054B50);
  put16(rec, 8, 1);
  put16(rec, 10, 1);
  put32(rec, 12, 47);
  put32(rec, 16, dir);
  append(d, rec);
  return d;
}

void plant(Bytes& image, size_t at, const Bytes& what) { std::copy(what.begin(), what.end(), image.begin() + static_cast<long>(at)); }
void plant(Bytes& image, size_t at, const std::string& what) { plant(image, at, bytesof(what)); }
}  // namespace

TEST(DocumentMemory, FailedReadsAreMetAsWithout) {
  // The first header's search reads up to or fails at a bad byte; the second
  // header lies inside what it searched. Reading from the second header puts
  // its windows elsewhere, so it reaches the bad byte, or misses it, where
  // the first search did not.
  struct {
    const char* name;
    Bytes image;
    int64_t bad;
    int64_t second;
  } cases[] = {
      {"trailer remembered, its window reaches the bad byte", Bytes(6000, ' '), 4150, 100},
      {"search taken up, a window that misses the bad byte", Bytes(9000, ' '), 7200, 3000},
      {"end record remembered, its window reaches the bad byte", Bytes(6000, 0), 4200, 100},
      {"search taken up, a window that misses the bad byte", Bytes(9000, 0), 7300, 3000},
      {"a later header's search remembered up to the bad byte", Bytes(6000, ' '), 1000, 100},
  };
  plant(cases[0].image, 0, "%PDF-1.4\n");
  plant(cases[0].image, 100, "%PDF-1.4\n");
  plant(cases[0].image, 20, "xref");
  plant(cases[0].image, 120, "xref");
  plant(cases[0].image, 200, "startxref\n20\n%%EOF\n");
  plant(cases[1].image, 0, "%PDF-1.4\n");
  plant(cases[1].image, 3000, "%PDF-1.4\n");
  plant(cases[1].image, 100, "xref");
  plant(cases[1].image, 3100, "xref");
  plant(cases[1].image, 4500, "startxref\n100\n");
  plant(cases[1].image, 4600, "%%EOF");
  // The trailer is the first header's; the second one's search reads up to
  // the bad byte and remembers it on the way.
  plant(cases[4].image, 0, "%PDF-1.4\n");
  plant(cases[4].image, 100, "%PDF-1.4\n");
  plant(cases[4].image, 20, "xref");
  plant(cases[4].image, 200, "startxref\n20\n%%EOF\n");
  // Entries whose sizes follow their data: each walk stops at its first header.
  for (int n : {2, 3}) {
    size_t second = static_cast<size_t>(cases[n].second);
    size_t dir = n == 2 ? 1000 : 4500;
    plant(cases[n].image, 0, localheader('a', 8, 0));
    plant(cases[n].image, second, localheader('b', 8, 0));
    plant(cases[n].image, dir, directory('b', static_cast<uint32_t>(dir - second)));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src{c.image};
    src.failFrom = c.bad;
    src.failTo = c.bad + 1;
    std::vector<int64_t> offsets = {0, c.second};
    std::vector<Call> plain = calls(src, offsets, nullptr);
    auto memo = newmemo();
    expectsame(plain, calls(src, offsets, memo.get()));
    memo = newmemo();
    expectsame({plain[1], plain[0]}, calls(src, {c.second, 0}, memo.get()));
  }
}

TEST(DocumentMemory, UnreadableBytesPastTheEndCutTheSearchNotTheFind) {
  // The end search reads windows that reach past the document's end. A
  // sector there that cannot be read (a failing disk) must not lose the
  // document: reading, remembered or not, ends just before it. Bytes of the
  // document itself that cannot be read still give nothing.
  for (const FixtureCase& c : FIXTURES) {
    SCOPED_TRACE(c.file);
    Bytes file = readfixture(c.file);
    const int64_t length = fixturelength(c, file);
    const int64_t at = 4099;
    Bytes image = embed(file, static_cast<size_t>(at), 9000, 11);
    // A header of a document without a trailer before it: its search runs
    // through this one's bytes into the unreadable ones.
    plant(image, static_cast<size_t>(at - 200), "%PDF-1.4\n");
    const int64_t end = at + length;
    struct {
      int64_t bad;
      int64_t length;
    } cases[] = {{end, length}, {end + 1, length}, {end + 700, length}, {end + 4000, length}, {end - 60, 0}};
    for (auto k : cases) {
      SCOPED_TRACE("unreadable from " + std::to_string(k.bad - end) + " past the end");
      MemSource src{image};
      src.failFrom = k.bad;
      src.failTo = k.bad + 512;
      // Remembered in either order, and asked again.
      const std::vector<int64_t> offsets = {at - 200, at, at - 200, at};
      std::vector<Call> plain = calls(src, offsets, nullptr);
      EXPECT_EQ(plain[0].result.length, 0);
      EXPECT_EQ(plain[1].result.length, k.length);
      auto memo = newmemo();
      expectsame(plain, calls(src, offsets, memo.get()));
      memo = newmemo();
      expectsame({plain[1], plain[0], plain[1], plain[0]}, calls(src, {at, at - 200, at, at - 200}, memo.get()));
    }
  }
}

TEST(DocumentMemory, KeptTrailerNumbersAnswerAsTheSearchWould) {
  // Three headers before more trailers than the memory holds. The first
  // header's search weighs them all; the numbers kept then answer the
  // second at once, and send the third, whose section one number points
  // at, to its own search. A bad byte anywhere must give what reading
  // without the memory gives, in either order of the calls.
  Bytes image(330, 'q');
  for (size_t at : {0, 110, 220}) plant(image, at, "%PDF-1.4\n");
  plant(image, 260, "xref\n");
  for (int i = 0; i < 6000; i++) append(image, "startxref\n" + std::to_string(std::vector<int>{0, 1, 2, 40, 41}[i % 5]) + "\n%%EOF\n");
  const std::vector<int64_t> offsets = {0, 110, 220};
  struct {
    const char* name;
    int64_t bad;
  } cases[] = {{"no bad byte", -1},
               {"in the third header's section", 262},
               {"among the trailers", 330 + 50000},
               {"in the last trailer", static_cast<int64_t>(image.size()) - 9}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src{image};
    src.failFrom = c.bad;
    src.failTo = c.bad + 1;
    std::vector<Call> plain = calls(src, offsets, nullptr);
    if (c.bad < 0) {
      EXPECT_EQ(plain[0].result.length, 0);
      EXPECT_EQ(plain[1].result.length, 0);
      EXPECT_GT(plain[2].result.length, 0);
    }
    auto memo = newmemo();
    expectsame(plain, calls(src, offsets, memo.get()));
    expectsame(plain, calls(src, offsets, memo.get()));
    memoreset(memo.get());
    std::vector<int64_t> backwards(offsets.rbegin(), offsets.rend());
    std::vector<Call> back = calls(src, backwards, memo.get());
    std::reverse(back.begin(), back.end());
    expectsame(plain, back);
  }
}

namespace {
// A source of zeros with a few byte strings planted in it, as large as a
// test needs without holding it in memory.
struct Sparse {
  int64_t size;
  std::vector<std::pair<int64_t, Bytes>> plants;
};
int sparseread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  auto* s = static_cast<Sparse*>(ctx);
  EXPECT_GE(offset, 0);
  EXPECT_LE(static_cast<int64_t>(count), s->size - offset);
  std::memset(dest, 0, count);
  for (const auto& [at, bytes] : s->plants)
    for (size_t i = 0; i < bytes.size(); i++) {
      int64_t p = at + static_cast<int64_t>(i);
      if (p >= offset && p < offset + static_cast<int64_t>(count)) dest[p - offset] = bytes[i];
    }
  return 1;
}
}  // namespace

TEST(DocumentMemory, ChainCarriedPastAnEarlierStartsLimit) {
  // The first entry jumps to a second whose data runs past the first
  // start's search limit but not past the second's. Walking from the second
  // header carries the remembered chain past the first start's limit; the
  // first start must still end its walk at the second header and find its
  // end record behind it.
  const int64_t second = 0x10000, beyond = int64_t{1} << 32;
  Sparse s{beyond + 0x10000, {}};
  s.plants.push_back({0, localheader('a', 0, static_cast<uint32_t>(second - 31))});
  s.plants.push_back({second, localheader('b', 0, static_cast<uint32_t>(beyond - second - 31))});
  s.plants.push_back({0x20000, directory('a', 0x20000)});
  const int64_t length = 0x20000 + 47 + 22;
  auto memo = newmemo();
  for (CarveMemo* m : {static_cast<CarveMemo*>(nullptr), memo.get()}) {
    SCOPED_TRACE(m == nullptr ? "plain" : "with the memory");
    SourceView v{s.size, sparseread, &s, nullptr, m};
    EXPECT_EQ(zipcarve(&v, 0).length, length);
    EXPECT_EQ(zipcarve(&v, second).length, 0);
    EXPECT_EQ(zipcarve(&v, 0).length, length);
  }
}

namespace {
// Bytes where cross-reference sections may or may not lie: object headers
// with numbers of every length and whitespace of every kind and length
// (runs across a search window's end among them), "xref" behind up to 20
// whitespace bytes, and pieces of both.
std::string sectionsoup(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  const char ws[] = {' ', '\n', '\r', '\t', '\f', '\0'};
  auto spaces = [&](int most) {
    std::string s;
    for (int n = static_cast<int>(rng() % static_cast<uint32_t>(most + 1)); n > 0; n--) s += ws[rng() % 6];
    return s;
  };
  auto digits = [&](int most) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % static_cast<uint32_t>(most)); n > 0; n--) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  std::string out;
  while (out.size() < size) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        out += spaces(20);
        out += digits(12);
        out += spaces(3);
        out += digits(7);
        out += spaces(3);
        out += "obj";
        break;
      case 3:
        out += spaces(20);
        out += "xref";
        break;
      case 4:
        out += digits(12);
        out += std::string(rng() % 8 == 0 ? 5000 : 70, ' ');
        out += digits(5);
        out += "\nobj";
        break;
      case 5:
        out += std::vector<std::string>{"ob", "x", "xre", "obj", "q", "j", "12 0 ob", "0 obj"}[rng() % 8];
        break;
      default:
        out += rng() % 2 ? spaces(4) : digits(3);
    }
  }
  return out;
}
}  // namespace

TEST(DocumentMemory, SummedPlacesAreWhereAChecksFindsASection) {
  // Once the memory has summed up a stretch, a check at a place outside
  // its runs reads nothing and says no. Each place of a soup of sections
  // and near-sections is asked both ways: by a lone document whose only
  // trailer points at it, and by the runs summed up behind a header
  // followed by more trailers than the memory holds.
  const std::string head = "%PDF-1.4\n";
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string soup = sectionsoup(seed, seed == 3 ? 12000 : 1500);
    std::string many = head + soup;
    for (int i = 0; i < MEMO_MARKS / 4 + 100; i++) many += "startxref\n0\n%%EOF\n";
    MemSource src{bytesof(many)};
    auto memo = newmemo();
    EXPECT_EQ(identifywith(src, 0, TYPE_PDF, memo.get()).length, 0);
    const TrailerValues& t = memo->trailers;
    ASSERT_EQ(t.from, static_cast<int64_t>(head.size()) - 1);
    ASSERT_EQ(t.settled, static_cast<int64_t>(many.size()));
    for (int k = 1; k < t.runs; k++) ASSERT_GT(t.lo[k], t.hi[k - 1]);
    const int64_t last = static_cast<int64_t>(head.size() + soup.size()) - 4;
    int sections = 0;
    for (int64_t q = t.from; q < last; q++) {
      MemSource lone{bytesof(head + soup + "startxref\n" + std::to_string(q) + "\n%%EOF\n")};
      bool found = identifywith(lone, 0, TYPE_PDF, nullptr).length > 0;
      const int64_t* after = std::upper_bound(t.lo, t.lo + t.runs, q);
      bool inrun = after != t.lo && t.hi[after - t.lo - 1] >= q;
      sections += found;
      ASSERT_EQ(inrun, found) << "place " << q << ": \"" << soup.substr(static_cast<size_t>(q) - head.size(), 40) << "\"";
    }
    EXPECT_GT(sections, 20);
  }
}

TEST(DocumentMemory, SummedPlacesGoOnPastTheirRoom) {
  // "Qxref" over and over: a section place every five bytes, more of them
  // than the summary holds, with document headers among them. Headers at
  // phase 0 find a section at every number one past a multiple of five,
  // those at phase 2 none at any number the trailers carry. Headers past
  // the first summed places are answered by places summed on later; each
  // must get what reading every trailer gives.
  const int64_t runs = 3 * SECTION_RUNS;
  const std::string run = "Qxref";
  std::string image;
  std::vector<int64_t> headers;
  for (int64_t i = 0; i < runs; i++) {
    if (i % 2000 == 100) {
      const int phase = static_cast<int>(headers.size() % 2) * 2;
      headers.push_back(static_cast<int64_t>(image.size()) + phase);
      image += std::string(phase, 'Q') + "%PDF-1.4\n" + std::string(6 - phase, 'Q');
    }
    image += run;
  }
  std::mt19937 rng(3);
  // One number only points from a header at phase 0 to an "xref": every
  // such header finds its trailer through that number alone.
  for (int i = 0; i < 6000; i++) {
    int64_t v = i == 7 ? 5001 : 5 * static_cast<int64_t>(rng() % 1600) + (rng() % 2 ? 0 : 3);
    image += "startxref\n" + std::to_string(v) + "\n%%EOF\n";
  }
  MemSource src{bytesof(image)};
  std::vector<Call> plain = calls(src, headers, nullptr);
  for (size_t h = 0; h < headers.size(); h++)
    ASSERT_EQ(plain[h].result.length > 0, headers[h] % 5 == 0) << "header at " << headers[h];
  auto memo = newmemo();
  // With room for the first runs only, and with room that grows to hold
  // them all.
  for (int32_t most : {SECTION_RUNS, SECTION_RUNS_MOST}) {
    SCOPED_TRACE("runs at most " + std::to_string(most));
    lendmemo(memo.get(), src.view(), ZIP_LINKS);
    memo->trailers.runsmost = most;
    expectsame(plain, calls(src, headers, memo.get()));
    // The places went on past the room of the first summary, or the room
    // grew, in order.
    const TrailerValues& t = memo->trailers;
    if (most == SECTION_RUNS)
      EXPECT_GT(t.placesfrom, t.from);
    else
      EXPECT_GT(t.runs, SECTION_RUNS);
    for (int k = 1; k < t.runs; k++) ASSERT_GT(t.lo[k], t.hi[k - 1]);
    for (int64_t q = t.placesfrom, k = 0; q < t.settled; q++) {
      while (k < t.runs && t.hi[k] < q) k++;
      const bool inrun = k < t.runs && t.lo[k] <= q;
      ASSERT_EQ(inrun, image.compare(static_cast<size_t>(q), 4, "xref") == 0) << "place " << q;
    }
    lendmemo(memo.get(), src.view(), ZIP_LINKS);
    memo->trailers.runsmost = most;
    std::vector<int64_t> backwards(headers.rbegin(), headers.rend());
    std::vector<Call> back = calls(src, backwards, memo.get());
    std::reverse(back.begin(), back.end());
    expectsame(plain, back);
  }
}

TEST(DocumentMemory, SummedTrailersGiveTheSameResults) {
  // Headers among section-like bytes, then trailers, more than the memory
  // holds, whose numbers point at places after some header: some are a
  // header's own. Asked with the summary, each header gets what reading
  // every trailer gives.
  struct {
    const char* name;
    size_t soup;
    int trailers, values, headers;
    uint32_t fits;  // one number in this many fits a header
    int32_t most;   // numbers the summary holds at most
    int64_t bits;   // numbers kept as bits at most
    size_t pad;     // bytes after each trailer
  } cases[] = {
      {"fewer places than numbers", 1500, 6000, 6000, 12, 200, TRAILER_VALUES_MOST, TRAILER_BITS_MOST, 0},
      {"places fewer than one in 64 bytes", 1500, 6000, 6000, 12, 200, TRAILER_VALUES_MOST, TRAILER_BITS_MOST, 150},
      {"fewer numbers than places", 20000, 6000, 40, 12, 1000, TRAILER_VALUES_MOST, TRAILER_BITS_MOST, 0},
      {"numbers looked up, none kept as bits", 1500, 6000, 6000, 12, 200, TRAILER_VALUES_MOST, 0, 0},
      {"numbers past the bits looked up", 20000, 6000, 6000, 12, 200, TRAILER_VALUES_MOST, 5000, 0},
      {"more numbers than the summary holds", 1500, TRAILER_VALUES + TRAILER_VALUES / 2, 1 << 30, 6, 2000,
       TRAILER_VALUES, TRAILER_BITS_MOST, 0},
      {"more numbers than its first room", 1500, TRAILER_VALUES + TRAILER_VALUES / 2, 1 << 30, 6, 2000,
       TRAILER_VALUES_MOST, TRAILER_BITS_MOST, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::string soup = sectionsoup(4, c.soup);
    std::vector<int64_t> headers;
    std::string image;
    for (int h = 0; h < c.headers; h++) {
      headers.push_back(static_cast<int64_t>(image.size()));
      image += "%PDF-1.4\n" + soup.substr(rng() % soup.size() / 2, c.soup / static_cast<size_t>(c.headers));
    }
    // The number that points from header h at an "xref" after it (in the
    // bytes so far, that of a "startxref" too): the last place of a run.
    auto fitting = [&](int64_t h) {
      size_t k = image.find("xref", static_cast<size_t>(h) + 9 + rng() % 64);
      return k != std::string::npos ? static_cast<int64_t>(k) - h : 0;
    };
    std::unordered_set<int64_t> distinct;
    for (int i = 0; i < c.trailers; i++) {
      // A number that fits one of every third header, now and then: the
      // other headers weigh every trailer, and have them summed up.
      int64_t v;
      if (rng() % c.fits == 0) {
        v = fitting(headers[rng() % headers.size() / 3 * 3]);
      } else {
        v = 100000000 + static_cast<int64_t>(rng() % static_cast<uint32_t>(c.values));
        // The first number the summary finds no room for fits the fifth
        // header, which asks after a header behind it summed up the rest.
        if (static_cast<int>(distinct.size()) == TRAILER_VALUES && c.headers > 4 && !distinct.contains(v))
          v = fitting(headers[4]);
      }
      distinct.insert(v);
      image += "startxref\n" + std::to_string(v) + "\n%%EOF\n" + std::string(c.pad, 'Q');
      // Headers among the trailers too, which the summary behind them must
      // also answer for.
      if (i % (c.trailers / 4) == c.trailers / 8) {
        headers.push_back(static_cast<int64_t>(image.size()));
        image += "%PDF-1.4\n";
      }
    }
    MemSource src{bytesof(image)};
    std::vector<Call> plain = calls(src, headers, nullptr);
    int found = 0;
    for (auto& p : plain) found += p.result.length > 0;
    EXPECT_GT(found, 0);
    EXPECT_LT(found, static_cast<int>(headers.size()));
    auto memo = newmemo();
    auto lend = [&] {
      lendmemo(memo.get(), src.view(), ZIP_LINKS);
      memo->trailers.valuesmost = c.most;
      memo->trailers.bitsmost = c.bits;
    };
    lend();
    expectsame(plain, calls(src, headers, memo.get()));
    lend();
    std::vector<int64_t> backwards(headers.rbegin(), headers.rend());
    std::vector<Call> back = calls(src, backwards, memo.get());
    std::reverse(back.begin(), back.end());
    expectsame(plain, back);
  }
}
