// What a scan leaves on the destination, byte for byte, and the small
// helpers whose output the user sees or the disk keeps.
#include "tests/support/jobs.h"

namespace {

TEST(RecordFormat, CheckWordOfTheDocumentedRecord) {
  Hit h{4096, 512, 0x40, 0};
  EXPECT_EQ(checkword(&h), 0xADF48F19u);
  TempDir d;
  resetengine();
  // Written by a scan: a stand-in finds that file, so the bytes on disk are the engine's own.
  carver = harnesscarve;
  H.planted[4096] = {512, TYPE_JPEG};
  makeimage(d / "img", 8192, {{4096, std::string("\xFF\xD8\xFF", 3)}});
  ASSERT_TRUE(runjob(jobscan, d / "img", d.path));
  Bytes want = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x19, 0x8F, 0xF4, 0xAD};
  EXPECT_EQ(readfile(sessiondir() + "/hits.dat"), want);
}

uint64_t fnvref(const Bytes& b, uint64_t h = 0x14650fb0739d0383ULL) {
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}
void addle(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The folder name and the checkpoint both carry the key, so it must come
// out the same for the same source and settings on every run and system.
TEST(CheckpointFormat, KeyFolderNameAndFortyEightBytes) {
  struct Case {
    int64_t size;
    uint32_t mask;
    int fast;
  } cases[] = {{10000, TYPE_ALL, 0}, {200000, CAT_PICTURES, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir d;
    Bytes img = randombytes(static_cast<size_t>(c.size), 7);
    writefile(d / "img", img);
    resetengine();
    mask = c.mask;
    fast = c.fast;
    ASSERT_TRUE(runjob(jobscan, d / "img", d.path));

    Bytes in = bytesof("Quillmarsh2");
    std::string full = fs::canonical(d / "img").string();
    for (char ch : full) addle(in, static_cast<uint8_t>(ch), 2);
    addle(in, static_cast<uint64_t>(c.size), 8);
    addle(in, c.mask, 4);
    addle(in, static_cast<uint64_t>(c.fast), 4);
    size_t first = std::min<size_t>(img.size(), 65536);
    in.insert(in.end(), img.begin(), img.begin() + static_cast<long>(first));
    if (c.size > 65536) in.insert(in.end(), img.end() - 65536, img.end());
    uint64_t k = fnvref(in);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(k));
    EXPECT_EQ(sessiondir(), d.path.string() + SEP + "Quillmarsh_" + hex);

    Bytes want = bytesof("2KCEHCMQ");
    addle(want, k, 8);
    addle(want, static_cast<uint64_t>(c.size), 8);
    addle(want, static_cast<uint64_t>(c.size), 8);  // completed: position is the size
    addle(want, 0, 8);
    addle(want, 0, 8);
    EXPECT_EQ(readfile(sessiondir() + "/progress.dat"), want);
    EXPECT_FALSE(fs::exists(sessiondir() + "/progress.tmp"));
  }
}

TEST(Helpers, NumFilenameFilepathSame) {
  char16_t out[TEXTMAX];
  struct N {
    uint64_t v;
    int base;
    const char* want;
  } nums[] = {{0, 10, "0"}, {27439104, 16, "1A2B000"}, {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"}, {1234567, 10, "1234567"}};
  for (auto& n : nums) {
    char16_t* end = num(out, n.v, n.base);
    EXPECT_EQ(narrowtext(out), n.want);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(static_cast<size_t>(end - out), std::strlen(n.want));
  }
  filename(out, 27439104, TYPE_JPEG, u"Recovered_");
  EXPECT_EQ(narrowtext(out), "Recovered_1A2B000.jpg");
  filename(out, 0, 0x300, u"Preview_");  // not one type bit
  EXPECT_EQ(narrowtext(out), "Preview_0.bin");

  settext(session, "/d/Quillmarsh_1");
  filepath(out, u"hits.dat");
  EXPECT_EQ(narrowtext(out), "/d/Quillmarsh_1" + SEP + "hits.dat");
  // 1,021 units together still fit; one more and nothing is joined.
  std::string longs(1013, 'a');
  settext(session, longs);
  filepath(out, u"hits.dat");
  EXPECT_EQ(textlen(out), 1022u);
  longs += 'a';
  settext(session, longs);
  filepath(out, u"hits.dat");
  EXPECT_EQ(out[0], 0);
  session[0] = 0;  // no folder: never a name relative to the current one
  filepath(out, u"hits.dat");
  EXPECT_EQ(out[0], 0);

  EXPECT_TRUE(same(u"c:", u"C:"));
  EXPECT_TRUE(same(u"Quill", u"qUILL"));
  EXPECT_FALSE(same(u"c:", u"c:\\"));
  EXPECT_FALSE(same(u"\u00e9", u"\u00c9"));  // only a to z fold
}

// A report names its text and carries the failed call's code; the status
// line is the Hebrew form, numbered only after a failed call.
TEST(Helpers, StatusReportsCarryTheTextAndTheSystemsCode) {
  struct Case {
    std::function<void()> send;
    Text name;
    int32_t numbered;
    uint32_t code;
    std::string line;
  } cases[] = {
      {[] { errorstatus(TX_SKIPCHECKPOINT); }, TX_SKIPCHECKPOINT, 1, 112, he(TX_SKIPCHECKPOINT, 112)},
      {[] { setstatus(TX_FINISHED); }, TX_FINISHED, 0, 0, he(TX_FINISHED)},
      // A cause goes along for a front end that names it; the line shows no number.
      {[] { setstatus(TX_NOTREGULAR, 2); }, TX_NOTREGULAR, 0, 2, he(TX_NOTREGULAR)},
  };
  for (const Case& c : cases) {
    resetengine();
    setlasterror(112);
    c.send();
    ASSERT_EQ(count(MSG_STATUS), 1);
    const Report& r = H.reports.back();
    EXPECT_EQ(r.name, c.name) << textname(c.name);
    EXPECT_EQ(r.numbered, c.numbered) << textname(c.name);
    EXPECT_EQ(r.code, c.code) << textname(c.name);
    EXPECT_EQ(r.text, c.line);
  }
}

TEST(Helpers, Utf8Utf16RoundTripAndRefusals) {
  char16_t w[8];
  char n[16];
  ASSERT_TRUE(toutf16("a\xd7\x90\xf0\x9f\x98\x80", w, 8));  // a, alef, an emoji (a surrogate pair)
  EXPECT_EQ(textlen(w), 4u);
  ASSERT_TRUE(toutf8(w, n, sizeof n));
  EXPECT_STREQ(n, "a\xd7\x90\xf0\x9f\x98\x80");
  EXPECT_FALSE(toutf16("\xc0\xaf", w, 8));      // overlong "/"
  EXPECT_FALSE(toutf16("\xed\xa0\x80", w, 8));  // a surrogate written as UTF-8
  EXPECT_FALSE(toutf16("abcdefgh", w, 8));      // no room for the NUL
  const char16_t lone[] = {0xD800, u'a', 0};
  EXPECT_FALSE(toutf8(lone, n, sizeof n));
}

}  // namespace
