// The signature table. Each entry names the bytes a file of its types starts
// with and the walker that measures it; walkers whose own entry point has
// another shape are adapted here, so that the table holds one kind of walker.
#include "media/media.h"
#include "signatures/signatures.h"

namespace {

// A walker that answers a length alone, with the one type it looks for.
CarveResult found(int64_t length, uint32_t type) { return CarveResult{length, length > 0 ? type : 0u}; }

CarveResult aviwalk(const SourceView* v, int64_t o, const uint8_t* h) {
  return found(riffmedia(v, o, h, TYPE_AVI), TYPE_AVI);
}
CarveResult webpwalk(const SourceView* v, int64_t o, const uint8_t* h) {
  return found(riffmedia(v, o, h, TYPE_WEBP), TYPE_WEBP);
}
CarveResult oggwalk(const SourceView* v, int64_t o, const uint8_t*) { return found(ogg(v, o), TYPE_OGG); }
CarveResult jpegwalk(const SourceView* v, int64_t o, const uint8_t*) { return found(jpeg(v, o), TYPE_JPEG); }
CarveResult pngwalk(const SourceView* v, int64_t o, const uint8_t*) { return found(png(v, o), TYPE_PNG); }
CarveResult gifwalk(const SourceView* v, int64_t o, const uint8_t*) { return found(gif(v, o), TYPE_GIF); }
CarveResult bmpwalk(const SourceView* v, int64_t o, const uint8_t* h) { return found(bmp(v, o, h), TYPE_BMP); }
CarveResult pdfwalk(const SourceView* v, int64_t o, const uint8_t*) { return found(pdf(v, o), TYPE_PDF); }
CarveResult zipwalk(const SourceView* v, int64_t o, const uint8_t*) { return zipcarve(v, o); }
// A frame sync is an MPEG audio file only when the frame header is a valid one.
CarveResult mp3syncwalk(const SourceView* v, int64_t o, const uint8_t* h) {
  int rate = 0;
  return mpframe(h, &rate) > 0 ? mp3(v, o, h) : CarveResult{0, 0};
}

// Bytes compared whole: the literal's characters (its own NUL left out).
template <size_t N>
constexpr Signature exact(const char* name, uint32_t types, uint8_t at, const char (&bytes)[N], Walker walk) {
  static_assert(N - 1 <= SIGNATURE_BYTES, "a signature compares at most SIGNATURE_BYTES bytes");
  Signature s{name, types, at, static_cast<uint8_t>(N - 1), {}, {}, walk};
  for (size_t k = 0; k + 1 < N; k++) {
    s.value[k] = static_cast<uint8_t>(bytes[k]);
    s.care[k] = 0xFF;
  }
  return s;
}

// Bytes compared under a mask of bits (0: any value there).
template <size_t N>
constexpr Signature masked(const char* name, uint32_t types, const char (&bytes)[N], const char (&care)[N],
                           Walker walk) {
  static_assert(N - 1 <= SIGNATURE_BYTES, "a signature compares at most SIGNATURE_BYTES bytes");
  Signature s{name, types, 0, static_cast<uint8_t>(N - 1), {}, {}, walk};
  for (size_t k = 0; k + 1 < N; k++) {
    s.care[k] = static_cast<uint8_t>(care[k]);
    s.value[k] = static_cast<uint8_t>(bytes[k] & care[k]);
  }
  return s;
}

}  // namespace

// The RIFF forms come first and any form that matches no enabled type goes
// on down the list; "ftyp" is the one signature that leaves the first bytes
// free; the ADTS sync is last, as every failed walk passes on to it.
const Signature SIGNATURES[] = {
    masked("wav", TYPE_WAV, "RIFF\0\0\0\0WAVE", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", wav),
    masked("avi", TYPE_AVI, "RIFF\0\0\0\0AVI ", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", aviwalk),
    masked("webp", TYPE_WEBP, "RIFF\0\0\0\0WEBP", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF", webpwalk),
    exact("flac", TYPE_FLAC, 0, "fLaC", flac),
    exact("iso", ISO_TYPES, 4, "ftyp", isomedia),
    exact("ogg", TYPE_OGG, 0, "OggS", oggwalk),
    exact("jpeg", TYPE_JPEG, 0, "\xFF\xD8\xFF", jpegwalk),
    exact("png", TYPE_PNG, 0, "\x89PNG\r\n\x1A\n", pngwalk),
    exact("gif87a", TYPE_GIF, 0, "GIF87a", gifwalk),
    exact("gif89a", TYPE_GIF, 0, "GIF89a", gifwalk),
    exact("bmp", TYPE_BMP, 0, "BM", bmpwalk),
    exact("pdf", TYPE_PDF, 0, "%PDF-", pdfwalk),
    exact("zip", ZIP_TYPES, 0, "PK\x03\x04", zipwalk),
    exact("matroska", TYPE_MKV, 0, "\x1A\x45\xDF\xA3", matroska),
    exact("id3", TYPE_MP3, 0, "ID3", mp3),
    masked("mpeg sync", TYPE_MP3, "\xFF\xE0", "\xFF\xE0", mp3syncwalk),
    masked("adts sync", TYPE_AAC, "\xFF\xF0", "\xFF\xF6", adts),
};
const size_t SIGNATURE_COUNT = sizeof SIGNATURES / sizeof SIGNATURES[0];
