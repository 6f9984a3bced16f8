// Real jobs started from the window: a real worker scans the card image,
// restores and previews its finds, stops on request, and the window shows
// each state while the job runs and after it ends.
#include "ui/tests/harness.h"

#include <commctrl.h>

#include <algorithm>

namespace {

std::wstring hex(int64_t v) {
  wchar_t b[32];
  swprintf(b, 32, L"%llX", static_cast<unsigned long long>(v));
  return b;
}

std::wstring name(const wchar_t* prefix, const Planted& p) { return prefix + hex(p.offset) + L"." + p.ext; }

// The bytes of a planted file, read from the fixture image itself.
std::string plantedbytes(const std::wstring& image, const Planted& p) {
  return readfile(image).substr(static_cast<size_t>(p.offset), static_cast<size_t>(p.length));
}

void expectrunning() {
  EXPECT_EQ(running, 1);
  for (HWND h : {sourceEdit, destEdit, imageBtn, destBtn, startBtn, fastBtn, skipBtn, adminBtn, list, openBtn,
                 previewBtn, restoreBtn, allBtn, selectBtn})
    EXPECT_FALSE(enabled(h));
  for (HWND h : types) EXPECT_FALSE(enabled(h));
  EXPECT_TRUE(enabled(stopBtn));
}

struct Scanned {
  std::wstring image, dest;
};

// Scans the card image into a fresh destination and waits for the end.
Scanned scancard() {
  Scanned s{cardimage(), tempfolder()};
  fill(s.image, s.dest);
  script.answers = {IDYES};
  click(ID_START);
  EXPECT_TRUE(finish());
  return s;
}
}  // namespace

TEST_F(WindowTest, ScanOfTheCardListsItsFindsAndEndsWithResultsEnabled) {
  std::wstring image = cardimage(), dest = tempfolder();
  fill(image, dest);
  SendMessageW(fastBtn, BM_SETCHECK, BST_CHECKED, 0);
  script.answers = {IDYES};
  click(ID_START);
  ASSERT_EQ(script.boxes.size(), 1u);
  expectrunning();
  // The settings of the scan are what the fields held.
  EXPECT_EQ(std::wstring(wide(src)), image);
  EXPECT_EQ(std::wstring(wide(dst)), dest);
  EXPECT_EQ(mask, 0xFFFFFu);
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(allowLive, 0);
  EXPECT_EQ(job, jobscan);

  ASSERT_TRUE(finish());
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(text(status), said(TX_FINISHED));
  std::vector<Planted> p = planted();
  std::vector<std::wstring> e = entries();
  ASSERT_EQ(e.size(), p.size());
  for (size_t i = 0; i < p.size(); i++) {
    std::wstring kb = std::to_wstring((p[i].length + 1023) / 1024);
    EXPECT_EQ(e[i], name(L"Recovered_", p[i]) + L"    |    " + kb + L" KB");
  }
  EXPECT_EQ(found, static_cast<int64_t>(p.size()));
  EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 10000);
  EXPECT_EQ(text(summary), summaryline(static_cast<int64_t>(p.size()), 0, 100, 0, 0, 0));
  for (HWND h : {startBtn, openBtn, previewBtn, restoreBtn, allBtn, selectBtn, list}) EXPECT_TRUE(enabled(h));
  EXPECT_FALSE(enabled(stopBtn));
  // The per-source folder is under the destination and opens with the shell.
  std::wstring folder = wide(session);
  EXPECT_EQ(folder.rfind(dest + L"\\Quillmarsh_", 0), 0u) << utf8(folder);
  click(ID_OPEN);
  ASSERT_EQ(script.launches.size(), 1u);
  EXPECT_EQ(script.launches[0].file, folder);
}

TEST_F(WindowTest, StopChangesTheStatusAtOnceAndTheJobEndsStopped) {
  fill(cardimage(), tempfolder());
  script.answers = {IDYES};
  click(ID_START);
  // The worker waits in its first report until this thread serves it, so
  // the stop lands before the scan can end.
  click(ID_STOP);
  EXPECT_EQ(stopping.load(), 1);
  EXPECT_EQ(text(status), said(TX_STOPPING));
  EXPECT_FALSE(enabled(stopBtn));
  EXPECT_FALSE(enabled(startBtn));
  EXPECT_EQ(running, 1);
  ASSERT_TRUE(finish());
  EXPECT_EQ(text(status), said(TX_SCANSTOPPED));
  EXPECT_TRUE(enabled(startBtn));
  EXPECT_FALSE(enabled(stopBtn));
  // The flag stays up until the next job starts.
  EXPECT_EQ(stopping.load(), 1);
}

TEST_F(WindowTest, CloseDuringAScanAsksStopsAndClosesOnlyOnceTheJobEnded) {
  fill(cardimage(), tempfolder());
  script.answers = {IDYES, IDNO};
  click(ID_START);
  std::wstring before = text(status);
  SendMessageW(window, WM_CLOSE, 0, 0);  // answered No: nothing happens
  ASSERT_EQ(script.boxes.size(), 2u);
  EXPECT_EQ(script.boxes[1].text, said(TX_CLOSEQUESTION));
  EXPECT_EQ(script.boxes[1].flags, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  EXPECT_EQ(stopping.load(), 0);
  EXPECT_TRUE(enabled(stopBtn));

  script.answers = {IDYES};
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(stopping.load(), 1);
  EXPECT_FALSE(enabled(stopBtn));
  EXPECT_EQ(text(status), before);
  ASSERT_TRUE(finish());
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(text(status), said(TX_SCANSTOPPED));

  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(script.boxes.size(), 3u);
}

TEST_F(WindowTest, RestoreAllWritesEveryFindByteForByte) {
  Scanned s = scancard();
  ASSERT_EQ(found, 4);
  script.answers = {IDYES};
  click(ID_ALL);
  expectrunning();
  EXPECT_EQ(job, joball);
  ASSERT_TRUE(finish());
  EXPECT_EQ(text(status), said(TX_RESTORED));
  std::wstring folder = wide(session);
  for (const Planted& p : planted()) {
    std::wstring path = folder + L"\\" + name(L"Recovered_", p);
    EXPECT_EQ(readfile(path), plantedbytes(s.image, p)) << utf8(path);
  }
  EXPECT_EQ(recovered, 4);
  // A restore keeps the list of the scan.
  EXPECT_EQ(entries().size(), 4u);
  EXPECT_EQ(text(summary), summaryline(4, 4, 100, 0, 0, 0));
}

TEST_F(WindowTest, RestoreSelectedWritesOnlyTheSelectedFinds) {
  Scanned s = scancard();
  ASSERT_EQ(found, 4);
  SendMessageW(list, LB_SETSEL, TRUE, 1);
  SendMessageW(list, LB_SETSEL, TRUE, 3);
  script.answers = {IDYES};
  click(ID_RESTORE);
  EXPECT_EQ(job, jobselected);
  ASSERT_TRUE(finish());
  EXPECT_EQ(text(status), said(TX_RESTORED));
  std::vector<Planted> p = planted();
  std::vector<std::wstring> want = {L"hits.dat", L"progress.dat", name(L"Recovered_", p[1]), name(L"Recovered_", p[3])};
  std::vector<std::wstring> got = files(wide(session));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(readfile(std::wstring(wide(session)) + L"\\" + name(L"Recovered_", p[3])), plantedbytes(s.image, p[3]));
  EXPECT_EQ(recovered, 2);
}

TEST_F(WindowTest, PreviewCopiesTheChosenFindAndOpensIt) {
  Scanned s = scancard();
  ASSERT_EQ(found, 4);
  SendMessageW(list, LB_SETSEL, TRUE, 2);
  script.answers = {IDYES};
  click(ID_PREVIEW);
  EXPECT_EQ(previewIndex, 2);
  ASSERT_TRUE(finish());
  EXPECT_EQ(text(status), said(TX_PREVIEWED));
  Planted p = planted()[2];
  std::wstring path = std::wstring(wide(session)) + L"\\" + name(L"Preview_", p);
  ASSERT_EQ(script.launches.size(), 1u);
  EXPECT_EQ(script.launches[0].verb, L"open");
  EXPECT_EQ(script.launches[0].file, path);
  EXPECT_EQ(readfile(path), plantedbytes(s.image, p));
}

// Under Wine drive Q: leads to a copy of the card image as a raw device
// (scripts/wine-setup.sh maps it): it opens and reads, but the system cannot
// tell its length, which a drive must have.
TEST_F(WindowTest, ADriveWhoseSizeCannotBeDeterminedEndsTheScanWithItsText) {
  ASSERT_NE(GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR))
      << "drive Q: is not mapped; prepare Wine with scripts/wine-setup.sh";
  fill(L"q:", tempfolder());
  script.answers = {IDYES};
  click(ID_START);
  ASSERT_TRUE(finish());
  std::wstring s = text(status);
  EXPECT_EQ(s.rfind(said(TX_NODRIVESIZE) + L" (Windows ", 0), 0u) << utf8(s);
  EXPECT_EQ(s.back(), L')');
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(entries().size(), 0u);
  EXPECT_FALSE(enabled(openBtn));
}
