#pragma once
// The scan source opened again, read only, for what the command line shows
// about each find (its metadata, its thumbnail).
#include <cstdint>
#include <string>
#include <vector>

#include "cli/meta.h"
#include "engine/engine.h"
#include "engine/platform.h"

class SourceBytes {
 public:
  SourceBytes() = default;
  SourceBytes(const SourceBytes&) = delete;
  SourceBytes& operator=(const SourceBytes&) = delete;
  ~SourceBytes();
  // Opens the source named by the engine's settings (src, allowLive).
  // 0 when it cannot be opened.
  int open();
  // The bytes of one find: reads never leave [offset, offset + length) nor
  // the source.
  Record record(const Hit& h);

 private:
  int read(int64_t offset, uint8_t* out, size_t count);
  Handle handle_ = NOHANDLE;
  int64_t size_ = 0;
  // Small reads (headers, segment walks) come from one cached block.
  std::vector<uint8_t> block_;
  int64_t base_ = -1;
  size_t held_ = 0;
};

// The metadata of every find, in list order.
std::vector<Meta> readall(const std::vector<Hit>& hits, SourceBytes* source);
