// Reading what a failing source still gives. A read that fails is taken
// apart until only its unreadable sectors are left out: the good bytes on
// either side of a bad stretch are read in ever smaller pieces from the
// outside in (64 KiB, 4 KiB, then single sectors, each aligned to the
// source), and the stretch between its first and last bad sector is judged
// by its middle sector and the sectors next to its ends. A failing read on a
// real disk can take seconds, so a bad stretch is never read sector by
// sector: one run costs the read it spoiled, at most three failing pieces to
// find its first sector, three to find its last and three for its middle
// and ends (SALVAGE_FAILS).
//
// Every unreadable stretch found is remembered for the job, so that no
// later read asks the device for it again, and `errors` counts each
// maximal run of unreadable sectors once, however many reads meet it.
#include <cstring>

#include "engine/steps.h"

int (*sourceprobe)(Handle h, int64_t size, int64_t offset) = sourcecheck;
int64_t badfound = 0;
int64_t lastgood = -1;

namespace {

constexpr int64_t STEPS[] = {BLOCK, 4096, SECTOR};
constexpr int LEVELS = sizeof STEPS / sizeof STEPS[0];

// The known unreadable runs, sorted, disjoint and never touching. Runs far
// behind the reading make room for new ones when the table is full: reads
// move forward, so what lies behind is not asked for again.
struct Run {
  int64_t from, to;
};
constexpr int RUNMAX = 512;
Run runs[RUNMAX];
int nruns = 0;

// Adds [from, to) to the runs, merging what it touches. errors moves by the
// number of maximal runs this creates or joins.
void remember(int64_t from, int64_t to) {
  int first = 0;
  while (first < nruns && runs[first].to < from) first++;
  int last = first;
  while (last < nruns && runs[last].from <= to) last++;
  // runs[first .. last) touch or overlap [from, to).
  int touched = last - first;
  if (touched == 1 && runs[first].from <= from && runs[first].to >= to) return;  // nothing new
  badfound++;
  errors += 1 - touched;
  if (touched > 0) {
    if (runs[first].from < from) from = runs[first].from;
    if (runs[last - 1].to > to) to = runs[last - 1].to;
    std::memmove(runs + first + 1, runs + last, static_cast<size_t>(nruns - last) * sizeof(Run));
    nruns -= touched - 1;
    runs[first] = Run{from, to};
    return;
  }
  if (nruns == RUNMAX) {
    // The lowest run goes; the new one may be that lowest itself.
    if (first == 0) return;
    std::memmove(runs, runs + 1, static_cast<size_t>(nruns - 1) * sizeof(Run));
    nruns--;
    first--;
  }
  std::memmove(runs + first + 1, runs + first, static_cast<size_t>(nruns - first) * sizeof(Run));
  runs[first] = Run{from, to};
  nruns++;
}

// One salvage: the range being read, where its bytes go, where its holes
// are marked.
struct Job {
  int64_t a;
  uint8_t* buf;
  Holes* holes;
  int stopped;
};

// The system's code of the last failed read, and of the one that made the
// latest hole: a later request that fails on a known hole reports it.
uint32_t failcode = 0, holecode = 0;

int piece(Job* j, int64_t from, int64_t to) {
  if (direct(from, j->buf + (from - j->a), static_cast<uint32_t>(to - from))) return 1;
  failcode = lasterror();
  if (canceled()) j->stopped = 1;
  return 0;
}

void bad(Job* j, int64_t from, int64_t to) {
  holecode = failcode;
  std::memset(j->buf + (from - j->a), 0, static_cast<size_t>(to - from));
  markholes(j->holes, from, to);
  remember(from, to);
}

int64_t sectorend(int64_t at) { return at + SECTOR < driveSize ? at + SECTOR : driveSize; }

// Reads [from, to) forward in pieces of STEPS[level] aligned to the source,
// each failing piece again in the next smaller steps. Returns the start of
// the first sector that fails, or to when everything was read.
int64_t leading(Job* j, int64_t from, int64_t to, int level) {
  int64_t step = STEPS[level];
  for (int64_t x = from; x < to && !j->stopped;) {
    int64_t e = (x / step + 1) * step;
    if (e > to) e = to;
    if (!piece(j, x, e)) {
      if (j->stopped) return to;
      if (level == LEVELS - 1) return x;
      int64_t f = leading(j, x, e, level + 1);
      if (f != e) return f;
    }
    x = e;
  }
  return to;
}

// The same backwards from to: the start of the last sector that fails, or
// -1 when everything was read.
int64_t trailing(Job* j, int64_t from, int64_t to, int level) {
  int64_t step = STEPS[level];
  for (int64_t y = to; y > from && !j->stopped;) {
    int64_t s = (y - 1) / step * step;
    if (s < from) s = from;
    if (!piece(j, s, y)) {
      if (j->stopped) return -1;
      if (level == LEVELS - 1) return s;
      int64_t l = trailing(j, s, y, level + 1);
      if (l >= 0) return l;
    }
    y = s;
  }
  return -1;
}

// The level whose pieces are the first to be smaller than [from, to).
int firstlevel(int64_t from, int64_t to) {
  int level = 0;
  while (level < LEVELS - 1 && STEPS[level] >= to - from) level++;
  return level;
}

// f and l are unreadable sectors (f < l); what lies between is not known.
// When the sector halfway between is unreadable too, and so are the sector
// after f and the one before l, the stretch is taken as bad as a whole and
// read no further. Otherwise f and l end different runs: the good bytes
// are read up to the nearest unreadable sector, and each side is judged the
// same way. (A run cut by the edge of the read, as a cache block cuts one,
// ends at f for all the read knows: the sector after it may well be good.)
void between(Job* j, int64_t f, int64_t l) {
  int64_t fe = sectorend(f), le = sectorend(l);
  if (fe == l) {
    bad(j, f, le);
    return;
  }
  int64_t mid = fe + (l - fe) / 2 / SECTOR * SECTOR;
  int64_t me = sectorend(mid);
  if (!piece(j, mid, me)) {
    if (j->stopped) return;
    int afterf = mid > fe && piece(j, fe, sectorend(fe));
    if (j->stopped) return;
    int beforel = !afterf && me < l && piece(j, l - SECTOR, l);
    if (j->stopped) return;
    if (afterf) {
      bad(j, f, fe);
      int64_t g = leading(j, sectorend(fe), l, firstlevel(sectorend(fe), l));
      if (!j->stopped) between(j, g, l);
    } else if (beforel) {
      bad(j, l, le);
      int64_t g = trailing(j, f, l - SECTOR, firstlevel(f, l - SECTOR));
      if (!j->stopped) between(j, f, g);
    } else {
      bad(j, f, le);
    }
    return;
  }
  int64_t la = mid > fe ? trailing(j, fe, mid, firstlevel(fe, mid)) : -1;
  if (j->stopped) return;
  int64_t fb = me < l ? leading(j, me, l, firstlevel(me, l)) : l;
  if (j->stopped) return;
  if (la < 0)
    bad(j, f, fe);
  else
    between(j, f, la);
  if (j->stopped) return;
  if (fb == l)
    bad(j, l, le);
  else
    between(j, fb, l);
}

// [from, to) failed as one read and holds no known run: its first and its
// last unreadable sector are found from the outside in, then what lies
// between them.
void narrow(Job* j, int64_t from, int64_t to) {
  if (to - from <= SECTOR) {
    bad(j, from, to);
    return;
  }
  int64_t f = leading(j, from, to, firstlevel(from, to));
  if (j->stopped || f == to) return;  // read whole in smaller pieces after all
  int64_t fe = sectorend(f);
  int64_t l = fe < to ? trailing(j, fe, to, firstlevel(fe, to)) : -1;
  if (j->stopped) return;
  if (l < 0)
    bad(j, f, fe);
  else
    between(j, f, l);
}

// Reads [from, to), which holds no known run, as one piece, then narrowed.
int gap(Job* j, int64_t from, int64_t to) {
  if (piece(j, from, to)) return 1;
  if (j->stopped) return 0;
  int64_t before = badfound;
  narrow(j, from, to);
  return badfound == before;
}

}  // namespace

void forgetruns() { nruns = 0; }

void holeerror() { setlasterror(holecode); }

int64_t runsfrom(int64_t pos) {
  int64_t n = 0;
  for (int k = nruns - 1; k >= 0 && runs[k].from >= pos; k--) n++;
  return n;
}

int knownrun(int k, int64_t* from, int64_t* to) {
  if (k < 0 || k >= nruns) return 0;
  *from = runs[k].from;
  *to = runs[k].to;
  return 1;
}

int salvage(int64_t a, int64_t b, uint8_t* buf, Holes* holes) {
  // The known runs inside the range, as they stand now: reading the gaps
  // between them adds runs to the table.
  static Run known[RUNMAX];
  int nknown = 0;
  for (int k = 0; k < nruns && runs[k].from < b; k++)
    if (runs[k].to > a) known[nknown++] = runs[k];
  Job j{a, buf, holes, 0};
  int whole = 1;
  int64_t at = a;
  // Known runs are never asked of the device again.
  for (int k = 0; k < nknown && !j.stopped; k++) {
    int64_t from = known[k].from > at ? known[k].from : at;
    int64_t to = known[k].to < b ? known[k].to : b;
    if (from > at && !gap(&j, at, from)) whole = 0;
    if (j.stopped) break;
    std::memset(buf + (from - a), 0, static_cast<size_t>(to - from));
    markholes(holes, from, to);
    whole = 0;
    at = to;
  }
  if (!j.stopped && at < b && !gap(&j, at, b)) whole = 0;
  if (j.stopped) return -1;
  return whole;
}

int sourcegone() {
  if (sourceprobe(handle, driveSize, lastgood)) return 0;
  return 1;
}

// ---- Holes: one bit per sector of a buffer ------------------------------

void clearholes(Holes* h, int64_t origin, int64_t length) {
  h->origin = origin;
  h->any = 0;
  int64_t words = (length + SECTOR * 64 - 1) / (SECTOR * 64);
  std::memset(h->bits, 0, static_cast<size_t>(words) * sizeof(uint64_t));
}

void markholes(Holes* h, int64_t from, int64_t to) {
  if (h == nullptr) return;
  for (int64_t s = (from - h->origin) / SECTOR; s * SECTOR + h->origin < to; s++) h->bits[s / 64] |= uint64_t{1} << (s % 64);
  h->any = 1;
}

// Sectors before the map's origin are not the buffer's: none of them is a
// hole here (a find whose boundaries are probed began in an earlier chunk).
int holed(const Holes* h, int64_t from, int64_t to) {
  if (from < h->origin) from = h->origin;
  if (!h->any || to <= from) return 0;
  for (int64_t s = (from - h->origin) / SECTOR; s * SECTOR + h->origin < to; s++)
    if (h->bits[s / 64] >> (s % 64) & 1) return 1;
  return 0;
}

int64_t holefrom(const Holes* h, int64_t pos, int64_t end) {
  if (!h->any) return end;
  for (int64_t s = (pos < h->origin ? 0 : pos - h->origin) / SECTOR; s * SECTOR + h->origin < end; s++) {
    if (h->bits[s / 64] == 0) {
      s = s / 64 * 64 + 63;
      continue;
    }
    if (h->bits[s / 64] >> (s % 64) & 1) {
      int64_t at = s * SECTOR + h->origin;
      return at > pos ? at : pos;
    }
  }
  return end;
}

int64_t holeto(const Holes* h, int64_t pos, int64_t end) {
  if (pos < h->origin) return pos;
  int64_t s = (pos - h->origin) / SECTOR;
  while (s * SECTOR + h->origin < end && (h->bits[s / 64] >> (s % 64) & 1)) s++;
  int64_t at = s * SECTOR + h->origin;
  if (at > end) at = end;
  return at > pos ? at : pos;
}
