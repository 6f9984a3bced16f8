#include "cli/cli.h"

#include "cli/lang.h"

#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "cli/lang.h"

Printer printer;

namespace {

struct Named {
  const char* name;
  uint32_t bits;
};
const Named NAMES[] = {
    {"all", TYPE_ALL},        {"music", CAT_MUSIC}, {"pictures", CAT_PICTURES}, {"videos", CAT_VIDEOS},
    {"documents", CAT_DOCUMENTS}, {"zip", CAT_ZIP}, {"jpeg", TYPE_JPEG},
};

// Progress on stderr: redrawn in place on a terminal, a plain line now and
// then otherwise.
struct Progress {
  int tty = 0;
  int drawn = 0;  // a bar is on the terminal's last line
  std::chrono::steady_clock::time_point start, lastdraw;
  int64_t startpos = -1;
} progress;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void clearbar() {
  if (progress.drawn) {
    std::fputs("\r\x1b[K", stderr);
    progress.drawn = 0;
  }
}

void drawprogress(int final) {
  auto now = std::chrono::steady_clock::now();
  if (progress.startpos < 0) {
    progress.startpos = lastPos;
    progress.start = now;
    progress.lastdraw = now - std::chrono::seconds(10);
  }
  double gap = seconds(now - progress.lastdraw);
  // A few redraws a second on a terminal; a line every few seconds in a log.
  if (!final && gap < (progress.tty ? 0.25 : 5.0)) return;
  if (driveSize <= 0) return;
  progress.lastdraw = now;
  double el = seconds(now - progress.start);
  double mb = 1048576.0;
  double rate = el > 0 ? static_cast<double>(lastPos - progress.startpos) / mb / el : 0;
  char eta[32] = "--:--";
  if (rate > 0) {
    long s = static_cast<long>(static_cast<double>(driveSize - lastPos) / mb / rate);
    std::snprintf(eta, sizeof eta, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  }
  double pct = static_cast<double>(lastPos) * 100.0 / static_cast<double>(driveSize);
  char line[256];
  std::snprintf(line, sizeof line, "%6.2f%%  %.0f / %.0f MB  %.1f MB/s  left %s  finds %lld  errors %lld", pct,
                static_cast<double>(lastPos) / mb, static_cast<double>(driveSize) / mb, rate, eta,
                static_cast<long long>(found), static_cast<long long>(errors));
  if (progress.tty) {
    int width = 40;
    int fill = static_cast<int>(pct / 100.0 * width);
    char bar[64];
    for (int i = 0; i < width; i++) bar[i] = i < fill ? '#' : '.';
    bar[width] = 0;
    std::fprintf(stderr, "\r\x1b[K[%s] %s", bar, line);
    progress.drawn = 1;
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  std::fflush(stderr);
}

intptr_t send(uint32_t msg, const void* payload) {
  switch (msg) {
    case MSG_STATUS:
      printer.texts.push_back(statusline(*static_cast<const Status*>(payload), userlanguage()));
      if (!printer.quiet) {
        std::fflush(stdout);
        clearbar();
        std::fprintf(stderr, "%s\n", printer.texts.back().c_str());
      }
      break;
    case MSG_UPDATE:
      // The finds listed since the last update go out together: a disk full
      // of small files lists thousands a second. Whatever goes to stderr
      // comes after them, as it came after them.
      if (!printer.quiet) {
        std::fflush(stdout);
        drawprogress(0);
      }
      break;
    case MSG_HIT: {
      const Hit& h = *static_cast<const Hit*>(payload);
      // A scan prints its finds and has no use for them afterwards; keeping
      // a disk's worth of them (hundreds of thousands of small files) costs
      // as much as the scan's own work per find.
      if (printer.quiet) printer.hits.push_back(h);
      if (!printer.quiet) {
        clearbar();
        std::printf("%s    |    %llu KB\n", listname(h).c_str(),
                    static_cast<unsigned long long>((static_cast<uint64_t>(h.length) + 1023) / 1024));
      }
      break;
    }
    case MSG_CLEAR:
      printer.hits.clear();
      break;
    case MSG_PREVIEW:
      printer.preview = utf8(static_cast<const char16_t*>(payload));
      break;
    case MSG_UNRESTORED: {
      const Unrestored& u = *static_cast<const Unrestored*>(payload);
      printer.unrestored.push_back({u.number, u.offset, utf8(form(u.reason, userlanguage()))});
      if (!printer.quiet) {
        std::fflush(stdout);
        clearbar();
        std::fprintf(stderr, "%s\n", unrestoredline(u.number, u.offset, printer.unrestored.back().reason).c_str());
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

void post(uint32_t) {}

volatile sig_atomic_t interrupted = 0;

void onsignal(int) {
  interrupted = 1;
  stopping.store(1);
  // A second Ctrl-C ends the program at once; the checkpoint on disk stays valid.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

}  // namespace

std::string unrestoredline(int64_t number, int64_t offset, const std::string& reason) {
  char line[512];
  std::snprintf(line, sizeof line, texts().unrestored, static_cast<long long>(number), static_cast<long long>(offset),
                reason.c_str());
  return line;
}

const CliTexts& texts() {
  static const CliTexts english = {
      "find %lld at offset %lld was not restored: %s",
      "%lld of the chosen finds were not restored: %s",
  };
  static const CliTexts hebrew = {
      "ממצא %lld בהיסט %lld לא שוחזר: %s",
      "%lld מהממצאים שנבחרו לא שוחזרו: %s",
  };
  return userlanguage() == Lang::hebrew ? hebrew : english;
}

std::string utf8(const char16_t* s) {
  static char out[TEXTMAX * 4];
  if (!toutf8(s, out, sizeof out)) return "?";
  return out;
}

std::string listname(const Hit& h) {
  char16_t name[TEXTMAX];
  filename(name, static_cast<uint64_t>(h.offset), h.type, u"Recovered_");
  return utf8(name);
}

uint32_t parsetypes(const std::string& list) {
  uint32_t m = 0;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string w = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    uint32_t bits = 0;
    for (const Named& n : NAMES)
      if (w == n.name) bits = n.bits;
    for (uint32_t b = 1; bits == 0 && b <= TYPE_MOV; b <<= 1)
      if (w == ext(b)) bits = b;
    if (bits == 0) return 0;
    m |= bits;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return m;
}

int parseoptions(int argc, char** argv, int first, const std::vector<std::string>& extra, Options* o,
                 std::string* err) {
  std::vector<std::string> places;
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--fast") {
      o->fast = 1;
    } else if (a == "--skip-unreadable") {
      o->skip = 1;
    } else if (a == "--threads" || a.rfind("--threads=", 0) == 0) {
      std::string v;
      if (a == "--threads") {
        if (i + 1 >= argc) {
          *err = "--threads needs a number, e.g. --threads 4";
          return 0;
        }
        v = argv[++i];
      } else {
        v = a.substr(10);
      }
      int n = 0;
      for (char c : v) n = (n >= 0 && c >= '0' && c <= '9' && n < 1000) ? n * 10 + (c - '0') : -1;
      if (v.empty() || n < 1 || n > 256) {
        *err = "--threads takes a number from 1 to 256, not " + v;
        return 0;
      }
      o->threads = n;
    } else if (a == "--allow-system-drive") {
      o->allowLive = 1;
    } else if (a == "--json") {
      o->json = 1;
    } else if (a == "--types" || a.rfind("--types=", 0) == 0) {
      std::string v;
      if (a == "--types") {
        if (i + 1 >= argc) {
          *err = "--types needs a list, e.g. --types music,pictures";
          return 0;
        }
        v = argv[++i];
      } else {
        v = a.substr(8);
      }
      o->mask = parsetypes(v);
      if (o->mask == 0) {
        *err = "unknown type in --types " + v + " (music, pictures, videos, documents, zip, all, or jpeg, png, mp3, ...)";
        return 0;
      }
    } else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      bool ok = false;
      for (const auto& e : extra) ok = ok || a == e;
      if (!ok) {
        *err = "unknown option " + a;
        return 0;
      }
      o->rest.push_back(a);
    } else if (places.size() < 2) {
      places.push_back(a);
    } else {
      o->rest.push_back(a);
    }
  }
  if (places.size() < 2) {
    *err = "SOURCE and DEST are needed";
    return 0;
  }
  o->source = places[0];
  o->dest = places[1];
  return 1;
}

int settings(const Options& o, std::string* err) {
  if (!toutf16(o.source.c_str(), src, TEXTMAX)) {
    *err = "SOURCE is too long or not UTF-8";
    return 0;
  }
  if (!toutf16(o.dest.c_str(), dst, TEXTMAX)) {
    *err = "DEST is too long or not UTF-8";
    return 0;
  }
  mask = o.mask;
  fast = o.fast;
  skip = o.skip;
  // The scan loop alone unless asked: the scan threads give the same finds
  // but do not yet make a scan faster (the boundary probing of every find
  // is still the loop's own work).
  threads = o.threads > 0 ? o.threads : 1;
  allowLive = o.allowLive;
  return 1;
}

namespace {
// What "source.txt" in a per-source folder holds: the source's identity and
// the settings that shape a scan, so that a later look at results can tell
// a source that changed since its scan from one that was never scanned.
std::string identity() {
  char line[64];
  std::snprintf(line, sizeof line, "\ntypes %X\nfast %d\n", mask, fast ? 1 : 0);
  return utf8(sourceidentity()) + line;
}


// Whether a per-source folder in dest (other than the one of the current
// key, which does not exist) was made by a scan of this same source with
// these same settings.
int changedsince(const std::string& dest) {
  DIR* d = opendir(dest.c_str());
  if (!d) return 0;
  std::string want = identity();
  int same = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("Quillmarsh_", 0) != 0) continue;
    int f = open((dest + "/" + n + "/source.txt").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) continue;
    char buf[TEXTMAX * 4 + 64];
    ssize_t got = read(f, buf, sizeof buf);
    close(f);
    if (got > 0 && std::string(buf, static_cast<size_t>(got)) == want) same = 1;
  }
  closedir(d);
  return same;
}
}  // namespace

void notesource() {
  if (session[0] == 0) return;
  std::string path = utf8(session) + "/source.txt";
  int f = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f < 0) return;  // already there, or the folder is gone: the scan's own files are what count
  std::string text = identity();
  ssize_t put = write(f, text.data(), text.size());
  (void)put;
  close(f);
}

int loadresults(const std::string& dest) {
  printer.quiet = 1;
  int code = runjob(jobload);
  printer.quiet = 0;
  if (ready) return EXIT_DONE;
  if (code == EXIT_STOPPED && interrupted) return EXIT_STOPPED;
  std::string failure = printer.texts.empty() ? "" : printer.texts.back();
  if (failure == utf8(form(TX_NORESULTS, userlanguage())) && changedsince(dest))
    failure = utf8(form(TX_SOURCECHANGED, userlanguage()));
  std::fprintf(stderr, "%s\n", failure.c_str());
  return EXIT_FAILED;
}

void catchsignals() {
  struct sigaction sa {};
  sa.sa_handler = onsignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Started with them blocked (a parent's mask is inherited), a Ctrl-C
  // already pending arrives now, and later ones are not lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int runjob(int32_t kind) {
  progress = Progress{};
  printer.texts.clear();
  printer.unrestored.clear();
  progress.tty = isatty(2);
  receiver.send = send;
  receiver.post = post;
  job = kind;
  // A Ctrl-C before the job began: nothing is opened, nothing to save.
  if (interrupted) return EXIT_STOPPED;
  stopping.store(0);
  scan(nullptr);
  std::fflush(stdout);
  clearbar();
  if (!printer.quiet && driveSize > 0) {
    progress.tty = 0;  // the last figures stay as a plain line
    drawprogress(1);
  }
  if (completed) return EXIT_DONE;
  return canceled() ? EXIT_STOPPED : EXIT_FAILED;
}
