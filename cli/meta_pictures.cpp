// Pictures: the frame size from each format's header, and for JPEG the
// Exif block (read by libexif from the segment's bytes).
#include <libexif/exif-data.h>

#include <cstring>
#include <string>

#include "cli/meta.h"
#include "identify/bytes.h"

namespace {

// Largest Exif block handed to the library: an APP1 segment holds at most
// 65533 bytes.
constexpr size_t EXIF_MAX = 65536;
// JPEG segments looked at before the frame header; real files have a few dozen.
constexpr int SEGMENTS_MAX = 256;

void jpegmeta(const Record& r, Meta* m) {
  int64_t at = 2;
  for (int n = 0; n < SEGMENTS_MAX; n++) {
    uint8_t h[4];
    if (!r.read(at, h, 4) || h[0] != 0xff) return;
    if (h[1] == 0xff) {  // fill byte before a marker
      at++;
      continue;
    }
    uint8_t marker = h[1];
    if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda) return;  // the image data begins: no frame header before it
    uint16_t len = be16(h + 2);
    if (len < 2) return;
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      uint8_t f[5];
      if (len >= 7 && r.read(at + 5, f, 4)) {
        m->height = be16(f);
        m->width = be16(f + 2);
      }
      return;
    }
    if (marker == 0xe1 && len > 8 && m->date.empty() && m->make.empty()) {
      std::string seg = r.chunk(at + 4, static_cast<size_t>(len - 2) < EXIF_MAX ? len - 2 : EXIF_MAX);
      if (seg.size() == static_cast<size_t>(len - 2) && seg.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
        exifmeta(reinterpret_cast<const uint8_t*>(seg.data()) + 6, seg.size() - 6, m);
    }
    at += 2 + len;
  }
}

void webpmeta(const Record& r, Meta* m) {
  uint8_t b[30];
  if (!r.read(0, b, 30)) return;
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    // Key frame start code, then 14-bit width and height.
    if (b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a) {
      m->width = le16(b + 26) & 0x3fff;
      m->height = le16(b + 28) & 0x3fff;
    }
  } else if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    if (b[20] == 0x2f) {
      uint32_t bits = le32(b + 21);
      m->width = (bits & 0x3fff) + 1;
      m->height = ((bits >> 14) & 0x3fff) + 1;
    }
  } else if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    m->width = (b[24] | b[25] << 8 | b[26] << 16) + 1;
    m->height = (b[27] | b[28] << 8 | b[29] << 16) + 1;
  }
}

std::string exiftext(ExifData* d, ExifTag tag) {
  for (int ifd : {EXIF_IFD_0, EXIF_IFD_EXIF}) {
    ExifEntry* e = exif_content_get_entry(d->ifd[ifd], tag);
    if (e == nullptr || e->format != EXIF_FORMAT_ASCII || e->data == nullptr || e->size == 0) continue;
    // ASCII values end at their first NUL; the bytes are the file's own.
    size_t n = 0;
    while (n < e->size && e->data[n] != 0) n++;
    std::string s(reinterpret_cast<const char*>(e->data), n);
    if (!cleantext(s).empty()) return s;
  }
  return {};
}

}  // namespace

void exifmeta(const uint8_t* block, size_t size, Meta* m) {
  ExifData* d = exif_data_new();
  if (d == nullptr) return;
  // Only the tags are wanted: no maker notes, no fixing of what is there.
  exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_option(d, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // The loader wants the block with its "Exif\0\0" header.
  std::string buf("Exif\0\0", 6);
  buf.append(reinterpret_cast<const char*>(block), size);
  exif_data_load_data(d, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<unsigned>(buf.size()));
  m->date = exiftext(d, EXIF_TAG_DATE_TIME_ORIGINAL);
  if (m->date.empty()) m->date = exiftext(d, EXIF_TAG_DATE_TIME);
  m->make = exiftext(d, EXIF_TAG_MAKE);
  m->model = exiftext(d, EXIF_TAG_MODEL);
  exif_data_unref(d);
}

void picturemeta(const Record& r, uint32_t type, Meta* m) {
  uint8_t b[26];
  switch (type) {
    case TYPE_JPEG:
      jpegmeta(r, m);
      break;
    case TYPE_PNG:
      if (r.read(0, b, 24) && std::memcmp(b + 12, "IHDR", 4) == 0) {
        m->width = be32(b + 16);
        m->height = be32(b + 20);
      }
      break;
    case TYPE_GIF:
      if (r.read(0, b, 10)) {
        m->width = le16(b + 6);
        m->height = le16(b + 8);
      }
      break;
    case TYPE_BMP:
      if (r.read(0, b, 26)) {
        if (le32(b + 14) == 12) {
          m->width = le16(b + 18);
          m->height = le16(b + 20);
        } else {
          m->width = static_cast<int32_t>(le32(b + 18));
          int64_t h = static_cast<int32_t>(le32(b + 22));
          m->height = h < 0 ? -h : h;  // negative: rows stored top down
        }
      }
      break;
    case TYPE_WEBP:
      webpmeta(r, m);
      break;
    default:
      break;
  }
}
