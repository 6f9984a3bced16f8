// quillmarsh: scan a drive or disk image for lost files, list what a scan
// found. Data goes to stdout; progress and messages to stderr.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cli/cli.h"
#include "cli/gallery.h"
#include "cli/meta.h"
#include "cli/records.h"
#include "cli/restore.h"

namespace {

// Printed to stdout for --help and to stderr after a usage error, so a help request can be piped
// while a mistaken command leaves stdout empty.
const char* const USAGE =
    "usage:\n"
    "  quillmarsh scan SOURCE DEST [--types LIST] [--fast] [--skip-unreadable] [--threads N]\n"
    "  quillmarsh list SOURCE DEST [--types LIST] [--fast] [--json]\n"
    "  quillmarsh restore SOURCE DEST [--types LIST] [--fast] [--keep-going] (--all | N...)\n"
    "  quillmarsh preview SOURCE DEST [--types LIST] [--fast] N [--open]\n"
    "  quillmarsh gallery SOURCE DEST [--types LIST] [--fast] [--open]\n"
    "  quillmarsh --help | --version\n"
    "\n"
    "SOURCE is a disk image file or a block device (read only, never written).\n"
    "DEST is a folder on another disk; the scan keeps its index and checkpoint in\n"
    "DEST/Quillmarsh_<key>. Scanning again with the same SOURCE, DEST, types and\n"
    "--fast resumes where the last scan stopped; list shows what it found.\n"
    "restore copies finds (by list's numbers) into that folder as\n"
    "Recovered_<offset>.<ext>; preview writes Preview_<offset>.<ext> and prints\n"
    "its path (--open shows it with xdg-open). gallery writes gallery.html (every\n"
    "find as a card, with thumbnails in thumbs/) into that folder and prints its\n"
    "path. Give them the scan's settings.\n"
    "restore stops at the first find that cannot be read or has changed;\n"
    "--keep-going reports it and goes on, and exits 1 at the end if any failed.\n"
    "\n"
    "  --types LIST        music,pictures,videos,documents,zip (default: all), or\n"
    "                      single types: jpeg,png,gif,webp,bmp,mp3,wav,flac,...\n"
    "  --fast              test only every 512th byte\n"
    "  --skip-unreadable   pass over unreadable sectors instead of stopping\n"
    "  --threads N         N threads test and identify ahead of the scan (default 1);\n"
    "                      the finds are the same whatever N\n"
    "  --allow-system-drive  allow reading the disk the running system is on\n"
    "  --json              list: one JSON object per line\n"
    "\n"
    "list prints number, offset, length, type, name and what the find's own bytes\n"
    "say (size, length, date, camera, tags, title, pages), tab separated.\n"
    "\n"
    "Ctrl-C stops a scan at a checkpoint; exit codes: 0 done, 1 failed, 2 usage, 130 stopped.\n"
    "Messages follow the locale (Hebrew or English); see quillmarsh(1) for the whole manual.\n"
    "\n"
    "example:\n"
    "  quillmarsh scan sample/sample.img /tmp/out --types pictures,documents\n";

// An empty err prints the text alone, as when no command is given; every caller returns this
// result, so each argument mistake exits with EXIT_USAGE.
int usage(const std::string& err) {
  if (!err.empty()) std::fprintf(stderr, "quillmarsh: %s\n", err.c_str());
  std::fputs(USAGE, stderr);
  return EXIT_USAGE;
}

// Each rejection returns through usage before anything is opened or created, so a bad option never
// touches SOURCE or DEST.
int scancommand(int argc, char** argv) {
  Options o;
  std::string err;
  if (!parseoptions(argc, argv, 2, {}, &o, &err)) return usage(err);
  if (!o.rest.empty()) return usage("unexpected argument " + o.rest[0]);
  // Scan prints no listing, so --json is refused here rather than silently ignored.
  if (o.json) return usage("--json belongs to list");
  if (!settings(o, &err)) return usage(err);
  // DEST is made for the user, but only for a source that opens and a
  // path the job will take: a mistyped source or an overlong destination
  // must leave nothing behind. The job reports what still fails.
  if (canceled()) return EXIT_STOPPED;  // Ctrl-C already: nothing is made or opened
  // Only a non-empty DEST is made, and only when destworthmaking agrees; the error_code overload
  // keeps a failure here from throwing, and ec is not looked at.
  if (!o.dest.empty() && destworthmaking()) {
    std::error_code ec;
    std::filesystem::create_directories(o.dest, ec);
  }
  // The exit code is the job's own, and notesource runs after the job whatever that code is.
  int code = runjob(jobscan);
  notesource();
  return code;
}

// Loads the scan's saved results from DEST and prints one line per find; any code other than
// EXIT_DONE from loadresults is returned as is and nothing is printed.
int listcommand(int argc, char** argv) {
  Options o;
  std::string err;
  if (!parseoptions(argc, argv, 2, {}, &o, &err)) return usage(err);
  if (!o.rest.empty()) return usage("unexpected argument " + o.rest[0]);
  if (o.skip) return usage("--skip-unreadable belongs to scan");
  if (!settings(o, &err)) return usage(err);
  int code = loadresults(o.dest);
  if (code != EXIT_DONE) return code;
  // What each find's own bytes say; a source that cannot be opened again
  // leaves every find without it, and the listing goes on.
  SourceBytes source;
  // One open decides for the whole listing whether any bytes are read; when it fails each find
  // gets an empty Meta, whose fields metatext and metajson leave out.
  int readable = source.open();
  // The number printed is the index into printer.hits, counting from 0.
  for (size_t i = 0; i < printer.hits.size(); i++) {
    const Hit& h = printer.hits[i];
    Meta m = readable ? readmeta(source.record(h), h.type) : Meta{};
    // The name goes through jsonquote and metajson brings its own leading commas, so each JSON
    // line is one complete object; in the tab form metatext has already turned tabs and newlines
    // into spaces.
    if (o.json)
      std::printf("{\"number\":%zu,\"offset\":%lld,\"length\":%lld,\"type\":\"%s\",\"name\":%s%s}\n", i,
                  static_cast<long long>(h.offset), static_cast<long long>(h.length), ext(h.type),
                  jsonquote(listname(h)).c_str(), metajson(m).c_str());
    else
      std::printf("%zu\t%lld\t%lld\t%s\t%s\t%s\n", i, static_cast<long long>(h.offset),
                  static_cast<long long>(h.length), ext(h.type), listname(h).c_str(), metatext(m).c_str());
  }
  return EXIT_DONE;
}

}  // namespace

// Signal handling is set up before any command runs; help and version are answered before any
// options are parsed, and each command's return value becomes the exit code.
int main(int argc, char** argv) {
  catchsignals();
  if (argc < 2) return usage("");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(USAGE, stdout);
    return EXIT_DONE;
  }
  if (cmd == "--version") {
    std::printf("quillmarsh %s\n", QM_VERSION);
    return EXIT_DONE;
  }
  if (cmd == "scan") return scancommand(argc, argv);
  if (cmd == "list") return listcommand(argc, argv);
  // These commands get usage itself, so their argument errors print the same text and exit with
  // the same code.
  if (cmd == "restore") return restorecommand(argc, argv, usage);
  if (cmd == "preview") return previewcommand(argc, argv, usage);
  if (cmd == "gallery") return gallerycommand(argc, argv, usage);
  // Anything else, including an option given in place of a command, is a usage error.
  return usage("unknown command " + cmd);
}
