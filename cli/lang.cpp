#include "cli/lang.h"

#include <locale.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

Lang userlanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) continue;
    return std::strncmp(v, "he", 2) == 0 || std::strncmp(v, "iw", 2) == 0 ? Lang::hebrew : Lang::english;
  }
  return Lang::english;
}

namespace {

std::string utf8text(const char16_t* s) {
  static char out[TEXTMAX * 4];
  return toutf8(s, out, sizeof out) ? std::string(out) : std::string("?");
}

// The system's message for an error code. English lines take the C
// library's own English words, so that a line never mixes two languages;
// Hebrew lines take the locale's messages where they are installed.
std::string systemmessage(uint32_t code, Lang lang) {
  int e = static_cast<int>(code);
  if (lang == Lang::hebrew) {
    static locale_t user = newlocale(LC_MESSAGES_MASK, "", static_cast<locale_t>(0));
    if (user != static_cast<locale_t>(0)) return strerror_l(e, user);
  }
  static locale_t plain = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (plain != static_cast<locale_t>(0)) return strerror_l(e, plain);
  return "error " + std::to_string(code);
}

}  // namespace

std::string say(Text text, Lang lang) { return utf8text(form(text, lang)); }

std::string statusline(const Status& status, Lang lang) {
  std::string line = say(status.text, lang);
  std::string message = status.code != 0 ? systemmessage(status.code, lang) : std::string();
  size_t mark = line.find("{}");
  if (lang == Lang::english) {
    std::string named = message.empty() ? std::string() : ": " + message;
    if (mark != std::string::npos)
      line.replace(mark, 2, named);
    else
      line += named;
  } else if (!message.empty()) {
    line += " (" + message + ")";
  }
  return line;
}
