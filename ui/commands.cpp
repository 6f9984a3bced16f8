// What the window does when the user acts: the buttons, the two choosers,
// the questions before a job, stop and close.
#include "ui/window.h"

// The door's cancelling of a pending read: the worker's synchronous read of
// an unresponsive drive is made to fail at once instead of being waited on.
#include "engine/platform.h"

namespace {
constexpr UINT WARNING = MB_OK | MB_ICONWARNING;
constexpr UINT INFORMATION = MB_OK | MB_ICONINFORMATION;
constexpr UINT QUESTION = MB_YESNO | MB_ICONQUESTION;

int ask(const wchar_t* text, const wchar_t* caption = CAPTION) {
  return shell.message(window, text, caption, QUESTION) == IDYES;
}

// Reads a field into a buffer of TEXTMAX units; 0 when the text does not
// fit. Cut short it would name another file or folder, a prefix of the one
// the user gave, so such a text is never used.
int fieldtext(HWND field, wchar_t* out) {
  out[0] = 0;
  if (GetWindowTextLengthW(field) >= static_cast<int>(TEXTMAX)) return 0;
  GetWindowTextW(field, out, TEXTMAX);
  return 1;
}

bool checked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

int drivetext(const wchar_t* s) {
  size_t n = wcslen(s);
  return (n == 2 && s[1] == L':') || (n == 3 && s[1] == L':' && s[2] == L'\\');
}

void startscan() {
  if (running) return;
  wchar_t source[TEXTMAX], dest[TEXTMAX];
  fieldtext(sourceEdit, source);
  int destFits = fieldtext(destEdit, dest);
  uint32_t chosen = 0;
  for (int i = 0; i < 5; i++)
    if (checked(types[i])) chosen |= categories[i];
  if (!source[0] || (!dest[0] && destFits) || !chosen) {
    shell.message(window, words(TX_NEEDFIELDS), CAPTION, WARNING);
    return;
  }
  DWORD attributes = destFits ? GetFileAttributesW(dest) : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    shell.message(window, words(TX_NEEDFOLDER), CAPTION, WARNING);
    return;
  }
  int fastScan = checked(fastBtn), skipBad = checked(skipBtn);

  wchar_t system[16] = {};
  DWORD n = GetEnvironmentVariableW(L"SystemDrive", system, 16);
  if (n == 0 || n >= 16) system[0] = 0;

  int live = 0;
  if (drivetext(source)) {
    wchar_t letter[3] = {source[0], L':', 0};
    if (same(reinterpret_cast<const char16_t*>(letter), reinterpret_cast<const char16_t*>(system))) {
      if (!ask(words(TX_LIVEDRIVE), words(TX_LIVECAPTION))) return;
      live = 1;
    }
  }
  if (!ask(words(TX_STARTQUESTION))) return;

  wcscpy(wide(src), source);
  wcscpy(wide(dst), dest);
  mask = chosen;
  allowLive = live;
  fast = fastScan;
  skip = skipBad;
  startjob(jobscan);
}

void chooseimage() {
  wchar_t path[TEXTMAX] = {};
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window;
  dialog.lpstrFilter = L"Disk images (*.img;*.dd;*.bin;*.raw)\0*.img;*.dd;*.bin;*.raw\0All files\0*.*\0";
  dialog.lpstrFile = path;
  dialog.nMaxFile = TEXTMAX;
  dialog.lpstrTitle = words(TX_CHOOSEIMAGE);
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (shell.openfile(&dialog)) SetWindowTextW(sourceEdit, path);
}

void choosefolder() {
  wchar_t name[TEXTMAX];
  BROWSEINFOW dialog = {};
  dialog.hwndOwner = window;
  dialog.pszDisplayName = name;
  dialog.lpszTitle = words(TX_CHOOSEFOLDER);
  dialog.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
  PIDLIST_ABSOLUTE item = shell.browse(&dialog);
  if (!item) return;
  wchar_t path[TEXTMAX];
  if (shell.idlistpath(item, path)) SetWindowTextW(destEdit, path);
  shell.freeidlist(item);
}

// The flag comes first: a cancelled read makes the worker's read fail, and
// the worker must see a stop there, not a bad stretch of the source.
void requeststop() {
  stopping = 1;
  if (thread) cancelread(reinterpret_cast<Handle>(thread));
}

void stop() {
  if (!running) return;
  requeststop();
  SetWindowTextW(status, words(TX_STOPPING));
  EnableWindow(stopBtn, FALSE);
}

bool resultsready() { return !running && ready && found != 0; }

bool isselected(int64_t i) { return SendMessageW(list, LB_GETSEL, static_cast<WPARAM>(i), 0) == 1; }

void preview() {
  if (!resultsready()) return;
  int64_t chosen = -1;
  LRESULT caret = SendMessageW(list, LB_GETCARETINDEX, 0, 0);
  if (caret >= 0 && caret < found && isselected(caret)) chosen = caret;
  for (int64_t i = 0; chosen < 0 && i < found; i++)
    if (isselected(i)) chosen = i;
  if (chosen < 0) {
    shell.message(window, words(TX_CHOOSEFIRST), CAPTION, INFORMATION);
    return;
  }
  if (!ask(words(TX_PREVIEWQUESTION))) return;
  previewIndex = chosen;
  startjob(jobpreview);
}

void restoreselected() {
  if (!resultsready()) return;
  if (SendMessageW(list, LB_GETSELCOUNT, 0, 0) <= 0) {
    shell.message(window, words(TX_MARKFILES), CAPTION, INFORMATION);
    return;
  }
  if (ask(words(TX_RESTOREQUESTION))) startjob(jobselected);
}

void restoreall() {
  if (!resultsready()) return;
  if (ask(words(TX_RESTOREQUESTION))) startjob(joball);
}

void openfolder() {
  if (running || !session[0]) return;
  shell.execute(window, L"open", wide(session));
}

void runasadmin() {
  if (running) return;
  wchar_t path[TEXTMAX];
  DWORD n = shell.modulepath(path, TEXTMAX);
  // A path cut at the buffer's end names another program; never start that
  // one elevated.
  if (n == 0 || n >= TEXTMAX) return;
  HINSTANCE r = shell.execute(window, L"runas", path);
  if (reinterpret_cast<INT_PTR>(r) > 32) DestroyWindow(window);
}

void selectall() {
  if (running) return;
  SendMessageW(list, LB_SETSEL, TRUE, -1);
}
}  // namespace

void command(int id, int code) {
  switch (id) {
    case ID_IMAGE: chooseimage(); break;
    case ID_DEST: choosefolder(); break;
    case ID_START: startscan(); break;
    case ID_STOP: stop(); break;
    case ID_PREVIEW: preview(); break;
    case ID_LIST:
      if (code == LBN_DBLCLK) preview();
      break;
    case ID_OPEN: openfolder(); break;
    case ID_ADMIN: runasadmin(); break;
    case ID_RESTORE: restoreselected(); break;
    case ID_ALL: restoreall(); break;
    case ID_SELECT: selectall(); break;
  }
}

void closerequest() {
  if (!running) {
    DestroyWindow(window);
    return;
  }
  if (!ask(words(TX_CLOSEQUESTION))) return;
  requeststop();
  EnableWindow(stopBtn, FALSE);
}
