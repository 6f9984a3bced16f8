// Destination safety for a drive source: the destination must be provably
// on other physical disks than the source, and the running system's own
// disk is read only with the user's consent. The policy is the same on every
// system; the door says which disks lie behind an open drive or folder.
#include "engine/steps.h"

namespace {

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
      setstatus(TX_SYSTEMDRIVE);
      return 0;
    }
  }

  Handle dest = folderopen(dst);
  if (dest == NOHANDLE) {
    errorstatus(TX_NOACCESS);
    return 0;
  }
  int destCount = 0;
  why = 0;
  int destKnown = physicaldisks(dest, destDisks, &destCount, &why);
  if (!destKnown && why != DISKS_UNKNOWN) {
    fileclose(dest);  // keeps the last error code
    if (why == DISKS_NOTLOCAL)
      setstatus(TX_NOTLOCAL);
    else
      errorstatus(why == DISKS_NOVOLUME ? TX_DESTVOLUME : TX_DESTUNKNOWN);
    return 0;
  }
  if (!sourceKnown || !destKnown) {
    fileclose(dest);
    setstatus(TX_UNVERIFIED);
    return 0;
  }
  if (disks_shared(sourceDisks, sourceCount, destDisks, destCount)) {
    fileclose(dest);
    setstatus(TX_SAMEDISK);
    return 0;
  }
  // The folder checked is the folder the per-source folder is made in.
  destfolder = dest;
  return 1;
}
