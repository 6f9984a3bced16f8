#pragma once
// The restore and preview jobs (jobselected, joball, jobpreview). The job
// frame calls restoreloop after its set-up: the source is open, its key
// equals readyKey, the per-source folder is open in `folder`, and indexfile
// is open read-only with exactly `found` records.
//
// Returns nonzero when the job completed; 0 when it failed (its text already
// sent) or stopped (the frame then sends the stop text).
#include <cstdint>

int restoreloop();

// size x passed / records, the progress position after passed of records
// entries (0 <= passed <= records, records > 0), exact for any int64 size.
int64_t partof(int64_t size, int64_t passed, int64_t records);
