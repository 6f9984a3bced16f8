// Which physical disks lie behind a volume or a folder, on Windows: the disk
// numbers the volume's extents lie on.
#include <windows.h>
#include <winioctl.h>

#include "engine/steps.h"

namespace {
constexpr DWORD SHAREALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The disks a volume lies on, one entry per extent, in the system's order.
int volume_disks(HANDLE volume, uint32_t* disks, int* count) {
  alignas(8) static unsigned char answer[4096];  // worker thread only
  DWORD got = 0;
  if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, answer, sizeof answer, &got, nullptr) &&
      got >= sizeof(VOLUME_DISK_EXTENTS)) {
    auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(answer);
    DWORD n = extents->NumberOfDiskExtents;
    // 8 bytes of count and padding, then 24 bytes per extent.
    if (n == 0 || n > DISKS_MAX || got < 8 + 24 * n) return 0;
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

}  // namespace

// A folder is traced to its volume (\\?\Volume{GUID}) through its own open
// handle; a drive source is a volume already.
int physicaldisks(Handle h, uint32_t* disks, int* count, int* why) {
  HANDLE object = reinterpret_cast<HANDLE>(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(object, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (volume_disks(object, disks, count)) return 1;
    *why = DISKS_UNKNOWN;
    return 0;
  }
  static wchar_t path[TEXTMAX];  // worker thread only
  DWORD n = GetFinalPathNameByHandleW(object, path, TEXTMAX, VOLUME_NAME_GUID);
  if (n == 0 || n >= TEXTMAX) {
    if (n >= TEXTMAX) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    *why = DISKS_NOPATH;
    return 0;
  }
  // \\?\Volume{GUID}\folder…: the volume is what comes before the first
  // backslash after the closing brace.
  wchar_t* brace = path;
  while (*brace && *brace != L'}') brace++;
  if (*brace != L'}' || brace[1] != L'\\') {
    *why = DISKS_NOTLOCAL;
    return 0;
  }
  brace[1] = 0;
  HANDLE volume = CreateFileW(path, 0, SHAREALL, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    *why = DISKS_NOVOLUME;
    return 0;
  }
  int known = volume_disks(volume, disks, count);
  CloseHandle(volume);
  if (!known) *why = DISKS_UNKNOWN;
  return known;
}

// The running system's drive is refused when the source is opened.
int systemdisks(uint32_t*, int*) { return 0; }
