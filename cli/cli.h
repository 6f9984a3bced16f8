#pragma once
// Pieces of the command line that every command shares: the settings of a
// scan, the receiver that prints the engine's reports, and running one job.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

// Exit codes a script can trust.
constexpr int EXIT_DONE = 0;      // the job completed
constexpr int EXIT_FAILED = 1;    // the job failed; its text was printed
constexpr int EXIT_USAGE = 2;     // the command line was wrong
constexpr int EXIT_STOPPED = 130; // stopped by Ctrl-C (or a stop request); resumable

struct Options {
  std::string source, dest;
  uint32_t mask = TYPE_ALL;
  int fast = 0, skip = 0, allowLive = 0, json = 0;
  int threads = 0;  // --threads N; 0: not given (1)
  std::vector<std::string> rest;  // arguments that are not settings, in order
};

// Parses args[first..] into o: SOURCE DEST, the scan settings and --json;
// anything else starting with "--" is returned in o->rest only when the
// command lists it in extra (e.g. "--all"). On a usage error returns 0 and
// sets *err.
int parseoptions(int argc, char** argv, int first, const std::vector<std::string>& extra, Options* o, std::string* err);
// Type names: the five categories, "all", and the single types by extension
// (jpeg for jpg too). 0 when a name is unknown.
uint32_t parsetypes(const std::string& list);
// Fills the engine's settings from o; 0 (and *err) when a path cannot be held.
int settings(const Options& o, std::string* err);

// Printing of reports. When quiet, status texts are kept but not printed
// and finds are kept instead of printed (list prints its own lines).
struct Printer {
  int quiet = 0;
  std::vector<std::string> texts;  // every status text of the job, UTF-8
  std::vector<Hit> hits;  // every MSG_HIT of a quiet job, in order
  std::string preview;    // path of the preview copy (MSG_PREVIEW), UTF-8
  struct Skipped {
    int64_t number, offset;
    std::string reason;
  };
  std::vector<Skipped> unrestored;  // every MSG_UNRESTORED of the job
};
extern Printer printer;

// Runs one job of the given kind on this thread with the printing receiver
// installed and Ctrl-C as the stop request. Returns an exit code.
int runjob(int32_t kind);
// Ctrl-C (and SIGTERM) becomes a stop request from the program's first
// moment on: a signal before a job starts stops that job before it opens
// anything.
void catchsignals();
// After a scan job: notes in its per-source folder which source and
// settings it belongs to ("source.txt"), unless that is there already.
void notesource();
// Loads the results of the scan with the settings given (a load job, quiet)
// without making anything: leaves ready, readyKey and found, and
// printer.hits. Otherwise prints why not (for no results of this source and
// these settings in dest while dest holds results of the same source and
// settings under another key: that the source changed since its scan) and
// returns the exit code.
int loadresults(const std::string& dest);

std::string utf8(const char16_t* s);

// The command line's own texts, in the user's language (format strings).
struct CliTexts {
  const char* unrestored;  // number, offset, reason: a find restore --keep-going passed over
  const char* summary;     // count, the numbers: what restore --keep-going could not restore
};
const CliTexts& texts();
std::string unrestoredline(int64_t number, int64_t offset, const std::string& reason);
// "Recovered_…" name of a record, as the window's list shows it.
std::string listname(const Hit& h);
