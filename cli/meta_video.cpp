// Videos: the duration and the frame size, from the container's own
// headers. MP4 and QuickTime: the movie header and the track headers;
// Matroska and WebM: the segment information and the video track; AVI: the
// main header and the video stream's header. Each box or element is read
// only inside its parent and inside the record.
#include <cstring>

#include "cli/meta.h"
#include "identify/bytes.h"
#include "identify/catalogue.h"

namespace {

// Boxes or elements looked at in one record: a real file has a few hundred
// before its media data.
constexpr int ITEMS_MAX = 4096;

// ---- MP4 / QuickTime -------------------------------------------------------

struct Walk {
  int items = 0;
  int64_t timescale = 0, duration = 0, fragments = 0;
  // A fragmented file without a length in its header: the first track's
  // own timescale and the end of its last fragment.
  uint32_t track = 0, traf = 0;
  int64_t trackscale = 0, trexduration = 0, fragdefault = 0, fragbase = 0, fragend = 0;
  bool cut = false;  // the walk stopped early: the fragments' end is unknown
};

void boxes(const Record& r, int64_t at, int64_t end, int depth, Walk* w, Meta* m) {
  while (at + 8 <= end && w->items++ < ITEMS_MAX) {
    uint8_t h[16];
    if (!r.read(at, h, 8)) return;
    int64_t size = be32(h), head = 8;
    if (size == 1) {
      if (!r.read(at + 8, h + 8, 8)) return;
      uint64_t big = be64(h + 8);
      if (big > static_cast<uint64_t>(end - at)) return;
      size = static_cast<int64_t>(big);
      head = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < head || size > end - at) return;
    const char* name = reinterpret_cast<const char*>(h + 4);
    int64_t body = at + head, bodylen = size - head;
    if (std::memcmp(name, "moov", 4) == 0 || std::memcmp(name, "trak", 4) == 0 || std::memcmp(name, "mvex", 4) == 0 ||
        std::memcmp(name, "mdia", 4) == 0 || std::memcmp(name, "moof", 4) == 0) {
      if (depth < 4) boxes(r, body, at + size, depth + 1, w, m);
    } else if (std::memcmp(name, "traf", 4) == 0) {
      w->traf = 0;
      w->fragdefault = w->trexduration;
      w->fragbase = 0;
      if (depth < 4) boxes(r, body, at + size, depth + 1, w, m);
    } else if (std::memcmp(name, "mdhd", 4) == 0) {
      uint8_t b[24];
      if (w->trackscale == 0 && bodylen >= 24 && r.read(body, b, 24)) w->trackscale = be32(b + (b[0] == 1 ? 20 : 12));
    } else if (std::memcmp(name, "trex", 4) == 0) {
      uint8_t b[24];
      if (bodylen >= 24 && r.read(body, b, 24) && be32(b + 4) == w->track) w->trexduration = be32(b + 12);
    } else if (std::memcmp(name, "tfhd", 4) == 0) {
      uint8_t b[40];
      if (bodylen >= 8 && r.read(body, b, 8)) {
        uint32_t flags = be32(b) & 0xffffff;
        w->traf = be32(b + 4);
        int64_t at2 = 8 + ((flags & 1) ? 8 : 0) + ((flags & 2) ? 4 : 0);
        if ((flags & 8) && bodylen >= at2 + 4 && r.read(body + at2, b, 4)) w->fragdefault = be32(b);
      }
    } else if (std::memcmp(name, "tfdt", 4) == 0) {
      uint8_t b[12];
      if (bodylen >= 8 && r.read(body, b, 8))
        w->fragbase = b[0] == 1 ? (bodylen >= 12 && r.read(body, b, 12) ? static_cast<int64_t>(be64(b + 4) >> 1) : 0)
                                : be32(b + 4);
    } else if (std::memcmp(name, "trun", 4) == 0 && w->traf == w->track && w->track != 0) {
      uint8_t b[8];
      if (bodylen >= 8 && r.read(body, b, 8)) {
        uint32_t flags = be32(b) & 0xffffff, count = be32(b + 4);
        int64_t at2 = 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
        int per = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
        int64_t total = 0;
        if (!(flags & 0x100)) {
          total = static_cast<int64_t>(count) * w->fragdefault;
        } else if (per > 0 && bodylen >= at2 && count <= static_cast<uint64_t>(bodylen - at2) / per) {
          // Each sample's entry starts with its duration.
          std::string t = r.chunk(body + at2, static_cast<size_t>(count) * per);
          for (size_t i = 0; i + 4 <= t.size(); i += per) total += be32(reinterpret_cast<const uint8_t*>(t.data()) + i);
        }
        if (w->fragbase + total > w->fragend) w->fragend = w->fragbase + total;
        w->fragbase += total;
      }
    } else if (std::memcmp(name, "mvhd", 4) == 0) {
      uint8_t b[32];
      if (bodylen >= 32 && r.read(body, b, 32)) {
        if (b[0] == 1) {
          w->timescale = be32(b + 20);
          w->duration = static_cast<int64_t>(be64(b + 24) & 0x7fffffffffffffffULL);
        } else {
          w->timescale = be32(b + 12);
          w->duration = be32(b + 16);
        }
      }
    } else if (std::memcmp(name, "mehd", 4) == 0) {
      uint8_t b[12];
      if (bodylen >= 8 && r.read(body, b, 8))
        w->fragments = b[0] == 1 ? (bodylen >= 12 && r.read(body, b, 12) ? static_cast<int64_t>(be64(b + 4) >> 1) : 0)
                                 : be32(b + 4);
    } else if (std::memcmp(name, "tkhd", 4) == 0) {
      // Width and height close the box as 16.16 fixed point; a sound track has 0.
      uint8_t b[8];
      uint8_t id[24];
      if (w->track == 0 && bodylen >= 24 && r.read(body, id, 24)) w->track = be32(id + (id[0] == 1 ? 20 : 12));
      if (bodylen >= 84 && r.read(body + bodylen - 8, b, 8) && be32(b) >= 0x10000 && m->width == 0) {
        m->width = be32(b) >> 16;
        m->height = be32(b + 4) >> 16;
      }
    }
    at += size;
  }
  if (at + 8 <= end) w->cut = true;
}

void mp4meta(const Record& r, Meta* m) {
  Walk w;
  boxes(r, 0, r.length(), 0, &w, m);
  int64_t d = w.duration > 0 ? w.duration : w.fragments;
  int64_t scale = w.timescale;
  if (d <= 0 && !w.cut && w.fragend > 0) {
    d = w.fragend;
    scale = w.trackscale;
  }
  if (scale > 0 && d > 0) m->ms = durationms(d, 1, scale);
}

// ---- Matroska / WebM --------------------------------------------------------

// A variable-length number: an element id keeps its marker bit, a size
// drops it. Returns its length in bytes, 0 when it is not one.
int vint(const Record& r, int64_t at, bool keepmarker, uint64_t* value, bool* unknown) {
  uint8_t b[8];
  if (!r.read(at, b, 1) || b[0] == 0) return 0;
  int len = 1;
  while (!(b[0] & (0x80 >> (len - 1)))) len++;
  if (len > 8 || !r.read(at, b, static_cast<size_t>(len))) return 0;
  uint64_t v = keepmarker ? b[0] : b[0] & (0xff >> len);
  bool ones = (b[0] & (0xff >> len)) == (0xff >> len);
  for (int i = 1; i < len; i++) {
    v = v << 8 | b[i];
    ones = ones && b[i] == 0xff;
  }
  *value = v;
  if (unknown) *unknown = ones;
  return len;
}

struct Mkv {
  int items = 0;
  uint64_t scale = 1000000;  // nanoseconds per tick unless the file says otherwise
  double duration = -1;
};

uint64_t uintof(const Record& r, int64_t at, int64_t len) {
  uint8_t b[8];
  if (len < 1 || len > 8 || !r.read(at, b, static_cast<size_t>(len))) return 0;
  uint64_t v = 0;
  for (int i = 0; i < len; i++) v = v << 8 | b[i];
  return v;
}

void elements(const Record& r, int64_t at, int64_t end, int depth, Mkv* k, Meta* m) {
  while (at < end && k->items++ < ITEMS_MAX) {
    uint64_t id = 0, size = 0;
    bool unknown = false;
    int a = vint(r, at, true, &id, nullptr);
    if (a == 0) return;
    int b = vint(r, at + a, false, &size, &unknown);
    if (b == 0) return;
    int64_t body = at + a + b;
    if (body > end) return;
    int64_t len = unknown ? end - body : size > static_cast<uint64_t>(end - body) ? -1 : static_cast<int64_t>(size);
    if (len < 0) return;
    switch (id) {
      case 0x18538067:  // Segment
      case 0x1549A966:  // Info
      case 0x1654AE6B:  // Tracks
      case 0xAE:        // TrackEntry
      case 0xE0:        // Video
        if (depth < 5) elements(r, body, body + len, depth + 1, k, m);
        break;
      case 0x1F43B675:  // Cluster: the media; the headers come before it
        return;
      case 0x2AD7B1: {  // TimestampScale
        uint64_t v = uintof(r, body, len);
        if (v > 0) k->scale = v;
        break;
      }
      case 0x4489: {  // Duration, a float of 4 or 8 bytes
        uint64_t v = uintof(r, body, len);
        if (len == 4) {
          uint32_t u = static_cast<uint32_t>(v);
          float f;
          std::memcpy(&f, &u, 4);
          k->duration = f;
        } else if (len == 8) {
          double d;
          std::memcpy(&d, &v, 8);
          k->duration = d;
        }
        break;
      }
      case 0xB0:  // PixelWidth
        if (m->width == 0) m->width = static_cast<int64_t>(uintof(r, body, len) & 0xffffffff);
        break;
      case 0xBA:  // PixelHeight
        if (m->height == 0) m->height = static_cast<int64_t>(uintof(r, body, len) & 0xffffffff);
        break;
      default:
        break;
    }
    if (unknown) return;  // an element of unknown size runs to its parent's end
    at = body + len;
  }
}

void mkvmeta(const Record& r, Meta* m) {
  Mkv k;
  elements(r, 0, r.length(), 0, &k, m);
  if (m->width == 0 || m->height == 0) m->width = m->height = 0;
  double ms = k.duration * static_cast<double>(k.scale) / 1e6;
  if (k.duration > 0 && ms < 1e12) m->ms = static_cast<int64_t>(ms + 0.5);
}

// ---- AVI ---------------------------------------------------------------------

void avimeta(const Record& r, Meta* m) {
  uint8_t b[64];
  // RIFF AVI, then LIST hdrl, then avih: all at fixed places in a real file.
  if (!r.read(0, b, 64) || std::memcmp(b + 12, "LIST", 4) != 0 || std::memcmp(b + 20, "hdrl", 4) != 0 ||
      std::memcmp(b + 24, "avih", 4) != 0 || le32(b + 28) < 40)
    return;
  int64_t usperframe = le32(b + 32), frames = le32(b + 48);
  uint8_t a[40];
  if (!r.read(32, a, 40)) return;
  m->width = le32(a + 32);
  m->height = le32(a + 36);
  // The video stream's header gives the exact rate: length * scale / rate.
  int64_t at = 32 + le32(b + 28);
  at += at & 1;
  for (int n = 0; n < 16 && at + 8 <= r.length(); n++) {
    uint8_t h[12];
    if (!r.read(at, h, 12)) break;
    int64_t size = le32(h + 4);
    if (std::memcmp(h, "LIST", 4) == 0 && std::memcmp(h + 8, "strl", 4) == 0) {
      uint8_t s[44];
      if (r.read(at + 12, s, 44) && std::memcmp(s, "strh", 4) == 0 && std::memcmp(s + 8, "vids", 4) == 0) {
        int64_t scale = le32(s + 28), rate = le32(s + 32), length = le32(s + 40);
        if (scale > 0 && rate > 0) {
          m->ms = durationms(length, scale, rate);
          return;
        }
      }
    }
    at += 8 + size + (size & 1);
  }
  if (usperframe > 0 && frames > 0) m->ms = durationms(frames, usperframe, 1000000);
}

}  // namespace

void videometa(const Record& r, uint32_t type, Meta* m) {
  switch (type) {
    case TYPE_MP4:
    case TYPE_MOV:
      mp4meta(r, m);
      break;
    case TYPE_MKV:
      mkvmeta(r, m);
      break;
    case TYPE_AVI:
      avimeta(r, m);
      break;
    default:
      break;
  }
}
