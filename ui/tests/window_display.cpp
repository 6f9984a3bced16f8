// The window as the user first sees it: its frame, every control in its
// place with its text, style and font, the first state, and fonts that can
// draw Hebrew.
#include "ui/tests/harness.h"

#include <commctrl.h>

namespace {
struct Row {
  const wchar_t* cls;
  const wchar_t* text;
  int id, x, y, w, h;
  DWORD style, exstyle;
  bool title;  // the title font instead of the body font
};

const Row rows[29] = {
    {L"Static", words(TX_HEADLINE), 0, 20, 16, 900, 44, 0x50000002, 0x2000, true},
    {L"Static", words(TX_TAGLINE), 0, 20, 65, 900, 24, 0x50000002, 0x2000, false},
    {L"Static", words(TX_SOURCELABEL), 0, 600, 102, 320, 25, 0x50000002, 0x2000, false},
    {L"ComboBox", L"", 101, 185, 130, 735, 200, 0x50210002, 0, false},
    {L"Button", words(TX_IMAGEBUTTON), 102, 20, 130, 150, 30, 0x50010000, 0, false},
    {L"Static", words(TX_DESTLABEL), 0, 600, 172, 320, 25, 0x50000002, 0x2000, false},
    {L"Edit", L"", 0, 185, 200, 735, 30, 0x50810080, 0, false},
    {L"Button", words(TX_DESTBUTTON), 103, 20, 200, 150, 30, 0x50010000, 0, false},
    {L"Static", words(TX_TYPESLABEL), 0, 620, 240, 300, 24, 0x50000002, 0x2000, false},
    {L"Button", words(TX_MUSIC), 120, 425, 269, 98, 28, 0x50010003, 0x2000, false},
    {L"Button", words(TX_PICTURES), 121, 524, 269, 98, 28, 0x50010003, 0x2000, false},
    {L"Button", words(TX_VIDEOS), 122, 623, 269, 98, 28, 0x50010003, 0x2000, false},
    {L"Button", words(TX_DOCUMENTS), 123, 722, 269, 98, 28, 0x50010003, 0x2000, false},
    {L"Button", L"ZIP", 124, 821, 269, 98, 28, 0x50010003, 0x2000, false},
    {L"Button", words(TX_FASTBOX), 109, 20, 269, 400, 28, 0x50010003, 0x2000, false},
    {L"Button", words(TX_SKIPBOX), 110, 420, 302, 500, 28, 0x50010003, 0x2000, false},
    {L"Static", words(TX_DEFAULTNOTE), 0, 20, 302, 390, 28, 0x50000002, 0x2000, false},
    {L"Button", words(TX_STARTBUTTON), 104, 705, 343, 215, 42, 0x50010001, 0, false},
    {L"Button", words(TX_STOPBUTTON), 105, 560, 343, 130, 42, 0x50010000, 0, false},
    {L"Button", words(TX_ADMINBUTTON), 108, 20, 349, 150, 30, 0x50010000, 0, false},
    {L"msctls_progress32", L"", 0, 20, 399, 900, 22, 0x50000000, 0, false},
    {L"Static", words(TX_WELCOME), 0, 20, 432, 900, 45, 0x50000002, 0x2000, false},
    {L"Static", words(TX_NOTHINGFOUND), 0, 20, 478, 900, 28, 0x50000002, 0x2000, false},
    {L"ListBox", L"", 130, 20, 510, 900, 115, 0x50a10901, 0, false},
    {L"Button", words(TX_OPENBUTTON), 107, 20, 637, 145, 36, 0x50010000, 0, false},
    {L"Button", words(TX_SELECTBUTTON), 133, 175, 637, 120, 36, 0x50010000, 0, false},
    {L"Button", words(TX_PREVIEWBUTTON), 106, 305, 637, 170, 36, 0x50010000, 0, false},
    {L"Button", words(TX_RESTOREBUTTON), 131, 485, 637, 205, 36, 0x50010000, 0, false},
    {L"Button", words(TX_ALLBUTTON), 132, 700, 637, 220, 36, 0x50010000, 0, false},
};

std::vector<HWND> children() {
  std::vector<HWND> out;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

// Every window created on this thread while the hook is in, as it was
// asked for: the system may change a control's style afterwards (a combo
// box drops WS_VSCROLL, an edit box turns its border into an edge).
struct Created {
  std::wstring cls;
  DWORD style, exstyle;
  int x, y, w, h, id;
  HWND parent;
};
std::vector<Created> created;

LRESULT CALLBACK cbt(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
    std::wstring cls;
    if (HIWORD(reinterpret_cast<UINT_PTR>(cs->lpszClass))) cls = cs->lpszClass;
    created.push_back({cls, static_cast<DWORD>(cs->style), cs->dwExStyle, cs->x, cs->y, cs->cx, cs->cy,
                       static_cast<int>(reinterpret_cast<INT_PTR>(cs->hMenu)), cs->hwndParent});
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

RECT clientrect(HWND c) {
  RECT r;
  GetWindowRect(c, &r);
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Letters of the Hebrew alphabet, final forms included, that a font lacks.
int missinghebrew(HFONT f, std::wstring* face) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, f);
  wchar_t name[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, name);
  *face = name;
  wchar_t letters[27];
  for (int i = 0; i < 27; i++) letters[i] = static_cast<wchar_t>(0x05D0 + i);
  WORD glyphs[27];
  int missing = 27;
  if (GetGlyphIndicesW(dc, letters, 27, glyphs, GGI_MARK_NONEXISTING_GLYPHS) == 27) {
    missing = 0;
    for (WORD g : glyphs) missing += g == 0xFFFF;
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return missing;
}
}  // namespace

TEST_F(WindowTest, FrameIsAFixedSizeWindowOfItsOwnClass) {
  wchar_t cls[64];
  GetClassNameW(window, cls, 64);
  EXPECT_STREQ(cls, L"QuillmarshWindow");
  EXPECT_EQ(text(window), said(TX_WINDOWTITLE));
  LONG style = GetWindowLongW(window, GWL_STYLE);
  // A caption, a system menu and a minimise box; no resizing frame, no maximise box.
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0xca0000);
  EXPECT_EQ(GetWindowLongW(window, GWL_EXSTYLE) & (WS_EX_LAYOUTRTL | WS_EX_RTLREADING), 0);
  RECT r;
  GetWindowRect(window, &r);
  EXPECT_EQ(r.right - r.left, 958);
  EXPECT_EQ(r.bottom - r.top, 728);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  ASSERT_TRUE(GetClassInfoExW(instance, L"QuillmarshWindow", &wc));
  EXPECT_EQ(wc.style, 0u);
  EXPECT_EQ(wc.lpfnWndProc, proc);
  EXPECT_EQ(reinterpret_cast<INT_PTR>(wc.hbrBackground), 16);
  EXPECT_EQ(wc.cbClsExtra, 0);
  EXPECT_EQ(wc.cbWndExtra, 0);
}

TEST_F(WindowTest, EveryControlIsCreatedAsAskedInCreationOrder) {
  DestroyWindow(window);
  freefonts();
  created.clear();
  HHOOK hook = SetWindowsHookExW(WH_CBT, cbt, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  HWND main = createwindow();
  UnhookWindowsHookEx(hook);
  ASSERT_NE(main, nullptr);
  std::vector<Created> mine;
  for (const Created& c : created)
    if (c.parent == main) mine.push_back(c);
  ASSERT_EQ(mine.size(), 29u);
  for (size_t i = 0; i < 29; i++) {
    const Row& row = rows[i];
    SCOPED_TRACE("control row " + std::to_string(i + 1));
    EXPECT_EQ(_wcsicmp(mine[i].cls.c_str(), row.cls), 0) << utf8(mine[i].cls);
    EXPECT_EQ(mine[i].style, row.style) << std::hex << mine[i].style;
    EXPECT_EQ(mine[i].exstyle, row.exstyle) << std::hex << mine[i].exstyle;
    EXPECT_EQ(mine[i].id, row.id);
    EXPECT_EQ(mine[i].x, row.x);
    EXPECT_EQ(mine[i].y, row.y);
    EXPECT_EQ(mine[i].w, row.w);
    EXPECT_EQ(mine[i].h, row.h);
  }
  // The main window itself; the system has placed it already and adds the
  // edge that every captioned window has.
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0].cls, L"QuillmarshWindow");
  EXPECT_EQ(created[0].style, static_cast<DWORD>(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
  EXPECT_EQ(created[0].exstyle & ~static_cast<DWORD>(WS_EX_WINDOWEDGE), 0u);
  EXPECT_EQ(created[0].w, 958);
  EXPECT_EQ(created[0].h, 728);
}

TEST_F(WindowTest, EveryControlInItsPlaceWithItsTextAndFont) {
  std::vector<HWND> c = children();
  ASSERT_EQ(c.size(), 29u);
  for (size_t i = 0; i < 29; i++) {
    const Row& row = rows[i];
    SCOPED_TRACE("control row " + std::to_string(i + 1));
    wchar_t cls[64];
    GetClassNameW(c[i], cls, 64);
    EXPECT_EQ(_wcsicmp(cls, row.cls), 0) << utf8(cls);
    if (row.id != 101) {
      EXPECT_EQ(text(c[i]), row.text);
    }
    EXPECT_EQ(GetDlgCtrlID(c[i]), row.id);
    RECT r = clientrect(c[i]);
    EXPECT_EQ(r.left, row.x);
    EXPECT_EQ(r.top, row.y);
    EXPECT_EQ(r.right - r.left, row.w);
    // A drop-down combo box is as tall as its field; the height it was
    // given is that of its open list.
    if (row.id != 101) {
      EXPECT_EQ(r.bottom - r.top, row.h);
    }
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(c[i], GWL_EXSTYLE)) & WS_EX_RTLREADING, row.exstyle);
    HFONT f = reinterpret_cast<HFONT>(SendMessageW(c[i], WM_GETFONT, 0, 0));
    EXPECT_EQ(f, row.title ? fontTitle : font);
  }
  // The handles that later code addresses are the controls of those rows.
  const HWND named[] = {sourceEdit, imageBtn, destEdit, destBtn, types[0], types[1], types[2], types[3], types[4],
                        fastBtn, skipBtn, startBtn, stopBtn, adminBtn, progress, status, summary, list, openBtn,
                        selectBtn, previewBtn, restoreBtn, allBtn};
  const int at[] = {3, 4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  for (size_t k = 0; k < sizeof at / sizeof at[0]; k++) EXPECT_EQ(named[k], c[static_cast<size_t>(at[k])]) << k;
}

// A control drawn over another hides it: the fast-scan box once covered the
// music box, so the user could not see whether music was ticked.
TEST_F(WindowTest, NoControlCoversAnother) {
  std::vector<HWND> c = children();
  for (size_t i = 0; i < c.size(); i++) {
    for (size_t j = i + 1; j < c.size(); j++) {
      RECT a = clientrect(c[i]), b = clientrect(c[j]), both;
      EXPECT_FALSE(IntersectRect(&both, &a, &b)) << "controls of rows " << i + 1 << " and " << j + 1 << " overlap";
    }
  }
}

TEST_F(WindowTest, FirstDisplayState) {
  for (HWND box : types) EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(fastBtn, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  EXPECT_EQ(SendMessageW(skipBtn, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  PBRANGE range;
  SendMessageW(progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 10000);
  EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(text(status), said(TX_WELCOME));
  EXPECT_EQ(text(summary), said(TX_NOTHINGFOUND));
  EXPECT_EQ(text(sourceEdit), L"");
  EXPECT_EQ(SendMessageW(sourceEdit, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(text(destEdit), L"");
  EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 0);

  for (HWND h : {sourceEdit, destEdit, imageBtn, destBtn, startBtn, fastBtn, skipBtn, adminBtn, list})
    EXPECT_TRUE(enabled(h));
  for (HWND h : types) EXPECT_TRUE(enabled(h));
  for (HWND h : {stopBtn, openBtn, previewBtn, restoreBtn, allBtn, selectBtn}) EXPECT_FALSE(enabled(h));
  EXPECT_EQ(running, 0);
}

TEST_F(WindowTest, DriveListHoldsLettersWithAColonInLetterOrder) {
  LRESULT n = SendMessageW(sourceEdit, CB_GETCOUNT, 0, 0);
  ASSERT_GT(n, 0) << "the system drive is a fixed disk and must be offered";
  std::wstring previous;
  bool systemDrive = false;
  for (LRESULT i = 0; i < n; i++) {
    wchar_t item[16] = {};
    ASSERT_LT(SendMessageW(sourceEdit, CB_GETLBTEXTLEN, i, 0), 16);
    SendMessageW(sourceEdit, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    std::wstring s = item;
    ASSERT_EQ(s.size(), 2u) << utf8(s);
    EXPECT_TRUE(s[0] >= L'A' && s[0] <= L'Z');
    EXPECT_EQ(s[1], L':');
    EXPECT_GT(s, previous);
    previous = s;
    wchar_t root[4] = {s[0], L':', L'\\', 0};
    UINT kind = GetDriveTypeW(root);
    EXPECT_TRUE(kind == DRIVE_FIXED || kind == DRIVE_REMOVABLE) << utf8(s);
    systemDrive |= s == L"C:";
  }
  EXPECT_TRUE(systemDrive);
}

// Wine has no "Segoe UI"; the test set-up maps it to a font with Hebrew
// letters. A set-up that does not would draw every label as boxes, so it
// must fail here rather than pass unseen.
TEST_F(WindowTest, BothFontsDrawEveryHebrewLetter) {
  for (HFONT f : {font, fontTitle}) {
    ASSERT_NE(f, nullptr);
    std::wstring face;
    EXPECT_EQ(missinghebrew(f, &face), 0) << "font face " << utf8(face);
    LOGFONTW lf;
    ASSERT_EQ(GetObjectW(f, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_STREQ(lf.lfFaceName, L"Segoe UI");
    EXPECT_EQ(lf.lfHeight, f == font ? -17 : -30);
    EXPECT_EQ(lf.lfWeight, f == font ? 400 : 700);
    EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
    EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  }
}
