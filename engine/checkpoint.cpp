// The per-source folder and the checkpoint "progress.dat" inside it.
#include <cstring>

#include "engine/steps.h"
#include "identify/bytes.h"

Handle folder = NOHANDLE;
Handle destfolder = NOHANDLE;
int (*indexsync)(Handle h) = filesync;

namespace {
const char MAGIC[8] = {'2', 'K', 'C', 'E', 'H', 'C', 'M', 'Q'};

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace


int makesession() {
  size_t n = textlen(dst);
  if (n > DST_MAX) {
    setstatus(TX_LONGDEST);
    return 0;
  }
  char16_t name[32] = u"Quillmarsh_";
  num(name + 11, key, 16);
  std::memcpy(session, dst, n * sizeof(char16_t));
  if (n > 0 && dst[n - 1] != PATHSEP) session[n++] = PATHSEP;
  for (size_t i = 0; name[i]; i++) session[n++] = name[i];
  session[n] = 0;
  // The destination is opened once (by the disk checks of a drive source,
  // or here) and the folder made and opened relative to it, so that nothing
  // swapped in between a test and a use is followed.
  Handle parent = destfolder != NOHANDLE ? destfolder : folderopen(dst);
  destfolder = NOHANDLE;
  int missing = 0;
  // Only a scan makes the folder; a job that looks at results never does.
  int looks = job != jobscan;
  if (parent != NOHANDLE) folder = looks ? folderin(parent, name, &missing) : makefolder(parent, name);
  if (parent == NOHANDLE || folder == NOHANDLE) {
    uint32_t code = lasterror();
    fileclose(parent);
    session[0] = 0;
    setlasterror(code);
    // Looking at results never makes a folder: there are none for this
    // source and these settings (a changed source has another key).
    if (missing || (looks && parent == NOHANDLE))
      setstatus(TX_NORESULTS);
    else
      errorstatus(TX_SAFEFOLDER);
    return 0;
  }
  fileclose(parent);
  return 1;
}

int readprogress(int64_t* position, int64_t* count) {
  *position = 0;
  *count = 0;
  int why = 0;
  Handle f = fileopen(folder, u"progress.dat", OPEN_READ, &why);
  // Only a checkpoint that is not there at all means a fresh scan; one that
  // is there but cannot be read must not silently restart from zero.
  if (f == NOHANDLE && why == OPEN_MISSING) return 1;
  uint8_t b[48];
  int ok = f != NOHANDLE && readat(f, 0, b, 48);
  fileclose(f);
  if (ok) {
    int64_t size = static_cast<int64_t>(le64(b + 16));
    int64_t pos = static_cast<int64_t>(le64(b + 24));
    ok = std::memcmp(b, MAGIC, 8) == 0 && le64(b + 8) == key && size == driveSize && pos >= 0 && pos <= driveSize;
    if (ok) {
      errors = static_cast<int64_t>(le64(b + 32));
      *count = static_cast<int64_t>(le64(b + 40));
      *position = pos;
    }
  }
  if (!ok) {
    setstatus(TX_BADCHECKPOINT);
    return 0;
  }
  return 1;
}

int checkpoint(int64_t pos) {
  if (indexfile == NOHANDLE) return 0;
  // Every record the checkpoint counts must be on the disk first. A sync
  // of an index that has not changed since the last one costs a disk flush
  // per chunk and proves nothing new, so it is left out.
  if (indexdirty) {
    if (!indexsync(indexfile)) return 0;
    indexdirty = 0;
  }
  if (!writeruns(pos)) return 0;
  uint8_t b[48];
  std::memcpy(b, MAGIC, 8);
  put64(b + 8, key);
  put64(b + 16, static_cast<uint64_t>(driveSize));
  put64(b + 24, static_cast<uint64_t>(pos));
  put64(b + 32, static_cast<uint64_t>(errors - runsfrom(pos)));
  put64(b + 40, static_cast<uint64_t>(found));
  // A stale temporary file from a crash would block the create below.
  fileremove(folder, u"progress.tmp");
  int why = 0;
  Handle t = fileopen(folder, u"progress.tmp", OPEN_NEW, &why);
  if (t == NOHANDLE) return 0;
  int ok = filewrite(t, 0, b, 48) && filesync(t);
  fileclose(t);  // keeps the failing call's error code
  if (ok) ok = filerename(folder, u"progress.tmp", u"progress.dat", 1);
  if (!ok) {
    uint32_t code = lasterror();
    fileremove(folder, u"progress.tmp");
    setlasterror(code);
    return 0;
  }
  return placeruns();
}
