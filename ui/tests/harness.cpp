/*
 * Fakes for the window's Shell calls, plus the WindowTest fixture. Each fake records into the
 * global script what the window asked and answers from it: message boxes take queued answers,
 * dialogs return the scripted path or cancel, and spawn starts a real thread unless told to fail.
 * SetUp resets script and the window's globals, installs the fakes and creates the window;
 * TearDown stops a running job, removes scratch folders, destroys the window, restores systemshell
 * and drains the queue. The other helpers read controls, convert text and load the fixture card
 * and its planted list.
 */
#include "ui/tests/harness.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

Script script;

namespace {
int message(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags) {
  EXPECT_EQ(owner, window);
  script.boxes.push_back({text, caption, flags});
  // With the queue empty, every unscripted question is declined.
  if (script.answers.empty()) return IDNO;
  int a = script.answers.front();
  script.answers.pop_front();
  return a;
}
BOOL openfile(OPENFILENAMEW* d) {
  script.fileDialog = *d;
  script.fileTitle = d->lpstrTitle ? d->lpstrTitle : L"";
  // The filter is pairs of NUL-ended texts, closed by an empty one.
  script.fileFilter.clear();
  // Example: "A\0*.a\0B\0*.*\0\0" becomes "A|*.a|B|*.*|".
  for (const wchar_t* p = d->lpstrFilter; p && *p; p += wcslen(p) + 1) {
    script.fileFilter += p;
    script.fileFilter += L'|';
  }
  if (script.imagePath.empty()) return FALSE;
  // A path that does not fit nMaxFile together with its NUL counts as a cancel.
  if (script.imagePath.size() + 1 > d->nMaxFile) return FALSE;
  wcscpy(d->lpstrFile, script.imagePath.c_str());
  return TRUE;
}
PIDLIST_ABSOLUTE browse(BROWSEINFOW* d) {
  script.folderDialog = *d;
  script.folderTitle = d->lpszTitle ? d->lpszTitle : L"";
  if (script.folderPath.empty()) return nullptr;
  // The fakes never look inside the item, so one static address serves every call; freeidlist only
  // counts it.
  static SHITEMID item;
  return reinterpret_cast<PIDLIST_ABSOLUTE>(&item);
}
BOOL idlistpath(PCIDLIST_ABSOLUTE, wchar_t* path) {
  if (script.pathFails) return FALSE;
  wcscpy(path, script.folderPath.c_str());
  return TRUE;
}
void freeidlist(void*) { script.itemsFreed++; }
HINSTANCE execute(HWND owner, const wchar_t* verb, const wchar_t* file) {
  EXPECT_EQ(owner, window);
  script.launches.push_back({verb, file});
  return reinterpret_cast<HINSTANCE>(script.executeResult);
}
DWORD modulepath(wchar_t* path, DWORD size) {
  if (script.moduleTruncated) {
    // What the system does with a path longer than the buffer: it fills the
    // buffer, cuts the path and answers the buffer's size.
    for (DWORD i = 0; i + 1 < size; i++) path[i] = L'a';
    path[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wcscpy(path, script.modulePath.c_str());
  return static_cast<DWORD>(script.modulePath.size());
}
HANDLE spawn(LPTHREAD_START_ROUTINE function) {
  if (script.spawnFails) return nullptr;
  // Real jobs run on a real thread through the system's own spawn.
  return systemshell.spawn(function);
}
const Shell testshell = {message, openfile, browse, idlistpath, freeidlist, execute, modulepath, spawn};
}  // namespace

void WindowTest::SetUp() {
  script = Script{};
  // The fakes are installed before the window is created, so every dialog and launch it makes is
  // recorded.
  shell = testshell;
  running = 0;
  thread = nullptr;
  ready = 0;
  found = 0;
  recovered = errors = lastPos = driveSize = 0;
  session[0] = 0;
  // A known system drive lets startscan's live-drive question be tested against C:.
  SetEnvironmentVariableW(L"SystemDrive", L"C:");
  ASSERT_TRUE(registerclass());
  ASSERT_NE(createwindow(), nullptr);
}

namespace {
std::vector<std::wstring> scratch;  // folders made by this test, removed at its end
}

void WindowTest::TearDown() {
  if (running) {
    // stopping is set first so the worker ends; finish then pumps until running clears.
    stopping = 1;
    EXPECT_TRUE(finish()) << "a job outlived its test";
  }
  for (const std::wstring& dir : scratch) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir), ec);
  }
  scratch.clear();
  if (IsWindow(window)) DestroyWindow(window);
  freefonts();
  shell = systemshell;
  MSG m;
  // Messages left in the queue are dropped so they cannot reach the next test.
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

std::wstring text(HWND h) {
  int n = GetWindowTextLengthW(h);
  // Room for the NUL is made, then trimmed off.
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(h, s.data(), n + 1);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::wstring utf16(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  // n counts the terminating NUL because the length passed is -1, so it is dropped; n of 0 (a
  // failure) gives an empty text.
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

std::string utf8(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

bool enabled(HWND h) { return IsWindowEnabled(h) != FALSE; }

void click(int id, int code) {
  // The WM_COMMAND is sent as the control would send it, so the command has run by the time click
  // returns.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
}

bool finish() { return pump([] { return running == 0; }); }

void fill(const std::wstring& source, const std::wstring& dest) {
  SetWindowTextW(sourceEdit, source.c_str());
  SetWindowTextW(destEdit, dest.c_str());
}

std::wstring tempfolder() {
  static int serial;
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  // Process id, tick count and a serial keep names apart across runs and calls; each folder is
  // recorded in scratch for TearDown.
  std::wstring dir = std::wstring(base) + L"qmwin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++serial);
  EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  scratch.push_back(dir);
  return dir;
}

// The fixtures' folder is named as the build machine knows it; under Wine a
// path from the Linux root lies on drive Z:.
std::wstring fixture(const char* name) {
  std::wstring p = utf16((std::string(QM_FIXTURES) + "/" + name).c_str());
  if (!p.empty() && p[0] == L'/') p = L"Z:" + p;
  return p;
}

std::wstring cardimage() {
  std::wstring path = tempfolder() + L"\\card.img";
  std::wstring from = fixture("window/card.img");
  // TRUE makes the copy fail if the target already exists.
  EXPECT_TRUE(CopyFileW(from.c_str(), path.c_str(), TRUE)) << "fixture window/card.img";
  return path;
}

std::vector<std::wstring> entries() {
  std::vector<std::wstring> out;
  LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < n; i++) {
    LRESULT len = SendMessageW(list, LB_GETTEXTLEN, i, 0);
    std::wstring s(static_cast<size_t>(len) + 1, L'\0');
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(s.data()));
    s.resize(static_cast<size_t>(len));
    out.push_back(s);
  }
  return out;
}

std::vector<std::wstring> files(const std::wstring& folder) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW fd;
  // Only names are returned, without "." and ".."; a missing folder gives an empty vector.
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") out.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

std::string readfile(const std::wstring& path) {
  std::ifstream f(utf8(path), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<Planted> planted() {
  std::vector<Planted> out;
  std::ifstream f(utf8(fixture("window/card.txt")));
  EXPECT_TRUE(f.good()) << "fixture window/card.txt";
  std::string line;
  while (std::getline(f, line)) {
    // Empty lines and lines starting with '#' are skipped; every other line is name, offset and
    // length.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name;
    Planted p;
    in >> name >> p.offset >> p.length;
    // The extension is everything after the first '.': "photo.jpg 4096 2048" gives jpg. A name
    // with no '.' makes find return npos, and npos + 1 wraps to 0, so the whole name is used.
    p.ext = utf16(name.substr(name.find('.') + 1).c_str());
    out.push_back(p);
  }
  return out;
}
