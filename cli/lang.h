#pragma once
// The language the command line speaks to its user (messages, the gallery
// page): Hebrew when the locale is Hebrew, English otherwise.
#include <string>

#include "engine/engine.h"

// LC_ALL, then LC_MESSAGES, then LANG, as the C library ranks them: the
// first that is set and not empty decides; a value starting with "he" (or
// the old "iw") is Hebrew.
Lang userlanguage();

// The text in lang, UTF-8.
std::string say(Text text, Lang lang);
// A status report as a line in lang, UTF-8. Where the report carries the
// failed call's error code, the line names the system's message for it: in
// English where the form marks its place ("cannot open the source: No such
// file or directory"), in Hebrew in brackets after the text, in the
// locale's own words where the system has them.
std::string statusline(const Status& status, Lang lang);
