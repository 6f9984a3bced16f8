// Music: the duration and the title, artist and album tags, read by TagLib
// through a stream over the record itself (never a file path, never past
// the record's length). ADTS AAC, which TagLib does not read, is timed by
// walking its frames.
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <climits>
#include <cstring>
#include <memory>

#include "cli/meta.h"
#include "identify/bytes.h"
#include "identify/catalogue.h"

namespace {

// The library's complaints about damaged files are expected here: a carved
// find is often damaged. They are not the user's business.
class Quiet : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// A read-only stream over a record. Writes are refused; seeks are clamped
// to the record, so every read lies inside it.
class RecordStream : public TagLib::IOStream {
 public:
  explicit RecordStream(const Record& r) : r_(r) {}
  TagLib::FileName name() const override { return "record"; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    int64_t left = r_.length() - pos_;
    if (left <= 0 || length == 0) return {};
    // One read is capped: the library asks for whole tag frames, which a
    // hostile size field could make huge.
    uint64_t n = length < static_cast<uint64_t>(left) ? length : static_cast<uint64_t>(left);
    if (n > (16u << 20)) n = 16u << 20;
    TagLib::ByteVector v(static_cast<unsigned>(n), 0);
    if (!r_.read(pos_, v.data(), n)) return {};
    pos_ += static_cast<int64_t>(n);
    return v;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    int64_t base = p == Beginning ? 0 : p == Current ? pos_ : r_.length();
    int64_t to = base + offset;
    pos_ = to < 0 ? 0 : to > r_.length() ? r_.length() : to;
  }
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return r_.length() > LONG_MAX ? LONG_MAX : static_cast<long>(r_.length()); }
  void truncate(long) override {}

 private:
  const Record& r_;
  int64_t pos_ = 0;
};

void fromfile(TagLib::File* f, Meta* m) {
  if (f == nullptr || !f->isValid()) return;
  if (TagLib::Tag* t = f->tag()) {
    m->title = t->title().to8Bit(true);
    m->artist = t->artist().to8Bit(true);
    m->album = t->album().to8Bit(true);
  }
  if (TagLib::AudioProperties* p = f->audioProperties())
    if (p->lengthInMilliseconds() > 0) m->ms = p->lengthInMilliseconds();
}

// ADTS: a 7- or 9-byte header per frame of 1024 samples; the frame length
// is in the header. Walks at most the record.
void adtsmeta(const Record& r, Meta* m) {
  static const int RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int64_t at = 0, frames = 0;
  int rate = 0;
  uint8_t h[7];
  while (r.read(at, h, 7) && h[0] == 0xff && (h[1] & 0xf6) == 0xf0) {
    int index = (h[2] >> 2) & 0x0f;
    if (index >= 13) break;
    rate = RATES[index];
    int len = (h[3] & 0x03) << 11 | h[4] << 3 | h[5] >> 5;
    if (len < 7) break;
    frames += (h[6] & 0x03) + 1;
    at += len;
  }
  if (rate > 0 && frames > 0) m->ms = durationms(frames, 1024, rate);
}

}  // namespace

void musicmeta(const Record& r, uint32_t type, Meta* m) {
  static Quiet quiet;
  TagLib::setDebugListener(&quiet);
  if (type == TYPE_AAC) {
    adtsmeta(r, m);
    return;
  }
  RecordStream s(r);
  std::unique_ptr<TagLib::File> f;
  switch (type) {
    case TYPE_MP3:
      f = std::make_unique<TagLib::MPEG::File>(&s, TagLib::ID3v2::FrameFactory::instance(), true);
      break;
    case TYPE_FLAC:
      f = std::make_unique<TagLib::FLAC::File>(&s, TagLib::ID3v2::FrameFactory::instance(), true);
      break;
    case TYPE_M4A:
      f = std::make_unique<TagLib::MP4::File>(&s, true);
      break;
    case TYPE_WAV:
      f = std::make_unique<TagLib::RIFF::WAV::File>(&s, true);
      break;
    case TYPE_OGG: {
      // The codec's name sits in the first packet, right after the first page's header.
      std::string head = r.chunk(0, 64);
      if (head.size() >= 27) {
        size_t segs = static_cast<uint8_t>(head[26]);
        std::string packet = head.size() > 27 + segs ? head.substr(27 + segs) : "";
        if (packet.rfind("\x01vorbis", 0) == 0)
          f = std::make_unique<TagLib::Ogg::Vorbis::File>(&s, true);
        else if (packet.rfind("OpusHead", 0) == 0)
          f = std::make_unique<TagLib::Ogg::Opus::File>(&s, true);
        else if (packet.rfind("Speex   ", 0) == 0)
          f = std::make_unique<TagLib::Ogg::Speex::File>(&s, true);
      }
      break;
    }
    default:
      break;
  }
  fromfile(f.get(), m);
  if (type == TYPE_WAV && m->title.empty() && m->artist.empty()) {
    // The tags of a WAV file are in its INFO list when it has no ID3 chunk.
    auto* wav = static_cast<TagLib::RIFF::WAV::File*>(f.get());
    if (wav->isValid() && wav->hasInfoTag()) {
      m->title = wav->InfoTag()->title().to8Bit(true);
      m->artist = wav->InfoTag()->artist().to8Bit(true);
      m->album = wav->InfoTag()->album().to8Bit(true);
    }
  }
  if (type == TYPE_M4A) {
    // The movie header's length counts the edit list, as players do; the
    // media header's, which the library reports, counts the encoder's priming.
    Meta movie;
    videometa(r, TYPE_MP4, &movie);
    if (movie.ms >= 0) m->ms = movie.ms;
  }
}
