// Documents: a PDF's title, author and page count where its Info dictionary
// and page objects are not compressed; an Office file's title and author
// from docProps/core.xml, its pages from docProps/app.xml, and its sheets or
// slides from the names in its central directory. Zip parts are inflated
// with zlib, each capped.
#include <zlib.h>

#include <cstring>
#include <string>

#include "cli/meta.h"
#include "identify/bytes.h"
#include "identify/catalogue.h"

namespace {

// What is read of a PDF: its head and its tail, where the Info dictionary
// and the trailer usually are.
constexpr size_t PDF_PART = 4u << 20;
// A zip part is inflated up to this many bytes.
constexpr size_t PART_MAX = 1u << 20;
// Central directory entries looked at.
constexpr int ENTRIES_MAX = 20000;

// ---- PDF -----------------------------------------------------------------------

bool white(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }
bool delimiter(char c) { return white(c) || c == '/' || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']'; }

void utf8put(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A PDF text string's bytes as UTF-8: UTF-16 with its byte order mark,
// UTF-8 with its mark, or otherwise one byte per character (the document
// encoding, taken as Latin-1).
std::string pdftext(const std::string& raw) {
  std::string out;
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xfe && static_cast<uint8_t>(raw[1]) == 0xff) {
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      uint32_t u = static_cast<uint8_t>(raw[i]) << 8 | static_cast<uint8_t>(raw[i + 1]);
      if (u >= 0xd800 && u < 0xdc00 && i + 3 < raw.size()) {
        uint32_t lo = static_cast<uint8_t>(raw[i + 2]) << 8 | static_cast<uint8_t>(raw[i + 3]);
        if (lo >= 0xdc00 && lo < 0xe000) {
          utf8put(&out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
          i += 2;
          continue;
        }
      }
      if (u < 0xd800 || u >= 0xe000) utf8put(&out, u);
    }
    return out;
  }
  if (raw.rfind("\xef\xbb\xbf", 0) == 0) return raw.substr(3);
  for (char c : raw) utf8put(&out, static_cast<uint8_t>(c));
  return out;
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string object at s[at] (literal "(...)" or hex "<...>"), raw bytes.
std::string pdfstring(const std::string& s, size_t at) {
  while (at < s.size() && white(s[at])) at++;
  std::string raw;
  if (at < s.size() && s[at] == '(') {
    int depth = 1;
    for (size_t i = at + 1; i < s.size() && raw.size() < 4096; i++) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        const char* from = "nrtbf()\\";
        const char* to = "\n\r\t\b\f()\\";
        const char* p = std::strchr(from, e);
        if (p != nullptr && e != 0) {
          raw += to[p - from];
        } else if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; k++) v = v * 8 + (s[++i] - '0');
          raw += static_cast<char>(v & 0xff);
        }
        continue;
      }
      if (c == '(') depth++;
      if (c == ')' && --depth == 0) return raw;
      raw += c;
    }
    return {};
  }
  if (at < s.size() && s[at] == '<' && (at + 1 >= s.size() || s[at + 1] != '<')) {
    int hi = -1;
    for (size_t i = at + 1; i < s.size() && s[i] != '>' && raw.size() < 4096; i++) {
      int d = hexdigit(s[i]);
      if (d < 0) continue;
      if (hi < 0) {
        hi = d;
      } else {
        raw += static_cast<char>(hi << 4 | d);
        hi = -1;
      }
    }
    if (hi >= 0) raw += static_cast<char>(hi << 4);
    return raw;
  }
  return {};
}

// The value of /key inside the dictionary starting at s[at] (up to its ">>").
std::string dictstring(const std::string& s, size_t at, const char* key) {
  size_t end = s.find(">>", at);
  if (end == std::string::npos) end = s.size();
  std::string k = std::string("/") + key;
  for (size_t p = s.find(k, at); p != std::string::npos && p < end; p = s.find(k, p + 1)) {
    size_t after = p + k.size();
    if (after < s.size() && !delimiter(s[after])) continue;  // /Title is not /TitleX
    return pdftext(pdfstring(s, after));
  }
  return {};
}

// Digits at s[at] (after white space); -1 when there are none.
long long number(const std::string& s, size_t* at) {
  while (*at < s.size() && white(s[*at])) (*at)++;
  long long v = -1;
  while (*at < s.size() && s[*at] >= '0' && s[*at] <= '9' && v < 100000000) v = (v < 0 ? 0 : v * 10) + (s[(*at)++] - '0');
  return v;
}

void pdfmeta(const Record& r, Meta* m) {
  std::string s;
  if (r.length() <= static_cast<int64_t>(2 * PDF_PART)) {
    s = r.chunk(0, static_cast<size_t>(r.length()));
  } else {
    s = r.chunk(0, PDF_PART);
    s += '\n';
    s += r.chunk(r.length() - static_cast<int64_t>(PDF_PART), PDF_PART);
  }
  if (s.empty()) return;
  // The newest /Info reference (an update appends its own trailer), then
  // the newest definition of that object.
  size_t info = s.rfind("/Info");
  if (info != std::string::npos) {
    size_t at = info + 5;
    long long obj = number(s, &at), gen = number(s, &at);
    while (at < s.size() && white(s[at])) at++;
    if (obj >= 0 && gen >= 0 && at < s.size() && s[at] == 'R') {
      std::string head = std::to_string(obj) + " " + std::to_string(gen) + " obj";
      for (size_t p = s.rfind(head); p != std::string::npos; p = p ? s.rfind(head, p - 1) : std::string::npos) {
        if (p > 0 && !white(s[p - 1])) continue;  // "11 0 obj" is not "1 0 obj"
        size_t dict = s.find("<<", p);
        if (dict == std::string::npos || dict > p + head.size() + 16) break;
        m->title = dictstring(s, dict, "Title");
        m->author = dictstring(s, dict, "Author");
        break;
      }
    }
  }
  // Page objects that are not inside compressed object streams.
  int64_t pages = 0;
  for (size_t p = s.find("/Type"); p != std::string::npos; p = s.find("/Type", p + 5)) {
    size_t at = p + 5;
    while (at < s.size() && white(s[at])) at++;
    if (s.compare(at, 5, "/Page") == 0 && (at + 5 >= s.size() || delimiter(s[at + 5]))) pages++;
  }
  m->pages = pages;
}

// ---- Office (zip) ------------------------------------------------------------

struct Part {
  std::string name;
  int method = 0;
  uint32_t packed = 0, size = 0;
  int64_t local = 0;
};

std::string inflatepart(const Record& r, const Part& p) {
  uint8_t h[30];
  if (!r.read(p.local, h, 30) || le32(h) != 0x04034b50) return {};
  int64_t data = p.local + 30 + le16(h + 26) + le16(h + 28);
  size_t want = p.size < PART_MAX ? p.size : PART_MAX;
  if (p.method == 0) return r.chunk(data, p.packed < want ? p.packed : want);
  if (p.method != 8 || p.packed > 64u * PART_MAX) return {};
  std::string in = r.chunk(data, p.packed);
  if (in.size() != p.packed) return {};
  std::string out(want, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  size_t got = out.size() - z.avail_out;
  inflateEnd(&z);
  // A part cut at the cap is still read: its first bytes hold what is wanted.
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) return {};
  out.resize(got);
  return out;
}

// The text of the first <tag ...>text</tag> element, entities decoded.
std::string xmltext(const std::string& x, const std::string& tag) {
  size_t a = x.find("<" + tag);
  while (a != std::string::npos && a + 1 + tag.size() < x.size() && x[a + 1 + tag.size()] != '>' &&
         x[a + 1 + tag.size()] != ' ')
    a = x.find("<" + tag, a + 1);
  if (a == std::string::npos) return {};
  size_t open = x.find('>', a);
  if (open == std::string::npos || x[open - 1] == '/') return {};
  size_t close = x.find("</" + tag, open);
  if (close == std::string::npos) return {};
  std::string raw = x.substr(open + 1, close - open - 1), out;
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    size_t semi = raw.find(';', i);
    if (semi == std::string::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string e = raw.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') {
      uint32_t cp = 0;
      bool hex = e[1] == 'x';
      for (size_t k = hex ? 2 : 1; k < e.size() && cp < 0x110000; k++) {
        int d = hex ? hexdigit(e[k]) : (e[k] >= '0' && e[k] <= '9' ? e[k] - '0' : -1);
        if (d < 0) { cp = 0x110000; break; }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (cp > 0 && cp < 0x110000 && (cp < 0xd800 || cp > 0xdfff)) utf8put(&out, cp);
    }
    i = semi;
  }
  return out;
}

void officemeta(const Record& r, uint32_t type, Meta* m) {
  // The end record is within the last 64 KiB + 22 bytes (its comment).
  int64_t tail = r.length() < 65557 ? r.length() : 65557;
  std::string end = r.chunk(r.length() - tail, static_cast<size_t>(tail));
  size_t e = end.size() >= 22 ? end.rfind(std::string("PK\x05\x06", 4), end.size() - 22) : std::string::npos;
  if (e == std::string::npos) return;
  const auto* eb = reinterpret_cast<const uint8_t*>(end.data()) + e;
  int64_t count = le16(eb + 10), cdsize = le32(eb + 12), cd = le32(eb + 16);
  std::string dir = r.chunk(cd, static_cast<size_t>(cdsize));
  if (dir.size() != static_cast<size_t>(cdsize)) return;
  Part core, app;
  int64_t sheets = 0, slides = 0;
  size_t at = 0;
  for (int64_t i = 0; i < count && i < ENTRIES_MAX && at + 46 <= dir.size(); i++) {
    const auto* c = reinterpret_cast<const uint8_t*>(dir.data()) + at;
    if (le32(c) != 0x02014b50) break;
    size_t namelen = le16(c + 28), extra = le16(c + 30), comment = le16(c + 32);
    if (at + 46 + namelen > dir.size()) break;
    Part p;
    p.name = dir.substr(at + 46, namelen);
    p.method = le16(c + 10);
    p.packed = le32(c + 20);
    p.size = le32(c + 24);
    p.local = le32(c + 42);
    if (p.name == "docProps/core.xml") core = p;
    if (p.name == "docProps/app.xml") app = p;
    auto numbered = [&p](const char* prefix) {
      size_t n = std::strlen(prefix);
      return p.name.compare(0, n, prefix) == 0 && p.name.size() > n + 4 && p.name.find('/', n) == std::string::npos &&
             p.name.compare(p.name.size() - 4, 4, ".xml") == 0;
    };
    if (numbered("xl/worksheets/sheet")) sheets++;
    if (numbered("ppt/slides/slide")) slides++;
    at += 46 + namelen + extra + comment;
  }
  if (!core.name.empty()) {
    std::string x = inflatepart(r, core);
    m->title = xmltext(x, "dc:title");
    m->author = xmltext(x, "dc:creator");
  }
  if (type == TYPE_XLSX) m->pages = sheets;
  if (type == TYPE_PPTX) m->pages = slides;
  if (type == TYPE_DOCX && !app.name.empty()) {
    std::string n = xmltext(inflatepart(r, app), "Pages");
    if (!n.empty() && n.size() < 8 && n.find_first_not_of("0123456789") == std::string::npos) m->pages = std::stoll(n);
  }
}

}  // namespace

void documentmeta(const Record& r, uint32_t type, Meta* m) {
  if (type == TYPE_PDF)
    pdfmeta(r, m);
  else if (type == TYPE_DOCX || type == TYPE_XLSX || type == TYPE_PPTX)
    officemeta(r, type, m);
}
