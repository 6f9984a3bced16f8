// Reading what a failing source still gives. A read that fails is taken
// apart until only its unreadable sectors are left out. First the edges are
// trimmed: the good bytes on either side of a bad stretch are read in ever
// smaller pieces from the outside in (64 KiB, 4 KiB, then single sectors,
// each aligned to the source). Then the untried middle, between the first
// and the last bad sector, is scraped: one sector is read at every multiple
// of a step, the step the smallest power of two from 512 bytes on that
// needs at most SCRAPE such sectors. A sector that reads is a readable
// island: its edges are trimmed like the stretch's, and the bad stretch
// after it, not probed yet, is scraped afresh (the one before it was, at
// this step, already). So an island at least one step long is always found,
// and one between two runs that no single probe would meet is not lost.
//
// A failing read on a real disk can take seconds, so a bad stretch is never
// read sector by sector, and no sector or piece known to be unreadable is
// asked for twice: one run costs the read it spoiled, at most three failing
// pieces to find its first sector, three to find its last and SCRAPE for
// its middle (SALVAGE_FAILS); a stretch the scraping splits into several
// runs costs no more for each.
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

// The single sectors that failed during this salvage, sorted: a piece that
// holds one fails without asking the device again. When the list is full,
// later ones are read again instead (the cost grows, the answer does not).
constexpr int FAILEDMAX = 2048;
int64_t failed[FAILEDMAX];
int nfailed = 0;

int knownfailing(int64_t from, int64_t to) {
  int lo = 0, hi = nfailed;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (failed[mid] < from)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < nfailed && failed[lo] < to;
}

void notefailing(int64_t at) {
  if (nfailed == FAILEDMAX) return;
  int k = nfailed;
  while (k > 0 && failed[k - 1] > at) k--;
  if (k > 0 && failed[k - 1] == at) return;
  std::memmove(failed + k + 1, failed + k, static_cast<size_t>(nfailed - k) * sizeof failed[0]);
  failed[k] = at;
  nfailed++;
}

// The system's code of the last failed read, and of the one that made the
// latest hole: a later request that fails on a known hole reports it.
uint32_t failcode = 0, holecode = 0;

int piece(Job* j, int64_t from, int64_t to) {
  if (knownfailing(from, to)) return 0;
  if (direct(from, j->buf + (from - j->a), static_cast<uint32_t>(to - from))) return 1;
  failcode = lasterror();
  if (canceled())
    j->stopped = 1;
  else if (to - from <= SECTOR)
    notefailing(from);
  return 0;
}

void bad(Job* j, int64_t from, int64_t to) {
  holecode = failcode;
  std::memset(j->buf + (from - j->a), 0, static_cast<size_t>(to - from));
  markholes(j->holes, from, to);
  remember(from, to);
}

int64_t sectorend(int64_t at) { return at + SECTOR < driveSize ? at + SECTOR : driveSize; }

// The level whose pieces are the first to be smaller than [from, to).
int firstlevel(int64_t from, int64_t to) {
  int level = 0;
  while (level < LEVELS - 1 && STEPS[level] >= to - from) level++;
  return level;
}

// The level to read a failed piece [from, to) of this level again at: one
// whose pieces are smaller than it (one cut short by the edge of the range
// read would otherwise be read whole, and fail, once more).
int finer(int level, int64_t from, int64_t to) {
  int f = firstlevel(from, to);
  return f > level ? f : level + 1;
}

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
      if (level == LEVELS - 1 || e - x <= SECTOR) return x;
      int64_t f = leading(j, x, e, finer(level, x, e));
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
      if (level == LEVELS - 1 || y - s <= SECTOR) return s;
      int64_t l = trailing(j, s, y, finer(level, s, y));
      if (l >= 0) return l;
    }
    y = s;
  }
  return -1;
}

// The scraping step for the middle [from, to) of a bad stretch: the
// smallest power of two from one sector on with at most SCRAPE multiples
// of it in the middle.
int64_t scrapestep(int64_t from, int64_t to) {
  int64_t step = SECTOR;
  while ((to - 1) / step - (from + step - 1) / step + 1 > SCRAPE) step *= 2;
  return step;
}

// f and l are unreadable sectors (f <= l); what lies between them is not
// known, except the sectors at multiples of step that an earlier scraping
// of this stretch already found unreadable. The middle is scraped at step:
// when every probe fails, [f, l] is bad as a whole; the first that reads
// splits it into the runs before and after that island.
void between(Job* j, int64_t f, int64_t l, int64_t step) {
  int64_t fe = sectorend(f), le = sectorend(l);
  for (int64_t q = (fe + step - 1) / step * step; q < l; q += step) {
    int64_t qe = sectorend(q);
    if (!piece(j, q, qe)) {
      if (j->stopped) return;
      continue;
    }
    int64_t la = q > fe ? trailing(j, fe, q, firstlevel(fe, q)) : -1;
    if (j->stopped) return;
    int64_t fb = qe < l ? leading(j, qe, l, firstlevel(qe, l)) : l;
    if (j->stopped) return;
    between(j, f, la < 0 ? f : la, step);
    if (j->stopped) return;
    int64_t fbe = sectorend(fb);
    between(j, fb, l, fbe < l ? scrapestep(fbe, l) : SECTOR);
    return;
  }
  bad(j, f, le);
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
    between(j, f, l, scrapestep(fe, l));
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

// The count of reads that found unreadable sectors starts again with what
// the job knows: an earlier job's (or the key's) must not keep this one from
// reading ahead.
void forgetruns() {
  nruns = 0;
  badfound = 0;
}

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
  nfailed = 0;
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
