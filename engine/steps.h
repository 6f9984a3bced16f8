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
// The text of a job that only looks at results when the destination holds
// none for this source and these settings.
extern const char16_t NORESULTS_TEXT[];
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
// What identification remembers between calls of one scan, so that a run of
// archive headers without an end record, or of document headers without a
// trailer, is read once instead of once per header. Allocated with the
// job's buffers for a scan only; null otherwise.
extern struct CarveMemo* carvememo;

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
// The most failing device reads one run of unreadable sectors costs a
// salvage that meets it.
constexpr int SALVAGE_FAILS = 10;
// Forgets the unreadable runs met so far (a new job, or after the key,
// whose reads must not count).
void forgetruns();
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
