// Destination safety for a drive source on Linux: the destination must be
// provably on other physical disks than the source, and the running
// system's own disk is read only with the user's consent.
#include "engine/platform/posix_disks.h"
#include "engine/steps.h"

namespace {

const char16_t SYSTEMDRIVE_TEXT[] = u"כונן המערכת הפעיל דורש אישור מיוחד; עדיף לחבר אותו למחשב אחר.";
const char16_t NOACCESS_TEXT[] = u"תיקיית היעד אינה נגישה";
const char16_t UNVERIFIED_TEXT[] = u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר.";
const char16_t SAMEDISK_TEXT[] = u"יעד לא בטוח: המקור והיעד נמצאים באותו דיסק פיזי. בחר דיסק אחר.";

}  // namespace

// The checks on the source's own descriptor: what is examined is what is
// being read, whatever name led to it.
int destcheck(const char* sysfs) {
  uint32_t source[DISKS_MAX];
  int sourceCount = 0;
  int sourceKnown = descriptor_disks(sysfs, static_cast<int>(handle), source, &sourceCount);

  // The running system's drive is the one holding "/". When the root's
  // disks cannot be traced (an overlay root), no source counts as it; the
  // destination checks below still keep writes off the source.
  if (sourceKnown && !allowLive) {
    uint32_t root[DISKS_MAX];
    int rootCount = 0;
    if (path_disks(sysfs, "/", root, &rootCount) && disks_shared(source, sourceCount, root, rootCount)) {
      setstatus(SYSTEMDRIVE_TEXT);
      return 0;
    }
  }

  Handle dest = folderopen(dst);
  if (dest == NOHANDLE) {
    errorstatus(NOACCESS_TEXT);
    return 0;
  }
  uint32_t target[DISKS_MAX];
  int targetCount = 0;
  int targetKnown = descriptor_disks(sysfs, static_cast<int>(dest), target, &targetCount);
  if (!sourceKnown || !targetKnown) {
    fileclose(dest);
    setstatus(UNVERIFIED_TEXT);
    return 0;
  }
  if (disks_shared(source, sourceCount, target, targetCount)) {
    fileclose(dest);
    setstatus(SAMEDISK_TEXT);
    return 0;
  }
  // The folder checked is the folder written to.
  destfolder = dest;
  return 1;
}

int destsafe() { return destcheck("/sys"); }
