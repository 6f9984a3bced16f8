// The fast path must give exactly the offsets that candidate gives when
// called at every byte, for every implementation and every kind of mask.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "signatures/prefilter.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

std::vector<uint32_t> masks() {
  std::vector<uint32_t> m = {0, TYPE_ALL, ISO_TYPES, RIFF_TYPES, ZIP_TYPES, TYPE_ALL & ~ISO_TYPES};
  for (int b = 0; b < 20; b++) m.push_back(1u << b);
  for (uint32_t c : categories) m.push_back(c);
  std::mt19937 rng(11);
  for (int k = 0; k < 40; k++) m.push_back(rng() & TYPE_ALL);
  return m;
}

// Data with every signature at every alignment, "ftyp" with and without a
// first byte that starts a signature, and runs of the first bytes alone.
Bytes adversarial() {
  using namespace std::string_literals;
  const std::string sigs[] = {"\x1A\x45\xDF\xA3"s, "%PDF-1."s, "BM\1\2\3\4\0\0\0\0"s, "GIF89a"s, "GIF87a"s,
                              "ID3"s, "OggS"s, "PK\3\4"s, "RIFF"s, "fLaC"s, "\x89PNG\r\n\x1A\n"s, "\xFF\xFB"s,
                              "\xFF\xF1"s, "\xFF\xD8\xFF"s, "\0\0\0\x20" "ftyp"s, "\xFF\xFF\xFF\xFF" "ftyp"s,
                              "ftyp"s, "ft"s};
  Bytes b;
  std::mt19937 rng(5);
  for (int round = 0; round < 64; round++)
    for (const std::string& s : sigs) {
      for (int k = 0; k < round % 37; k++) b.push_back(static_cast<uint8_t>(rng()));
      b.insert(b.end(), s.begin(), s.end());
    }
  for (int k = 0; k < 2000; k++) b.push_back("\x1A%BGIOPRf\x89\xFF"[rng() % 11]);
  return b;
}

// Every pair of byte values side by side: the fast path classifies the
// first and second byte of a signature by their nibbles, and a pair it
// wrongly left out would show here whatever the mask.
Bytes allpairs() {
  Bytes b;
  for (int x = 0; x < 256; x++)
    for (int y = 0; y < 256; y++) b.push_back(static_cast<uint8_t>(x)), b.push_back(static_cast<uint8_t>(y));
  return b;
}

std::vector<Bytes> datasets() {
  std::vector<Bytes> d = {randombytes(200000, 1), adversarial(), Bytes(5000, 0), Bytes(5000, 0xFF), allpairs()};
  Bytes text;
  const char* words = "the quick brown fox PDF RIFF OggS ftyp GIF BM ID3 fLaC PK\n";
  while (text.size() < 100000) text.insert(text.end(), words, words + std::strlen(words));
  d.push_back(text);
  namespace fs = std::filesystem;
  if (fs::exists(QM_FIXTURES)) {
    Bytes real;
    for (const auto& e : fs::recursive_directory_iterator(QM_FIXTURES))
      if (e.is_regular_file() && e.file_size() < (1 << 20)) {
        Bytes f = readfixture(fs::relative(e.path(), QM_FIXTURES).string());
        real.insert(real.end(), f.begin(), f.end());
      }
    if (!real.empty()) d.push_back(real);
  }
  return d;
}

std::vector<int64_t> scalar(const uint8_t* buf, int64_t to, uint32_t mask) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < to; i++)
    if (candidate(buf + i, mask)) out.push_back(i);
  return out;
}

std::vector<int64_t> fast(const uint8_t* buf, int64_t from, int64_t to, uint32_t mask) {
  std::vector<int64_t> out;
  for (int64_t i = nextcandidate(buf, from, to, mask); i < to; i = nextcandidate(buf, i + 1, to, mask)) out.push_back(i);
  return out;
}

}  // namespace

TEST(Prefilter, SameOffsetsAsCandidateAtEveryByte) {
  const auto data = datasets();
  for (const char* kind : {"plain", "sse2", "avx2"}) {
    forceprefilter(kind);
    if (std::strcmp(prefilterkind(), kind) != 0) continue;  // not on this CPU
    for (size_t d = 0; d < data.size(); d++) {
      // The buffer ends exactly 16 bytes after the last position, so the
      // sanitizer build catches any load beyond what may be read.
      std::vector<uint8_t> buf(data[d].begin(), data[d].end());
      const int64_t to = static_cast<int64_t>(buf.size()) - 16;
      for (uint32_t mask : masks()) {
        ASSERT_EQ(fast(buf.data(), 0, to, mask), scalar(buf.data(), to, mask))
            << kind << " dataset " << d << " mask " << std::hex << mask;
      }
    }
  }
  forceprefilter(nullptr);
}

TEST(Prefilter, StartsAndEndsAnywhere) {
  Bytes data = adversarial();
  for (const char* kind : {"plain", "sse2", "avx2"}) {
    forceprefilter(kind);
    if (std::strcmp(prefilterkind(), kind) != 0) continue;
    for (int64_t from = 0; from < 70; from++)
      for (int64_t to = from; to < from + 70; to++) {
        Bytes buf(data.begin() + 1000, data.begin() + 1000 + to + 16);
        auto all = scalar(buf.data(), to, TYPE_ALL);
        std::vector<int64_t> want;
        for (int64_t i : all)
          if (i >= from) want.push_back(i);
        ASSERT_EQ(fast(buf.data(), from, to, TYPE_ALL), want) << kind << " " << from << ".." << to;
      }
  }
  forceprefilter(nullptr);
}
