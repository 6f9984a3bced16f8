/*
 * Maps each single type bit to its file extension and lists the five category masks in the
 * window's order.
 */
#include "identify/catalogue.h"

const uint32_t categories[5] = {CAT_MUSIC, CAT_PICTURES, CAT_VIDEOS, CAT_DOCUMENTS, CAT_ZIP};

const char* ext(uint32_t type) {
  static const char* const names[20] = {"mp3", "wav", "flac", "m4a", "ogg", "aac", "jpg",
                                        "png", "gif", "webp", "bmp", "mp4", "avi", "mkv",
                                        "pdf", "zip", "docx", "xlsx", "pptx", "mov"};
  // A set of several bits, such as CAT_MUSIC 0x3f, or a bit above TYPE_ALL gives "bin", which
  // keeps the index below 20.
  if (type == 0 || (type & (type - 1)) != 0 || (type & TYPE_ALL) == 0) return "bin";
  // TYPE_PNG 0x80 has seven trailing zeros, so it picks names[7], "png".
  return names[__builtin_ctz(type)];
}
