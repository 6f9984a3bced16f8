// The main window: its class, its controls and the message loop.
#include "ui/window.h"

#include <commctrl.h>
#include <objbase.h>

HINSTANCE instance;
HWND window;
HFONT font, fontTitle;
HWND sourceEdit, imageBtn, destEdit, destBtn, types[5], fastBtn, skipBtn, startBtn, stopBtn, adminBtn;
HWND progress, status, summary, list, openBtn, selectBtn, previewBtn, restoreBtn, allBtn;

namespace {
constexpr DWORD RIGHTTEXT = WS_CHILD | WS_VISIBLE | SS_RIGHT;
constexpr DWORD PUSH = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD CHECK = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;

// Creates a child of the global window, which must already be set. The id travels in the HMENU
// slot and is what WM_COMMAND later reports in LOWORD(wParam); plain labels pass 0 because they
// send no commands. The last argument of WM_SETFONT asks the control to redraw with the new font.
HWND control(DWORD exstyle, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id,
             HFONT f) {
  HWND c = CreateWindowExW(exstyle, cls, text, style, x, y, w, h, window,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), 1);
  return c;
}

// A negative height asks GDI for that character height in pixels rather than a cell height.
HFONT makefont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// Only drives that can hold a user's lost files are offered: local disks
// and removable media such as memory cards. Network shares, optical discs
// and RAM disks are left out; any of them can still be typed.
void filldrives() {
  // Bit i of the mask stands for drive letter 'A' + i, so bit 2 set means C: exists.
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; i++) {
    if (!(drives & (1u << i))) continue;
    // GetDriveTypeW wants a root with a trailing backslash, "C:\"; the backslash is cut afterwards
    // so the list shows "C:".
    wchar_t root[4] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    UINT kind = GetDriveTypeW(root);
    if (kind != DRIVE_REMOVABLE && kind != DRIVE_FIXED) continue;
    root[2] = 0;
    SendMessageW(sourceEdit, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(root));
  }
}

// Runs on WM_CREATE, before the window is shown. The global window is set first because control()
// parents every child to it, sourceEdit must exist before filldrives() fills it, and
// installreceiver() and enable(1) come last, once every control handle they may touch has been
// created.
void build(HWND hwnd) {
  window = hwnd;
  font = makefont(-17, FW_NORMAL);
  fontTitle = makefont(-30, FW_BOLD);

  control(WS_EX_RTLREADING, L"STATIC", words(TX_HEADLINE), RIGHTTEXT, 20, 16, 900, 44, 0, fontTitle);
  control(WS_EX_RTLREADING, L"STATIC", words(TX_TAGLINE), RIGHTTEXT, 20, 65, 900, 24, 0, font);
  control(WS_EX_RTLREADING, L"STATIC", words(TX_SOURCELABEL), RIGHTTEXT, 600, 102, 320, 25, 0, font);
  // For a drop-down combo box the 200-pixel height also covers its open list, not just the
  // 30-pixel edit field.
  sourceEdit = control(0, L"COMBOBOX", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | CBS_DROPDOWN, 185,
                       130, 735, 200, ID_SOURCE, font);
  filldrives();
  imageBtn = control(0, L"BUTTON", words(TX_IMAGEBUTTON), PUSH, 20, 130, 150, 30, ID_IMAGE, font);
  control(WS_EX_RTLREADING, L"STATIC", words(TX_DESTLABEL), RIGHTTEXT, 600, 172, 320, 25, 0, font);
  destEdit = control(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 185, 200, 735,
                     30, 0, font);
  destBtn = control(0, L"BUTTON", words(TX_DESTBUTTON), PUSH, 20, 200, 150, 30, ID_DEST, font);
  control(WS_EX_RTLREADING, L"STATIC", words(TX_TYPESLABEL), RIGHTTEXT, 620, 240, 300, 24, 0, font);

  const wchar_t* const labels[5] = {words(TX_MUSIC), words(TX_PICTURES), words(TX_VIDEOS), words(TX_DOCUMENTS), L"ZIP"};
  for (int i = 0; i < 5; i++) {
    // Boxes start every 99 pixels: i = 0 at x = 425, i = 4 at x = 821, whose 98-pixel width ends
    // at 919, inside the 920 right edge the other rows keep.
    types[i] = control(WS_EX_RTLREADING, L"BUTTON", labels[i], CHECK, 425 + 99 * i, 269, 98, 28, ID_TYPES + i, font);
    // Every file type starts ticked.
    SendMessageW(types[i], BM_SETCHECK, BST_CHECKED, 0);
  }

  // 400 wide, ending left of the music box at x = 425: any wider and it
  // would be drawn over that box and hide whether music is ticked.
  fastBtn = control(WS_EX_RTLREADING, L"BUTTON", words(TX_FASTBOX), CHECK, 20, 269, 400, 28, ID_FAST, font);
  skipBtn = control(WS_EX_RTLREADING, L"BUTTON", words(TX_SKIPBOX), CHECK, 420, 302, 500, 28, ID_SKIP, font);
  control(WS_EX_RTLREADING, L"STATIC", words(TX_DEFAULTNOTE), RIGHTTEXT, 20, 302, 390, 28, 0, font);
  startBtn = control(0, L"BUTTON", words(TX_STARTBUTTON), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 705,
                     343, 215, 42, ID_START, font);
  stopBtn = control(0, L"BUTTON", words(TX_STOPBUTTON), PUSH, 560, 343, 130, 42, ID_STOP, font);
  adminBtn = control(0, L"BUTTON", words(TX_ADMINBUTTON), PUSH, 20, 349, 150, 30, ID_ADMIN, font);

  // The progress class is available only because start() initialised the common controls before
  // the window was created.
  progress = control(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 20, 399, 900, 22, 0, font);
  // The bar counts hundredths of a percent.
  SendMessageW(progress, PBM_SETRANGE32, 0, 10000);

  status = control(WS_EX_RTLREADING, L"STATIC", words(TX_WELCOME), RIGHTTEXT, 20, 432, 900, 45, 0, font);
  summary = control(WS_EX_RTLREADING, L"STATIC", words(TX_NOTHINGFOUND), RIGHTTEXT, 20, 478, 900, 28, 0, font);
  // Not sorted: an entry's position is its record number in the result index.
  list = control(0, L"LISTBOX", L"",
                 WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT |
                     LBS_EXTENDEDSEL,
                 20, 510, 900, 115, ID_LIST, font);
  openBtn = control(0, L"BUTTON", words(TX_OPENBUTTON), PUSH, 20, 637, 145, 36, ID_OPEN, font);
  selectBtn = control(0, L"BUTTON", words(TX_SELECTBUTTON), PUSH, 175, 637, 120, 36, ID_SELECT, font);
  previewBtn = control(0, L"BUTTON", words(TX_PREVIEWBUTTON), PUSH, 305, 637, 170, 36, ID_PREVIEW, font);
  restoreBtn = control(0, L"BUTTON", words(TX_RESTOREBUTTON), PUSH, 485, 637, 205, 36, ID_RESTORE, font);
  allBtn = control(0, L"BUTTON", words(TX_ALLBUTTON), PUSH, 700, 637, 220, 36, ID_ALL, font);

  // Installed only after all controls exist, so any report arriving from here on finds its target
  // handles.
  installreceiver();
  enable(1);
}
}  // namespace

int registerclass() {
  instance = GetModuleHandleW(nullptr);
  // Zeroing leaves the unused fields, such as the menu name and the extra bytes, empty.
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The system's colour-index convention: a colour index plus one stands in for a brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = CLASSNAME;
  if (RegisterClassExW(&wc)) return 1;
  // A second registration, for example by another test in the same process, fails with
  // ERROR_CLASS_ALREADY_EXISTS and still counts as success.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND createwindow() {
  // No resizing frame or maximise box, so the fixed pixel layout in build() keeps fitting the
  // fixed 958 by 728 window.
  return CreateWindowExW(0, CLASSNAME, words(TX_WINDOWTITLE), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                         CW_USEDEFAULT, 958, 728, nullptr, nullptr, instance, nullptr);
}

// The null checks and the reset make a second call do nothing.
void freefonts() {
  if (font) DeleteObject(font);
  if (fontTitle) DeleteObject(fontTitle);
  font = fontTitle = nullptr;
}

// The engine's reports arrive as these window messages.
static_assert(MSG_STATUS == WM_APP + 1 && MSG_UPDATE == WM_APP + 2 && MSG_HIT == WM_APP + 3 && MSG_DONE == WM_APP + 4 &&
                  MSG_CLEAR == WM_APP + 5 && MSG_PREVIEW == WM_APP + 6,
              "the reports are the window messages WM_APP+1 to WM_APP+6");

LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      build(hwnd);
      return 0;
    case WM_DESTROY:
      // Posting WM_QUIT is what ends the GetMessageW loop in start().
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // WM_CLOSE is not passed on to DefWindowProcW, so the window is destroyed only if
      // closerequest() does so itself.
      closerequest();
      return 0;
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case MSG_STATUS:
    case MSG_UPDATE:
    case MSG_HIT:
    case MSG_DONE:
    case MSG_CLEAR:
    case MSG_PREVIEW:
      // Only lParam is forwarded; wParam carries nothing for these reports.
      workerreport(message, lParam);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void start() {
  // DPI awareness is declared before any window exists, so the pixel layout is not scaled by the
  // system.
  SetProcessDPIAware();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
  if (!registerclass()) ExitProcess(1);
  // Exit codes 1 and 2 tell a failed class registration from a failed window creation.
  if (!createwindow()) ExitProcess(2);
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  MSG msg;
  // GetMessageW returns -1 on error, so the "> 0" test ends the loop on that as well as on
  // WM_QUIT.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Reached only after WM_DESTROY, so no control is still using the fonts when they are deleted.
  freefonts();
  CoUninitialize();
  ExitProcess(0);
}
