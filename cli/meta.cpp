// The record, the dispatch by family, and the text and JSON forms of what
// was read.
#include "cli/meta.h"

#include <cstdio>
#include <cstring>

#include "identify/catalogue.h"

// The lambda holds only the pointer, so data must outlive the record; read checks the range first,
// so memcpy never runs past size and this fetch always succeeds.
Record Record::memory(const uint8_t* data, size_t size) {
  return Record(static_cast<int64_t>(size), [data](int64_t offset, uint8_t* out, size_t count) {
    std::memcpy(out, data + offset, count);
    return 1;
  });
}

int Record::read(int64_t offset, void* out, size_t count) const {
  // offset is tested against length_ first, so length_ - offset cannot go negative and no sum can
  // wrap: offset 10 of a 100-byte record allows 90 bytes, and asking for 91 returns 0.
  if (offset < 0 || offset > length_ || count > static_cast<uint64_t>(length_ - offset)) return 0;
  // A zero-byte read succeeds without calling fetch_, even at offset == length_, so fetch is never
  // asked for an empty range.
  if (count == 0) return 1;
  return fetch_(offset, static_cast<uint8_t*>(out), count);
}

std::string Record::chunk(int64_t offset, size_t count) const {
  if (offset < 0 || offset >= length_) return {};
  // The count is clamped to the record's end: 100 bytes asked at offset 90 of a 95-byte record
  // gives 5.
  if (count > static_cast<uint64_t>(length_ - offset)) count = static_cast<size_t>(length_ - offset);
  std::string s(count, '\0');
  if (!read(offset, s.data(), count)) return {};
  return s;
}

// Each family bit is tested on its own, so a type carrying several bits runs several readers in
// this order, and a later one may overwrite a field an earlier one set.
Meta readmeta(const Record& r, uint32_t type) {
  Meta m;
  try {
    if (type & CAT_PICTURES) picturemeta(r, type, &m);
    if (type & CAT_MUSIC) musicmeta(r, type, &m);
    if (type & CAT_VIDEOS) videometa(r, type, &m);
    if (type & CAT_DOCUMENTS) documentmeta(r, type, &m);
  } catch (...) {
    // A library that gives up on hostile bytes by throwing (or running out
    // of memory) leaves whatever was read before it; the listing goes on.
  }
  // Sizes no real picture or video has are a misread, not a fact.
  if (m.width <= 0 || m.height <= 0 || m.width > 1000000 || m.height > 1000000) m.width = m.height = 0;
  // A negative duration, or one longer than 365 days, becomes -1 (unknown).
  if (m.ms < 0 || m.ms > 1000LL * 3600 * 24 * 365) m.ms = -1;
  if (m.pages < 0 || m.pages > 10000000) m.pages = 0;
  // Every text field is cleaned with the default 160-byte cap, whichever reader filled it.
  for (std::string* s : {&m.date, &m.make, &m.model, &m.title, &m.artist, &m.album, &m.author}) *s = cleantext(*s);
  return m;
}

// 441000 samples of 1/44100 s each: 441000 * 1 * 1000 / 44100 = 10000 ms; integer division
// truncates, so one unit of 1/3 s gives 333.
int64_t durationms(int64_t count, int64_t per, int64_t den) {
  const int64_t year = 1000LL * 3600 * 24 * 365;
  if (count <= 0 || per <= 0 || den <= 0) return -1;
  // A first look in floating point keeps the exact product below from
  // overflowing even 128 bits.
  if (static_cast<long double>(count) * per * 1000 / den > 2.0L * year) return -1;
  // Reached only when the floating check has bounded the quotient near two years of milliseconds;
  // the exact result is then cut at one year, matching readmeta.
  __int128 ms = static_cast<__int128>(count) * per * 1000 / den;
  return ms > year ? -1 : static_cast<int64_t>(ms);
}

// Decodes one UTF-8 sequence at a time; a byte that does not start a valid sequence is dropped
// alone and decoding resumes at the next byte, so one bad byte does not swallow the good text
// after it.
std::string cleantext(const std::string& s, size_t max) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    // Lead byte patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4; a
    // continuation byte or any other lead gives 0 and is dropped.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    // A sequence cut off by the end of s is invalid.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      ok = (p[i + k] & 0xc0) == 0x80;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
               (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    if (!ok) {
      i++;
      continue;
    }
    // C0 and C1 controls, DEL, the line and paragraph separators and the byte order mark become
    // one space, never two in a row and never at the start: "a\n\nb" gives "a b".
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      // Stops at the first character that would not fit whole, so the result ends on a character
      // boundary and no later, shorter character is added.
      if (out.size() + len > max) break;
      out.append(s, i, len);
    }
    i += len;
  }
  // Trims spaces at both ends, including one left just before the cut; all spaces, or nothing
  // kept, gives an empty string.
  size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return out.substr(a, out.find_last_not_of(' ') - a + 1);
}

std::string jsonquote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // <, > and & as escapes: "</script>" or "<!--" inside a string cannot
      // end or change the script element the data sits in.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {
// Under 10 s two decimals (1500 gives "1.50s"); otherwise rounded to the nearest second, so 61500
// gives s = 62 and "1:02", and 3600000 gives "1:00:00".
std::string duration(int64_t ms) {
  char b[48];
  int64_t s = (ms + 500) / 1000;
  if (ms < 10000)
    std::snprintf(b, sizeof b, "%.2fs", static_cast<double>(ms) / 1000.0);
  else if (s < 3600)
    std::snprintf(b, sizeof b, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return b;
}
}  // namespace

// Present fields are joined with " | " in a fixed order; empty pieces add no separator.
std::string metatext(const Meta& m) {
  std::string out;
  auto add = [&out](const std::string& s) {
    if (s.empty()) return;
    if (!out.empty()) out += " | ";
    out += s;
  };
  if (m.width > 0) add(std::to_string(m.width) + "x" + std::to_string(m.height));
  if (m.ms >= 0) add(duration(m.ms));
  add(m.date);
  // make is dropped when model already starts with it: make "Canon" with model "Canon EOS" gives
  // "Canon EOS", with model "EOS" gives "Canon EOS".
  add(m.make.empty() || m.model.rfind(m.make, 0) == 0 ? m.model : m.model.empty() ? m.make : m.make + " " + m.model);
  // Joined with " - " only when both are present; otherwise the concatenation yields whichever one
  // exists.
  add(m.artist.empty() || m.title.empty() ? m.artist + m.title : m.artist + " - " + m.title);
  add(m.album);
  add(m.author);
  if (m.pages > 0) add(std::to_string(m.pages) + "p");
  // Tabs and newlines never reach a listing line.
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// Numbers appear only when known, height only with a positive width (readmeta clears both
// together); strings go through jsonquote, so the result can follow the name member directly.
std::string metajson(const Meta& m) {
  std::string out;
  if (m.width > 0) out += ",\"width\":" + std::to_string(m.width) + ",\"height\":" + std::to_string(m.height);
  if (m.ms >= 0) out += ",\"ms\":" + std::to_string(m.ms);
  if (m.pages > 0) out += ",\"pages\":" + std::to_string(m.pages);
  const std::pair<const char*, const std::string*> strings[] = {
      {"date", &m.date},     {"make", &m.make},   {"model", &m.model},  {"title", &m.title},
      {"artist", &m.artist}, {"album", &m.album}, {"author", &m.author},
  };
  for (const auto& [name, value] : strings)
    if (!value->empty()) out += std::string(",\"") + name + "\":" + jsonquote(*value);
  return out;
}
