#pragma once
// The steps of a job, shared between the engine's own files. Each returns
// nonzero when the job may go on; otherwise it has sent its text.
#include <cstdint>

#include "engine/engine.h"
#include "signatures/signatures.h"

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

// Record bytes exactly as stored, little-endian whatever the machine.
void packrecord(const Hit* h, uint8_t out[24]);
void unpackrecord(const uint8_t in[24], Hit* h);
// Valid for the current source size: one type bit, inside the source, check word right.
int validrecord(const Hit* h);
