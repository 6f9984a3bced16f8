// The window's calls into the user's dialogs and the shell, as the system
// makes them.
#include "ui/window.h"

namespace {
int message(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags) {
  return MessageBoxW(owner, text, caption, flags);
}
BOOL openfile(OPENFILENAMEW* dialog) { return GetOpenFileNameW(dialog); }
PIDLIST_ABSOLUTE browse(BROWSEINFOW* dialog) { return SHBrowseForFolderW(dialog); }
BOOL idlistpath(PCIDLIST_ABSOLUTE item, wchar_t* path) { return SHGetPathFromIDListW(item, path); }
void freeidlist(void* item) { CoTaskMemFree(item); }
// ShellExecuteW returns a value greater than 32 on success; callers compare against that.
HINSTANCE execute(HWND owner, const wchar_t* verb, const wchar_t* file) {
  return ShellExecuteW(owner, verb, file, nullptr, nullptr, SW_SHOWNORMAL);
}
DWORD modulepath(wchar_t* path, DWORD size) { return GetModuleFileNameW(nullptr, path, size); }
// The thread starts at once, with a null parameter and the default stack; a null handle means it
// did not start.
HANDLE spawn(LPTHREAD_START_ROUTINE function) { return CreateThread(nullptr, 0, function, nullptr, 0, nullptr); }
}  // namespace

// Each Shell slot is bound to the real system call; shell is a mutable copy, so tests can install
// their own table and put systemshell back afterwards.
const Shell systemshell = {message, openfile, browse, idlistpath, freeidlist, execute, modulepath, spawn};
Shell shell = systemshell;
