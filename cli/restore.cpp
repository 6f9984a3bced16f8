// quillmarsh restore and preview: load the results of the scan with these
// settings (as list does), then copy the chosen finds out of the source.
#include "cli/restore.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>

extern char** environ;

namespace {

// Kept at file level so chosen, a plain function with no captures, can consult it; restorecommand
// clears and refills it on each run.
std::set<int64_t> chosenset;

// The list box's answer for jobselected: 1 for each number the user gave.
int chosen(int64_t i) { return chosenset.count(i) ? 1 : 0; }

// A find number: decimal digits only, no sign, no overflow.
int findnumber(const std::string& s, int64_t* out) {
  // At most 18 digits keeps v below 10^18, inside int64_t, so no per-digit overflow check is
  // needed; "007" reads as 7.
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return 1;
}

int checkrange(int64_t n, std::string* err) {
  // found comes from loadresults, so this only holds after the results are loaded; n is never
  // negative, as findnumber takes no sign.
  if (n < found) return 1;
  *err = "there is no find number " + std::to_string(n) + "; this scan has " + std::to_string(found) +
         (found == 1 ? " find (numbered from 0)" : " finds (numbered from 0)");
  return 0;
}

}  // namespace

// xdg-open hands the file to the desktop's viewer for its type.
int openviewer(const std::string& path) {
  pid_t pid;
  char prog[] = "xdg-open";
  std::string arg = path;
  char* args[] = {prog, arg.data(), nullptr};
  // posix_spawnp looks xdg-open up on PATH, and the child gets this process's environment.
  if (posix_spawnp(&pid, prog, nullptr, nullptr, args, environ) != 0) return 0;
  int status = 0;
  // A wait cut short by a signal is retried; any other error counts as failure.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int restorecommand(int argc, char** argv, int (*usage)(const std::string&)) {
  Options o;
  std::string err;
  if (!parseoptions(argc, argv, 2, {"--all", "--keep-going"}, &o, &err)) return usage(err);
  if (o.json) return usage("--json belongs to list");
  if (o.skip) return usage("--skip-unreadable belongs to scan");
  int all = 0, goon = 0;
  chosenset.clear();
  for (const std::string& a : o.rest) {
    int64_t n = 0;
    if (a == "--all")
      all = 1;
    else if (a == "--keep-going")
      goon = 1;
    else if (findnumber(a, &n))
      chosenset.insert(n);
    else
      return usage("not a find number: " + a);
  }
  // Duplicate numbers have already collapsed in the set, so each find is restored once.
  if (all && !chosenset.empty()) return usage("give either --all or find numbers, not both");
  if (!all && chosenset.empty()) return usage("restore needs --all or the numbers of the finds (see list)");
  if (!settings(o, &err)) return usage(err);
  int looked = loadresults(o.dest);
  if (looked != EXIT_DONE) return looked;
  for (int64_t n : chosenset)
    if (!checkrange(n, &err)) return usage(err);

  // The selection callback and keepGoing are set only around this job and reset after it, so a
  // later job sees neither.
  receiver.selected = chosen;
  keepGoing = goon;
  int code = runjob(all ? joball : jobselected);
  keepGoing = 0;
  receiver.selected = nullptr;
  // The count and the session are printed even when the job failed, as long as some finds were
  // recovered.
  if (code == EXIT_DONE || recovered > 0)
    std::printf("%lld\t%s\n", static_cast<long long>(recovered), utf8(session).c_str());
  if (code == EXIT_DONE && !printer.unrestored.empty()) {
    // What failed, once more at the end, where a long restore's user looks.
    std::string numbers;
    for (const auto& u : printer.unrestored) numbers += (numbers.empty() ? "" : ", ") + std::to_string(u.number);
    std::fprintf(stderr, texts().summary, static_cast<long long>(printer.unrestored.size()), numbers.c_str());
    std::fputc('\n', stderr);
    // Finds that failed to restore turn a finished job into a failure exit.
    return EXIT_FAILED;
  }
  return code;
}

int previewcommand(int argc, char** argv, int (*usage)(const std::string&)) {
  Options o;
  std::string err;
  if (!parseoptions(argc, argv, 2, {"--open"}, &o, &err)) return usage(err);
  if (o.json) return usage("--json belongs to list");
  if (o.skip) return usage("--skip-unreadable belongs to scan");
  int open = 0;
  int64_t n = -1;
  // n keeps the last number given and numbers counts them, so exactly one must appear.
  int numbers = 0;
  for (const std::string& a : o.rest) {
    if (a == "--open")
      open = 1;
    else if (findnumber(a, &n))
      numbers++;
    else
      return usage("not a find number: " + a);
  }
  if (numbers != 1) return usage("preview needs exactly one find number (see list)");
  if (!settings(o, &err)) return usage(err);
  int looked = loadresults(o.dest);
  if (looked != EXIT_DONE) return looked;
  if (!checkrange(n, &err)) return usage(err);

  previewIndex = n;
  // Clearing it first means the printed path and the one handed to the viewer come from this job
  // only.
  printer.preview.clear();
  int code = runjob(jobpreview);
  if (code != EXIT_DONE) return code;
  std::printf("%s\n", printer.preview.c_str());
  // Flushed so the path is out before the viewer starts and writes anything of its own.
  std::fflush(stdout);
  if (open && !openviewer(printer.preview)) {
    std::fprintf(stderr, "quillmarsh: xdg-open could not open %s\n", printer.preview.c_str());
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}
