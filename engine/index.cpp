// The result index "hits.dat": 24-byte records, each with its own check word.
#include "engine/steps.h"
#include "identify/bytes.h"

Handle indexfile = NOHANDLE;
int64_t indexEnd = 0;
int32_t indexdirty = 0;
int (*filewrite)(Handle h, int64_t offset, const void* buf, uint32_t count) = writeat;

void packrecord(const Hit* h, uint8_t out[24]) {
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(h->offset) >> (8 * i));
  for (int i = 0; i < 8; i++) out[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(h->length) >> (8 * i));
  for (int i = 0; i < 4; i++) out[16 + i] = static_cast<uint8_t>(h->type >> (8 * i));
  for (int i = 0; i < 4; i++) out[20 + i] = static_cast<uint8_t>(h->check >> (8 * i));
}

void unpackrecord(const uint8_t in[24], Hit* h) {
  h->offset = static_cast<int64_t>(le64(in));
  h->length = static_cast<int64_t>(le64(in + 8));
  h->type = le32(in + 16);
  h->check = le32(in + 20);
}

uint32_t checkword(const Hit* h) {
  uint8_t b[24];
  packrecord(h, b);
  return static_cast<uint32_t>(fnv(b, 20));
}

int validrecord(const Hit* h) {
  if (h->offset < 0 || h->offset >= driveSize) return 0;
  if (h->length <= 0 || h->length > driveSize - h->offset) return 0;
  if ((h->type & TYPE_ALL) == 0 || (h->type & (h->type - 1)) != 0) return 0;
  return h->check == checkword(h);
}

int readrecord(int64_t i, Hit* record) {
  uint8_t b[24];
  if (i < 0 || i > INT64_MAX / 24 || !readat(indexfile, 24 * i, b, 24)) return 0;
  unpackrecord(b, record);
  return validrecord(record);
}

namespace {
// The records found since the index was last written: a scan of a disk
// full of small files finds thousands in a chunk, and one write of them all
// costs what one write of a single record does.
constexpr int KEPT = 2048;
uint8_t keptbytes[24 * KEPT];
int kept = 0;
}  // namespace

int writerecord(const Hit* h) {
  packrecord(h, keptbytes + 24 * kept++);
  found++;
  return kept < KEPT || flushrecords();
}

int flushrecords() {
  if (kept == 0) return 1;
  const int n = kept;
  kept = 0;
  indexdirty = 1;  // even a failed write may have changed the file
  if (!filewrite(indexfile, 24 * (found - n), keptbytes, static_cast<uint32_t>(24 * n))) {
    found -= n;
    return 0;
  }
  for (int i = 0; i < n && receiver.send; i++) {
    Hit h;
    unpackrecord(keptbytes + 24 * i, &h);
    receiver.send(MSG_HIT, &h);
  }
  return 1;
}

void droprecords() {
  found -= kept;
  kept = 0;
}

// Another scan holds the index: two scans must never append to one.

int openindex(int64_t count, int64_t* records) {
  int why = 0;
  indexfile = fileopen(folder, u"hits.dat", loadsindex() ? OPEN_INDEX : OPEN_READ, &why);
  indexdirty = 1;
  if (indexfile == NOHANDLE) {
    if (why == OPEN_UNSAFE)
      setstatus(TX_UNSAFEINDEX);
    else if (why == OPEN_BUSY)
      setstatus(TX_BUSYINDEX);
    else
      errorstatus(TX_OPENINDEX);
    return 0;
  }
  int64_t size = 0;
  if (!filesize(indexfile, &size) || size < 0) {
    errorstatus(TX_OPENINDEX);
    return 0;
  }
  *records = size / 24;
  if (*records < count) {
    setstatus(TX_MISSINGINDEX);
    return 0;
  }
  if (!loadsindex() && (*records != found || size % 24 != 0)) {
    setstatus(TX_CHANGEDINDEX);
    return 0;
  }
  return 1;
}

int loadindex(int64_t count, int64_t records) {
  found = 0;
  for (int64_t i = 0; i < records; i++) {
    Hit h;
    if (readrecord(i, &h) && h.offset >= indexEnd) {
      found++;
      indexEnd = h.offset + h.length;
      if (receiver.send) receiver.send(MSG_HIT, &h);
      continue;
    }
    // Only a last record that no checkpoint vouched for may be torn by a
    // crash; damage anywhere else means the index cannot be trusted.
    if (i < count || i + 1 < records) {
      setstatus(TX_DAMAGEDINDEX);
      return 0;
    }
    records = i;
  }
  if (!filetruncate(indexfile, records * 24)) {
    errorstatus(TX_INDEXTAIL);
    return 0;
  }
  return 1;
}
