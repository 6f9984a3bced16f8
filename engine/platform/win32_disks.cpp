// Keeping the destination off the source's disks, on Windows: the physical
// disk numbers behind the source volume and behind the destination folder's
// volume must have nothing in common.
#include <windows.h>
#include <winioctl.h>

#include "engine/steps.h"

namespace {
constexpr DWORD SHAREALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int MAXDISKS = 128;
}  // namespace

// The disks a volume lies on, one entry per extent, in the system's order.
int volume_disks(HANDLE volume, uint32_t* disks, int* count) {
  alignas(8) static unsigned char answer[4096];  // worker thread only
  DWORD got = 0;
  if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer, sizeof answer, &got, nullptr) &&
      got >= sizeof(VOLUME_DISK_EXTENTS)) {
    auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(answer);
    DWORD n = extents->NumberOfDiskExtents;
    // 8 bytes of count and padding, then 24 bytes per extent.
    if (n == 0 || n > MAXDISKS || got < 8 + 24 * n) return 0;
    for (DWORD k = 0; k < n; k++) disks[k] = extents->Extents[k].DiskNumber;
    *count = static_cast<int>(n);
    return 1;
  }
  STORAGE_DEVICE_NUMBER number = {};
  got = 0;
  if (!DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr) ||
      got < sizeof number || number.DeviceType != FILE_DEVICE_DISK || number.DeviceNumber == 0xFFFFFFFF)
    return 0;
  disks[0] = number.DeviceNumber;
  *count = 1;
  return 1;
}

int destsafe() {
  HANDLE folder = CreateFileW(reinterpret_cast<const wchar_t*>(dst), 0, SHAREALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    errorstatus(u"תיקיית היעד אינה נגישה");
    return 0;
  }
  static wchar_t path[TEXTMAX];  // worker thread only
  DWORD n = GetFinalPathNameByHandleW(folder, path, TEXTMAX, VOLUME_NAME_GUID);
  DWORD code = GetLastError();
  CloseHandle(folder);
  if (n == 0 || n >= TEXTMAX) {
    SetLastError(n >= TEXTMAX ? ERROR_FILENAME_EXCED_RANGE : code);
    errorstatus(u"לא ניתן לוודא את הכונן הפיזי של היעד");
    return 0;
  }
  // \\?\Volume{GUID}\folder…: the volume is what comes before the first
  // backslash after the closing brace.
  wchar_t* brace = path;
  while (*brace && *brace != L'}') brace++;
  if (*brace != L'}' || brace[1] != L'\\') {
    setstatus(u"יש לבחור תיקייה בכונן מקומי נפרד.");
    return 0;
  }
  brace[1] = 0;
  HANDLE volume = CreateFileW(path, 0, SHAREALL, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    errorstatus(u"לא ניתן לפתוח את כונן היעד לבדיקה");
    return 0;
  }
  static uint32_t sourceDisks[MAXDISKS], destDisks[MAXDISKS];
  int sourceCount = 0, destCount = 0;
  if (!volume_disks(reinterpret_cast<HANDLE>(handle), sourceDisks, &sourceCount) ||
      !volume_disks(volume, destDisks, &destCount)) {
    CloseHandle(volume);
    setstatus(u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר.");
    return 0;
  }
  CloseHandle(volume);
  for (int i = 0; i < sourceCount; i++) {
    for (int j = 0; j < destCount; j++) {
      if (sourceDisks[i] == destDisks[j]) {
        setstatus(u"יעד לא בטוח: המקור והיעד נמצאים באותו דיסק פיזי. בחר דיסק אחר.");
        return 0;
      }
    }
  }
  return 1;
}
