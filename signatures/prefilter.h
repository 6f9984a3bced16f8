#pragma once
// The scan's fast path in front of candidate: finds the next offset in a
// buffer where candidate(head, mask) answers 1, looking at many bytes at
// once for those that can start an enabled signature.
#include <cstdint>

// Smallest i in [from, to) with candidate(buf + i, mask) == 1, or to when
// there is none. buf[0 .. to + 15] must be readable, as for candidate.
int64_t nextcandidate(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask);

// Which implementation nextcandidate uses on this machine: "avx2", "sse2"
// or "plain". Forcing one is for tests and benchmarks only.
const char* prefilterkind();
void forceprefilter(const char* kind);  // null: choose by the CPU again
