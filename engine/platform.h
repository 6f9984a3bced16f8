#pragma once
// The one door between the engine and the operating system. Everything above
// this file is shared by every system; each system has one implementation
// behind it, in engine/platform/ (posix*.cpp, win32*.cpp). No system header
// is included above this door: when shared code seems to need one, an
// operation is missing here.
//
// Every operation reports success as a nonzero int (or a valid handle) and
// failure as 0 (or NOHANDLE), leaving the reason in the thread's last error
// code (`lasterror`), which the status texts show. Text is UTF-16; a system
// whose paths are bytes converts at its own edge.
#include <cstddef>
#include <cstdint>

// An open file, folder or device. Pointer-sized so that any system's handle
// fits; NOHANDLE is the one invalid value.
using Handle = intptr_t;
constexpr Handle NOHANDLE = -1;

// Name of this system as the status texts show it next to an error code,
// e.g. " (Linux 5)".
extern const char16_t SYSTEMNAME[];
// The separator the system puts between a folder and a name in a path.
extern const char16_t PATHSEP;

// The calling thread's last system error code, and a way to put back a code
// that a clean-up call (a close, a delete) would otherwise replace.
uint32_t lasterror();
void setlasterror(uint32_t code);

// ---- Memory -------------------------------------------------------------

// Page-aligned, zero-filled, read-write memory; nullptr on failure.
void* pagealloc(size_t bytes);
void pagefree(void* p, size_t bytes);
// Asks the system to back pages from pagealloc with large pages where it
// can: for a buffer that is written through again and again, a few page
// faults instead of one per page. Nothing where the system offers no such
// thing.
void pagelarge(void* p, size_t bytes);

// ---- The source ----------------------------------------------------------

// Why a source could not be opened; the engine turns each into its text.
enum SourceFailure : int {
  SOURCE_BADPATH = 1,     // the image path cannot be made full, or is too long
  SOURCE_NOTREGULAR,      // missing, a folder, a link or other non-file
  SOURCE_UNREADABLE,      // an image that cannot be opened or measured, or is empty
  SOURCE_NOIDENTITY,      // a drive whose persistent identity cannot be found
  SOURCE_DENIED,          // a drive that cannot be opened (rights, a system disk)
  SOURCE_NOSIZE,          // a drive whose length cannot be read, or is 0
  SOURCE_SYSTEMDRIVE,     // the running system's drive without the user's consent
};

struct SourceInfo {
  Handle handle;         // open read-only; NOHANDLE on failure
  int64_t size;          // bytes, > 0 on success
  int drive;             // 1: a drive (raw volume, block device); 0: an image file
  char16_t key[1024];    // persistent identity: a drive's volume or device id, an image's full path
  int failure;           // a SourceFailure when sourceopen fails
};

// Opens what the user named, strictly read-only, and tells a drive from an
// image. A drive keeps its key when it shows up under another name. An
// image must be a plain file reached without a link. allowLive is the user's
// consent to read the running system's drive, where the system can tell
// before opening it. The source is never written through the handle.
int sourceopen(const char16_t* src, int allowLive, SourceInfo* out);

// Asks a pending read of the source on another thread to fail at once.
// worker is the system's handle of that thread. Returns 0 where the system
// offers no such thing (then the read finishes on its own).
int cancelread(Handle worker);
// The calling thread as cancelread takes it, for another thread to cancel
// this one's reads; closed with fileclose. NOHANDLE where the system offers
// no cancelling.
Handle threadopen();

// Whether the open source still answers: its size is still size, and the
// sector at offset (a multiple of 512 that was read before; -1 for none)
// reads again from the device itself, not from a cache the system keeps.
// 0 when the source has gone (a pulled cable, a dropped disk, a lost
// connection), with the reason as the last error code.
int sourcecheck(Handle h, int64_t size, int64_t offset);

// ---- Files and folders ---------------------------------------------------

// Reads exactly count bytes at offset. Short counts and interruptions are
// retried; a read that ends early (the end of the file) or fails is a
// failure. Never moves a shared file position.
int readat(Handle h, int64_t offset, void* buf, uint32_t count);
// Writes exactly count bytes at offset, retrying short counts.
int writeat(Handle h, int64_t offset, const void* buf, uint32_t count);
int filesize(Handle h, int64_t* size);
// The file ends at size afterwards (shortening only is what the engine asks).
int filetruncate(Handle h, int64_t size);
// The file's data is on the disk when this returns.
int filesync(Handle h);
// Closes a handle (NOHANDLE is ignored); never changes the last error code,
// so that a failure's own code survives its clean-up.
void fileclose(Handle h);

// Opens an existing folder by its full path (links in the path are the
// user's choice and are followed). An empty path fails: it never means the
// current folder.
Handle folderopen(const char16_t* path);
// Creates the folder name inside parent when it is missing, then opens it.
// Fails unless name is a real folder there: a link, a junction or any other
// kind of entry is refused, and the test is made on what was opened. A folder
// it creates survives a crash.
Handle makefolder(Handle parent, const char16_t* name);
// Opens the existing folder name inside parent without ever creating it;
// refuses what makefolder refuses. *missing is 1 when there is no entry of
// that name at all.
Handle folderin(Handle parent, const char16_t* name, int* missing);
// Entries created, removed or renamed in the folder survive a crash once
// this returns.
int foldersync(Handle folder);

// How fileopen opens name inside a folder. A link is never followed, and
// what is opened must be a regular file (tested on the open handle); a
// FIFO or device is never waited on.
enum OpenMode : int {
  OPEN_READ = 0,     // existing file, read only, others may read and write too
  OPEN_INDEX = 1,    // read and write, created empty when missing (and then durable),
                     // held exclusively: a second opener (another scan) fails with OPEN_BUSY
  OPEN_NEW = 2,      // write only, created; fails when the name exists
};
enum OpenFailure : int {
  OPEN_MISSING = 1,  // no entry of that name (OPEN_READ only)
  OPEN_UNSAFE,       // a link, folder, FIFO, device or other non-file
  OPEN_BUSY,         // held by another opener (OPEN_INDEX)
  OPEN_FAILED,       // anything else; the last error code says what
};
// Returns the handle, or NOHANDLE with *why set to an OpenFailure.
Handle fileopen(Handle folder, const char16_t* name, int mode, int* why);
// Removes name from the folder (a file, or a link itself, never its target).
// A missing name counts as removed.
int fileremove(Handle folder, const char16_t* name);
// Renames from to to inside the folder, then makes the change durable.
// replace = 1: an existing to is replaced in one step, so a reader finds the
// old file or the new one, never neither. replace = 0: fails when to exists,
// and never replaces anything.
int filerename(Handle folder, const char16_t* from, const char16_t* to, int replace);

// ---- Disks -----------------------------------------------------------------

// Why the disks behind a handle are not known; the engine turns each into
// its text.
enum DiskFailure : int {
  DISKS_UNKNOWN = 1,  // the system cannot say (a virtual or network device, an overlay)
  DISKS_NOPATH,       // the folder's volume cannot be found; the last error code says why
  DISKS_NOTLOCAL,     // the folder is not on a local volume
  DISKS_NOVOLUME,     // the folder's volume cannot be opened; the last error code says why
};
constexpr int DISKS_MAX = 128;

// The physical disks behind an open drive source or folder: fills
// disks[0 .. *count) and returns 1 (a disk reached twice may be listed
// twice), or returns 0 with *why set to a DiskFailure. Answers for the object
// the handle holds, never for a name looked up again.
int physicaldisks(Handle h, uint32_t* disks, int* count, int* why);
// The physical disks of the drive the running system started from, where
// the system can tell only once a drive is open (elsewhere sourceopen
// already refused it without consent): 0 when that is not known.
int systemdisks(uint32_t* disks, int* count);
