#pragma once
// The signature table. Each entry names the bytes a file of its types starts
// with and the walker that measures it; walkers whose own entry point has
// another shape are adapted here, so that the table holds one kind of walker.
// The candidate test and the prefilter in front of it are derived from this
// table when the program is compiled (signatures/screens.h).
#include "identify/identify.h"
#include "media/media.h"
#include "signatures/signature.h"

namespace walkers {

// A walker that answers a length alone, with the one type it looks for.
inline CarveResult found(int64_t length, uint32_t type) { return CarveResult{length, length > 0 ? type : 0u}; }

inline CarveResult avi(const SourceView* v, int64_t o, const uint8_t* h) {
  return found(riffmedia(v, o, h, TYPE_AVI), TYPE_AVI);
}
inline CarveResult webp(const SourceView* v, int64_t o, const uint8_t* h) {
  return found(riffmedia(v, o, h, TYPE_WEBP), TYPE_WEBP);
}
inline CarveResult ogg(const SourceView* v, int64_t o, const uint8_t*) { return found(::ogg(v, o), TYPE_OGG); }
inline CarveResult jpeg(const SourceView* v, int64_t o, const uint8_t*) { return found(::jpeg(v, o), TYPE_JPEG); }
inline CarveResult png(const SourceView* v, int64_t o, const uint8_t*) { return found(::png(v, o), TYPE_PNG); }
inline CarveResult gif(const SourceView* v, int64_t o, const uint8_t*) { return found(::gif(v, o), TYPE_GIF); }
inline CarveResult bmp(const SourceView* v, int64_t o, const uint8_t* h) { return found(::bmp(v, o, h), TYPE_BMP); }
inline CarveResult pdf(const SourceView* v, int64_t o, const uint8_t*) { return found(::pdf(v, o), TYPE_PDF); }
inline CarveResult zip(const SourceView* v, int64_t o, const uint8_t*) { return zipcarve(v, o); }
// A frame sync is an MPEG audio file only when the frame header is a valid one.
inline CarveResult mp3sync(const SourceView* v, int64_t o, const uint8_t* h) {
  int rate = 0;
  return mpframe(h, &rate) > 0 ? mp3(v, o, h) : CarveResult{0, 0};
}

}  // namespace walkers

// The RIFF forms come first and any form that matches no enabled type goes
// on down the list; "ftyp" is the one signature that leaves the first bytes
// free; the ADTS sync is last, as every failed walk passes on to it.
//
// The candidate test offers every RIFF form when any RIFF type is looked
// for (the walk of the forms decides), and passes over a "BM" whose reserved
// fields are not zero and a "%PDF-" of no version a writer produces; a
// closer look asked for directly (as restore asks) walks those too.
inline constexpr Signature SIGNATURES[] = {
    signature("wav", TYPE_WAV, masked("RIFF\0\0\0\0WAVE", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"), wav)
        .screened(RIFF_TYPES, text("RIFF")),
    signature("avi", TYPE_AVI, masked("RIFF\0\0\0\0AVI ", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"), walkers::avi)
        .screened(RIFF_TYPES, text("RIFF")),
    signature("webp", TYPE_WEBP, masked("RIFF\0\0\0\0WEBP", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"), walkers::webp)
        .screened(RIFF_TYPES, text("RIFF")),
    signature("flac", TYPE_FLAC, text("fLaC"), flac),
    signature("iso", ISO_TYPES, text(4, "ftyp"), isomedia),
    signature("ogg", TYPE_OGG, text("OggS"), walkers::ogg),
    signature("jpeg", TYPE_JPEG, text("\xFF\xD8\xFF"), walkers::jpeg),
    signature("png", TYPE_PNG, text("\x89PNG\r\n\x1A\n"), walkers::png),
    signature("gif87a", TYPE_GIF, text("GIF87a"), walkers::gif),
    signature("gif89a", TYPE_GIF, text("GIF89a"), walkers::gif),
    signature("bmp", TYPE_BMP, text("BM"), walkers::bmp)
        .screened(TYPE_BMP, masked("BM\0\0\0\0\0\0\0\0", "\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF")),
    signature("pdf", TYPE_PDF, text("%PDF-"), walkers::pdf).screened(TYPE_PDF, text("%PDF-1."), text("%PDF-2.")),
    signature("zip", ZIP_TYPES, text("PK\x03\x04"), walkers::zip),
    signature("matroska", TYPE_MKV, text("\x1A\x45\xDF\xA3"), matroska),
    signature("id3", TYPE_MP3, text("ID3"), mp3),
    signature("mpeg sync", TYPE_MP3, masked("\xFF\xE0", "\xFF\xE0"), walkers::mp3sync),
    signature("adts sync", TYPE_AAC, masked("\xFF\xF0", "\xFF\xF6"), adts),
};
inline constexpr size_t SIGNATURE_COUNT = sizeof SIGNATURES / sizeof SIGNATURES[0];
