#pragma once
// Where the unreadable stretches a scan passed over lie: "unreadable.dat" in
// the per-source folder, beside the checkpoint. A front end reads it to
// show them; the scan keeps it (engine/steps.h: startruns, writeruns,
// placeruns).
//
// The file, all integers little-endian:
//   header   32 bytes: "1SELOHMQ", the source key, the source size, and the
//            checkpoint position it was written at (every run begins
//            before it);
//   runs     16 bytes each: offset and length of one maximal run of
//            unreadable 512-byte sectors, in order, never touching;
//   trailer  16 bytes: the number of runs, then the 64-bit FNV-1a (the
//            records' starting value) of every byte before it.
// It counts exactly the runs the checkpoint's error count counts, and is
// absent while that count is 0.
#include <cstdint>
#include <vector>

#include "engine/platform.h"

struct Stretch {
  int64_t offset, length;
};

enum KeptRuns : int {
  RUNS_KEPT = 0,     // the runs of the checkpoint (none when it counts none)
  RUNS_MISSING,      // the checkpoint counts runs, but no file keeps their places
  RUNS_DAMAGED,      // a file that is damaged or belongs to another checkpoint
  RUNS_NOCHECKPOINT  // no checkpoint of this source to compare with
};

// The runs the checkpoint in folder counts, for the source key and size
// given; *out is left empty unless RUNS_KEPT.
int keptruns(Handle folder, uint64_t key, int64_t size, std::vector<Stretch>* out);
