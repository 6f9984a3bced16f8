/*
 * Checks the type catalogue and the candidate pre-check. `ext` gives an extension for each single
 * type bit. The five categories split the 20 type bits with no overlap. `candidate` accepts a
 * 16-byte head only when a signature matches and a type it belongs to is in the mask. A zero mask
 * makes both `candidate` and `identifyat` find nothing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

TEST(Catalogue, ExtensionOfEachBitAndBinForEverythingElse) {
  EXPECT_STREQ(ext(0x40), "jpg");
  EXPECT_STREQ(ext(0x80000), "mov");
  EXPECT_STREQ(ext(TYPE_DOCX), "docx");
  // These values are zero, two bits at once (3), bits above the twenty type bits, and all bits
  // set, so each gets "bin".
  for (uint32_t bad : {0u, 3u, 0x100000u, 0xFFFFFFFFu, 0x80000000u}) EXPECT_STREQ(ext(bad), "bin") << bad;
}

TEST(Catalogue, CategoriesAreDisjointAndCoverAllTypes) {
  uint32_t all = 0;
  // Each category is tested against the union of those before it, so any shared bit fails with
  // that category's index.
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(all & categories[i], 0u) << i;
    all |= categories[i];
  }
  // 0xFFFFF is bits 0 to 19: every type belongs to exactly one category.
  EXPECT_EQ(all, 0xFFFFFu);
  EXPECT_EQ(ZIP_TYPES, CAT_DOCUMENTS | TYPE_ZIP);
}

namespace {
struct HeadCase {
  const char* name;
  Bytes head;
  uint32_t mask;
  int expected;
};

// Pads to 16 bytes with 0x55, not zero, so cases such as "bmp reserved zero" must write their zero
// bytes explicitly.
Bytes head16(std::initializer_list<uint8_t> b) {
  Bytes h(b);
  h.resize(16, 0x55);
  return h;
}
// Takes an explicit count, so the NUL bytes inside "RIFF\0\0\0\0WAVE" are kept rather than ending
// the copy.
Bytes head16(const char* s, size_t n) {
  Bytes h(s, s + n);
  h.resize(16, 0x55);
  return h;
}
}  // namespace

TEST(Candidate, SignatureTable) {
  // A head passes only if the mask holds a type its signature belongs to. A ZIP head passes under
  // TYPE_PDF, a documents type, and under TYPE_ZIP, but not under CAT_MUSIC.
  const HeadCase cases[] = {
      {"mkv", head16({0x1A, 0x45, 0xDF, 0xA3}), TYPE_MKV, 1},
      {"mkv disabled", head16({0x1A, 0x45, 0xDF, 0xA3}), TYPE_ALL & ~TYPE_MKV, 0},
      {"pdf 1.4", head16("%PDF-1.4", 8), TYPE_PDF, 1},
      {"pdf 2.0", head16("%PDF-2.0", 8), TYPE_PDF, 1},
      {"pdf 3.0 is not a candidate", head16("%PDF-3.0", 8), TYPE_PDF, 0},
      {"pdf without full stop", head16("%PDF-1-4", 8), TYPE_PDF, 0},
      {"bmp reserved zero", head16({'B', 'M', 1, 2, 3, 4, 0, 0, 0, 0}), TYPE_BMP, 1},
      {"bmp reserved nonzero", head16({'B', 'M', 1, 2, 3, 4, 0, 0, 1, 0}), TYPE_BMP, 0},
      {"gif87a", head16("GIF87a", 6), TYPE_GIF, 1},
      {"gif89a", head16("GIF89a", 6), TYPE_GIF, 1},
      {"gif88a", head16("GIF88a", 6), TYPE_GIF, 0},
      {"id3", head16("ID3", 3), TYPE_MP3, 1},
      {"id3 mp3 disabled", head16("ID3", 3), TYPE_AAC, 0},
      {"ogg", head16("OggS", 4), TYPE_OGG, 1},
      {"zip by documents", head16("PK\3\4", 4), TYPE_PDF, 1},
      {"zip by zip", head16("PK\3\4", 4), TYPE_ZIP, 1},
      {"zip disabled", head16("PK\3\4", 4), CAT_MUSIC, 0},
      {"riff by avi", head16("RIFF\0\0\0\0WAVE", 12), TYPE_AVI, 1},
      {"flac", head16("fLaC", 4), TYPE_FLAC, 1},
      {"png", head16({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), TYPE_PNG, 1},
      {"png bad last byte", head16({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}), TYPE_PNG, 0},
      {"mpeg sync needs mp3", head16({0xFF, 0xFB}), TYPE_JPEG, 0},
      {"mpeg sync with mp3", head16({0xFF, 0xFB}), TYPE_MP3, 1},
      {"adts sync", head16({0xFF, 0xF1}), TYPE_AAC, 1},
      {"adts layer nonzero", head16({0xFF, 0xF3}), TYPE_AAC, 0},
      {"jpeg", head16({0xFF, 0xD8, 0xFF, 0xE0}), TYPE_MP3 | TYPE_AAC | TYPE_JPEG, 1},
      {"jpeg needs third FF", head16({0xFF, 0xD8, 0x00}), TYPE_JPEG, 0},
      {"ftyp whatever comes first", head16({0xFF, 0xFF, 0xFF, 0xFF, 'f', 't', 'y', 'p'}), TYPE_M4A, 1},
      {"ftyp needs an iso bit", head16({0, 0, 0, 0x20, 'f', 't', 'y', 'p'}), TYPE_MP3, 0},
      {"random letter", head16("Hello world", 11), TYPE_ALL, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate(c.head.data(), c.mask), c.expected) << c.name;
}

TEST(Candidate, MaskOfZeroNeverAnswers) {
  Bytes data = randombytes(1 << 16, 7);
  const char* sigs[] = {"fLaC", "OggS", "RIFF", "PK\3\4", "GIF89a", "%PDF-1.4", "ID3"};
  size_t at = 0;
  // The seven signatures are planted at 100, 200 and so on up to 700, since `at` grows before each
  // copy.
  for (const char* s : sigs) std::memcpy(data.data() + (at += 100), s, std::strlen(s));
  // `i + 16 <= size` keeps every 16-byte window inside the 64 KiB buffer.
  for (size_t i = 0; i + 16 <= data.size(); i++) ASSERT_EQ(candidate(data.data() + i, 0), 0) << i;
}

TEST(Dispatch, MaskOfZeroFindsNothing) {
  // This head would pass for FLAC, but with mask 0 the dispatch returns length 0.
  MemSource src{head16("fLaC", 4)};
  EXPECT_EQ(identifyat(src, 0, 0).length, 0);
}
