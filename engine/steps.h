#pragma once
// The engine's insides, shared between its own files (and the tests): the
// worker's state, the test seams, and the steps of a job. Each step returns
// nonzero when the job may go on; otherwise it has sent its text. A front end
// needs only engine/engine.h.
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "engine/platform.h"
#include "signatures/signatures.h"

// ---- Records on the destination ------------------------------------------
// The 48 bytes of "progress.dat".
struct ProgressRecord {
  char magic[8];  // "2KCEHCMQ"
  uint64_t key;
  int64_t size;
  int64_t position;
  int64_t errors;
  int64_t found;
};
static_assert(sizeof(ProgressRecord) == 48, "a checkpoint is 48 bytes on disk");

// 64-bit FNV-1a with its own starting value: the source key and, cut to 32
// bits, the check word of every record. Both are stored on disk, so neither
// constant may change.
constexpr uint64_t FNV_START = 0x14650fb0739d0383ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
uint64_t fnv(const void* bytes, size_t n, uint64_t hash = FNV_START);
uint32_t checkword(const Hit* h);

// ---- Sizes -----------------------------------------------------------------
constexpr int64_t CHUNK = 4194304;            // one scan read
constexpr int64_t LOOKAHEAD = 16;             // readable bytes after every tested offset
constexpr int64_t BLOCK = 65536;              // cache block, skip step, copy piece
constexpr int64_t SECTOR = 512;               // the smallest piece a failed read is narrowed to
constexpr size_t SCANBUF_SIZE = 4263936;      // chunk + look-ahead + copy buffer
constexpr size_t COPYBUF_AT = 4198400;        // the restore jobs' 64 KiB inside the scan buffer
constexpr size_t DST_MAX = 800;               // longest destination the folder names fit behind

// The worker's own state, shared between the engine's files.
extern Handle handle;     // the source
extern Handle indexfile;  // "hits.dat"
extern Handle folder;     // the per-source folder, opened once; files inside are opened relative to it
// The destination as the disk checks of a drive source opened it; the
// per-source folder is then made inside this very folder, so that a path
// swapped after the check cannot lead elsewhere. NOHANDLE when no check
// kept it open.
extern Handle destfolder;
extern char16_t sourceKey[TEXTMAX];
extern int32_t sourceDrive;  // the source is a drive, so the destination checks apply
extern uint64_t key;
extern int64_t indexEnd;
extern uint8_t* scanbuf;
extern uint8_t* cache;
extern int64_t cachebase;
extern int32_t cachelen;
extern int32_t ioerr;

// Test seams: the source reads of `direct` and the writes of records and
// checkpoints go through these; they start out as the platform's readat and
// writeat.
extern int (*sourceread)(Handle h, int64_t offset, void* buf, uint32_t count);
// ... and the check whether a source that stopped answering is still
// there goes through this one (sourcecheck).
extern int (*sourceprobe)(Handle h, int64_t size, int64_t offset);
// ... and a stop asks a read pending on another thread (a scan thread's,
// the read-ahead's) to fail through this one (cancelread).
extern int (*sourcecancel)(Handle worker);
extern int (*filewrite)(Handle h, int64_t offset, const void* buf, uint32_t count);
// The checkpoint's flush of the index goes through this one (filesync).
extern int (*indexsync)(Handle h);
// ... and the scan loop's closer look at a candidate goes through this one,
// which starts out as identify. The scan looks at carver and heldreads once,
// when it starts: with both as they start out it runs an instance of its
// loop that calls identify directly and holds neither.
extern CarveResult (*carver)(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask);
// 1 (the default): identification's reads of bytes the scan buffer holds are
// answered from it; 0: every such read goes through the cache.
extern int32_t heldreads;
// 1 (the default): the scan's checkpoints are written by their own thread
// while the scan goes on; 0: each is written in place before the scan goes
// on, every one of them (for tests that follow each checkpoint).
extern int32_t checkpointthread;

// ---- Reports -------------------------------------------------------------
void update(int64_t pos);               // lastPos = pos, then MSG_UPDATE
// A status text. cause: the error code of the failed call behind a text
// that the window shows without a number (a front end may still name it).
void setstatus(Text text, uint32_t cause = 0);
// A status text after a failed system call: numbered, with the last error code.
void errorstatus(Text text);

// ---- Helpers -------------------------------------------------------------
// session + separator + name; left empty when it would not fit TEXTMAX or
// when session is empty.
void filepath(char16_t* out, const char16_t* name);
size_t textlen(const char16_t* s);

// ---- Source access --------------------------------------------------------
// One read of count bytes at offset into buffer; sets ioerr on failure.
int direct(int64_t offset, uint8_t* buffer, uint32_t count);
// Any bytes at any offset through the 64 KiB cache, or from the chunk the
// scan reads ahead when they lie in it; the SourceView's read.
int reader(void* context, int64_t offset, uint8_t* dest, uint64_t count);
// The first bytes of [offset, offset + count) that the cache holds, copied
// to dest: their number, or 0 when it holds none of them or an unreadable
// one among them.
uint64_t cached(int64_t offset, uint8_t* dest, uint64_t count);

// ---- Result index and checkpoint ----------------------------------------
// Reads record i of indexfile; nonzero when 24 bytes came and the record is valid.
int readrecord(int64_t i, Hit* record);
// Flushes the index, then replaces "progress.dat" with position pos and
// the counts of this moment. While the scan's checkpoint writer runs, this
// hands the checkpoint over and returns at once; a failure of an earlier
// one is then reported by the next call. 0 on failure, with the last error
// code set and checkpointfailure naming the text given with the checkpoint
// that failed (text, or of an earlier call).
int checkpoint(int64_t pos, Text text = TX_CHECKPOINTFAILED);
// The record of where the counted unreadable runs lie ("unreadable.dat",
// engine/unreadable.h), kept in step with the checkpoint: startruns when a
// scan has read its checkpoint (position 0: a fresh scan), writeruns(pos)
// before the checkpoint at pos is written, placeruns once it is in place.
// Both return 0 when the destination failed (the last error says how).
// runschanged(pos): writeruns(pos) would write a new record.
void startruns(int64_t position);
int writeruns(int64_t pos);
int placeruns();
int runschanged(int64_t pos);

// ---- Destination safety ------------------------------------------------
// For a drive source, after it is open: proves that the destination lies on
// other physical disks (and, where the system tells only now, that the
// source is not the running system's drive without allowLive), and keeps the
// folder it examined open in destfolder. Returns nonzero when the job may go
// on; otherwise it has sent the failure text.
int destsafe();
// 1 when some disk appears in both lists.
int disks_shared(const uint32_t* a, int acount, const uint32_t* b, int bcount);

// ---- The steps of a job ----------------------------------------------------
// The job loads the index afresh, as a scan begins (jobscan, jobload); the
// other jobs take the index a load left (found records) as it is.
inline int loadsindex() { return job == jobscan || job == jobload; }
int opensource();
// 0 only when a read for the key failed because a stop was requested: the key
// is then incomplete and must not name a folder.
int sourcekey();
int makesession();
// *position and *count: where the scan may resume and how many records the
// checkpoint counted; both 0 when there is none.
int readprogress(int64_t* position, int64_t* count);
// Opens "hits.dat" and compares its record count with the checkpoint's.
int openindex(int64_t count, int64_t* records);
int loadindex(int64_t count, int64_t records);
// Appends a record to the index and counts it in found. Records are kept
// and written together (and only then reported to the front end) when
// flushrecords is called, which the scan does before every checkpoint and
// whenever it ends, or when many are kept. 0 when that write failed: the
// records it held are then not counted.
int writerecord(const Hit* h);
int flushrecords();
// Forgets the records kept and not yet written (a job that ends without
// them, the index never reached).
void droprecords();
// The index may hold writes that are not yet on the disk.
extern int32_t indexdirty;
// Returns nonzero when the scan reached the end of the source.
int scanloop(int64_t pos);

// What one checkpoint saves: the position and the counts as they were when
// it was taken, and whether records were added to the index since the
// checkpoint before it (the index is then flushed first).
struct Checkpoint {
  int64_t position, errors, found;
  int32_t dirty;
};
// Writes "progress.dat" for c on the calling thread; 0 with the last error
// code set when the index flush or the checkpoint failed. With runs, the
// record of unreadable runs is written before it and put in place after it
// (the scan's own thread only: it reads what the salvage knows).
int savecheckpoint(const Checkpoint* c, int runs);

// The checkpoint writer: a thread that writes the checkpoints the scan
// hands over, in order, while the scan goes on. When the destination is
// slower than the scan, a checkpoint waiting for its turn is replaced by a
// newer one, so only the newest is written. Without the thread (before
// writerstart, after writerend, or when it could not be started)
// `checkpoint` writes in place.
void writerstart();
// Waits until the last checkpoint handed over is written, then ends the
// thread. Safe to call when none runs. 0 when one of them failed.
int writerend();
// Waits until the last checkpoint handed over is written. 0 when one of
// them failed: the last error code is then its code and checkpointfailure
// its text; *lastonly is 1 when only the very last one failed.
int writersettle(int* lastonly);
// Read-ahead of the scan's chunks by a reader thread with a second chunk
// buffer. Without it (before readaheadstart, after readaheadend, or when
// the buffer or the thread could not be had) chunkread reads in place.
void readaheadstart();
// Waits for a read under way (cancelling it on a stop), ends the thread and
// frees the second buffer.
void readaheadend();
// Starts reading count bytes at base, the chunk the scan expects next.
void readahead(int64_t base, uint32_t count);
// The chunk of count bytes at base into scanbuf, as direct(base, scanbuf,
// count) would put it there: taken from the read ahead when that was this
// very chunk (scanbuf then points at the other buffer), its failure and
// error code included; read now otherwise.
int chunkread(int64_t base, uint32_t count);
// The first bytes of [offset, offset + count) that lie in the chunk being
// read ahead, copied to dest once its read is over (a stop cancels it):
// their number, or 0 when none lie there or that read failed (the caller
// then reads them itself, narrowing what fails). The chunk stays for
// chunkread.
uint64_t aheadbytes(int64_t offset, uint8_t* dest, uint64_t count);
// With skip on: the chunk read ahead, when it was this very chunk and its
// read gave all of it; 0 otherwise (the read ahead is dropped and the
// caller reads the chunk itself, narrowing what fails).
int aheadtaken(int64_t base, uint32_t count);

// A find identification reported, or nothing when it is impossible for
// this source (no length, past the end, not exactly one type bit). The scan
// loop and the scan threads decide every offset with it.
CarveResult saneresult(CarveResult r, int64_t pos);

// The scan threads (engine/pipeline.cpp): `threads` of them walk the
// windows ahead of the loop from pos on; none when threads is 1 or less.
void pipelinestart(int64_t pos);
// Ends them and frees their memory; safe to call when none run.
void pipelineend();
// 1 while scan threads walk ahead of the loop.
int pipelinerunning();
// 1 when the scan threads read every byte of [from, to) without a failure,
// as the loop's own read of those bytes would have (from is the start of a
// chunk, to its end with the 16 bytes after it).
int pipelineread(int64_t from, int64_t to);
// A find a scan thread identified and probed: identification's answer and
// the find's length once its boundaries were probed.
struct Decided {
  CarveResult r;
  int64_t length;
};
// What the scan threads know of the loop's walk at pos, up to stop: the
// offset of the next find with *d its answer, or (with d->r empty) an
// offset the walk reaches finding nothing on the way. pos itself with d->r
// empty when they know nothing there: the loop then walks itself and need
// not ask again below *until.
int64_t workedahead(int64_t pos, int64_t stop, Decided* d, int64_t* until);

// The text given with the checkpoint whose failure `checkpoint` or
// `writersettle` reports.
extern Text checkpointfailure;
// The restore and preview jobs (jobselected, joball, jobpreview), called
// after the frame's set-up: the source is open, its key equals readyKey, the
// per-source folder is open in `folder`, and indexfile is open read-only
// with exactly `found` records. Returns nonzero when the job completed; 0
// when it failed (its text already sent) or stopped (the frame then sends
// the stop text).
int restoreloop();
// size x passed / records, the progress position after passed of records
// entries (0 <= passed <= records, records > 0), exact for any int64 size.
int64_t partof(int64_t size, int64_t passed, int64_t records);
// What identification remembers between calls of one scan, so that a run of
// archive headers without an end record, or of document headers without a
// trailer, is read once instead of once per header. Allocated with the
// job's buffers for a scan only; null otherwise.
extern struct CarveMemo* carvememo;
// A memory for identification, zero as it must be before first use, whose
// long lists come from large pages of the system; null when there is no
// memory. carvefree gives it back with all it took.
struct CarveMemo* carvealloc();
void carvefree(struct CarveMemo* memo);

// ---- Reading a failing source (salvage.cpp) -------------------------------
// One bit per sector of a buffer that holds source bytes from origin on: a
// set bit is a sector that could not be read (its bytes in the buffer are
// zero and mean nothing).
struct Holes {
  uint64_t* bits;
  int64_t origin;
  int any;  // some bit is set
};
void clearholes(Holes* h, int64_t origin, int64_t length);
void markholes(Holes* h, int64_t from, int64_t to);
// Some sector that [from, to) touches is a hole.
int holed(const Holes* h, int64_t from, int64_t to);
// The start of the first hole at or after pos (pos itself when it lies in
// one), or end when there is none before end.
int64_t holefrom(const Holes* h, int64_t pos, int64_t end);
// The end of the hole pos lies in (at most end); pos when it lies in none.
int64_t holeto(const Holes* h, int64_t pos, int64_t end);

// Reads source bytes [a, b) into buf (which holds byte a), narrowing a
// failed read down to its unreadable sectors, which are marked in holes and
// remembered, and never asking the device for a run already known to be
// unreadable. a is a multiple of 512; b one too, or the source's end.
// Returns 1 when every byte was read, 0 when some could not be, -1 when a
// stop was requested (then holes and buf mean nothing).
int salvage(int64_t a, int64_t b, uint8_t* buf, Holes* holes);
// The sectors one scraping of a bad stretch's middle reads at most, and the
// most failing device reads one run of unreadable sectors costs a salvage
// that meets it: the read it spoiled, three pieces to find its first
// sector, three to find its last, and the scraping.
constexpr int SCRAPE = 8;
constexpr int SALVAGE_FAILS = 7 + SCRAPE;
// Forgets the unreadable runs met so far (a new job, or after the key,
// whose reads must not count).
void forgetruns();
// A request that fails on a known hole has made no system call: this puts
// back the code of the read that found the hole, for the status text.
void holeerror();
// The known runs that begin at or after pos: met ahead of the scan (by
// identification), they are not yet passed, and a checkpoint at pos does
// not count them (a scan resumed there meets them again).
int64_t runsfrom(int64_t pos);
// Run k of the known runs, in order: 0 past the last.
int knownrun(int k, int64_t* from, int64_t* to);
// Reads that added unreadable sectors to what the job knows, so far.
extern int64_t badfound;
// The start of the last device read that succeeded; -1 before the first.
extern int64_t lastgood;
// Whether the source has gone away (a pulled cable, a dropped disk) rather
// than grown a bad stretch: asks it once for its size and for the sector at
// lastgood again, past the system's caches.
int sourcegone();

// Record bytes exactly as stored, little-endian whatever the machine.
void packrecord(const Hit* h, uint8_t out[24]);
void unpackrecord(const uint8_t in[24], Hit* h);
// Valid for the current source size: one type bit, inside the source, check word right.
int validrecord(const Hit* h);
