// The signature table against the fast tests derived from it: every entry,
// on the head of a real file of its type, is a candidate, is found by every
// prefilter, and is walked by its own walker; every type has an entry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "signatures/prefilter.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

const std::map<std::string, std::string> SAMPLES = {
    {"wav", "audio/wav16-stereo.wav"},
    {"avi", "riff/tiny.avi"},
    {"webp", "riff/lossy.webp"},
    {"flac", "audio/flac16-mono.flac"},
    {"iso", "video/faststart.mp4"},
    {"ogg", "music/ogg_vorbis.ogg"},
    {"jpeg", "pictures/baseline.jpg"},
    {"png", "pictures/ancillary.png"},
    {"gif87a", "pictures/still87a.gif"},
    {"gif89a", "pictures/animated89a.gif"},
    {"bmp", "pictures/truecolor24.bmp"},
    {"pdf", "documents/onerevision.pdf"},
    {"zip", "documents/stored.zip"},
    {"matroska", "video/clip.mkv"},
    {"id3", "music/mp3_cbr_mpeg1_id3v23_id3v1.mp3"},
    {"mpeg sync", "music/mp3_cbr_mpeg1_notag.mp3"},
    {"adts sync", "music/aac_adts_stereo.aac"},
};

}  // namespace

TEST(Signatures, EveryEntryIsACandidateFoundByEveryPrefilterAndWalkedByItsWalker) {
  ASSERT_EQ(SAMPLES.size(), SIGNATURE_COUNT) << "a real file of each signature's type belongs in SAMPLES";
  for (size_t i = 0; i < SIGNATURE_COUNT; i++) {
    const Signature& s = SIGNATURES[i];
    SCOPED_TRACE(s.name);
    auto sample = SAMPLES.find(s.name);
    ASSERT_NE(sample, SAMPLES.end());
    Bytes file = readfixture(sample->second);
    ASSERT_GE(file.size(), 64u);
    const uint8_t* head = file.data();
    ASSERT_TRUE(matches(s.bytes, head));
    EXPECT_EQ(candidate(head, s.types), 1);

    // The head after a run of bytes that start nothing.
    Bytes buf(100, 0);
    buf.insert(buf.end(), file.begin(), file.begin() + 64);
    for (const char* kind : {"plain", "sse2", "avx2"}) {
      forceprefilter(kind);
      if (std::strcmp(prefilterkind(), kind) != 0) continue;  // not on this CPU
      EXPECT_EQ(nextcandidate(buf.data(), 0, 101, s.types), 100) << kind;
    }
    forceprefilter(nullptr);

    // The closer look reaches this entry's walker, which accepts the file.
    MemSource src{file};
    SourceView view = src.view();
    CarveResult r = identify(&view, 0, head, s.types);
    EXPECT_GT(r.length, 0);
    EXPECT_NE(r.type & s.types, 0u);
    CarveResult own = s.walk(&view, 0, head);
    EXPECT_EQ(own.length, r.length);
    EXPECT_EQ(own.type, r.type);
  }
}

TEST(Signatures, EveryTypeHasAnEntry) {
  uint32_t covered = 0;
  for (size_t i = 0; i < SIGNATURE_COUNT; i++) covered |= SIGNATURES[i].types;
  EXPECT_EQ(covered, TYPE_ALL);
}

// The candidate test is worked out from the table when the program is
// compiled; here it is held against the table's screens read directly, on
// heads made from every screen: as written (free bytes random), and with
// each bit it cares about flipped.
TEST(Signatures, CandidateAnswersAsTheScreensReadDirectly) {
  auto direct = [](const uint8_t* head, uint32_t mask) {
    for (size_t i = 0; i < SIGNATURE_COUNT; i++)
      for (int j = 0; j < SIGNATURES[i].screencount; j++)
        if ((mask & SIGNATURES[i].screens[j].types) && matches(SIGNATURES[i].screens[j].bytes, head)) return 1;
    return 0;
  };
  std::vector<uint32_t> masks = {TYPE_ALL, 0};
  for (size_t i = 0; i < SIGNATURE_COUNT; i++)
    masks.push_back(SIGNATURES[i].types), masks.push_back(TYPE_ALL & ~SIGNATURES[i].types);
  Bytes noise = randombytes(1 << 12, 9);
  size_t used = 0, heads = 0;
  for (size_t i = 0; i < SIGNATURE_COUNT; i++)
    for (int j = 0; j < SIGNATURES[i].screencount; j++) {
      const Pattern& p = SIGNATURES[i].screens[j].bytes;
      uint8_t head[HEAD_BYTES];
      for (int flip = -1; flip < HEAD_BYTES * 8; flip++) {
        if (flip >= 0 && (p.care[flip / 8] >> (flip % 8) & 1) == 0) continue;
        for (int k = 0; k < HEAD_BYTES; k++, used++)
          head[k] = static_cast<uint8_t>(p.value[k] | (noise[used % noise.size()] & ~p.care[k]));
        if (flip >= 0) head[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
        heads++;
        for (uint32_t mask : masks)
          ASSERT_EQ(candidate(head, mask), direct(head, mask))
              << SIGNATURES[i].name << " flip " << flip << " mask " << std::hex << mask;
      }
    }
  EXPECT_GT(heads, SIGNATURE_COUNT * 8);
}
