// Opening the source, its reads, and the key that names its folder.
#include <cstring>

#include "engine/steps.h"

Handle handle = NOHANDLE;
char16_t sourceKey[TEXTMAX];
int32_t sourceDrive = 0;
uint64_t key = 0;
uint8_t* cache = nullptr;
int64_t cachebase = -1;
int32_t cachelen = 0;
int32_t ioerr = 0;

int (*sourceread)(Handle h, int64_t offset, void* buf, uint32_t count) = readat;
int (*sourcecancel)(Handle worker) = cancelread;

int opensource() {
  static SourceInfo info;  // 2 KiB of text: kept off the worker's stack
  if (!sourceopen(src, allowLive, &info)) {
    switch (info.failure) {
      case SOURCE_BADPATH:
        setstatus(TX_BADPATH);
        break;
      case SOURCE_NOTREGULAR:
        // The window shows this one without a number; the cause (a missing
        // path, a folder) still goes along for a front end that names it.
        setstatus(TX_NOTREGULAR, lasterror());
        break;
      case SOURCE_NOIDENTITY:
        errorstatus(TX_NOIDENTITY);
        break;
      case SOURCE_DENIED:
        errorstatus(TX_DRIVEDENIED);
        break;
      case SOURCE_NOSIZE:
        errorstatus(TX_NODRIVESIZE);
        break;
      case SOURCE_SYSTEMDRIVE:
        setstatus(TX_SYSTEMDRIVE);
        break;
      default:
        errorstatus(TX_IMAGEUNREADABLE);
        break;
    }
    return 0;
  }
  handle = info.handle;
  driveSize = info.size;
  sourceDrive = info.drive;
  std::memcpy(sourceKey, info.key, sizeof sourceKey);
  sourceKey[TEXTMAX - 1] = 0;
  if (sourceDrive && !destsafe()) return 0;
  return 1;
}

int destworthmaking() {
  static SourceInfo info;  // 2 KiB of text: kept off the stack
  if (textlen(dst) > DST_MAX || !sourceopen(src, allowLive, &info)) return 0;
  fileclose(info.handle);
  return 1;
}

const char16_t* sourceidentity() { return sourceKey; }

int direct(int64_t offset, uint8_t* buffer, uint32_t count) {
  if (!sourceread(handle, offset, buffer, count)) {
    ioerr = 1;
    return 0;
  }
  lastgood = offset;
  return 1;
}

namespace {
// The unreadable sectors of the block in the cache.
uint64_t cachebad[BLOCK / SECTOR / 64];
Holes cacheholes{cachebad, -1, 0};
}  // namespace

uint64_t cached(int64_t offset, uint8_t* dest, uint64_t count) {
  if (cachebase < 0 || offset < cachebase || offset >= cachebase + cachelen) return 0;
  uint64_t have = static_cast<uint64_t>(cachebase + cachelen - offset);
  uint64_t n = count < have ? count : have;
  if (holed(&cacheholes, offset, offset + static_cast<int64_t>(n))) return 0;
  std::memcpy(dest, cache + (offset - cachebase), n);
  return n;
}

int reader(void*, int64_t offset, uint8_t* dest, uint64_t count) {
  while (count > 0) {
    if (cachebase >= 0 && offset >= cachebase && offset < cachebase + cachelen) {
      uint64_t have = static_cast<uint64_t>(cachebase + cachelen - offset);
      uint64_t n = count < have ? count : have;
      // A sector the fill could not read fails the request that needs it,
      // and only that one: the rest of the block is good.
      if (holed(&cacheholes, offset, offset + static_cast<int64_t>(n))) {
        holeerror();
        ioerr = 1;
        return 0;
      }
      std::memcpy(dest, cache + (offset - cachebase), n);
      dest += n;
      offset += static_cast<int64_t>(n);
      count -= n;
      continue;
    }
    // Bytes of the chunk the scan reads ahead (a search that runs past the
    // chunk in the scan buffer) come from that read, which the scan takes
    // next: the source is not asked for them twice.
    if (uint64_t n = aheadbytes(offset, dest, count)) {
      dest += n;
      offset += static_cast<int64_t>(n);
      count -= n;
      continue;
    }
    int64_t block = offset >= 0 ? offset / BLOCK * BLOCK : -1;
    int64_t n = block >= 0 ? driveSize - block : 0;
    if (n > BLOCK) n = BLOCK;
    // offset >= driveSize, not only n <= 0: when the source does not end on
    // a block boundary, the block holding its last byte would be filled
    // again and again for a request that reaches past the end.
    cachebase = -1;
    cachelen = 0;
    if (n <= 0 || offset >= driveSize) return 0;
    clearholes(&cacheholes, block, n);
    int32_t before = ioerr;
    int got = salvage(block, block + n, cache, &cacheholes);
    // Nothing of the block could be read (or a stop cut the fill short): the
    // cache stays empty, and the known bad runs keep the device from being
    // asked for them again.
    if (got < 0 || (got == 0 && holefrom(&cacheholes, block, block + n) == block &&
                    holeto(&cacheholes, block, block + n) == block + n)) {
      if (got == 0) holeerror();
      ioerr = 1;
      return 0;
    }
    ioerr = before;
    cachebase = block;
    cachelen = static_cast<int32_t>(n);
  }
  return 1;
}

int sourcekey() {
  uint8_t b[8];
  uint64_t h = fnv("Quillmarsh2", 11);
  for (size_t i = 0; sourceKey[i]; i++) {
    b[0] = static_cast<uint8_t>(sourceKey[i]);
    b[1] = static_cast<uint8_t>(sourceKey[i] >> 8);
    h = fnv(b, 2, h);
  }
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(driveSize) >> (8 * i));
  h = fnv(b, 8, h);
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(mask >> (8 * i));
  h = fnv(b, 4, h);
  uint32_t f = fast ? 1 : 0;
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(f >> (8 * i));
  h = fnv(b, 4, h);
  int whole = 1;
  int64_t first = driveSize < BLOCK ? driveSize : BLOCK;
  if (reader(nullptr, 0, scanbuf, static_cast<uint64_t>(first)))
    h = fnv(scanbuf, static_cast<size_t>(first), h);
  else
    whole = 0;
  if (driveSize > BLOCK) {
    if (reader(nullptr, driveSize - BLOCK, scanbuf, BLOCK))
      h = fnv(scanbuf, BLOCK, h);
    else
      whole = 0;
  }
  key = h;
  ioerr = 0;
  // An unreadable end is left out of the key on purpose, but a read that
  // failed because the user asked to stop says nothing about the source: a
  // key made without it would name another folder and start a scan afresh.
  return whole || !canceled();
}
