#pragma once
// The system's texts as tests expect to meet them, UTF-8, by name.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "engine/platform.h"

inline std::string utf8of(const char16_t* s) {
  char out[4096];
  return toutf8(s, out, sizeof out) ? std::string(out) : std::string("?");
}
// The Hebrew form, as the window's status line and a Hebrew command line show it.
inline std::string he(Text t) { return utf8of(form(t)); }
inline std::u16string he16(Text t) { return form(t); }
// ... after a failed system call, on the status line: the system's name and the code.
inline std::string he(Text t, uint32_t code) {
  return he(t) + " (" + utf8of(SYSTEMNAME) + " " + std::to_string(code) + ")";
}
// The English form with nothing at its mark: a line that names no system message.
inline std::string en(Text t) {
  std::string s = utf8of(form(t, Lang::english));
  size_t mark = s.find("{}");
  if (mark != std::string::npos) s.erase(mark, 2);
  return s;
}
// ... and the line in English that names the system's message for code at the mark.
inline std::string en(Text t, int code) {
  std::string s = utf8of(form(t, Lang::english));
  size_t mark = s.find("{}");
  std::string named = std::string(": ") + std::strerror(code);
  if (mark != std::string::npos)
    s.replace(mark, 2, named);
  else
    s += named;
  return s;
}
