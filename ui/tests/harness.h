#pragma once
// Drives the real window in this process: the window is created hidden,
// commands arrive as the messages the controls send, the dialogs and the
// shell are answered through the window's Shell calls, and a real worker
// runs real jobs whose reports are served by pumping this thread's queue.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ui/window.h"

struct Box {
  std::wstring text, caption;
  UINT flags;
};
struct Launch {
  std::wstring verb, file;
};

// What the user and the shell answer, and what the window asked of them.
struct Script {
  std::deque<int> answers;  // message box answers in order; IDNO when none is left
  std::vector<Box> boxes;
  std::wstring imagePath;   // the file dialog's choice; cancel when empty
  OPENFILENAMEW fileDialog; // copy of what the window asked for (its strings are not kept)
  std::wstring fileTitle, fileFilter;
  std::wstring folderPath;  // the folder browser's choice; cancel when empty
  BROWSEINFOW folderDialog;
  std::wstring folderTitle;
  int pathFails = 0;        // the browser's item has no file-system path
  int itemsFreed = 0;
  INT_PTR executeResult = 42;
  std::vector<Launch> launches;
  std::wstring modulePath = L"C:\\Program Files\\Quillmarsh\\quillmarsh.exe";
  int moduleTruncated = 0;  // the program path does not fit the window's buffer
  int spawnFails = 0;
};
extern Script script;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Serves the window thread's messages until pred holds or ms have passed.
template <class Pred>
bool pump(Pred pred, DWORD ms = 20000) {
  ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (pred()) return true;
    if (GetTickCount64() >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

std::wstring text(HWND h);
std::wstring utf16(const char* utf8);
// A text's words as the window shows them.
inline std::wstring said(Text t) { return words(t); }
// The summary line with these figures.
inline std::wstring summaryline(int64_t foundCount, int64_t recoveredCount, int percent, int64_t posMB, int64_t sizeMB,
                                int64_t errorCount) {
  return std::to_wstring(foundCount) + said(TX_SUMFOUND) + std::to_wstring(recoveredCount) + said(TX_SUMRECOVERED) +
         std::to_wstring(percent) + L"%  |  " + std::to_wstring(posMB) + L" / " + std::to_wstring(sizeMB) +
         said(TX_SUMERRORS) + std::to_wstring(errorCount);
}
std::string utf8(const std::wstring& s);
bool enabled(HWND h);
void click(int id, int code = BN_CLICKED);
// Waits for the running job to end; false when it did not.
bool finish();
void fill(const std::wstring& source, const std::wstring& dest);
// A fresh empty folder under the system's temporary folder.
std::wstring tempfolder();
// The fixture image, copied to a fresh folder; returns its path.
std::wstring cardimage();
std::vector<std::wstring> entries();
std::vector<std::wstring> files(const std::wstring& folder);
std::string readfile(const std::wstring& path);

// The files planted in the fixture card: offset, length, extension.
struct Planted {
  int64_t offset, length;
  std::wstring ext;
};
std::vector<Planted> planted();
