// quillmarsh gallery: loads the scan's results (as list does), reads each
// find's metadata, makes the missing thumbnails inside the per-source
// folder's thumbs/, and writes gallery.html beside them.
#include "cli/gallery.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/lang.h"
#include "cli/meta.h"
#include "cli/records.h"
#include "cli/restore.h"
#include "cli/thumb.h"
#include "engine/platform.h"
#include "engine/unreadable.h"

namespace {

constexpr int THUMB_SIDE = 160;

struct PageText {
  const char* key;
  const char* english;
  const char* hebrew;
};
// Everything the page says, in the user's language.
const PageText TEXTS[] = {
    {"title", "Quillmarsh: what the scan found", "Quillmarsh: מה שהסריקה מצאה"},
    {"summary", "{n} finds on {size}.", "{n} ממצאים ב-{size}."},
    {"unreadable", "{n} unreadable stretches were passed over.", "{n} מקטעים שלא ניתן היה לקרוא דולגו."},
    {"allread", "The scan met no unreadable stretch.", "הסריקה לא נתקלה בקטע שאינו קריא."},
    {"category", "Category", "קטגוריה"},
    {"type", "Type", "סוג"},
    {"sort", "Sort by", "מיון לפי"},
    {"search", "Search", "חיפוש"},
    {"all", "All", "הכול"},
    {"music", "Music", "מוזיקה"},
    {"pictures", "Pictures", "תמונות"},
    {"videos", "Videos", "סרטונים"},
    {"documents", "Documents", "מסמכים"},
    {"zip", "Archives", "ארכיונים"},
    {"byoffset", "Place on the source", "מיקום במקור"},
    {"bysize", "Size", "גודל"},
    {"bydate", "Date taken", "תאריך צילום"},
    {"shown", "{n} of {all} shown", "מוצגים {n} מתוך {all}"},
    {"page", "page {p} of {all}", "עמוד {p} מתוך {all}"},
    {"previous", "Previous", "הקודם"},
    {"next", "Next", "הבא"},
    {"selpage", "Choose this page", "בחר את העמוד"},
    {"selnone", "Choose none", "נקה בחירה"},
    {"copy", "Copy command", "העתק פקודה"},
    {"choose", "Tick finds to build the restore command", "סמן ממצאים כדי לבנות את פקודת השחזור"},
    {"at", "at", "במיקום"},
    {"length", "length", "משך"},
    {"taken", "taken", "צולם"},
    {"pages", "pages", "עמודים"},
    {"restored", "restored", "שוחזר"},
    {"nothumb", "no picture", "אין תמונה"},
    {"nopicture", "this picture does not decode", "לא ניתן לפענח את התמונה"},
};

// A word for a shell: quoted when it holds anything but plain characters.
std::string shellword(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=:,@") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A --types list that names the same mask (so the same scan): whole
// categories by name, the remaining types by extension.
std::string typelist(uint32_t m) {
  if (m == TYPE_ALL) return "all";
  std::string out;
  const std::pair<const char*, uint32_t> cats[] = {{"music", CAT_MUSIC},       {"pictures", CAT_PICTURES},
                                                   {"videos", CAT_VIDEOS},     {"documents", CAT_DOCUMENTS},
                                                   {"zip", CAT_ZIP}};
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ',';
    out += name;
  };
  for (const auto& [name, bits] : cats)
    if ((m & bits) == bits) {
      add(name);
      m &= ~bits;
    }
  for (uint32_t b = 1; b <= TYPE_MOV; b <<= 1)
    if (m & b) add(b == TYPE_JPEG ? "jpeg" : ext(b));
  return out;
}

int category(uint32_t type) {
  const uint32_t cats[] = {CAT_MUSIC, CAT_PICTURES, CAT_VIDEOS, CAT_DOCUMENTS, CAT_ZIP};
  for (int i = 0; i < 5; i++)
    if (type & cats[i]) return i;
  return 4;
}

std::string hexof(int64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
  return b;
}

// A folder's entries, reached by name relative to the folder opened once:
// a link never counts and is never followed.
struct Folder {
  int fd = -1;
  explicit Folder(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
  // A regular file with something in it: a file cut to nothing by a crash
  // is made again.
  int has(const std::string& name) const {
    struct stat st;
    return fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  // Writes bytes as name: under a temporary name first, then renamed, so
  // that an interrupted run never leaves half a file that a later run would
  // take as made. Thumbnails are not synced one by one: one lost in a crash
  // is simply made again.
  int write(const std::string& name, const void* bytes, size_t size) const {
    std::string tmp = name + ".part";
    unlinkat(fd, tmp.c_str(), 0);
    int f = openat(fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (f < 0) return 0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(f, p + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    int ok = ::close(f) == 0 && done == size && renameat(fd, tmp.c_str(), fd, name.c_str()) == 0;
    if (!ok) unlinkat(fd, tmp.c_str(), 0);
    return ok;
  }
};

void thumbprogress(size_t done, size_t total, int tty, int final) {
  // A redraw every 64 pictures: enough to see it move, cheap with 100,000.
  if (!tty || total == 0 || (!final && done % 64 != 0 && done != total)) return;
  int width = 40, fill = static_cast<int>(done * width / total);
  std::string bar(static_cast<size_t>(fill), '#');
  bar.append(static_cast<size_t>(width - fill), '.');
  std::fprintf(stderr, "\r\x1b[K[%s] thumbnails %zu / %zu", bar.c_str(), done, total);
  if (final) std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

}  // namespace

int gallerycommand(int argc, char** argv, int (*usage)(const std::string&)) {
  Options o;
  std::string err;
  if (!parseoptions(argc, argv, 2, {"--open"}, &o, &err)) return usage(err);
  if (o.json) return usage("--json belongs to list");
  if (o.skip) return usage("--skip-unreadable belongs to scan");
  int open = 0;
  for (const std::string& a : o.rest) {
    if (a == "--open")
      open = 1;
    else
      return usage("unexpected argument " + a);
  }
  if (!settings(o, &err)) return usage(err);
  // Loading makes no folder: with no scan for these settings, or a source
  // changed since, it says so and the page is not made.
  int loaded = loadresults(o.dest);
  if (loaded != EXIT_DONE) return loaded;
  std::string folderpath = utf8(session);
  std::vector<Hit> hits = printer.hits;
  int64_t sourcesize = driveSize, unreadable = errors;

  // The thumbs folder is made (or found) as a real folder inside the scan's
  // folder, never through a link, then used through that one opening.
  Handle sessionfolder = folderopen(session);
  // Where the unreadable stretches lie, for the strip. A record that is
  // missing or damaged leaves them out of it, and the page says why.
  std::vector<Stretch> runs;
  int record = keptruns(sessionfolder, readyKey, sourcesize, &runs);
  Text runsnote = record == RUNS_KEPT || unreadable == 0 ? TEXT_COUNT
                  : record == RUNS_MISSING                ? TX_STRIPNOPLACES
                                                          : TX_STRIPDAMAGED;
  Handle thumbsfolder = sessionfolder == NOHANDLE ? NOHANDLE : makefolder(sessionfolder, u"thumbs");
  fileclose(thumbsfolder);
  fileclose(sessionfolder);
  Folder folder(folderpath), thumbs(folderpath + "/thumbs");
  if (thumbsfolder == NOHANDLE || folder.fd < 0 || thumbs.fd < 0) {
    std::fprintf(stderr, "quillmarsh: cannot make the thumbs folder in %s\n", folderpath.c_str());
    return EXIT_FAILED;
  }
  SourceBytes source;
  int readable = source.open();
  if (!readable) std::fprintf(stderr, "quillmarsh: the source cannot be read again; the page shows no metadata\n");

  size_t pictures = 0, done = 0, made = 0, kept = 0, failed = 0;
  for (const Hit& h : hits) pictures += (h.type & CAT_PICTURES) ? 1 : 0;
  int tty = isatty(2);
  std::string data = "[", first;
  std::string probe;
  for (size_t i = 0; i < hits.size(); i++) {
    const Hit& h = hits[i];
    Meta m = readable ? readmeta(source.record(h), h.type) : Meta{};
    int th = 0;
    if (h.type & CAT_PICTURES) {
      std::string name = hexof(h.offset) + ".jpg", none = hexof(h.offset) + ".none";
      if (thumbs.has(name)) {
        th = 1;
        kept++;
      } else if (thumbs.has(none)) {
        th = -1;
        failed++;
      } else if (readable) {
        std::vector<uint8_t> jpeg;
        if (thumbnail(source.record(h), h.type, THUMB_SIDE, &jpeg) && thumbs.write(name, jpeg.data(), jpeg.size())) {
          th = 1;
          made++;
        } else {
          // Remembered, so that the next run does not try again.
          thumbs.write(none, "-", 1);
          th = -1;
          failed++;
        }
      }
      thumbprogress(++done, pictures, tty, 0);
    }
    int restored = folder.has("Recovered_" + hexof(h.offset) + "." + ext(h.type));
    if (probe.empty() && !m.title.empty()) probe = m.title;
    // One short row per find (the page may hold 100,000): offset, length,
    // type, category, thumbnail, restored, width, height, then the other
    // fields as an object when there are any.
    if (i) data += ",\n";
    data += '[';
    for (int64_t v : {h.offset, h.length}) {
      data += std::to_string(v);
      data += ',';
    }
    data += '"';
    data += ext(h.type);
    data += '"';
    for (int64_t v : {static_cast<int64_t>(category(h.type)), static_cast<int64_t>(th), static_cast<int64_t>(restored),
                      m.width, m.height}) {
      data += ',';
      data += std::to_string(v);
    }
    Meta rest = m;
    rest.width = rest.height = 0;
    std::string more = metajson(rest);
    if (!more.empty()) {
      more[0] = '{';  // the members' leading comma opens the object
      data += ',';
      data += more;
      data += '}';
    }
    data += ']';
    // The rows of the page shown first (as many as a page holds).
    if (first.empty() && (i + 1 == 60 || i + 1 == hits.size())) first = data + "]";
  }
  if (hits.empty()) first = "[]";
  thumbprogress(done, pictures, tty, 1);
  data += "]";

  bool hebrew = userlanguage() == Lang::hebrew;
  std::string text = "{";
  for (const PageText& t : TEXTS) {
    if (text.size() > 1) text += ',';
    text += jsonquote(t.key) + ":" + jsonquote(hebrew ? t.hebrew : t.english);
  }
  const Lang lang = hebrew ? Lang::hebrew : Lang::english;
  text += ",\"stripunreadable\":" + jsonquote(say(TX_STRIPUNREADABLE, lang)) + "}";
  std::string stretches = "[";
  for (const Stretch& r : runs) {
    if (stretches.size() > 1) stretches += ',';
    stretches += '[' + std::to_string(r.offset) + ',' + std::to_string(r.length) + ']';
  }
  stretches += ']';
  std::string note = runsnote == TEXT_COUNT ? "" : say(runsnote, lang);
  if (!note.empty()) std::fprintf(stderr, "quillmarsh: %s\n", note.c_str());
  std::string restore = "quillmarsh restore " + shellword(o.source) + " " + shellword(o.dest);
  if (o.mask != TYPE_ALL) restore += " --types " + typelist(o.mask);
  if (o.fast) restore += " --fast";
  if (o.allowLive) restore += " --allow-system-drive";
  std::string info = "{\"source\":" + jsonquote(o.source) + ",\"size\":" + std::to_string(sourcesize) +
                     ",\"errors\":" + std::to_string(unreadable) + ",\"stretches\":" + stretches +
                     ",\"stretchnote\":" + jsonquote(note) + ",\"restore\":" + jsonquote(restore) +
                     ",\"probe\":" + jsonquote(probe) + "}";

  // One pass over the template: a mark is only ever looked for in the
  // template itself, never in text already filled in (a find's title may
  // well read "@DATA@").
  const std::pair<const char*, const std::string*> fills[] = {
      {"@LANG@", nullptr}, {"@DIR@", nullptr}, {"@TITLE@", nullptr}, {"@TEXT@", &text},
      {"@INFO@", &info},   {"@FIRST@", &first}, {"@DATA@", &data},
  };
  const std::string langcode = hebrew ? "he" : "en", dir = hebrew ? "rtl" : "ltr",
                    title = hebrew ? "Quillmarsh: גלריה" : "Quillmarsh gallery";
  std::string page;
  const std::string tmpl = GALLERY_PAGE;
  for (size_t at = 0; at < tmpl.size();) {
    size_t mark = tmpl.find('@', at);
    if (mark == std::string::npos) mark = tmpl.size();
    page.append(tmpl, at, mark - at);
    at = mark;
    if (at == tmpl.size()) break;
    bool filled = false;
    for (const auto& [name, value] : fills) {
      size_t n = std::strlen(name);
      if (tmpl.compare(at, n, name) != 0) continue;
      const std::string& v = value                              ? *value
                             : std::strcmp(name, "@LANG@") == 0 ? langcode
                             : std::strcmp(name, "@DIR@") == 0  ? dir
                                                                : title;
      page += v;
      at += n;
      filled = true;
      break;
    }
    if (!filled) page += tmpl[at++];
  }
  int ok = folder.write("gallery.html", page.data(), page.size());
  if (!ok) {
    std::fprintf(stderr, "quillmarsh: cannot write gallery.html in %s\n", folderpath.c_str());
    return EXIT_FAILED;
  }
  std::string path = folderpath + "/gallery.html";
  if (pictures > 0)
    std::fprintf(stderr, "thumbnails: %zu made, %zu kept from an earlier run, %zu would not decode\n", made, kept,
                 failed);
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  if (open && !openviewer(path)) {
    std::fprintf(stderr, "quillmarsh: xdg-open could not open %s\n", path.c_str());
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}
