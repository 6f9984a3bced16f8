#pragma once
// The language the command line speaks to its user (messages, the gallery
// page): Hebrew when the locale is Hebrew, English otherwise.
enum class Lang { english, hebrew };

// LC_ALL, then LC_MESSAGES, then LANG, as the C library ranks them: the
// first that is set and not empty decides; a value starting with "he" (or
// the old "iw") is Hebrew.
Lang userlanguage();
