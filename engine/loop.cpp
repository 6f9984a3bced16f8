// The scan loop: the source in chunks of up to 4 MiB, every candidate offset
// offered to identification, every wanted find appended to the index.
#include <cstring>

#include "engine/steps.h"
#include "identify/memo.h"
#include "signatures/prefilter.h"

uint8_t* scanbuf = nullptr;
CarveMemo* carvememo = nullptr;
CarveResult (*carver)(const SourceView*, int64_t, const uint8_t*, uint32_t) = identify;
int32_t heldreads = 1;

// What identification answered, unless it is impossible for this source: a
// walker's mistake must not put a record into the index that the next load
// would reject as damage, nor move pos past the end.
CarveResult saneresult(CarveResult r, int64_t pos) {
  if (r.length <= 0 || r.length > driveSize - pos) return CarveResult{0, 0};
  if ((r.type & TYPE_ALL) == 0 || (r.type & (r.type - 1)) != 0) return CarveResult{0, 0};
  return r;
}

namespace {
constexpr int64_t PAGE = 4096;
constexpr int64_t FASTSTEP = 512;

int64_t roundup(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// The chunk in the scan buffer, for identification's reads.
struct Held {
  int64_t base, end;
};

// The unreadable sectors of the chunk in the scan buffer.
uint64_t chunkbad[CHUNK / SECTOR / 64];
Holes chunkholes{chunkbad, 0, 0};

// Identification's read. Bytes the chunk read has just delivered come from
// the scan buffer instead of a second read through the cache; a request
// that needs a sector the chunk could not read fails as a device read
// would, and what lies beyond the chunk goes through the reader (the
// cache, or the chunk being read ahead).
int heldread(void* context, int64_t offset, uint8_t* dest, uint64_t count) {
  const Held* held = static_cast<const Held*>(context);
  if (offset >= held->base && offset < held->end && count > 0) {
    // What the buffer holds is taken from it, under the chunk's test; only
    // a part past the chunk's end is read.
    uint64_t n = count < static_cast<uint64_t>(held->end - offset) ? count : static_cast<uint64_t>(held->end - offset);
    if (holed(&chunkholes, offset, offset + static_cast<int64_t>(n))) {
      holeerror();
      ioerr = 1;
      return 0;
    }
    std::memcpy(dest, scanbuf + (offset - held->base), n);
    if (n == count) return 1;
    return reader(nullptr, held->end, dest + n, count - n);
  }
  return reader(nullptr, offset, dest, count);
}

// The first chunk after a resume at pos: a run of unreadable sectors that
// begins before pos was met, and counted, before the scan stopped; so was
// one that begins at pos when the sector before it is unreadable too.
void uncount(int64_t base, int64_t end, int64_t pos) {
  for (int64_t at = holefrom(&chunkholes, base, pos + 1); at <= pos && at < end;) {
    int64_t to = holeto(&chunkholes, at, end);
    if (to == at) break;
    uint8_t sector[SECTOR];
    if (at < pos || (at == base && at > 0 && !direct(at - SECTOR, sector, SECTOR))) errors--;
    at = holefrom(&chunkholes, to, pos + 1);
  }
  ioerr = 0;
}

// The same bytes as heldread, under the same test, without the copy: a
// pointer into the scan buffer, which holds them until the next chunk. Null
// where heldread would not answer from the buffer (beyond the chunk, or a
// sector the chunk could not read), so the caller reads as before.
const uint8_t* heldpeek(void* context, int64_t offset, uint64_t count) {
  const Held* held = static_cast<const Held*>(context);
  if (offset < held->base || count == 0 || offset + static_cast<int64_t>(count) > held->end) return nullptr;
  if (holed(&chunkholes, offset, offset + static_cast<int64_t>(count))) return nullptr;
  return scanbuf + (offset - held->base);
}

// A find whose boundaries are still being probed. The walk reads on through
// its extent chunk by chunk and tests each 512-byte boundary from the scan
// buffer; the find is recorded, cut or stepped over only when the walk has
// reached its end or a boundary that ends it. Until then pos stays at the
// find's offset, so a checkpoint taken meanwhile makes a resumed scan
// identify and probe it again from the start. (Unreadable runs met while
// probing count where they begin: a checkpoint counts only those below its
// position.)
struct Pending {
  int active;
  int64_t at;
  CarveResult found;
  int64_t next;     // the next boundary to test
  int64_t decided;  // its length when a scan thread probed it already; 0: probe it here
};

// A failure that ends the scan: the records found before it are written
// first, as they were found before it; when that write fails too, its text
// is the one shown.
int failed(Text text) {
  uint32_t code = lasterror();
  if (!flushrecords()) {
    errorstatus(TX_RECORDFAILED);
    return 0;
  }
  setlasterror(code);
  errorstatus(text);
  return 0;
}

// The end of the scan, stopped or not, waits for the last checkpoint, so
// that what is saved when the job ends is what the scan reached. A stop's
// own checkpoint may fail without a text, as it always could: the one before
// it stands.
int finish() {
  if (!flushrecords()) {
    errorstatus(TX_RECORDFAILED);
    return 0;
  }
  int lastonly = 0;
  if (!writersettle(&lastonly) && !(canceled() && lastonly)) {
    errorstatus(checkpointfailure);
    return 0;
  }
  if (canceled()) {
    setstatus(TX_LOOPSTOPPED);
    return 0;
  }
  setstatus(errors == 0 ? TX_FINISHED
                        : TX_FINISHEDERRORS);
  return 1;
}
}  // namespace

// How the scan identifies: the production scan calls identify directly and
// answers identification's reads from the scan buffer; a test's stand-ins
// (carver, heldreads) are followed only in a second instance of the loop,
// so that the candidate path holds no test seam.
struct Direct {
  static CarveResult carve(const SourceView* v, int64_t o, const uint8_t* h, uint32_t m) { return identify(v, o, h, m); }
  static int probe(const SourceView* v, int64_t o, CarveResult f, int64_t b, const uint8_t* h, uint32_t m) {
    return probeboundary(v, o, f, b, h, m);
  }
  static bool held() { return true; }
};
struct Seamed {
  static CarveResult carve(const SourceView* v, int64_t o, const uint8_t* h, uint32_t m) { return carver(v, o, h, m); }
  static int probe(const SourceView* v, int64_t o, CarveResult f, int64_t b, const uint8_t* h, uint32_t m) {
    return probeboundary(v, o, f, b, h, m, carver);
  }
  static bool held() { return heldreads != 0; }
};

template <class Identify>
int scanwith(int64_t pos) {
  Held held{0, 0};
  const bool fromheld = Identify::held();
  SourceView view{driveSize, fromheld ? heldread : reader, &held, canceled, carvememo, fromheld ? heldpeek : nullptr};
  const int64_t step = fast ? FASTSTEP : 1;
  Pending pend{0, 0, CarveResult{0, 0}, 0, 0};
  update(pos);
  setstatus(pos == 0 ? TX_SCANNING : TX_RESUMING);

  // The find is decided: recorded when its type is selected, stepped over
  // otherwise; the walk goes on at its (possibly cut) end.
  auto decide = [&]() -> int {
    pend.active = 0;
    CarveResult r = pend.found;
    pos = pend.at + r.length;
    if ((r.type & mask) != 0) {
      Hit h{pend.at, r.length, r.type, 0};
      h.check = checkword(&h);
      if (!writerecord(&h)) {
        errorstatus(TX_RECORDFAILED);
        return 0;
      }
      indexEnd = pos;
    }
    if (fast) pos = roundup(pos, FASTSTEP);
    return 1;
  };

  // A resumed scan: runs of unreadable sectors below this point were
  // counted by the part of the scan before it.
  int64_t resumed = pos;
  // Below this offset the loop walks on its own without asking the scan
  // threads again (they know nothing there it could take).
  int64_t ownto = pos;
  while (pos < driveSize) {
    if (canceled()) return finish();
    // While a find is being probed the chunks follow its boundaries; its end
    // bounds them, so that the walk after it finds its end in the chunk.
    int64_t at = pos;
    if (pend.active) at = pend.next < pend.at + pend.found.length ? pend.next : pend.at + pend.found.length;
    int64_t base = at / PAGE * PAGE;
    int64_t count = driveSize - base < CHUNK ? driveSize - base : CHUNK;
    int64_t end = base + count;
    // Offsets from limit on have fewer than 16 bytes of the source after
    // them: the last 15 bytes are never a candidate.
    int64_t limit = driveSize - LOOKAHEAD + 1 < end ? driveSize - LOOKAHEAD + 1 : end;
    clearholes(&chunkholes, base, count);
    // Where the next unreadable sector of the chunk begins (limit: none).
    int64_t hole = limit;
    // How far the scan threads' walks may stand in for this loop's: not
    // over the offsets whose candidate test saw zeros for unread bytes.
    int64_t known = limit;
    // The chunk is read when the walk first needs its bytes: where the scan
    // threads' answers cover all of it, it is not read at all (they read it).
    int loaded = 0;
    // 1: read; 0: the job ends (its text sent); -1: the job stops.
    auto load = [&]() -> int {
      loaded = 1;
      ioerr = 0;
      if (!skip) {
        if (!chunkread(base, static_cast<uint32_t>(count))) {
          // A read that failed because a stop cancelled it is no bad block: pos
          // is still the one the last checkpoint holds.
          if (canceled()) return -1;
          return failed(pend.active ? TX_VERIFYFAILED : TX_READFAILED);
        }
      } else {
        // Only the sectors that cannot be read are left out of the chunk; the
        // walk below passes over them.
        int64_t seen = badfound, counted = errors;
        // The chunk read ahead, when that read gave all of it; what failed is
        // read again piece by piece.
        if (!aheadtaken(base, static_cast<uint32_t>(count)) &&
            (salvage(base, base + count, scanbuf, &chunkholes) < 0 || canceled()))
          return -1;
        // A device that has gone fails every read: that is no bad stretch to
        // pass over, and the scan ends where it is, to go on once it is back.
        if (badfound != seen && sourcegone()) {
          errors = counted;
          return failed(pend.active ? TX_VERIFYFAILED : TX_READFAILED);
        }
        if (resumed > 0) uncount(base, base + count, resumed);
      }
      held = Held{base, end};
      int zeroed = 0;  // the bytes after the chunk could not be read and are zeros
      uint8_t* ahead = scanbuf + count;
      std::memset(ahead, 0, LOOKAHEAD);
      if (end < driveSize) {
        ioerr = 0;
        int64_t n = driveSize - end < LOOKAHEAD ? driveSize - end : LOOKAHEAD;
        int64_t seen = badfound, counted = errors;
        if (!reader(nullptr, end, ahead, static_cast<uint64_t>(n))) {
          if (canceled()) return -1;
          if (!skip || (badfound != seen && sourcegone())) {
            if (skip) errors = counted;
            return failed(pend.active ? TX_VERIFYFAILED : TX_LOOKAHEADFAILED);
          }
          std::memset(ahead, 0, LOOKAHEAD);
          zeroed = 1;
        }
        ioerr = 0;
      }
      // The chunk after this one is read while this one is tested; not on a
      // source known to fail, whose bad runs must not be asked for again.
      if (end < driveSize && !(skip && badfound > 0))
        readahead(end, static_cast<uint32_t>(driveSize - end < CHUNK ? driveSize - end : CHUNK));
      hole = holefrom(&chunkholes, pos < limit ? pos : limit, limit);
      if (zeroed && end - LOOKAHEAD + 1 < limit) known = end - LOOKAHEAD + 1;
      return 1;
    };
    // Without the scan threads every chunk is walked by the loop itself.
    // With them, a read failure that ends the scan must end it before
    // anything of the chunk is taken from them: unless they read all of it,
    // the loop reads it, and meets the failure where one thread would.
    int64_t total = end < driveSize ? end + (driveSize - end < LOOKAHEAD ? driveSize - end : LOOKAHEAD) : end;
    if (!pipelinerunning() || (!skip && !pipelineread(base, total))) {
      int got = load();
      if (got < 0) return finish();
      if (got == 0) return 0;
    }
    if (fast) pos = roundup(pos, FASTSTEP);

    while (!canceled()) {
      if (pend.active) {
        int64_t stopat = pend.at + pend.found.length < end ? pend.at + pend.found.length : end;
        int cut = 0;
        if (pend.decided) {
          // Probed by a scan thread: where the probing stops in this chunk.
          int64_t cutat = pend.at + pend.decided;
          if (pend.decided < pend.found.length && cutat < stopat) {
            pend.next = cutat;
            cut = 1;
          } else if (pend.next < stopat) {
            pend.next += roundup(stopat - pend.next, BOUNDARY);
          }
        } else {
          if (!loaded) {
            int got = load();
            if (got < 0) return finish();
            if (got == 0) return 0;
          }
          while (pend.next < stopat) {
            if (holed(&chunkholes, pend.next, pend.next + 1)) {
              // Boundaries in an unreadable stretch cannot be tested.
              pend.next = roundup(holeto(&chunkholes, pend.next, end), BOUNDARY);
              continue;
            }
            ioerr = 0;
            int64_t seen = badfound, counted = errors;
            cut = Identify::probe(&view, pend.at, pend.found, pend.next, scanbuf + (pend.next - base), mask);
            if (canceled()) break;
            if (ioerr) {
              if (!skip || (badfound != seen && sourcegone())) {
                if (skip) errors = counted;
                return failed(TX_VERIFYFAILED);
              }
              ioerr = 0;
            }
            if (cut) break;
            pend.next += BOUNDARY;
          }
          if (canceled()) break;
        }
        if (cut) pend.found.length = pend.next - pend.at;
        if (!cut && pend.next < pend.at + pend.found.length) break;  // on in the next chunk
        if (!decide()) return 0;
        if (loaded) hole = holefrom(&chunkholes, pos < end ? pos : end, limit);
        continue;
      }
      if (pos >= limit) break;
      if (pos >= hole) {
        // Nothing in an unreadable stretch can be tested.
        pos = holeto(&chunkholes, pos, end);
        if (fast) pos = roundup(pos, FASTSTEP);
        hole = holefrom(&chunkholes, pos, limit);
        continue;
      }
      if (pos >= ownto) {
        // The scan threads' answers, where their walk and this one meet.
        Decided d{CarveResult{0, 0}, 0};
        int64_t next = workedahead(pos, hole < known ? hole : known, &d, &ownto);
        if (d.r.length != 0) {
          pend = Pending{1, next, d.r, firstboundary(next), d.length};
          pos = next;
          continue;
        }
        if (next > pos) {
          pos = next;  // nothing found up to there
          continue;
        }
        if (ownto <= pos) ownto = pos + 1;
      }
      if (!loaded) {
        int got = load();
        if (got < 0) return finish();
        if (got == 0) return 0;
        continue;  // the chunk's unreadable sectors are known now
      }
      // The loop's own walk, up to where the scan threads may know more.
      int64_t own = hole < ownto ? hole : ownto;
      if (!fast) {
        // The deep scan skips in bulk to the next offset candidate accepts.
        pos = base + nextcandidate(scanbuf, pos - base, own - base, mask);
        if (pos >= own) continue;
      }
      const uint8_t* head = scanbuf + (pos - base);
      if (!candidate(head, mask)) {
        pos += step;
        continue;
      }
      ioerr = 0;
      int64_t found0 = badfound, counted = errors;
      CarveResult r = Identify::carve(&view, pos, head, mask);
      if (canceled()) break;
      if (ioerr) {
        // Unreadable bytes count where they were found, once per run; a
        // source that has gone ends the scan at this candidate's chunk.
        if (!skip || (badfound != found0 && sourcegone())) {
          if (skip) errors = counted;
          return failed(TX_VERIFYFAILED);
        }
        ioerr = 0;
      }
      r = saneresult(r, pos);
      if (r.length == 0) {
        pos += step;
        continue;
      }
      pend = Pending{1, pos, r, firstboundary(pos), 0};
    }
    resumed = 0;

    // Rounding up to 512 after a file that ends near the end of the source
    // may pass it; a checkpoint beyond the source would be refused as damage.
    if (pos > driveSize) pos = driveSize;
    if (!flushrecords()) {
      errorstatus(TX_RECORDFAILED);
      return 0;
    }
    if (canceled()) {
      checkpoint(pos);
      update(pos);
      return finish();
    }
    if (end > pos && !pend.active) pos = end;
    if (!checkpoint(pos, TX_CHECKPOINTFAILED)) {
      errorstatus(checkpointfailure);
      return 0;
    }
    update(pos);
  }
  return finish();
}

int scanloop(int64_t pos) {
  if (carver == identify && heldreads) return scanwith<Direct>(pos);
  return scanwith<Seamed>(pos);
}
