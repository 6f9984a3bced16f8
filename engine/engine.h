#pragma once
// What a front end (the window, the command line) sees of the engine: the
// job kinds, the values it shares with the worker, the reports it receives,
// and a few helpers for names and text. A front end fills the settings,
// installs a receiver and runs `scan` on a worker thread (or its own
// thread). The engine's insides are in engine/steps.h.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/texts.h"
#include "identify/catalogue.h"

// ---- Job kinds (values of `job`) -----------------------------------------
constexpr int32_t jobscan = 0;      // scan the source, or resume an earlier scan
constexpr int32_t jobselected = 1;  // restore the records the receiver reports selected
constexpr int32_t joball = 2;       // restore every record
constexpr int32_t jobpreview = 3;   // copy record previewIndex under a preview name
// Load the results of the scan with these settings, exactly as a scan begins
// (reported as MSG_HIT, leaving ready, readyKey and found), and read no
// further: a front end's way to list or restore an earlier scan's finds.
constexpr int32_t jobload = 4;

// ---- Reports (the window's message numbers) ------------------------------
constexpr uint32_t MSG_STATUS = 0x8001;   // payload: const Status*
constexpr uint32_t MSG_UPDATE = 0x8002;   // payload: null; lastPos and the counters changed
constexpr uint32_t MSG_HIT = 0x8003;      // payload: const Hit*; one result, in record order
constexpr uint32_t MSG_DONE = 0x8004;     // posted, the job's very last act
constexpr uint32_t MSG_CLEAR = 0x8005;    // payload: null; scan jobs first: clear the results
constexpr uint32_t MSG_PREVIEW = 0x8006;  // payload: const char16_t* full path of a preview copy
constexpr uint32_t MSG_UNRESTORED = 0x8007;  // payload: const Unrestored*; keepGoing only

// What the front end installs. send is synchronous: the worker waits until it
// returns, so a payload may point into the worker's stack and is valid only
// during the call. post delivers MSG_DONE after the worker has released
// everything. selected answers whether result i is chosen for jobselected
// (1 means chosen, like the window list's answer). Null members are skipped
// (selected: nothing is chosen).
struct Receiver {
  intptr_t (*send)(uint32_t msg, const void* payload);
  void (*post)(uint32_t msg);
  int (*selected)(int64_t i);
};
extern Receiver receiver;

// What a status report carries: the text by name, for a front end that
// speaks the user's language, and the line the window's status shows.
struct Status {
  Text text;
  // The text follows a failed system call: the line ends in " (", the
  // system's name, the call's error code in decimal and ")".
  int32_t numbered;
  // The failed call's error code (lasterror), for a front end that names
  // the system's message for it; 0 when there is none.
  uint32_t code;
  // The Hebrew form, then the code as numbered says.
  const char16_t* line;
};

// ---- Records on the destination ------------------------------------------

// One find, the same 24 bytes in memory, in "hits.dat" and in MSG_HIT.
struct Hit {
  int64_t offset;
  int64_t length;
  uint32_t type;   // exactly one type bit
  uint32_t check;  // check word over the first 20 bytes (engine/steps.h)
};
static_assert(sizeof(Hit) == 24, "a result record is 24 bytes on disk");

// A find that a restore with keepGoing passed over, and why.
struct Unrestored {
  int64_t number;          // its record number
  int64_t offset;          // where it starts on the source
  Text reason;  // it cannot be read, or it has changed
};

// ---- Sizes -----------------------------------------------------------------
constexpr size_t TEXTMAX = 1024;              // every path and text buffer, in UTF-16 units

// ---- Shared values (see the receiver rules above for who reads them when) ---
// Written by the front end before a job starts, read by the worker:
extern int32_t job;
extern char16_t src[TEXTMAX];  // the source as the user gave it
extern char16_t dst[TEXTMAX];  // the destination folder
extern uint32_t mask;          // selected type bits
extern int32_t fast;           // test only multiples of 512
extern int32_t skip;           // pass over unreadable sectors instead of stopping
extern int32_t allowLive;      // consent to read the running system's drive
// Threads that test and identify (1: the scan loop alone).
extern int32_t threads;
extern int64_t previewIndex;
// Restore jobs: a find that cannot be read or has changed is reported
// (MSG_UNRESTORED) and the job goes on with the next, instead of ending.
extern int32_t keepGoing;
// Written by the front end at any time; polled by the worker:
extern std::atomic<int32_t> stopping;
// Written by the worker, read by the front end during a send or after MSG_DONE:
extern int64_t lastPos, driveSize, found, recovered, errors;
extern int64_t unrestored;  // finds a keepGoing restore passed over
extern int32_t ready;
extern int32_t completed;  // the last job reached its end (neither failed nor stopped)
extern uint64_t readyKey;
extern char16_t session[TEXTMAX];  // full path of the per-source folder; empty when none

// ---- The job -------------------------------------------------------------

// The worker's function: runs the one job `job` from start to end, then
// posts MSG_DONE. Ignores its parameter; returns 0.
uint32_t scan(void* parameter);

// ---- Reports -------------------------------------------------------------
int canceled(void* context = nullptr);  // the current value of stopping

// ---- Before and after a job ------------------------------------------------
// Whether a scan with the current settings gets as far as its per-source
// folder: src opens as a source (it is closed again at once) and dst is not
// too long. A front end that makes the destination folder for the user asks
// this first, so that a mistyped source or an overlong path leaves nothing.
int destworthmaking();
// The identity of the last job's source (an image's full path, a drive's
// persistent name); empty when none was opened.
const char16_t* sourceidentity();

// ---- Helpers -------------------------------------------------------------
// Digits of value in base (2..36), upper case, no leading zeros, NUL
// terminated; returns a pointer to the NUL.
char16_t* num(char16_t* out, uint64_t value, int base);
// prefix + offset in upper-case hexadecimal + "." + ext(type); out holds TEXTMAX units.
void filename(char16_t* out, uint64_t value, uint32_t type, const char16_t* prefix);
// Equality ignoring the case of a to z only.
int same(const char16_t* a, const char16_t* b);

// ---- Text at the system's edge -------------------------------------------
// UTF-8 to UTF-16 into out (cap units with the NUL); 0 when it does not fit
// or the input is not valid UTF-8.
int toutf16(const char* in, char16_t* out, size_t cap);
// UTF-16 to UTF-8 into out (cap bytes with the NUL); 0 when it does not fit
// or the input holds a lone surrogate.
int toutf8(const char16_t* in, char* out, size_t cap);
