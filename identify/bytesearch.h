#pragma once
// Where a search for a keyword or a record should look closer: the first
// position whose byte and the next one form one of up to two given pairs.
// Many bytes are compared at once where the CPU allows it; every way gives
// the same position.
#include <cstdint>

struct BytePairs {
  int count;  // 1 or 2
  uint8_t first[2], second[2];
};

// Smallest i in [from, to) with (buf[i], buf[i + 1]) one of the pairs, or
// to when there is none. buf[from .. to] must be readable.
int64_t findpair(const uint8_t* buf, int64_t from, int64_t to, const BytePairs& pairs);

// Which implementation findpair uses here: "avx2", "sse2" or "plain".
// Forcing one is for tests and benchmarks only; null chooses by the CPU.
const char* bytesearchkind();
void forcebytesearch(const char* kind);
