#pragma once
// The steps of a job, shared between the engine's own files. Each returns
// nonzero when the job may go on; otherwise it has sent its text.
#include <cstdint>

#include "engine/engine.h"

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
int writerecord(const Hit* h);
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
// code set when the index flush or the checkpoint failed.
int savecheckpoint(const Checkpoint* c);

// The checkpoint writer: a thread that writes the checkpoints the scan
// hands over, in order, while the scan goes on. When the destination is
// slower than the scan, a checkpoint waiting for its turn is replaced by a
// newer one, so only the newest is written. Without the thread (before
// writerstart, after writerend, or when it could not be started)
// `checkpoint` writes in place.
void writerstart();
// Waits until the last checkpoint handed over is written, then ends the
// thread. Safe to call when none runs.
void writerend();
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

// The text given with the checkpoint whose failure `checkpoint` or
// `writersettle` reports.
extern const char16_t* checkpointfailure;
// What identification remembers between calls of one scan, so that a run of
// archive headers without an end record, or of document headers without a
// trailer, is read once instead of once per header. Allocated with the
// job's buffers for a scan only; null otherwise.
extern struct CarveMemo* carvememo;

// Record bytes exactly as stored, little-endian whatever the machine.
void packrecord(const Hit* h, uint8_t out[24]);
void unpackrecord(const uint8_t in[24], Hit* h);
// Valid for the current source size: one type bit, inside the source, check word right.
int validrecord(const Hit* h);
