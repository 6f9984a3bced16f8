#pragma once
// A memory that the caller of identify may lend through SourceView.memo so
// that calls on one source stop reading the same bytes again. Without it,
// every local header of an archive whose end record is lost walks the rest
// of the archive and searches to the search limit, and every "%PDF-" header
// without a trailer of its own searches a whole gibibyte: the scan's cost
// grows with the square of such damage. The memory holds only facts about
// the source's bytes (where a keyword or record lies, what follows it),
// never an answer for one offset, so each call still decides exactly as it
// would without it, whatever order the calls come in. When a list is full
// its oldest part is forgotten, so a scan that moves forward keeps its
// memory of what lies ahead of it.
//
// The caller owns it, zero-initialises it (or calls memoreset) before the
// first use on a source, and must not share it between threads. It binds
// itself to the view's size, read callback and context and starts afresh
// when any of them changes.
#include <cstddef>
#include <cstdint>

#include "identify/bytesearch.h"
#include "identify/identify.h"

constexpr int MEMO_MARKS = 16384;
// Where the walks' and headers' long lists come from once they outgrow the
// memory itself: take gives `bytes` of zeroed memory whose pages cost
// nothing until first touched (null when there is none), give hands it
// back. A list takes at once room for the most it may grow to, so that it
// grows without moving and is touched only as far as it is filled. The
// scan lends the system's pages, asking for large ones (a few faults and
// few address translations instead of one per 4 KiB); with nothing lent,
// they come from the C library's heap.
struct PageSource {
  void* (*take)(size_t bytes);
  void (*give)(void* p, size_t bytes);
};
void* takepages(const PageSource* source, size_t bytes);
void givepages(const PageSource* source, void* p, size_t bytes);

// End records an archive search remembers. Each fits one archive start
// only, so the list is kept by that start (below) and can be longer: it
// holds ZIP_MARKS in the memory itself and, when the end records ahead of
// the scan are more, grows on demand (doubling, from the heap) up to
// ZIP_MARKS_MOST, 44 bytes each. That many cover every end record a search
// can reach (four gibibytes) on a disk of Office files of 4 KiB each, so
// such a disk is read about twice whatever its size; only denser end
// records make the list keep fewer starts than lie ahead (below).
constexpr int ZIP_MARKS = 65536;
constexpr int ZIP_MARKS_MOST = 1 << 20;
// Local walks of archives: chains of the positions each walk reached, all
// kept in one pool of positions and found through a hash index of as many
// buckets or more, however many walks never meet (archives inside each
// other's data, damage that sends one walk past another's headers). A
// chain may hold any number of positions. When the pool is full and more
// than half of it lies ahead of the asking call's offset, the pool grows
// on demand (doubling, its entries staying where they are) up to
// ZIP_LINKS_MOST positions; otherwise what lies before that offset is
// forgotten (a scan moving forward never walks there again). The memory
// itself holds ZIP_LINKS positions; at its first growth the pool takes
// its lists for the most at once (PageSource), so later growths move
// nothing, and only the index is made anew. Grown, a position takes 28
// bytes with its index (112 MiB at most) and the chains 28 each, up to
// half as many as positions (56 MiB more for a flood of short walks), all
// touched only as far as the walks ahead need and given back by
// memorelease and on reset. That keeps every position the walks reach in
// 160 MiB of archives inside each other's data at the densest (a header
// every 40 bytes). Only past that are the chains thinned to every second,
// fourth... step: a walk then reads again the few headers between two kept
// positions, and the cost still grows with the source alone (a larger most
// kept more and was no faster: its memory lies far outside the caches).
constexpr int ZIP_LINKS = 1 << 16;
constexpr int ZIP_LINKS_MOST = 1 << 22;
constexpr int ZIP_SLOT_BITS = 16;  // the memory's own index: 2^ZIP_SLOT_BITS buckets
constexpr int ZIP_CHAINS = ZIP_LINKS / 2;

// Something a windowed search met at `at` that a later search may need
// again: a trailer's cross-reference number, or the one archive start an end
// record's directory fields fit (value); the first event after it (the PDF
// end marker; next, -1 while none was met in the region); and how far the
// source must reach for it to be what it is (reach).
struct Mark {
  int64_t at, value, next, reach;
};

// Every mark that begins in [from, to), in source order, and the first
// event in it (-1: none). Every position in [from, to) was examined with
// the whole keyword or record it could begin in view.
//
// A keyed region (end records) holds only marks whose value lies in
// [lo, hi), and answers only a search for a value there: the searches of a
// scan ask for ever later archive starts, so when the list is full the
// marks of starts before the search's own leave first; if more than half
// the list is still held, it doubles (up to capmost) and, only when it
// cannot, the marks that fit the latest starts make way, and a search for
// one of those reads again and keeps the next ones. The cost of more end
// records than the list can hold is then a read of the region per three
// quarters of a list's worth of starts passed, not per start. Its marks
// are found by value through chains of a hash index: head holds, per
// bucket, the newest mark + 1; older, per mark, the next older mark of its
// bucket + 1 (0 ends a chain).
struct MarkRegion {
  int64_t from, to;
  int64_t firstevent;
  int32_t n, cap;
  int32_t keyed;
  int32_t capmost;  // keyed: the most marks the list may grow to (tests make it smaller)
  int64_t lo, hi;
  Mark* marks;
  int32_t* head;   // keyed: 2 * cap buckets
  int32_t* older;  // keyed: cap
  void* grown;     // the heap block marks, head and older lie in once grown, else null
};

// The bucket of a keyed region's index where the marks of value are
// chained. Neighbouring values go to neighbouring buckets: a scan asks for
// the archive starts of its candidates one after another, so its look-ups
// walk through the index instead of landing anywhere in it (every
// candidate in a run of local headers without an end record asks, and
// finds its bucket empty).
uint32_t markbucket(const MarkRegion* r, int64_t value);

// A local walk of an archive: the positions it reached in order, held in
// the pool at [start, start + n) with room up to start + cap. closed: the
// header at the last position ends every walk that gets there (damaged,
// not a local header, sizes after the data); after: where a walk goes on
// from the last position, when a walk stopped there because that lies past
// its limit (-1: not known). n is 0 for a free chain.
struct ZipChain {
  int64_t after;
  int32_t start, n, cap, closed;
};

// Every chain of local walks. Pool entry e holds position at[e], reached
// step[e] steps after the first position its chain ever had (steps grow
// along a chain, by one between neighbours unless it was thinned), in
// chain owner[e]; it counts only while inside its chain's [start, start+n).
// The positions are found through a hash index: head holds, per bucket,
// its newest entry + 1 (0 for none); next, per entry, the next entry of its
// bucket + 1. It holds exactly one counting entry of each position held
// (a position where one walk ran into another is held twice).
struct ZipWalks {
  // Pool entries usable (room) and the most they may grow to: tests make
  // them smaller; a most under 16 keeps no walks.
  int32_t room, most;
  int32_t top;       // entries [0, top) are taken, by chains or left behind by them
  int32_t chains;    // chain ids [0, chains) were given out, room / 2 at most
  int32_t nfree;     // freeid[0, nfree) are ids given back
  int32_t slotbits;  // head has 2^slotbits buckets, at least room
  int32_t grown;     // the lists below lie in `lists` (head in a block of its own), not in the memory itself
  int32_t held;      // grown: the entries `lists` has room for
  const PageSource* pages;  // where grown lists come from (null: the heap)
  void* lists;              // grown: one block for at, step, owner, next, chain and freeid
  int64_t* at;
  int64_t* step;
  int32_t* owner;
  int32_t* next;
  int32_t* head;
  ZipChain* chain;
  int32_t* freeid;
  ZipChain ownchain[ZIP_CHAINS];
  int32_t ownfreeid[ZIP_CHAINS];
  int64_t ownat[ZIP_LINKS];
  int64_t ownstep[ZIP_LINKS];
  int32_t ownowner[ZIP_LINKS];
  int32_t ownnext[ZIP_LINKS];
  int32_t ownhead[1 << ZIP_SLOT_BITS];
};

// Forgets every walk and gives back what the pool took from the heap
// (identify/zip.cpp). The pool must be zero-initialised or have been reset
// before.
void zipwalksreset(ZipWalks* w);
// Gives back what the pool took from the heap; it must be reset before its
// next use.
void zipwalksrelease(ZipWalks* w);

// The local headers of the blocks that walks read. A header that no chain
// holds is read with its whole block of ZIP_BLOCK bytes (the unit the
// source reads a scattered read in anyway), and every local header that
// begins in the block is kept with the position after its entry: the walks
// of archives whose headers share blocks (archives inside each other's
// data) then read each block once, not once per archive. A block is kept
// only when all of it was read without failure; a position in a kept block
// that no entry holds ends a walk (no header there, or sizes after the
// data), and a header running past the block's end is read alone. Block b
// of the list begins at block[b].at and its entries are [first, first +
// count), in source order; an entry holds its header's offset in the block
// in its low 16 bits and the distance from the header to where its walk
// goes on above them (at most 30 + 2 * 65535 + 2^32 - 1: 33 bits). The
// entries of the block's bytes [256 k, 256 k + 256) begin at first +
// bucket[k].
//
// The memory itself holds ZIP_BLOCKS blocks and ZIP_HEADERS headers (1.1
// MB with the block read); a real disk needs no more. When full, the
// blocks behind the asking call's offset make way once a quarter of them
// lie there; otherwise the list grows on demand (doubling, from the heap)
// up to ZIP_BLOCKS_MOST blocks and ZIP_HEADERS_MOST headers: 8.6 MiB and
// 64 MiB at most, given back by memorelease and on reset. The headers'
// list takes room for its most at its first growth (PageSource) and is
// touched only as far as it is filled. Those hold the
// headers of 320 MiB of the densest interleaving (one every 40 bytes),
// or 1 GiB of blocks. Only past that is a block not kept, and its headers
// read alone. Each scanning thread has a memory of its own.
constexpr int64_t ZIP_BLOCK = 65536;
constexpr int ZIP_HEADERS = 1 << 16;
constexpr int ZIP_HEADERS_MOST = 1 << 23;
constexpr int ZIP_BLOCKS = 1 << 10;
constexpr int ZIP_BLOCKS_MOST = 1 << 14;
struct ZipBlock {
  int64_t at;
  int32_t first, count;
  uint16_t bucket[ZIP_BLOCK / 256 + 1];
};
struct ZipHeaders {
  // Entries and blocks usable (room) and the most they may grow to: tests
  // make them smaller; a most of 0 headers keeps none.
  int32_t room, most;
  int32_t blockroom, blockmost;
  int32_t n, blocks;
  int64_t dropat;  // when full: a call at or past this lets a quarter make way (-1: not yet known)
  ZipBlock* block;      // blockroom
  int32_t* blockslot;   // 2 * blockroom: index of a block + 1, 0 for none
  uint64_t* order;      // blockroom: the blocks in order of position, when full
  uint64_t* entry;      // room
  void* grownblocks;    // the heap block that block, blockslot and order lie in once grown, else null
  void* grownentries;   // the block entry lies in once grown, with room for `entryheld`, else null
  int32_t entryheld;
  const PageSource* pages;  // where grownentries comes from (null: the heap)
  ZipBlock ownblock[ZIP_BLOCKS];
  int32_t ownslot[2 * ZIP_BLOCKS];
  uint64_t ownorder[ZIP_BLOCKS];
  uint64_t ownentry[ZIP_HEADERS];
  uint8_t bytes[ZIP_BLOCK];  // a block read
};

// Forgets every header and gives back what the list took from the heap
// (identify/zip.cpp). The list must be zero-initialised or have been reset
// before.
void zipheadersreset(ZipHeaders* h);
// Gives back what the list took from the heap; it must be reset before its
// next use.
void zipheadersrelease(ZipHeaders* h);

// Answers of the document walker's cross-reference checks, kept by the
// position checked: a run of document headers each followed by many
// trailers asks about the same positions again from every header, and each
// answer is a fact about the bytes there. at: the position; answer: 1 a
// section lies there, 0 none; far: one past the last byte looked at; end:
// one past the bytes fetched for it, in pieces from at on; full: where those
// pieces would have ended had no search limit cut the last one. An entry
// counts only when its generation is the memory's.
constexpr int SECTION_SLOTS = 65536;
struct SectionCheck {
  int64_t at, far, end, full;
  uint32_t generation;
  int32_t answer;
};
struct SectionChecks {
  uint32_t generation;
  SectionCheck slot[SECTION_SLOTS];
};

// What the document walker learnt from reading from `from` to `to` (the
// end of the source, or the first trailer whose number found no room):
// every distinct number that follows a "startxref" there, each with the
// position of the last trailer that carries it. A header at or after from,
// whose search runs to the end of the source, is then told at once when no
// trailer in the stretch can be its own, however many trailers there are;
// it searches on from `to` only.
//
// And every place in [placesfrom, settled) where a check can find a
// cross-reference section, as runs of places lo..hi in source order: each
// "xref" or object header there gives the places from which a check reaches
// it. A place in that stretch outside every run holds no section, so a
// check there needs no read. settled is `to`, or less when the runs found
// no room; then resume is the first keyword not summed up, from which the
// runs go on once those behind the headers make way (-1: none to go on
// from).
//
// Numbers and runs live on the heap, taken at the first summary with room
// for TRAILER_VALUES and SECTION_RUNS and doubled as a stretch needs more,
// up to valuesmost and runsmost (TRAILER_VALUES_MOST and SECTION_RUNS_MOST,
// 40 MiB together at most; tests make them smaller). Past them, the numbers
// stop at the trailer that found no room, and the runs at the keyword.
constexpr int TRAILER_VALUES = 1 << 17;
constexpr int TRAILER_VALUES_MOST = 1 << 20;
constexpr int SECTION_RUNS = 1 << 17;
constexpr int SECTION_RUNS_MOST = 1 << 20;
// Numbers below `reach` are also kept as bits, a header that asks about
// the places after it tests them there and looks up only those whose bit
// is set. The bits come from the heap, as far as the largest number and
// the stretch need and at most TRAILER_BITS_MOST (16 MiB): numbers past them
// are looked up.
constexpr int64_t TRAILER_BITS_MOST = int64_t{1} << 27;
struct TrailerValues {
  int64_t from;  // -1: nothing known
  int64_t to, settled;
  int64_t placesfrom, resume;
  int64_t lastmost;  // the latest trailer of all
  int64_t top;       // the largest number
  int32_t n, runs;
  int32_t room, runroom;          // numbers and runs there is room for
  int32_t valuesmost, runsmost;   // room at most
  int32_t slotbits;               // the hash index has 2^slotbits slots, twice room
  int64_t* value;
  int64_t* last;
  int32_t* slot;  // index into value + 1, 0 for none
  int64_t* lo;
  int64_t* hi;
  int64_t bitsmost;  // numbers kept as bits at most: TRAILER_BITS_MOST (tests make it smaller)
  int64_t reach;     // every number below it is kept as a bit: set when it is held
  int64_t words;     // words of bits taken from the heap, all zero but the held numbers'
  uint64_t* bits;
  // The places summed up, as bits from placesfrom on, made from the runs
  // when a header first needs them after the runs changed, as far as
  // bitsmost: a header then tests 64 places and numbers at a time.
  int32_t placed;  // 0: not made since the runs changed; 1 made; -1 not to be had
  int64_t placewords;
  uint64_t* placebits;
};

struct CarveMemo {
  // Set by the owner before first use and kept by memoreset: where the
  // long lists come from (both null: the heap).
  PageSource pages;
  int64_t size;
  int (*read)(void* context, int64_t offset, uint8_t* dest, uint64_t count);
  void* context;
  MarkRegion pdf;   // trailers
  MarkRegion zip;   // end records, keyed by the archive start they fit
  ZipWalks walks;   // local walks of archives
  ZipHeaders heads; // the local headers of the blocks those walks read
  // Marks met before a region, on their way into it; a keyed region's
  // marks of one value, or its values, while it answers or sorts them.
  Mark spare[ZIP_MARKS];
  Mark pdfmarks[MEMO_MARKS];
  Mark zipmarks[ZIP_MARKS];
  int32_t ziphead[2 * ZIP_MARKS];
  int32_t zipolder[ZIP_MARKS];
  SectionChecks sections;
  TrailerValues trailers;
};

// The index of the slot that holds value, or of the empty one where it
// would go.
int trailerslot(const TrailerValues* t, int64_t value);
// Forgets every value: only the slots of values held are set, and only
// they are emptied.
void trailerforget(TrailerValues* t);
// Room for one more number (the index made anew when it grows), or for
// one more run: 0 when there is none and may be none.
int trailerroom(TrailerValues* t);
int runroom(TrailerValues* t);
// Keeps the values held below `need` (and below bitsmost) as bits too;
// with no more memory to take, as far as the bits already taken reach.
void trailerbits(TrailerValues* t, int64_t need);

// Forgets everything; the next use binds the memory to its view again.
// The memory must be zero-initialised or have been reset before.
void memoreset(CarveMemo* memo);

// Gives back what the memory took from the heap; its owner calls it before
// freeing the memory itself. The memory must be reset before its next use.
void memorelease(CarveMemo* memo);

// The view's memory, emptied first if it was filled through another view;
// null when the view carries none.
CarveMemo* memofor(const SourceView* view);

// Index of the first of the n ascending values that is not below value.
int firstnotbelow(const int64_t* values, int n, int64_t value);

// A search forward over a region of the source in windows of `window`
// bytes, each read with up to `overlap` more, where a walker looks for its
// keywords or records. The walker gives only its tests; the windows, the
// memory of the region and the rule of which positions are settled live in
// rememberedsearch.
enum : int { LOOK_NOTHING, LOOK_MARK, LOOK_EVENT, LOOK_OPEN, LOOK_FAILED };
constexpr int64_t SEARCH_GOON = -1, SEARCH_FAIL = -2;

struct SearchRule {
  int64_t window, overlap;
  int64_t longest;  // the longest keyword or record: what may begin at a position
  BytePairs pairs;  // the first two bytes of every keyword or record
  // The position pos (buf[i], with got bytes read at buf) where one of the
  // pairs begins. LOOK_MARK fills value and reach; LOOK_EVENT is met but not
  // kept; LOOK_OPEN cannot be settled by this search (what follows runs to
  // its limit); LOOK_FAILED a read failed. keep: the memory wants every
  // mark, even those this search no longer needs.
  int (*look)(void* self, const uint8_t* buf, int64_t i, int64_t got, int64_t pos, int keep, Mark* m);
  // What a mark (fresh or remembered), an event or a failed read means for
  // this search: SEARCH_GOON, SEARCH_FAIL, or the position where reading
  // ends with the answer (the walker keeps the answer itself).
  int64_t (*consider)(void* self, int kind, const Mark* m);
};

// Examines every position of [from, limit) in order, window by window as
// reading from `from` places them, until consider ends the search. Gives
// the position that ended it, or -1: nothing found, a stop or a failed
// read. With a region, positions it holds are answered from it and newly
// examined ones are added to it; a call answered from it still reads the
// bytes of the window that holds the answer that were never read, so that
// it meets the failed reads that reading without the memory meets.
// A keyed region's search gives key: consider then ends the search only at
// a mark whose value is key.
int64_t rememberedsearch(const SourceView* view, MarkRegion* region, Mark* spare, int64_t from, int64_t limit,
                         const SearchRule* rule, void* self, const int64_t* key = nullptr);
