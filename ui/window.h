#pragma once
// The Windows window: one top-level window on the user-interface thread,
// its controls, the commands they carry out, and the rendering of the
// worker's reports. The engine runs the jobs; this side only starts them,
// asks them to stop and shows what they report.
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include <cstdint>

#include "engine/engine.h"

// Child identifiers of the controls that send commands.
constexpr int ID_SOURCE = 101;
constexpr int ID_IMAGE = 102;
constexpr int ID_DEST = 103;
constexpr int ID_START = 104;
constexpr int ID_STOP = 105;
constexpr int ID_PREVIEW = 106;
constexpr int ID_OPEN = 107;
constexpr int ID_ADMIN = 108;
constexpr int ID_FAST = 109;
constexpr int ID_SKIP = 110;
constexpr int ID_TYPES = 120;  // 120 to 124, in the order of `types`
constexpr int ID_LIST = 130;
constexpr int ID_RESTORE = 131;
constexpr int ID_ALL = 132;
constexpr int ID_SELECT = 133;

constexpr wchar_t CLASSNAME[] = L"QuillmarshWindow";
constexpr wchar_t CAPTION[] = L"Quillmarsh";

extern HINSTANCE instance;
extern HWND window;
extern HFONT font, fontTitle;
extern HWND sourceEdit, imageBtn, destEdit, destBtn, types[5], fastBtn, skipBtn, startBtn, stopBtn, adminBtn;
extern HWND progress, status, summary, list, openBtn, selectBtn, previewBtn, restoreBtn, allBtn;

// Job control: running is 1 from startjob until the job-end report has been
// handled; thread is the worker's handle while the window holds it.
extern int32_t running;
extern HANDLE thread;

// The calls through which the window meets the user and the shell. They
// start out as the system's own; tests put in their own answers.
struct Shell {
  int (*message)(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags);
  BOOL (*openfile)(OPENFILENAMEW* dialog);
  PIDLIST_ABSOLUTE (*browse)(BROWSEINFOW* dialog);
  BOOL (*idlistpath)(PCIDLIST_ABSOLUTE item, wchar_t* path);
  void (*freeidlist)(void* item);
  // ShellExecuteW(owner, verb, file, NULL, NULL, SW_SHOWNORMAL)
  HINSTANCE (*execute)(HWND owner, const wchar_t* verb, const wchar_t* file);
  DWORD (*modulepath)(wchar_t* path, DWORD size);
  // CreateThread(NULL, 0, function, NULL, 0, NULL)
  HANDLE (*spawn)(LPTHREAD_START_ROUTINE function);
};
extern Shell shell;
extern const Shell systemshell;

// Program entry: never returns.
[[noreturn]] void start();
// Registers the window class; nonzero on success (also when it already is).
int registerclass();
// Creates the main window and its controls, not yet shown; null on failure.
HWND createwindow();
// Deletes the two fonts after the window is gone.
void freefonts();
LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

void enable(int on);
void startjob(int32_t kind);
void command(int id, int code);
void closerequest();
void workerreport(UINT message, LPARAM lParam);
// What the window hands the engine: its reports become window messages.
void installreceiver();

// Rendering, apart from the window system.
// q: bar position in hundredths of a percent; p: whole percent.
void progressvalue(int64_t pos, int64_t size, int32_t* q, int32_t* p);
// The summary line; out holds TEXTMAX units.
void summarytext(wchar_t* out, int64_t foundCount, int64_t recoveredCount, int32_t percent, int64_t pos,
                 int64_t size, int64_t errorCount);
// One list entry: the restore name and the size in KiB; out holds TEXTMAX units.
void entrytext(wchar_t* out, const Hit* hit);

inline const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
// A text's Hebrew form, the window's language.
inline const wchar_t* words(Text t) { return wide(form(t, Lang::hebrew)); }
