// "unreadable.dat": the places of the unreadable runs the checkpoint counts
// (the format is in engine/unreadable.h).
//
// It is written the way the checkpoint is, and around it: the new record
// goes to "unreadable.tmp" and to the disk before "progress.dat" is
// replaced, and takes its own name only after that. A crash before the
// checkpoint's replacement leaves a temporary record written for a later
// position than the checkpoint's, which no reader takes; a crash after it
// leaves a temporary record that matches the new checkpoint, which readers
// take before the older "unreadable.dat" and which a resumed scan renames.
// It holds the runs that begin before the checkpoint's position, as the
// count does, each as far as the scan knew it: a resumed scan need not read
// again what lies past that position (it goes on after the last find), so
// a run that crosses it is kept whole.
//
// The record is written again only when the scan learned something about
// unreadable sectors since, so a scan of a healthy source writes none. The
// runs already kept are read back from the file rather than held: a failing
// disk may have more of them than the salvage's table remembers.
#include "engine/unreadable.h"

#include <cstring>

#include "engine/steps.h"
#include "identify/bytes.h"

namespace {

const char MAGIC[8] = {'1', 'S', 'E', 'L', 'O', 'H', 'M', 'Q'};
const char16_t* const KEPT = u"unreadable.dat";
const char16_t* const NEXT = u"unreadable.tmp";
constexpr int64_t HEAD = 32, ENTRY = 16, TAIL = 16;
constexpr int BATCH = 256;  // runs per read or write

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What the scan keeps: whether this job keeps the record at all (a resumed
// scan whose record is lost cannot say where the earlier runs lay), what
// the salvage knew when it was last written, the position it was written
// at and how many runs it holds; and whether "unreadable.tmp" waits for the
// checkpoint.
int32_t keeping = 0, placing = 0;
int64_t keptknown = 0, keptat = 0, keptcount = 0;
int64_t nextat = 0, nextcount = 0;

// Reads name in folder and judges it against a checkpoint (key, size,
// position, count of runs). visit, when given, sees every run in order
// before the verdict is known.
int judge(Handle dir, const char16_t* name, uint64_t k, int64_t size, int64_t position, int64_t counted,
          int64_t* at, void (*visit)(void*, int64_t, int64_t), void* context) {
  int why = 0;
  Handle f = fileopen(dir, name, OPEN_READ, &why);
  if (f == NOHANDLE) return why == OPEN_MISSING ? RUNS_MISSING : RUNS_DAMAGED;
  static uint8_t b[BATCH * ENTRY];
  int64_t length = 0;
  int verdict = RUNS_DAMAGED;
  if (filesize(f, &length) && length >= HEAD + TAIL && (length - HEAD - TAIL) % ENTRY == 0 &&
      readat(f, 0, b, HEAD) && std::memcmp(b, MAGIC, 8) == 0) {
    uint64_t hash = fnv(b, HEAD);
    uint64_t fkey = le64(b + 8);
    int64_t fsize = static_cast<int64_t>(le64(b + 16)), fat = static_cast<int64_t>(le64(b + 24));
    int64_t n = (length - HEAD - TAIL) / ENTRY, end = -1;
    int ok = fat >= 0 && fsize >= 0;
    for (int64_t i = 0; ok && i < n; i += BATCH) {
      int64_t m = n - i < BATCH ? n - i : BATCH;
      if (!readat(f, HEAD + i * ENTRY, b, static_cast<uint32_t>(m * ENTRY))) ok = 0;
      hash = fnv(b, static_cast<size_t>(m * ENTRY), hash);
      for (int64_t j = 0; ok && j < m; j++) {
        int64_t off = static_cast<int64_t>(le64(b + j * ENTRY)), len = static_cast<int64_t>(le64(b + j * ENTRY + 8));
        // In order and apart (touching runs would be one), inside the
        // source, each beginning before the position it was written at.
        if (off <= end || off >= fat || len <= 0 || len > fsize - off) {
          ok = 0;
          break;
        }
        end = off + len;
        if (visit) visit(context, off, len);
      }
    }
    if (ok && readat(f, length - TAIL, b, TAIL) && static_cast<int64_t>(le64(b)) == n &&
        le64(b + 8) == fnv(b, 8, hash)) {
      verdict = fkey == k && fsize == size && fat <= position && n == counted ? RUNS_KEPT : RUNS_DAMAGED;
      if (at) *at = fat;
    }
  }
  fileclose(f);
  return verdict;
}

// The next run, in order, of the kept record followed by the salvage's
// table (those that begin before pos), merged where they touch.
struct Merge {
  Handle kept;
  int64_t keptleft, keptnext;  // kept runs not yet read; the next one's index
  uint8_t batch[BATCH * ENTRY];
  int64_t inbatch, used;
  Stretch kepthead;  // the kept run in hand; length 0 when none
  int tablek;        // the table's next run
  Stretch tablehead;
  int64_t pos;
  int failed;
};

void keptfill(Merge* m) {
  m->kepthead = Stretch{0, 0};
  if (m->used == m->inbatch) {
    if (m->keptleft == 0) return;
    m->inbatch = m->keptleft < BATCH ? m->keptleft : BATCH;
    m->used = 0;
    if (!readat(m->kept, HEAD + m->keptnext * ENTRY, m->batch, static_cast<uint32_t>(m->inbatch * ENTRY))) {
      m->failed = 1;
      m->inbatch = 0;
      m->keptleft = 0;
      return;
    }
    m->keptnext += m->inbatch;
    m->keptleft -= m->inbatch;
  }
  const uint8_t* p = m->batch + m->used++ * ENTRY;
  m->kepthead = Stretch{static_cast<int64_t>(le64(p)), static_cast<int64_t>(le64(p + 8))};
}

void tablefill(Merge* m) {
  m->tablehead = Stretch{0, 0};
  int64_t from = 0, to = 0;
  if (!knownrun(m->tablek, &from, &to) || from >= m->pos) return;
  m->tablek++;
  m->tablehead = Stretch{from, to - from};
}

// The next merged run; length 0 at the end.
Stretch nextrun(Merge* m) {
  Stretch out{0, 0};
  for (;;) {
    Stretch* h = nullptr;
    if (m->kepthead.length > 0) h = &m->kepthead;
    if (m->tablehead.length > 0 && (h == nullptr || m->tablehead.offset < h->offset)) h = &m->tablehead;
    if (h == nullptr) return out;
    if (out.length > 0 && h->offset > out.offset + out.length) return out;
    if (out.length == 0)
      out = *h;
    else if (h->offset + h->length > out.offset + out.length)
      out.length = h->offset + h->length - out.offset;
    if (h == &m->kepthead)
      keptfill(m);
    else
      tablefill(m);
  }
}

// Writes the record for a checkpoint at pos to "unreadable.tmp" (none when
// no run is counted).
int writenext(int64_t pos) {
  static Merge m;
  m = Merge{};
  m.pos = pos;
  m.kept = NOHANDLE;
  if (keptcount > 0) {
    int why = 0;
    m.kept = fileopen(folder, KEPT, OPEN_READ, &why);
    if (m.kept == NOHANDLE) return 0;
    m.keptleft = keptcount;
  }
  keptfill(&m);
  tablefill(&m);
  static uint8_t out[BATCH * ENTRY + HEAD + TAIL];
  Handle t = NOHANDLE;
  int64_t n = 0, written = 0, filled = HEAD;
  uint64_t hash = FNV_START;
  std::memcpy(out, MAGIC, 8);
  put64(out + 8, key);
  put64(out + 16, static_cast<uint64_t>(driveSize));
  put64(out + 24, static_cast<uint64_t>(pos));
  // The bytes in out go to the file (made at the first write).
  auto flush = [&]() -> int {
    int why = 0;
    if (t == NOHANDLE) t = fileopen(folder, NEXT, OPEN_NEW, &why);
    if (t == NOHANDLE || !writeat(t, written, out, static_cast<uint32_t>(filled))) return 0;
    written += filled;
    filled = 0;
    return 1;
  };
  int ok = 1;
  for (Stretch r = nextrun(&m); ok && r.length > 0; r = nextrun(&m)) {
    if (filled + ENTRY + TAIL > static_cast<int64_t>(sizeof out)) {
      hash = fnv(out, static_cast<size_t>(filled), hash);
      ok = flush();
    }
    put64(out + filled, static_cast<uint64_t>(r.offset));
    put64(out + filled + 8, static_cast<uint64_t>(r.length));
    filled += ENTRY;
    n++;
  }
  if (ok && n > 0) {
    put64(out + filled, static_cast<uint64_t>(n));
    put64(out + filled + 8, fnv(out, static_cast<size_t>(filled + 8), hash));
    filled += TAIL;
    ok = flush() && filesync(t);
  }
  if (m.failed) ok = 0;
  fileclose(m.kept);
  uint32_t code = lasterror();
  fileclose(t);
  setlasterror(code);
  if (!ok) return 0;
  nextat = pos;
  nextcount = n;
  placing = n > 0 ? 1 : 0;
  return 1;
}

// The checkpoint's position and count of runs, when it is this source's.
int checkpointof(Handle dir, uint64_t k, int64_t size, int64_t* position, int64_t* counted) {
  int why = 0;
  Handle f = fileopen(dir, u"progress.dat", OPEN_READ, &why);
  uint8_t b[48];
  int ok = f != NOHANDLE && readat(f, 0, b, 48);
  fileclose(f);
  if (!ok || std::memcmp(b, "2KCEHCMQ", 8) != 0 || le64(b + 8) != k || static_cast<int64_t>(le64(b + 16)) != size)
    return 0;
  *position = static_cast<int64_t>(le64(b + 24));
  *counted = static_cast<int64_t>(le64(b + 32));
  return *position >= 0 && *position <= size && *counted >= 0;
}

void pushrun(void* context, int64_t offset, int64_t length) {
  static_cast<std::vector<Stretch>*>(context)->push_back(Stretch{offset, length});
}

}  // namespace

void startruns(int64_t position) {
  keeping = 1;
  placing = 0;
  keptknown = badfound;
  keptat = keptcount = 0;
  // A fresh scan: whatever an earlier one left belongs to no checkpoint now.
  if (position == 0) {
    fileremove(folder, NEXT);
    fileremove(folder, KEPT);
    foldersync(folder);
    return;
  }
  int64_t at = 0;
  // A crash between the checkpoint and the record's rename: the waiting
  // record is the checkpoint's.
  if (judge(folder, NEXT, key, driveSize, position, errors, &at, nullptr, nullptr) == RUNS_KEPT) {
    if (filerename(folder, NEXT, KEPT, 1)) {
      keptat = at;
      keptcount = errors;
      return;
    }
    keeping = 0;
    return;
  }
  fileremove(folder, NEXT);
  int verdict = judge(folder, KEPT, key, driveSize, position, errors, &at, nullptr, nullptr);
  if (verdict == RUNS_KEPT) {
    keptat = at;
    keptcount = errors;
    return;
  }
  if (verdict == RUNS_MISSING && errors == 0) return;
  // The places of runs counted before are lost: a record of the later ones
  // alone would not match the count, so none is kept from here on.
  keeping = 0;
  fileremove(folder, KEPT);
}

int runschanged(int64_t pos) {
  if (!keeping) return 0;
  // A new record when the salvage learned more, or when a run it knew
  // then, beyond the record's position, now begins before pos.
  int changed = badfound != keptknown;
  int64_t from = 0, to = 0;
  for (int k = 0; !changed && knownrun(k, &from, &to) && from < pos; k++) changed = from >= keptat;
  return changed;
}

int writeruns(int64_t pos) {
  placing = 0;
  if (!runschanged(pos)) return 1;
  // A stale temporary record from a crash would block the create.
  fileremove(folder, NEXT);
  if (!writenext(pos)) {
    uint32_t code = lasterror();
    fileremove(folder, NEXT);
    setlasterror(code);
    return 0;
  }
  if (!placing) {
    keptknown = badfound;
    keptat = pos;
  }
  return 1;
}

int placeruns() {
  if (!placing) return 1;
  placing = 0;
  if (!filerename(folder, NEXT, KEPT, 1)) return 0;
  keptknown = badfound;
  keptat = nextat;
  keptcount = nextcount;
  return 1;
}

int keptruns(Handle dir, uint64_t k, int64_t size, std::vector<Stretch>* out) {
  out->clear();
  int64_t position = 0, counted = 0;
  if (dir == NOHANDLE || !checkpointof(dir, k, size, &position, &counted)) return RUNS_NOCHECKPOINT;
  // The waiting record first: when it matches, the checkpoint was replaced
  // and the crash came before its rename.
  if (judge(dir, NEXT, k, size, position, counted, nullptr, pushrun, out) == RUNS_KEPT) return RUNS_KEPT;
  out->clear();
  int verdict = judge(dir, KEPT, k, size, position, counted, nullptr, pushrun, out);
  if (verdict == RUNS_KEPT) return verdict;
  out->clear();
  if (verdict == RUNS_MISSING && counted == 0) return RUNS_KEPT;
  return verdict;
}
