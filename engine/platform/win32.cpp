// The door to the system on Windows. Paths cross it as UTF-16, which is
// what the system's wide calls take, so nothing is converted here.
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "engine/steps.h"

const char16_t SYSTEMNAME[] = u"Windows";
extern const char16_t PATHSEP = u'\\';

uint32_t lasterror() { return GetLastError(); }
void setlasterror(uint32_t code) { SetLastError(code); }

namespace {
constexpr DWORD SHAREALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE sys(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle ours(HANDLE h) { return h == INVALID_HANDLE_VALUE ? NOHANDLE : reinterpret_cast<Handle>(h); }
const wchar_t* w(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
wchar_t* w(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

int fail(SourceInfo* out, int why) {
  fileclose(out->handle);
  out->handle = NOHANDLE;
  out->failure = why;
  return 0;
}

// A drive is named by its letter and a colon, with or without the root's
// backslash; anything else is the path of an image file.
int driveform(const char16_t* s) {
  size_t n = textlen(s);
  if (n != 2 && n != 3) return 0;
  char16_t c = s[0];
  if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return 0;
  return s[1] == u':' && (n == 2 || s[2] == u'\\');
}

// The running system's drive, as the environment names it; empty when the
// variable is missing or too long to be a drive.
void systemdrive(wchar_t* value) {
  std::memset(value, 0, 16 * sizeof(wchar_t));
  DWORD n = GetEnvironmentVariableW(L"SystemDrive", value, 16);
  if (n == 0 || n >= 16) std::memset(value, 0, 16 * sizeof(wchar_t));
}

int opendrive(const char16_t* source, int allowLive, SourceInfo* out) {
  wchar_t system[16];
  systemdrive(system);
  wchar_t letter[3] = {static_cast<wchar_t>(source[0]), L':', 0};
  if (same(reinterpret_cast<const char16_t*>(system), reinterpret_cast<const char16_t*>(letter)) && !allowLive)
    return fail(out, SOURCE_SYSTEMDRIVE);
  wchar_t device[7] = {L'\\', L'\\', L'.', L'\\', letter[0], L':', 0};
  wchar_t root[4] = {letter[0], L':', L'\\', 0};
  if (!GetVolumeNameForVolumeMountPointW(root, w(out->key), 1024)) return fail(out, SOURCE_NOIDENTITY);
  out->handle = ours(CreateFileW(device, GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (out->handle == NOHANDLE) return fail(out, SOURCE_DENIED);
  GET_LENGTH_INFORMATION length = {};
  DWORD got = 0;
  if (!DeviceIoControl(sys(out->handle), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                       nullptr))
    return fail(out, SOURCE_NOSIZE);
  if (length.Length.QuadPart <= 0) {
    SetLastError(ERROR_INVALID_DATA);
    return fail(out, SOURCE_NOSIZE);
  }
  out->size = length.Length.QuadPart;
  out->drive = 1;
  return 1;
}

int openimage(const char16_t* source, SourceInfo* out) {
  DWORD n = GetFullPathNameW(w(source), 1024, w(out->key), nullptr);
  if (n == 0 || n > 1023) {
    if (n > 1023) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    out->key[0] = 0;
    return fail(out, SOURCE_BADPATH);
  }
  DWORD attributes = GetFileAttributesW(w(out->key));
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(out, SOURCE_NOTREGULAR);
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(ERROR_BAD_FILE_TYPE);
    return fail(out, SOURCE_NOTREGULAR);
  }
  out->handle = ours(CreateFileW(w(out->key), GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (out->handle == NOHANDLE) return fail(out, SOURCE_UNREADABLE);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(sys(out->handle), &size)) return fail(out, SOURCE_UNREADABLE);
  if (size.QuadPart <= 0) {
    SetLastError(ERROR_HANDLE_EOF);
    return fail(out, SOURCE_UNREADABLE);
  }
  out->size = size.QuadPart;
  out->drive = 0;
  return 1;
}

// The full path of a name inside an open folder. The folder's own path is
// asked of the handle, so the name lands in the folder that was opened and
// checked, whatever its path's text was.
int inside(Handle folder, const char16_t* name, wchar_t* out, DWORD cap) {
  size_t n = textlen(name);
  if (n == 0 || (n == 1 && name[0] == u'.') || (n == 2 && name[0] == u'.' && name[1] == u'.')) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
  }
  DWORD len = GetFinalPathNameByHandleW(sys(folder), out, cap, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (len == 0) return 0;
  if (len + 1 + n + 1 > cap) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (out[len - 1] != L'\\') out[len++] = L'\\';
  std::memcpy(out + len, name, n * sizeof(wchar_t));
  out[len + n] = 0;
  return 1;
}

// What a handle leads to must be a plain file: not a folder, not a link
// left unfollowed, not a device or a pipe.
int plainfile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return 0;
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

int realfolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return 0;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

constexpr DWORD PATHCAP = 32768;  // the longest path the system takes with the \\?\ form
}  // namespace

void* pagealloc(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

// Large pages need a privilege a user rarely holds; the buffers keep small ones.
void pagelarge(void*, size_t) {}

void pagefree(void* p, size_t) {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

int sourceopen(const char16_t* source, int allowLive, SourceInfo* out) {
  out->handle = NOHANDLE;
  out->size = 0;
  out->drive = 0;
  out->key[0] = 0;
  out->failure = 0;
  if (driveform(source)) return opendrive(source, allowLive, out);
  return openimage(source, out);
}

int cancelread(Handle worker) { return CancelSynchronousIo(sys(worker)) ? 1 : 0; }

Handle threadopen() {
  HANDLE t = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  return t ? reinterpret_cast<Handle>(t) : NOHANDLE;
}

namespace {
// The next read or write of h at offset from the start.
bool seek(HANDLE h, int64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

// A read or write at offset: the offset goes with the call, not through the
// handle's file position, which another thread using the same handle would
// move.
OVERLAPPED placed(int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}
}  // namespace

int readat(Handle h, int64_t offset, void* buf, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    OVERLAPPED at = placed(offset);
    DWORD got = 0;
    if (!ReadFile(sys(h), p, count, &got, &at)) return 0;
    if (got == 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return 0;
    }
    p += got;
    offset += got;
    count -= got;
  }
  return 1;
}

int sourcecheck(Handle h, int64_t size, int64_t offset) {
  LARGE_INTEGER now;
  if (!GetFileSizeEx(sys(h), &now)) {
    // A volume has no file size; its length is asked of the device, which
    // fails once the device has gone.
    GET_LENGTH_INFORMATION length = {};
    DWORD got = 0;
    if (!DeviceIoControl(sys(h), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
      return 0;
    now = length.Length;
  }
  if (now.QuadPart != size) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return 0;
  }
  if (offset < 0 || offset >= size) return 1;
  // A second handle without the system's cache reaches the device itself;
  // its reads must be whole aligned sectors into aligned memory.
  HANDLE raw = ReOpenFile(sys(h), GENERIC_READ, SHAREALL, FILE_FLAG_NO_BUFFERING);
  if (raw == INVALID_HANDLE_VALUE) {
    uint8_t sector[512];
    uint32_t n = size - offset < 512 ? static_cast<uint32_t>(size - offset) : 512;
    return readat(h, offset, sector, n);
  }
  void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  int ok = 0;
  if (page) {
    const int64_t at = offset / 4096 * 4096;
    DWORD got = 0;
    ok = seek(raw, at) && ReadFile(raw, page, 4096, &got, nullptr) && static_cast<int64_t>(got) > offset - at;
    if (ok == 0 && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_HANDLE_EOF);
  }
  DWORD code = GetLastError();
  if (page) VirtualFree(page, 0, MEM_RELEASE);
  CloseHandle(raw);
  SetLastError(code);
  return ok;
}

int writeat(Handle h, int64_t offset, const void* buf, uint32_t count) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    OVERLAPPED at = placed(offset);
    DWORD put = 0;
    if (!WriteFile(sys(h), p, count, &put, &at)) return 0;
    if (put == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return 0;
    }
    p += put;
    offset += put;
    count -= put;
  }
  return 1;
}

int filesize(Handle h, int64_t* size) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(sys(h), &s)) return 0;
  *size = s.QuadPart;
  return 1;
}

int filetruncate(Handle h, int64_t size) { return seek(sys(h), size) && SetEndOfFile(sys(h)); }

int filesync(Handle h) { return FlushFileBuffers(sys(h)) ? 1 : 0; }

void fileclose(Handle h) {
  if (h == NOHANDLE) return;
  DWORD code = GetLastError();
  CloseHandle(sys(h));
  SetLastError(code);
}

Handle folderopen(const char16_t* path) {
  if (!path[0]) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return NOHANDLE;
  }
  HANDLE h = CreateFileW(w(path), GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return NOHANDLE;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    SetLastError(ERROR_DIRECTORY);
    return NOHANDLE;
  }
  return ours(h);
}

Handle makefolder(Handle parent, const char16_t* name) {
  static wchar_t path[PATHCAP];  // worker thread only
  if (!inside(parent, name, path, PATHCAP)) return NOHANDLE;
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return NOHANDLE;
  // A junction or link of that name is opened as itself, and refused.
  HANDLE h = CreateFileW(path, GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return NOHANDLE;
  if (!realfolder(h)) {
    CloseHandle(h);
    SetLastError(ERROR_DIRECTORY);
    return NOHANDLE;
  }
  return ours(h);
}

Handle folderin(Handle parent, const char16_t* name, int* missing) {
  static wchar_t path[PATHCAP];  // worker thread only
  *missing = 0;
  if (!inside(parent, name, path, PATHCAP)) return NOHANDLE;
  HANDLE h = CreateFileW(path, GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    *missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return NOHANDLE;
  }
  if (!realfolder(h)) {
    CloseHandle(h);
    SetLastError(ERROR_DIRECTORY);
    return NOHANDLE;
  }
  return ours(h);
}

// A folder's entries are made durable by the calls that change them: a
// rename goes through MOVEFILE_WRITE_THROUGH and the file system journals
// the creation of names, and a folder handle cannot be flushed on its own
// on every file system. What is asked here is that the folder still be
// there and reachable.
int foldersync(Handle folder) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(sys(folder), &info) ? 1 : 0;
}

Handle fileopen(Handle folder, const char16_t* name, int mode, int* why) {
  static wchar_t path[PATHCAP];  // worker thread only
  *why = OPEN_FAILED;
  if (!inside(folder, name, path, PATHCAP)) return NOHANDLE;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (mode == OPEN_READ)
    h = CreateFileW(path, GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  else if (mode == OPEN_INDEX)
    h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT,
                    nullptr);
  else
    h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (mode == OPEN_READ && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) *why = OPEN_MISSING;
    else if (mode == OPEN_INDEX && code == ERROR_SHARING_VIOLATION) *why = OPEN_BUSY;
    else if (code == ERROR_ACCESS_DENIED) {
      // A folder of that name cannot be opened as a file at all.
      DWORD a = GetFileAttributesW(path);
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) *why = OPEN_UNSAFE;
    }
    SetLastError(code);
    return NOHANDLE;
  }
  if (mode == OPEN_INDEX && GetLastError() != ERROR_ALREADY_EXISTS && !FlushFileBuffers(h)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    SetLastError(code);
    return NOHANDLE;
  }
  if (!plainfile(h)) {
    CloseHandle(h);
    SetLastError(ERROR_BAD_FILE_TYPE);
    *why = OPEN_UNSAFE;
    return NOHANDLE;
  }
  return ours(h);
}

int fileremove(Handle folder, const char16_t* name) {
  static wchar_t path[PATHCAP];  // worker thread only
  if (!inside(folder, name, path, PATHCAP)) return 0;
  if (DeleteFileW(path)) return 1;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND ? 1 : 0;
}

int filerename(Handle folder, const char16_t* from, const char16_t* to, int replace) {
  static wchar_t source[PATHCAP], target[PATHCAP];  // worker thread only
  if (!inside(folder, from, source, PATHCAP) || !inside(folder, to, target, PATHCAP)) return 0;
  DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(source, target, flags) ? 1 : 0;
}
