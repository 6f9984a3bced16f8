/*
 * Opens the scan source read only and serves each find's bytes as a Record whose offsets count
 * from the find's start. Reads of up to half a block are answered from one cached 64 KiB block,
 * and larger ones go straight to the platform. readall builds the metadata of each hit from its
 * record, in the order of the hits.
 */
#include "cli/records.h"

#include <cstring>

namespace {
constexpr size_t BLOCKSIZE = 65536;
}

SourceBytes::~SourceBytes() { fileclose(handle_); }

int SourceBytes::open() {
  static SourceInfo info;  // 2 KiB of key text
  if (!sourceopen(src, allowLive, &info)) return 0;
  handle_ = info.handle;
  size_ = info.size;
  return 1;
}

int SourceBytes::read(int64_t offset, uint8_t* out, size_t count) {
  // Refuses any read that starts past the source or would run past its end; a read of 0 bytes at
  // exactly the end passes.
  if (handle_ == NOHANDLE || offset < 0 || offset > size_ || count > static_cast<uint64_t>(size_ - offset)) return 0;
  if (count > BLOCKSIZE / 2) return readat(handle_, offset, out, static_cast<uint32_t>(count));
  // The block starts at the offset rounded down to half a block, so any cached read fits: offset
  // 40000 gives b = 32768, and since count is at most 32768 the read ends by 98304 = b + 65536.
  if (base_ < 0 || offset < base_ || offset + static_cast<int64_t>(count) > base_ + static_cast<int64_t>(held_)) {
    block_.resize(BLOCKSIZE);
    int64_t b = offset - offset % static_cast<int64_t>(BLOCKSIZE / 2);
    size_t n = size_ - b < static_cast<int64_t>(BLOCKSIZE) ? static_cast<size_t>(size_ - b) : BLOCKSIZE;
    // Clearing base_ first means a failed block read leaves no stale cache behind, and the read
    // then falls back to reading just the asked bytes.
    base_ = -1;
    if (!readat(handle_, b, block_.data(), static_cast<uint32_t>(n))) return readat(handle_, offset, out, static_cast<uint32_t>(count));
    base_ = b;
    held_ = n;
  }
  std::memcpy(out, block_.data() + (offset - base_), count);
  return 1;
}

Record SourceBytes::record(const Hit& h) {
  int64_t start = h.offset;
  // The lambda holds this, so the record must not be read after its SourceBytes is destroyed.
  return Record(h.length, [this, start](int64_t offset, uint8_t* out, size_t count) {
    // Large reads are split: the platform reads at most 4 GiB at once.
    while (count > 0) {
      size_t n = count < (1u << 30) ? count : (1u << 30);
      if (!read(start + offset, out, n)) return 0;
      offset += static_cast<int64_t>(n);
      out += n;
      count -= n;
    }
    return 1;
  });
}

std::vector<Meta> readall(const std::vector<Hit>& hits, SourceBytes* source) {
  std::vector<Meta> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(readmeta(source->record(h), h.type));
  return out;
}
