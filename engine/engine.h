#pragma once
// The engine's job: its kinds, the values it shares with the front end, the
// reports it sends, and the helpers every job uses. A front end (the window,
// the command line, a test) fills the settings, installs a receiver and runs
// `scan` on a worker thread (or its own thread).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform.h"
#include "identify/identify.h"

// ---- Job kinds (values of `job`) -----------------------------------------
constexpr int32_t jobscan = 0;      // scan the source, or resume an earlier scan
constexpr int32_t jobselected = 1;  // restore the records the receiver reports selected
constexpr int32_t joball = 2;       // restore every record
constexpr int32_t jobpreview = 3;   // copy record previewIndex under a preview name

// ---- Reports (the window's message numbers) ------------------------------
constexpr uint32_t MSG_STATUS = 0x8001;   // payload: const char16_t* status text
constexpr uint32_t MSG_UPDATE = 0x8002;   // payload: null; lastPos and the counters changed
constexpr uint32_t MSG_HIT = 0x8003;      // payload: const Hit*; one result, in record order
constexpr uint32_t MSG_DONE = 0x8004;     // posted, the job's very last act
constexpr uint32_t MSG_CLEAR = 0x8005;    // payload: null; scan jobs first: clear the results
constexpr uint32_t MSG_PREVIEW = 0x8006;  // payload: const char16_t* full path of a preview copy

// What the front end installs. send is synchronous: the worker waits until it
// returns, so a payload may point into the worker's stack and is valid only
// during the call. post delivers MSG_DONE after the worker has released
// everything. selected answers whether result i is chosen for jobselected
// (1 means chosen, like the window list's answer). Null members are skipped
// (selected: nothing is chosen).
struct Receiver {
  intptr_t (*send)(uint32_t msg, const void* payload);
  void (*post)(uint32_t msg);
  int (*selected)(int64_t i);
};
extern Receiver receiver;

// ---- Records on the destination ------------------------------------------

// One find, the same 24 bytes in memory, in "hits.dat" and in MSG_HIT.
struct Hit {
  int64_t offset;
  int64_t length;
  uint32_t type;   // exactly one type bit
  uint32_t check;  // low 32 bits of fnv over the first 20 bytes
};
static_assert(sizeof(Hit) == 24, "a result record is 24 bytes on disk");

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
constexpr size_t TEXTMAX = 1024;              // every path and text buffer, in UTF-16 units
constexpr int64_t CHUNK = 4194304;            // one scan read
constexpr int64_t LOOKAHEAD = 16;             // readable bytes after every tested offset
constexpr int64_t BLOCK = 65536;              // cache block, skip step, copy piece
constexpr size_t SCANBUF_SIZE = 4263936;      // chunk + look-ahead + copy buffer
constexpr size_t COPYBUF_AT = 4198400;        // the restore jobs' 64 KiB inside the scan buffer
constexpr size_t DST_MAX = 800;               // longest destination the folder names fit behind

// ---- Shared values (see the receiver rules above for who reads them when) ---
// Written by the front end before a job starts, read by the worker:
extern int32_t job;
extern char16_t src[TEXTMAX];  // the source as the user gave it
extern char16_t dst[TEXTMAX];  // the destination folder
extern uint32_t mask;          // selected type bits
extern int32_t fast;           // test only multiples of 512
extern int32_t skip;           // pass over unreadable 64 KiB stretches
extern int32_t allowLive;      // consent to read the running system's drive
extern int64_t previewIndex;
// Written by the front end at any time; polled by the worker:
extern std::atomic<int32_t> stopping;
// Written by the worker, read by the front end during a send or after MSG_DONE:
extern int64_t lastPos, driveSize, found, recovered, errors;
extern int32_t ready;
extern int32_t completed;  // the last job reached its end (neither failed nor stopped)
extern uint64_t readyKey;
extern char16_t session[TEXTMAX];  // full path of the per-source folder; empty when none

// The worker's own state, shared between the engine's files and the restore loop.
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
extern int (*filewrite)(Handle h, int64_t offset, const void* buf, uint32_t count);
// The checkpoint's flush of the index goes through this one (filesync).
extern int (*indexsync)(Handle h);
// ... and the scan loop's closer look at a candidate goes through this one,
// which starts out as identify.
extern CarveResult (*carver)(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask);
// 1 (the default): the scan's checkpoints are written by their own thread
// while the scan goes on; 0: each is written in place before the scan goes
// on, every one of them (for tests that follow each checkpoint).
extern int32_t checkpointthread;
// 1 (the default): identification's reads of bytes the scan buffer holds are
// answered from it; 0: every such read goes through the cache.
extern int32_t heldreads;

// ---- The job -------------------------------------------------------------

// The worker's function: runs the one job `job` from start to end, then
// posts MSG_DONE. Ignores its parameter; returns 0.
uint32_t scan(void* parameter);

// ---- Reports -------------------------------------------------------------
int canceled(void* context = nullptr);  // the current value of stopping
void update(int64_t pos);               // lastPos = pos, then MSG_UPDATE
void setstatus(const char16_t* text);
// The text, then " (", SYSTEMNAME, " ", the last error code in decimal, ")".
void errorstatus(const char16_t* text);

// ---- Helpers -------------------------------------------------------------
// Digits of value in base (2..36), upper case, no leading zeros, NUL
// terminated; returns a pointer to the NUL.
char16_t* num(char16_t* out, uint64_t value, int base);
// prefix + offset in upper-case hexadecimal + "." + ext(type); out holds TEXTMAX units.
void filename(char16_t* out, uint64_t value, uint32_t type, const char16_t* prefix);
// session + separator + name; left empty when it would not fit TEXTMAX or
// when session is empty.
void filepath(char16_t* out, const char16_t* name);
// Equality ignoring the case of a to z only.
int same(const char16_t* a, const char16_t* b);

// ---- Source access --------------------------------------------------------
// One read of count bytes at offset into buffer; sets ioerr on failure.
int direct(int64_t offset, uint8_t* buffer, uint32_t count);
// Any bytes at any offset through the 64 KiB cache; the SourceView's read.
int reader(void* context, int64_t offset, uint8_t* dest, uint64_t count);

// ---- Result index and checkpoint ----------------------------------------
// Reads record i of indexfile; nonzero when 24 bytes came and the record is valid.
int readrecord(int64_t i, Hit* record);
// Flushes the index, then replaces "progress.dat" with position pos and
// the counts of this moment. While the scan's checkpoint writer runs, this
// hands the checkpoint over and returns at once; a failure of an earlier
// one is then reported by the next call. 0 on failure, with the last error
// code set and checkpointfailure (engine/steps.h) naming the text given with
// the checkpoint that failed (text, or of an earlier call).
int checkpoint(int64_t pos, const char16_t* text = nullptr);

// ---- Destination safety ------------------------------------------------
// For a drive source, after it is open: proves that the destination lies on
// other physical disks (and, where the system tells only now, that the
// source is not the running system's drive without allowLive). Returns
// nonzero when the job may go on; otherwise it has sent the failure text.
int destsafe();

// ---- Text at the system's edge -------------------------------------------
// UTF-8 to UTF-16 into out (cap units with the NUL); 0 when it does not fit
// or the input is not valid UTF-8.
int toutf16(const char* in, char16_t* out, size_t cap);
// UTF-16 to UTF-8 into out (cap bytes with the NUL); 0 when it does not fit
// or the input holds a lone surrogate.
int toutf8(const char16_t* in, char* out, size_t cap);
size_t textlen(const char16_t* s);
