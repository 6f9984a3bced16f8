#pragma once
// What a find's own bytes say about it: a picture's size and camera, a
// song's length and tags, a video's length and frame size, a document's
// title, author and pages. Read only inside the find's record, never past
// its length; a field that is missing, malformed or hostile is left empty.
#include <cstdint>
#include <functional>
#include <string>

// The bytes of one find. Offsets are relative to the find's first byte.
class Record {
 public:
  // fetch is only ever asked for bytes inside [0, length).
  Record(int64_t length, std::function<int(int64_t offset, uint8_t* out, size_t count)> fetch)
      : length_(length < 0 ? 0 : length), fetch_(std::move(fetch)) {}
  // A record held in memory (tests, the fuzzer).
  static Record memory(const uint8_t* data, size_t size);

  int64_t length() const { return length_; }
  // Copies count bytes at offset; 0 (and nothing read) when any of them
  // lies outside the record or the source fails.
  int read(int64_t offset, void* out, size_t count) const;
  // Up to count bytes at offset (fewer at the record's end); empty on failure.
  std::string chunk(int64_t offset, size_t count) const;

 private:
  int64_t length_;
  std::function<int(int64_t, uint8_t*, size_t)> fetch_;
};

struct Meta {
  int64_t width = 0, height = 0;  // pixels; 0 when unknown
  int64_t ms = -1;                // duration in milliseconds; -1 when unknown
  int64_t pages = 0;              // pages, slides or sheets; 0 when unknown
  std::string date, make, model;  // a photo's date taken (Exif "YYYY:MM:DD HH:MM:SS") and camera
  std::string title, artist, album, author;
};

// Reads everything the find's type offers. Never throws; what cannot be
// read is left at its empty value.
Meta readmeta(const Record& r, uint32_t type);

// Compact text for list: "800x600 · 2019:05:01 10:00:00 · Canon EOS".
std::string metatext(const Meta& m);
// The fields that are present, as JSON members each preceded by a comma
// (",\"width\":800,..."); every string escaped so that it is also safe
// inside an HTML script element.
std::string metajson(const Meta& m);
// A JSON string literal, escaped as above.
std::string jsonquote(const std::string& s);
// Valid UTF-8 without control characters, spaces trimmed, at most max bytes
// (cut at a character boundary); anything else is replaced or dropped.
std::string cleantext(const std::string& s, size_t max = 160);

// count * per / den in milliseconds, where a record's fields give count units
// of per/den seconds each. Hostile fields multiply past any integer, so the
// product is taken wide; -1 (absent) when a factor is not positive or the
// answer is beyond any real duration.
int64_t durationms(int64_t count, int64_t per, int64_t den);

// The readers, one per family (meta_*.cpp), each filling what it finds.
void picturemeta(const Record& r, uint32_t type, Meta* m);
void exifmeta(const uint8_t* app1, size_t size, Meta* m);  // the Exif block after "Exif\0\0"
void musicmeta(const Record& r, uint32_t type, Meta* m);
void videometa(const Record& r, uint32_t type, Meta* m);
void documentmeta(const Record& r, uint32_t type, Meta* m);
