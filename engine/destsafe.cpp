// Destination safety for a drive source: the destination must be provably
// on other physical disks than the source, and the running system's own
// disk is read only with the user's consent. The policy is the same on every
// system; the door says which disks lie behind an open drive or folder.
#include "engine/steps.h"

namespace {

const char16_t SYSTEMDRIVE_TEXT[] = u"כונן המערכת הפעיל דורש אישור מיוחד; עדיף לחבר אותו למחשב אחר.";
const char16_t NOACCESS_TEXT[] = u"תיקיית היעד אינה נגישה";
const char16_t UNVERIFIED_TEXT[] = u"לא ניתן לאמת שהיעד נמצא בדיסק פיזי אחר. בחר כונן חיצוני אחר.";
const char16_t SAMEDISK_TEXT[] = u"יעד לא בטוח: המקור והיעד נמצאים באותו דיסק פיזי. בחר דיסק אחר.";
const char16_t NOPATH_TEXT[] = u"לא ניתן לוודא את הכונן הפיזי של היעד";
const char16_t NOTLOCAL_TEXT[] = u"יש לבחור תיקייה בכונן מקומי נפרד.";
const char16_t NOVOLUME_TEXT[] = u"לא ניתן לפתוח את כונן היעד לבדיקה";

// Worker thread only: the lists are too large for a comfortable stack frame.
uint32_t sourceDisks[DISKS_MAX], rootDisks[DISKS_MAX], destDisks[DISKS_MAX];

}  // namespace

int disks_shared(const uint32_t* a, int acount, const uint32_t* b, int bcount) {
  for (int i = 0; i < acount; i++)
    for (int j = 0; j < bcount; j++)
      if (a[i] == b[j]) return 1;
  return 0;
}

// The checks are made on the source's own handle and on the destination
// folder as opened here: what is examined is what is read and written,
// whatever names led to them.
int destsafe() {
  int sourceCount = 0, why = 0;
  int sourceKnown = physicaldisks(handle, sourceDisks, &sourceCount, &why);

  // Where the system tells which disk it runs from only now. When that
  // cannot be traced (an overlay root), no source counts as it; the
  // destination checks below still keep writes off the source.
  if (sourceKnown && !allowLive) {
    int rootCount = 0;
    if (systemdisks(rootDisks, &rootCount) && disks_shared(sourceDisks, sourceCount, rootDisks, rootCount)) {
      setstatus(SYSTEMDRIVE_TEXT);
      return 0;
    }
  }

  Handle dest = folderopen(dst);
  if (dest == NOHANDLE) {
    errorstatus(NOACCESS_TEXT);
    return 0;
  }
  int destCount = 0;
  why = 0;
  int destKnown = physicaldisks(dest, destDisks, &destCount, &why);
  if (!destKnown && why != DISKS_UNKNOWN) {
    fileclose(dest);  // keeps the last error code
    if (why == DISKS_NOTLOCAL)
      setstatus(NOTLOCAL_TEXT);
    else
      errorstatus(why == DISKS_NOVOLUME ? NOVOLUME_TEXT : NOPATH_TEXT);
    return 0;
  }
  if (!sourceKnown || !destKnown) {
    fileclose(dest);
    setstatus(UNVERIFIED_TEXT);
    return 0;
  }
  if (disks_shared(sourceDisks, sourceCount, destDisks, destCount)) {
    fileclose(dest);
    setstatus(SAMEDISK_TEXT);
    return 0;
  }
  // The folder checked is the folder the per-source folder is made in.
  destfolder = dest;
  return 1;
}
