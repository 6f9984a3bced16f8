// How the window renders the worker's reports: the status line, the bar,
// the summary line and the list entries, delivered as the worker delivers
// them (synchronous sends to the window).
#include "ui/tests/harness.h"

// The engine's own reporting, to send status reports as a job does.
#include "engine/steps.h"

#include <commctrl.h>

namespace {
void report(UINT msg, const void* payload = nullptr) {
  SendMessageW(window, msg, 0, reinterpret_cast<LPARAM>(payload));
}

struct ProgressCase {
  int64_t pos, size;
  int bar;
  std::wstring line;
};
}  // namespace

TEST_F(WindowTest, ProgressBarAndSummaryLine) {
  const int64_t MiB = 1048576;
  const ProgressCase cases[] = {
      // Before the source is measured nothing is divided.
      {0, 0, 0, summaryline(0, 0, 0, 0, 0, 0)},
      {100, 100, 10000, summaryline(0, 0, 100, 0, 0, 0)},
      // 99.99 percent is not rounded up to 100.
      {9999, 10000, 9999, summaryline(0, 0, 99, 0, 0, 0)},
      // Whole mebibytes, cut toward zero.
      {3 * MiB / 2, 3 * MiB, 5000, summaryline(0, 0, 50, 1, 3, 0)},
      // Sizes past 4 GiB keep their precision.
      {int64_t(5) << 40, int64_t(8) << 40, 6250, summaryline(0, 0, 62, 5242880, 8388608, 0)},
  };
  for (const ProgressCase& c : cases) {
    lastPos = c.pos;
    driveSize = c.size;
    report(MSG_UPDATE);
    EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), c.bar) << c.pos << "/" << c.size;
    EXPECT_EQ(text(summary), c.line) << c.pos << "/" << c.size;
  }
  found = 12;
  recovered = 3;
  errors = 7;
  lastPos = 0;
  driveSize = MiB;
  report(MSG_UPDATE);
  EXPECT_EQ(text(summary), summaryline(12, 3, 0, 0, 1, 7));
}

TEST_F(WindowTest, ListEntriesNameTheRestoredFileAndItsStartedKilobytes) {
  struct Case {
    Hit hit;
    const char* entry;
  } cases[] = {
      {{0x1A2B000, 1, TYPE_JPEG, 0}, "Recovered_1A2B000.jpg    |    1 KB"},
      {{0, 1024, TYPE_PNG, 0}, "Recovered_0.png    |    1 KB"},
      {{512, 1025, TYPE_MKV, 0}, "Recovered_200.mkv    |    2 KB"},
      {{0xFFFFFFFFFFFLL, 5000000000LL, TYPE_MP4, 0}, "Recovered_FFFFFFFFFFF.mp4    |    4882813 KB"},
  };
  for (const Case& c : cases) report(MSG_HIT, &c.hit);
  std::vector<std::wstring> e = entries();
  ASSERT_EQ(e.size(), 4u);
  // Kept in the order they came: an entry's position is its record number.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(e[i], utf16(cases[i].entry));
}

TEST_F(WindowTest, StatusTextAndClearingTheResults) {
  // The engine's own reports, as a job sends them: the text, and after a
  // failed system call the system's code.
  setlasterror(5);
  errorstatus(TX_READFAILED);
  EXPECT_EQ(text(status), said(TX_READFAILED) + L" (Windows 5)");
  setstatus(TX_OPENING);
  EXPECT_EQ(text(status), said(TX_OPENING));
  Hit h = {4096, 10, TYPE_GIF, 0};
  report(MSG_HIT, &h);
  lastPos = 50;
  driveSize = 100;
  report(MSG_UPDATE);
  ASSERT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 1);
  report(MSG_CLEAR);
  EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(text(summary), said(TX_NOTHINGFOUND));
  // Clearing the display leaves the status line to the worker.
  EXPECT_EQ(text(status), said(TX_OPENING));
}

TEST_F(WindowTest, PreviewCopyIsOpenedAndAMissingViewerIsReported) {
  const char16_t* path = u"C:\\dest\\Quillmarsh_1\\Preview_1000.png";
  report(MSG_PREVIEW, path);
  ASSERT_EQ(script.launches.size(), 1u);
  EXPECT_EQ(script.launches[0].verb, L"open");
  EXPECT_EQ(script.launches[0].file, wide(path));
  EXPECT_TRUE(script.boxes.empty());

  script.executeResult = SE_ERR_NOASSOC;  // 31: no program for this type
  report(MSG_PREVIEW, path);
  ASSERT_EQ(script.boxes.size(), 1u);
  EXPECT_EQ(script.boxes[0].text, said(TX_NOVIEWER));
  EXPECT_EQ(script.boxes[0].caption, L"Quillmarsh");
  EXPECT_EQ(script.boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONWARNING));

  script.executeResult = 32;  // 32 is still a failure
  report(MSG_PREVIEW, path);
  EXPECT_EQ(script.boxes.size(), 2u);
}

TEST_F(WindowTest, JobEndEnablesTheResultButtonsByReadyAndFound) {
  struct Case {
    int32_t ready;
    int64_t found;
    bool open, results;
  } cases[] = {{0, 0, false, false}, {0, 5, false, false}, {1, 0, true, false}, {1, 5, true, true}};
  for (const Case& c : cases) {
    running = 1;
    enable(0);
    ready = c.ready;
    found = c.found;
    PostMessageW(window, MSG_DONE, 0, 0);
    ASSERT_TRUE(pump([] { return running == 0; }, 5000));
    SCOPED_TRACE(std::to_string(c.ready) + "/" + std::to_string(c.found));
    EXPECT_TRUE(enabled(startBtn));
    EXPECT_FALSE(enabled(stopBtn));
    EXPECT_EQ(enabled(openBtn), c.open);
    for (HWND h : {previewBtn, restoreBtn, allBtn, selectBtn}) EXPECT_EQ(enabled(h), c.results);
  }
}
