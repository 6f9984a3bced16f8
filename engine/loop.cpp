// The scan loop: the source in chunks of up to 4 MiB, every candidate offset
// offered to identification, every wanted find appended to the index.
#include <cstring>

#include "engine/steps.h"
#include "identify/memo.h"
#include "identify/prefilter.h"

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

// Identification's read. The cache would fill whole 64 KiB blocks from the
// device, bytes that the chunk read has just delivered: where every block the
// cache would fill for the request lies inside the chunk, the bytes come from
// the scan buffer instead, which spares a second copy of most of the source.
// A block that reaches beyond the chunk still goes to the device, so a read
// that would fail there fails as before.
int heldread(void* context, int64_t offset, uint8_t* dest, uint64_t count) {
  const Held* held = static_cast<const Held*>(context);
  if (offset >= 0 && count > 0) {
    int64_t last = offset + static_cast<int64_t>(count) - 1;  // inside the source: identification checks
    int64_t lo = offset / BLOCK * BLOCK;
    int64_t hi = last / BLOCK * BLOCK + BLOCK;
    if (hi > driveSize) hi = driveSize;
    if (lo >= held->base && hi <= held->end) {
      std::memcpy(dest, scanbuf + (offset - held->base), count);
      return 1;
    }
  }
  return reader(nullptr, offset, dest, count);
}

// A find whose boundaries are still being probed. The walk reads on through
// its extent chunk by chunk and tests each 512-byte boundary from the scan
// buffer; the find is recorded, cut or stepped over only when the walk has
// reached its end or a boundary that ends it. Until then pos stays at the
// find's offset, so a checkpoint taken meanwhile makes a resumed scan
// identify and probe it again from the start, and the read failures met
// while probing are counted only once the find is decided.
struct Pending {
  int active;
  int64_t at;
  CarveResult found;
  int64_t next;    // the next boundary to test
  int64_t errors;  // read failures met while probing, with skip on
};

// The end of the scan, stopped or not, waits for the last checkpoint, so
// that what is saved when the job ends is what the scan reached. A stop's
// own checkpoint may fail without a text, as it always could: the one before
// it stands.
int finish() {
  int lastonly = 0;
  if (!writersettle(&lastonly) && !(canceled() && lastonly)) {
    errorstatus(checkpointfailure);
    return 0;
  }
  if (canceled()) {
    setstatus(u"הסריקה נעצרה. בחר שוב את אותם הגדרות ויעד כדי להמשיך.");
    return 0;
  }
  setstatus(errors == 0 ? u"הסריקה הסתיימה. בחר קבצים לתצוגה מקדימה או לשחזור."
                        : u"הסריקה הסתיימה עם מקטעים שלא נקראו. בחר קבצים מהרשימה לשחזור.");
  return 1;
}
}  // namespace

int scanloop(int64_t pos) {
  Held held{0, 0};
  SourceView view{driveSize, heldreads ? heldread : reader, &held, canceled, carvememo};
  CarveResult (*const carve)(const SourceView*, int64_t, const uint8_t*, uint32_t) = carver;
  const int64_t step = fast ? FASTSTEP : 1;
  Pending pend{0, 0, CarveResult{0, 0}, 0, 0};
  update(pos);
  setstatus(pos == 0 ? u"סורק ומזהה קבצים; רק אינדקס התוצאות נשמר בשלב זה..." : u"ממשיך סריקה מנקודת השמירה...");

  // The find is decided: recorded when its type is selected, stepped over
  // otherwise; the walk goes on at its (possibly cut) end.
  auto decide = [&]() -> int {
    pend.active = 0;
    errors += pend.errors;
    CarveResult r = pend.found;
    pos = pend.at + r.length;
    if ((r.type & mask) != 0) {
      Hit h{pend.at, r.length, r.type, 0};
      h.check = checkword(&h);
      if (!writerecord(&h)) {
        errorstatus(u"לא ניתן לשמור תוצאות סריקה");
        return 0;
      }
      found++;
      indexEnd = pos;
      if (receiver.send) receiver.send(MSG_HIT, &h);
    }
    if (fast) pos = roundup(pos, FASTSTEP);
    return 1;
  };

  while (pos < driveSize) {
    if (canceled()) return finish();
    // While a find is being probed the chunks follow its boundaries; its end
    // bounds them, so that the walk after it finds its end in the chunk.
    int64_t at = pos;
    if (pend.active) at = pend.next < pend.at + pend.found.length ? pend.next : pend.at + pend.found.length;
    int64_t base = at / PAGE * PAGE;
    int64_t count = driveSize - base < CHUNK ? driveSize - base : CHUNK;
    ioerr = 0;
    if (!chunkread(base, static_cast<uint32_t>(count))) {
      // A read that failed because a stop cancelled it is no bad block: pos
      // is still the one the last checkpoint holds.
      if (canceled()) return finish();
      if (!skip) {
        errorstatus(pend.active ? u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה."
                                : u"שגיאת קריאה בכונן. ההתקדמות נשמרה; אפשר לנסות שוב.");
        return 0;
      }
      count = driveSize - base < BLOCK ? driveSize - base : BLOCK;
      ioerr = 0;
      if (!direct(base, scanbuf, static_cast<uint32_t>(count))) {
        if (canceled()) return finish();
        if (pend.active) {
          // The boundaries in the unreadable block are not tested.
          pend.errors++;
          pend.next = roundup(base + count, BOUNDARY);
        } else {
          errors++;
          pos = base + count;
        }
        if (!checkpoint(pos, u"שמירת התקדמות נכשלה")) {
          errorstatus(checkpointfailure);
          return 0;
        }
        update(pos);
        continue;
      }
    }
    int64_t end = base + count;
    int zeroed = 0;  // the bytes after the chunk could not be read and are zeros
    held = Held{base, end};
    uint8_t* ahead = scanbuf + count;
    std::memset(ahead, 0, LOOKAHEAD);
    if (end < driveSize) {
      ioerr = 0;
      int64_t n = driveSize - end < LOOKAHEAD ? driveSize - end : LOOKAHEAD;
      if (!reader(nullptr, end, ahead, static_cast<uint64_t>(n))) {
        if (canceled()) return finish();
        if (!skip) {
          errorstatus(pend.active ? u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה."
                                  : u"שגיאת קריאה בסוף מקטע. ניתן להמשיך מהשמירה.");
          return 0;
        }
        std::memset(ahead, 0, LOOKAHEAD);
        zeroed = 1;
      }
      ioerr = 0;
    }
    // The chunk after this one is read while this one is tested.
    if (end < driveSize) readahead(end, static_cast<uint32_t>(driveSize - end < CHUNK ? driveSize - end : CHUNK));
    if (fast) pos = roundup(pos, FASTSTEP);

    // Offsets from limit on have fewer than 16 bytes of the source after
    // them: the last 15 bytes are never a candidate.
    int64_t limit = driveSize - LOOKAHEAD + 1 < end ? driveSize - LOOKAHEAD + 1 : end;
    // How far the scan threads' walks may stand in for this loop's: not
    // over the offsets whose candidate test saw zeros for unread bytes.
    const int64_t known = zeroed && end - LOOKAHEAD + 1 < limit ? end - LOOKAHEAD + 1 : limit;
    while (!canceled()) {
      if (pend.active) {
        int64_t stopat = pend.at + pend.found.length < end ? pend.at + pend.found.length : end;
        int cut = 0;
        while (pend.next < stopat) {
          ioerr = 0;
          cut = probeboundary(&view, pend.at, pend.found, pend.next, scanbuf + (pend.next - base), mask, carve);
          if (canceled()) break;
          if (ioerr) {
            if (!skip) {
              errorstatus(u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה.");
              return 0;
            }
            pend.errors++;
            ioerr = 0;
          }
          if (cut) break;
          pend.next += BOUNDARY;
        }
        if (canceled()) break;
        if (cut) pend.found.length = pend.next - pend.at;
        if (!cut && pend.next < pend.at + pend.found.length) break;  // on in the next chunk
        if (!decide()) return 0;
        continue;
      }
      if (pos >= limit) break;
      // The scan threads' answers, where their walk and this one meet.
      CarveResult r{0, 0};
      int64_t next = workedahead(pos, known, &r);
      if (r.length == 0 && next > pos) {
        pos = next;  // nothing found up to there
        continue;
      }
      if (r.length != 0) {
        pos = next;  // the next find, identified ahead
      } else {
        if (!fast) {
          // The deep scan skips in bulk to the next offset candidate accepts.
          pos = base + nextcandidate(scanbuf, pos - base, limit - base, mask);
          if (pos >= limit) break;
        }
        const uint8_t* head = scanbuf + (pos - base);
        if (!candidate(head, mask)) {
          pos += step;
          continue;
        }
        ioerr = 0;
        r = carve(&view, pos, head, mask);
        if (canceled()) break;
        if (ioerr) {
          if (!skip) {
            errorstatus(u"שגיאת קריאה בזמן אימות קובץ. התקדמות נשמרה.");
            return 0;
          }
          errors++;
          ioerr = 0;
        }
        r = saneresult(r, pos);
        if (r.length == 0) {
          pos += step;
          continue;
        }
      }
      pend = Pending{1, pos, r, firstboundary(pos), 0};
    }

    // Rounding up to 512 after a file that ends near the end of the source
    // may pass it; a checkpoint beyond the source would be refused as damage.
    if (pos > driveSize) pos = driveSize;
    if (canceled()) {
      checkpoint(pos);
      update(pos);
      return finish();
    }
    if (end > pos && !pend.active) pos = end;
    if (!checkpoint(pos, u"שמירת התקדמות נכשלה. בדוק את כונן היעד.")) {
      errorstatus(checkpointfailure);
      return 0;
    }
    update(pos);
  }
  return finish();
}
