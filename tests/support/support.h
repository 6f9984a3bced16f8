#pragma once
// Shared test helpers: a source held in memory, fixture files, and a way to
// plant a file inside random bytes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "identify/identify.h"

using Bytes = std::vector<uint8_t>;

// A source in memory. Counts the bytes read so that tests can bound the
// work a walker does, and can fail reads in a chosen range.
struct MemSource {
  Bytes data;
  uint64_t bytesRead = 0;
  uint64_t reads = 0;
  uint64_t largestRead = 0;  // the largest single read asked for
  int64_t failFrom = -1, failTo = -1;  // reads touching [failFrom, failTo) fail
  int stopNow = 0;
  int64_t stopAfterReads = -1;     // the stop test answers yes once this many reads were made
  int64_t stopAfterQuestions = -1;  // ... or after this many questions
  int64_t questions = 0;           // stop questions asked so far
  bool peekable = false;           // the view hands out its bytes in place
  int64_t peekFrom = 0, peekTo = INT64_MAX;  // ... only those inside [peekFrom, peekTo), as a scan buffer holds a chunk
  bool logging = false;            // keep every read and in-place look in log
  std::vector<std::pair<int64_t, uint64_t>> log{};  // offset, count
  SourceView view();
};

Bytes readfixture(const std::string& name);  // tests/fixtures/<name>; fails the test when missing
Bytes randombytes(size_t n, uint32_t seed);
// Random bytes, then the file at offset, then more random bytes.
Bytes embed(const Bytes& file, size_t offset, size_t after, uint32_t seed);
Bytes bytesof(const std::string& s);

// identify at offset with head taken from the data (zero-padded to 16 bytes).
CarveResult identifyat(MemSource& src, int64_t offset, uint32_t mask);

// SHA-256 of data as 64 lowercase hex digits: how results computed by an
// earlier build are pinned in tests.
std::string sha256hex(const uint8_t* data, size_t n);
inline std::string sha256hex(const Bytes& b) { return sha256hex(b.data(), b.size()); }
inline std::string sha256hex(const std::string& s) {
  return sha256hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
