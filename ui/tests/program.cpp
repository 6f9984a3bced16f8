// The shipped program, started as the user starts it (no arguments) and
// driven from outside its process: its window shows with every control and
// its first texts, and a close request ends it with exit code 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/texts.h"

namespace {
struct Found {
  DWORD pid;
  HWND hwnd;
};

BOOL CALLBACK match(HWND h, LPARAM p) {
  auto* f = reinterpret_cast<Found*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  if (pid == f->pid && wcscmp(cls, L"QuillmarshWindow") == 0) {
    f->hwnd = h;
    return FALSE;
  }
  return TRUE;
}

std::wstring text(HWND h) {
  wchar_t buf[1024] = {};
  DWORD_PTR n = 0;
  SendMessageTimeoutW(h, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &n);
  return buf;
}

// A text's words as the program shows them.
std::wstring said(Text t) { return reinterpret_cast<const wchar_t*>(form(t, Lang::hebrew)); }

std::wstring programpath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1) + L"" QM_PROGRAM;
}
}  // namespace

TEST(Program, StartsShowsItsWindowAndEndsOnClose) {
  std::wstring path = programpath();
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  std::wstring cmd = L"\"" + path + L"\"";
  ASSERT_TRUE(CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << "cannot start the program, error " << GetLastError();
  WaitForInputIdle(pi.hProcess, 20000);
  Found f = {pi.dwProcessId, nullptr};
  // The window exists from its creation on; it is shown a moment later.
  for (int i = 0; i < 400 && !(f.hwnd && IsWindowVisible(f.hwnd)); i++) {
    if (!f.hwnd) EnumWindows(match, reinterpret_cast<LPARAM>(&f));
    Sleep(50);
  }
  ASSERT_NE(f.hwnd, nullptr) << "the program made no window";
  EXPECT_TRUE(IsWindowVisible(f.hwnd)) << "the program never showed its window";
  EXPECT_EQ(text(f.hwnd), said(TX_WINDOWTITLE));
  std::vector<HWND> c;
  for (HWND h = GetWindow(f.hwnd, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) c.push_back(h);
  ASSERT_EQ(c.size(), 29u);
  EXPECT_EQ(text(c[0]), said(TX_HEADLINE));
  EXPECT_EQ(text(c[21]), said(TX_WELCOME));
  EXPECT_EQ(text(c[22]), said(TX_NOTHINGFOUND));
  for (int i = 9; i <= 13; i++) EXPECT_EQ(SendMessageW(c[static_cast<size_t>(i)], BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(f.hwnd, 104)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(f.hwnd, 105)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(f.hwnd, 132)));

  // No job runs, so a close request closes at once.
  PostMessageW(f.hwnd, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
