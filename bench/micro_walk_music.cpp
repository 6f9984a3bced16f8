// Bytes per second of file identified by the MP3, ADTS and Ogg walkers.
// The fixtures last half a second, too short to time, so each stream is
// lengthened to about 4 MiB by repeating its real frames or pages.
#include <benchmark/benchmark.h>

#include <cstring>

#include "identify/bytes.h"
#include "identify/identify.h"
#include "signatures/signatures.h"
#include "tests/support/support.h"

namespace {

constexpr size_t TARGET = 4u << 20;

// A plain in-memory read, so that the figure is the walker's own cost.
int memread(void* ctx, int64_t offset, uint8_t* dest, uint64_t count) {
  std::memcpy(dest, static_cast<const Bytes*>(ctx)->data() + offset, count);
  return 1;
}

// A file without tags is nothing but frames of one sample rate, so copies
// of it chain into one long stream.
Bytes repeated(const char* name) {
  Bytes file = readfixture(name);
  Bytes out;
  while (out.size() < TARGET) out.insert(out.end(), file.begin(), file.end());
  return out;
}

uint32_t pagecrc(const uint8_t* p, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; i++) {
    c ^= static_cast<uint32_t>(p[i]) << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

size_t pagelength(const Bytes& b, size_t at) {
  size_t n = 27 + b[at + 26];
  for (size_t i = 0; i < b[at + 26]; i++) n += b[at + 27 + i];
  return n;
}

// The header pages of an Ogg fixture, then its audio pages again and again
// with their sequence numbers and checksums redone, and a closing page.
Bytes longogg(const char* name, size_t headerPages) {
  Bytes file = readfixture(name);
  size_t audio = 0;
  for (size_t i = 0; i < headerPages; i++) audio += pagelength(file, audio);
  Bytes out(file.begin(), file.begin() + static_cast<long>(audio));
  uint32_t sequence = le32(file.data() + 18) + static_cast<uint32_t>(headerPages);
  for (;;) {
    for (size_t at = audio; at < file.size(); at += pagelength(file, at)) {
      size_t start = out.size();
      out.insert(out.end(), file.begin() + static_cast<long>(at),
                 file.begin() + static_cast<long>(at + pagelength(file, at)));
      uint8_t* p = out.data() + start;
      bool last = at + pagelength(file, at) >= file.size() && out.size() >= TARGET;
      p[5] = static_cast<uint8_t>((p[5] & ~0x04) | (last ? 0x04 : 0));
      for (int i = 0; i < 4; i++) p[18 + i] = static_cast<uint8_t>(sequence >> (8 * i));
      sequence++;
      std::memset(p + 22, 0, 4);
      uint32_t c = pagecrc(p, out.size() - start);
      for (int i = 0; i < 4; i++) p[22 + i] = static_cast<uint8_t>(c >> (8 * i));
      if (last) return out;
    }
  }
}

void walk(benchmark::State& state, const Bytes& data, uint32_t mask) {
  SourceView view{static_cast<int64_t>(data.size()), memread, const_cast<Bytes*>(&data), nullptr};
  int64_t length = 0;
  for (auto _ : state) {
    length = identify(&view, 0, data.data(), mask).length;
    benchmark::DoNotOptimize(length);
  }
  if (length != static_cast<int64_t>(data.size())) state.SkipWithError("stream not identified whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void WalkMp3Cbr(benchmark::State& state) {
  static const Bytes data = repeated("music/mp3_cbr_mpeg1_notag.mp3");
  walk(state, data, TYPE_MP3);
}
void WalkMp3Vbr(benchmark::State& state) {
  static const Bytes data = repeated("music/mp3_vbr_mpeg2_notag.mp3");
  walk(state, data, TYPE_MP3);
}
void WalkAdts(benchmark::State& state) {
  static const Bytes data = repeated("music/aac_adts_stereo.aac");
  walk(state, data, TYPE_AAC);
}
void WalkOggVorbis(benchmark::State& state) {
  static const Bytes data = longogg("music/ogg_vorbis.ogg", 2);
  walk(state, data, TYPE_OGG);
}
void WalkOggOpus(benchmark::State& state) {
  static const Bytes data = longogg("music/ogg_opus.opus", 2);
  walk(state, data, TYPE_OGG);
}

}  // namespace

BENCHMARK(WalkMp3Cbr);
BENCHMARK(WalkMp3Vbr);
BENCHMARK(WalkAdts);
BENCHMARK(WalkOggVorbis);
BENCHMARK(WalkOggOpus);
