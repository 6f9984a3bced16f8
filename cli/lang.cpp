#include "cli/lang.h"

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
