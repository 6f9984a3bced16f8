#include <cstring>

#include "media/media.h"
#include "signatures/signatures.h"

namespace {

bool isadts(const uint8_t* h) { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

CarveResult found(int64_t length, uint32_t type) { return CarveResult{length, length > 0 ? type : 0u}; }

// A failed branch passes on to the ADTS walk alone: of all the signatures
// only "ftyp" leaves the first two bytes free, so in practice this matters
// when an ISO branch fails on a head that also carries an ADTS sync.
CarveResult fallback(const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask) {
  if ((mask & TYPE_AAC) && isadts(head)) return adts(view, offset, head);
  return CarveResult{0, 0};
}

CarveResult settle(CarveResult r, const SourceView* view, int64_t offset, const uint8_t* head, uint32_t mask) {
  if (r.length > 0) return r;
  return fallback(view, offset, head, mask);
}

}  // namespace

CarveResult identify(const SourceView* view, int64_t offset, const uint8_t* h, uint32_t mask) {
  if (offset < 0) return CarveResult{0, 0};

  if ((mask & RIFF_TYPES) && std::memcmp(h, "RIFF", 4) == 0) {
    if ((mask & TYPE_WAV) && std::memcmp(h + 8, "WAVE", 4) == 0)
      return settle(wav(view, offset, h), view, offset, h, mask);
    if ((mask & TYPE_AVI) && std::memcmp(h + 8, "AVI ", 4) == 0)
      return settle(found(riffmedia(view, offset, h, TYPE_AVI), TYPE_AVI), view, offset, h, mask);
    if ((mask & TYPE_WEBP) && std::memcmp(h + 8, "WEBP", 4) == 0)
      return settle(found(riffmedia(view, offset, h, TYPE_WEBP), TYPE_WEBP), view, offset, h, mask);
    // A form type that matches no enabled type goes on down the list.
  }
  if ((mask & TYPE_FLAC) && std::memcmp(h, "fLaC", 4) == 0) return settle(flac(view, offset, h), view, offset, h, mask);
  if ((mask & ISO_TYPES) && std::memcmp(h + 4, "ftyp", 4) == 0)
    return settle(isomedia(view, offset, h), view, offset, h, mask);
  if ((mask & TYPE_OGG) && std::memcmp(h, "OggS", 4) == 0)
    return settle(found(ogg(view, offset), TYPE_OGG), view, offset, h, mask);
  if ((mask & TYPE_JPEG) && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF)
    return settle(found(jpeg(view, offset), TYPE_JPEG), view, offset, h, mask);
  if ((mask & TYPE_PNG) && std::memcmp(h, "\x89PNG\r\n\x1A\n", 8) == 0)
    return settle(found(png(view, offset), TYPE_PNG), view, offset, h, mask);
  if ((mask & TYPE_GIF) && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0))
    return settle(found(gif(view, offset), TYPE_GIF), view, offset, h, mask);
  if ((mask & TYPE_BMP) && h[0] == 'B' && h[1] == 'M')
    return settle(found(bmp(view, offset, h), TYPE_BMP), view, offset, h, mask);
  if ((mask & TYPE_PDF) && std::memcmp(h, "%PDF-", 5) == 0)
    return settle(found(pdf(view, offset), TYPE_PDF), view, offset, h, mask);
  if ((mask & ZIP_TYPES) && std::memcmp(h, "PK\x03\x04", 4) == 0)
    return settle(zipcarve(view, offset), view, offset, h, mask);
  if ((mask & TYPE_MKV) && std::memcmp(h, "\x1A\x45\xDF\xA3", 4) == 0)
    return settle(matroska(view, offset, h), view, offset, h, mask);
  if (mask & TYPE_MP3) {
    int rate = 0;
    if ((h[0] == 'I' && h[1] == 'D' && h[2] == '3') || ((h[0] == 0xFF && (h[1] & 0xE0) == 0xE0) && mpframe(h, &rate) > 0))
      return settle(mp3(view, offset, h), view, offset, h, mask);
  }
  return fallback(view, offset, h, mask);
}
