// Thumbnails: each format decoded by its own library from the record's
// bytes in memory (libjpeg-turbo with its scaled decode, libpng, giflib,
// libwebp; BMP by hand), scaled with a box filter, written as JPEG.
#include "cli/thumb.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "identify/bytes.h"
#include "identify/catalogue.h"

namespace {

// Decoded pixels, 3 bytes each, rows top down.
struct Picture {
  // Both stay 0 until a decoder succeeds; rgb then holds width * height * 3 bytes.
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Each side must be 1 to 65535, and the product at most THUMB_PIXELS_MAX (64 << 20). For example,
// 8192 x 8192 is exactly 67,108,864 and passes, while 8193 x 8192 fails. The product is taken in
// int64_t, so even 65535 x 65535 cannot overflow.
bool sane(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= 65535 && h <= 65535 && w * h <= THUMB_PIXELS_MAX; }

// ---- JPEG --------------------------------------------------------------------

struct JpegError {
  // mgr must stay the first member: jpegfail casts the library's error pointer back to the whole
  // struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Replaces the library's exit on a fatal error with a jump back to the setjmp in decodejpeg or
// writejpeg, which then destroys the struct and reports failure.
void jpegfail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// Warnings are dropped; only fatal errors, through jpegfail, end the decode.
void jpegquiet(j_common_ptr, int) {}

// Decodes at the smallest of the library's scales (1/8 to 1/1) that still
// covers side pixels, so a large photo is never decoded in full.
bool decodejpeg(const std::string& bytes, int side, Picture* p) {
  jpeg_decompress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegfail;
  err.mgr.emit_message = jpegquiet;
  // Everything the jump skips is plain data; the vector is cleared after it.
  if (setjmp(err.jump)) {
    // Reached only by jpegfail's jump; destroying frees whatever the library allocated before the
    // error.
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  // The source reads straight from the string, so bytes must outlive the decode.
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Only the header is parsed here, so a lying size is refused before any pixel buffer is
  // allocated.
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK || !sane(c.image_width, c.image_height)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  c.out_color_space = JCS_RGB;
  c.scale_num = 1;
  c.scale_denom = 1;
  // The first (largest) divisor whose result still reaches side on either edge wins. For 4000 x
  // 3000 with side 200, 4000 / 8 = 500 gives 1/8 and 500 x 375. For 1000 x 800, 1/8 gives 125 and
  // 100, so 1/4 gives 250 x 200. If none fits, the scale stays 1/1.
  for (unsigned d : {8u, 4u, 2u})
    if (c.image_width / d >= static_cast<unsigned>(side) || c.image_height / d >= static_cast<unsigned>(side)) {
      c.scale_denom = d;
      break;
    }
  // The fast integer transform is used; the picture is box scaled afterwards.
  c.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&c);
  // A picture the library does not deliver as three components is refused, since the rows below
  // assume 3 bytes per pixel.
  if (c.output_components != 3) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  // The output size is the size after the chosen scale, not the header's.
  p->width = static_cast<int>(c.output_width);
  p->height = static_cast<int>(c.output_height);
  p->rgb.assign(static_cast<size_t>(p->width) * p->height * 3, 0);
  while (c.output_scanline < c.output_height) {
    // Each call writes one scanline directly into its row of the vector.
    JSAMPROW row = p->rgb.data() + static_cast<size_t>(c.output_scanline) * p->width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// ---- PNG ---------------------------------------------------------------------

// Transparent pixels are drawn over the page's card colour.
constexpr uint8_t BACK = 0xee;

// Composites each pixel over BACK by its alpha. For example, red 255 at alpha 128 gives (255 * 128
// + 238 * 127) / 255 = 246. p->width and p->height must be set first, and rgba must hold width *
// height * 4 bytes.
void flatten(const std::vector<uint8_t>& rgba, Picture* p) {
  size_t n = static_cast<size_t>(p->width) * p->height;
  p->rgb.resize(n * 3);
  for (size_t i = 0; i < n; i++) {
    unsigned a = rgba[i * 4 + 3];
    for (int k = 0; k < 3; k++) p->rgb[i * 3 + k] = static_cast<uint8_t>((rgba[i * 4 + k] * a + BACK * (255 - a)) / 255);
  }
}

bool decodepng(const std::string& bytes, Picture* p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // Reads the header only; nothing large is allocated yet.
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
  if (!sane(img.width, img.height)) {
    png_image_free(&img);
    return false;
  }
  // The library converts every PNG colour type and bit depth to 8-bit RGBA.
  img.format = PNG_FORMAT_RGBA;
  // With a row stride of 0 below, rows are packed tightly, which is the size this gives.
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  p->width = static_cast<int>(img.width);
  p->height = static_cast<int>(img.height);
  flatten(rgba, p);
  return true;
}

// ---- GIF ---------------------------------------------------------------------

struct GifInput {
  // Points at the record's bytes; at is the read cursor that gifread advances.
  const std::string* bytes;
  size_t at;
};

// Copies at most what remains, so a short read at the end reports fewer bytes. For example, with
// 10 bytes left and n = 256, it copies 10. A negative n copies nothing.
int gifread(GifFileType* g, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(g->UserData);
  size_t left = in->bytes->size() - in->at;
  size_t k = n < 0 ? 0 : static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  std::memcpy(out, in->bytes->data() + in->at, k);
  in->at += k;
  return static_cast<int>(k);
}

// The first frame, placed on the logical screen filled with the background.
bool decodegif(const std::string& bytes, Picture* p) {
  // giflib keeps &in as UserData, so in must live until DGifCloseFile.
  GifInput in{&bytes, 0};
  int error = 0;
  GifFileType* g = DGifOpen(&in, gifread, &error);
  if (g == nullptr) return false;
  bool ok = false;
  // A frame is enough: the whole file is not read (DGifSlurp would read
  // every frame of a long animation).
  GifRecordType rec;
  // Stops after the first image is drawn, at the terminator, or on any read error.
  while (!ok && DGifGetRecordType(g, &rec) == GIF_OK && rec != TERMINATE_RECORD_TYPE) {
    if (rec == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      // An extension is skipped sub-block by sub-block until the library returns a null block.
      bool read = DGifGetExtension(g, &code, &ext) == GIF_OK;
      while (read && ext != nullptr) read = DGifGetExtensionNext(g, &ext) == GIF_OK;
      if (!read) break;
      continue;
    }
    // Any other record, or a bad image descriptor, ends the search without a picture.
    if (rec != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g) != GIF_OK) break;
    int sw = g->SWidth, sh = g->SHeight;
    const GifImageDesc& d = g->Image;
    // The frame's local colour map wins over the global one; with neither, the frame cannot be
    // drawn.
    ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    // Both the logical screen and the frame are checked, since the screen is what gets allocated.
    if (!sane(sw, sh) || !sane(d.Width, d.Height) || map == nullptr) break;
    std::vector<GifPixelType> idx(static_cast<size_t>(d.Width) * d.Height);
    bool lines = true;
    if (d.Interlace) {
      // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
      // from 2, then every 2nd from 1. Storing each at its own y keeps idx top-down.
      static const int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && lines; pass++)
        for (int y = START[pass]; y < d.Height && lines; y += STEP[pass])
          lines = DGifGetLine(g, idx.data() + static_cast<size_t>(y) * d.Width, d.Width) == GIF_OK;
    } else {
      for (int y = 0; y < d.Height && lines; y++)
        lines = DGifGetLine(g, idx.data() + static_cast<size_t>(y) * d.Width, d.Width) == GIF_OK;
    }
    if (!lines) break;
    p->width = sw;
    p->height = sh;
    // The canvas starts as the background colour; the frame is placed at Left, Top over it.
    p->rgb.assign(static_cast<size_t>(sw) * sh * 3, BACK);
    for (int y = 0; y < d.Height; y++)
      for (int x = 0; x < d.Width; x++) {
        int64_t sx = static_cast<int64_t>(d.Left) + x, sy = static_cast<int64_t>(d.Top) + y;
        // Frame pixels beyond the logical screen are clipped.
        if (sx >= sw || sy >= sh) continue;
        int c = idx[static_cast<size_t>(y) * d.Width + x];
        // An index past the colour map leaves the background showing.
        if (c >= map->ColorCount) continue;
        uint8_t* px = p->rgb.data() + (static_cast<size_t>(sy) * sw + static_cast<size_t>(sx)) * 3;
        px[0] = map->Colors[c].Red;
        px[1] = map->Colors[c].Green;
        px[2] = map->Colors[c].Blue;
      }
    // Setting ok ends the loop, so later frames are never read.
    ok = true;
  }
  DGifCloseFile(g, &error);
  return ok;
}

// ---- WebP --------------------------------------------------------------------

bool decodewebp(const std::string& bytes, Picture* p) {
  WebPBitstreamFeatures f;
  // Sizes are checked from the header before the animation decoder allocates a canvas.
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK ||
      !sane(f.width, f.height))
    return false;
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions o;
  if (!WebPAnimDecoderOptionsInit(&o)) return false;
  // Decoded as RGBA so that flatten draws transparency over BACK, as for PNG.
  o.color_mode = MODE_RGBA;
  o.use_threads = 0;
  // The animation decoder also takes a still WebP, which it treats as one frame.
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &o);
  if (dec == nullptr) return false;
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int stamp = 0;
  // The canvas, not the first frame, sets the size, so it is checked as well.
  bool ok = WebPAnimDecoderGetInfo(dec, &info) && sane(info.canvas_width, info.canvas_height) &&
            WebPAnimDecoderGetNext(dec, &frame, &stamp) && frame != nullptr;
  if (ok) {
    p->width = static_cast<int>(info.canvas_width);
    p->height = static_cast<int>(info.canvas_height);
    // The frame belongs to the decoder and is copied out before WebPAnimDecoderDelete frees it.
    std::vector<uint8_t> rgba(frame, frame + static_cast<size_t>(p->width) * p->height * 4);
    flatten(rgba, p);
  }
  WebPAnimDecoderDelete(dec);
  return ok;
}

// ---- BMP ---------------------------------------------------------------------

// Run-length coded 8 and 4 bits per pixel, always stored bottom up. Runs
// and copies that would leave the picture or the record end the decoding
// where they are; what was drawn so far stays.
bool decoderle(const std::string& s, int64_t w, int64_t h, int bits, size_t palette, int entry, Picture* p) {
  // Decoding starts at the pixel-data offset stored at byte 10; the caller has already checked the
  // record holds it.
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), at = le32(b + 10);
  std::vector<uint8_t> idx(static_cast<size_t>(w) * h, 0);
  int64_t x = 0, y = 0;
  auto put = [&](unsigned c) {
    // Row y counts from the bottom, so it lands at row h - 1 - y. Pixels outside the picture are
    // dropped, but x still advances.
    if (x < w && y < h) idx[static_cast<size_t>(h - 1 - y) * w + x] = static_cast<uint8_t>(c);
    x++;
  };
  while (at + 2 <= n && y < h) {
    unsigned count = b[at], code = b[at + 1];
    at += 2;
    if (count > 0) {
      // An encoded run repeats code count times; at 4 bits it alternates high and low nibbles. For
      // example, count 5 with code 0x12 gives 1, 2, 1, 2, 1.
      for (unsigned i = 0; i < count; i++) put(bits == 8 ? code : (i & 1 ? code & 15 : code >> 4));
    } else if (code == 0) {
      x = 0;
      y++;
    } else if (code == 1) {
      break;
    } else if (code == 2) {
      if (at + 2 > n) break;
      // A delta moves right by the first byte and up the picture by the second.
      x += b[at];
      y += b[at + 1];
      at += 2;
    } else {
      // An absolute run takes code literal pixels, at one per byte (8 bits) or two per byte (4
      // bits).
      size_t bytes = bits == 8 ? code : (code + 1) / 2;
      if (at + bytes > n) break;
      for (unsigned i = 0; i < code; i++) put(bits == 8 ? b[at + i] : (i & 1 ? b[at + i / 2] & 15 : b[at + i / 2] >> 4));
      // Literal runs are padded to an even byte count. For example, 5 pixels at 4 bits take 3
      // bytes plus 1 pad.
      at += bytes + (bytes & 1);
    }
  }
  p->width = static_cast<int>(w);
  p->height = static_cast<int>(h);
  p->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  size_t dataat = le32(b + 10);
  for (size_t i = 0; i < idx.size(); i++) {
    size_t e = palette + static_cast<size_t>(idx[i]) * entry;
    // A palette entry must lie before the pixel data and inside the record; otherwise the pixel
    // stays black.
    if (e + 3 > dataat || e + 3 > n) continue;
    p->rgb[i * 3] = b[e + 2];
    p->rgb[i * 3 + 1] = b[e + 1];
    p->rgb[i * 3 + 2] = b[e];
  }
  // A run cut short still counts as a picture: whatever was drawn is kept.
  return true;
}

// Uncompressed 1, 4, 8, 24 and 32 bits per pixel (and 16 and 32 with the
// usual masks), and run-length coded 4 and 8.
bool decodebmp(const std::string& s, Picture* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  // 26 bytes cover the file header and the fields of the smallest (12-byte) info header.
  if (n < 26 || b[0] != 'B' || b[1] != 'M') return false;
  uint32_t dataat = le32(b + 10), header = le32(b + 14);
  int64_t w, h;
  int bits;
  uint32_t compression = 0;
  size_t palette = 14 + header;
  int entry = 4;
  // The 12-byte header has 16-bit sizes and 3-byte palette entries.
  if (header == 12) {
    w = le16(b + 18);
    // The height is signed; a negative one marks top-down rows.
    h = static_cast<int16_t>(le16(b + 20));
    bits = le16(b + 24);
    entry = 3;
  } else {
    // Larger headers hold at least the 40-byte layout read below.
    if (header < 40 || n < 14 + 40) return false;
    w = static_cast<int32_t>(le32(b + 18));
    h = static_cast<int32_t>(le32(b + 22));
    bits = le16(b + 28);
    compression = le32(b + 30);
    if (compression == 3 && header == 40) palette += 12;  // the three masks follow a plain header
  }
  bool topdown = h < 0;
  if (topdown) h = -h;
  if (!sane(w, h)) return false;
  // Compression 1 is RLE8 and 2 is RLE4; any other pairing falls through to the checks below.
  if ((compression == 1 && bits == 8) || (compression == 2 && bits == 4)) return decoderle(s, w, h, bits, palette, entry, p);
  if (!(compression == 0 || (compression == 3 && (bits == 16 || bits == 32)))) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // Rows are padded to 4 bytes. For example, 3 pixels at 24 bits take 72 bits, rounded up to 96
  // bits, which is 12 bytes.
  size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  // The whole pixel array must lie inside the record. The check subtracts rather than adds, so it
  // cannot overflow.
  if (dataat > n || stride * static_cast<size_t>(h) > n - dataat) return false;
  size_t colours = bits <= 8 ? size_t{1} << bits : 0;
  p->width = static_cast<int>(w);
  p->height = static_cast<int>(h);
  p->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  for (int64_t y = 0; y < h; y++) {
    // Without top-down order, output row 0 comes from the file's last row.
    const uint8_t* row = b + dataat + stride * static_cast<size_t>(topdown ? y : h - 1 - y);
    uint8_t* out = p->rgb.data() + static_cast<size_t>(y) * w * 3;
    for (int64_t x = 0; x < w; x++, out += 3) {
      if (bits <= 8) {
        size_t bit = static_cast<size_t>(x) * bits;
        // Pixels are packed from the high bit down. For example, at 4 bits, x = 3 is bit 12, the
        // low nibble of row[1].
        size_t c = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        size_t at = palette + c * entry;
        if (c >= colours || at + 3 > dataat || at + 3 > n) continue;  // outside the palette: black
        out[0] = b[at + 2];
        out[1] = b[at + 1];
        out[2] = b[at];
      } else if (bits == 16) {
        // The top bit is ignored; each 5-bit field is stretched from 0..31 to 0..255.
        unsigned v = le16(row + x * 2);  // 5-5-5
        out[0] = static_cast<uint8_t>((v >> 10 & 31) * 255 / 31);
        out[1] = static_cast<uint8_t>((v >> 5 & 31) * 255 / 31);
        out[2] = static_cast<uint8_t>((v & 31) * 255 / 31);
      } else {
        // Stored blue, green, red; at 32 bits the fourth byte is skipped.
        const uint8_t* px = row + x * (bits / 8);
        out[0] = px[2];
        out[1] = px[1];
        out[2] = px[0];
      }
    }
  }
  return true;
}

// ---- Scaling and writing ---------------------------------------------------------

Picture shrink(const Picture& p, int side) {
  // A picture that already fits is returned as a copy, unscaled.
  int longer = p.width > p.height ? p.width : p.height;
  if (longer <= side) return p;
  Picture t;
  // Both edges scale by side / longer, so the aspect ratio holds. For example, 500 x 375 with side
  // 200 becomes 200 x 150.
  t.width = static_cast<int>(static_cast<int64_t>(p.width) * side / longer);
  t.height = static_cast<int>(static_cast<int64_t>(p.height) * side / longer);
  if (t.width < 1) t.width = 1;
  if (t.height < 1) t.height = 1;
  t.rgb.resize(static_cast<size_t>(t.width) * t.height * 3);
  for (int y = 0; y < t.height; y++) {
    // Each output pixel averages the source box [y0, y1) x [x0, x1). When shrinking 375 rows to
    // 150, row 0 takes rows 0..1 and row 1 takes rows 2..4.
    int y0 = static_cast<int>(static_cast<int64_t>(y) * p.height / t.height);
    int y1 = static_cast<int>(static_cast<int64_t>(y + 1) * p.height / t.height);
    // At least one source row and column, so count is never zero.
    if (y1 <= y0) y1 = y0 + 1;
    for (int x = 0; x < t.width; x++) {
      int x0 = static_cast<int>(static_cast<int64_t>(x) * p.width / t.width);
      int x1 = static_cast<int>(static_cast<int64_t>(x + 1) * p.width / t.width);
      if (x1 <= x0) x1 = x0 + 1;
      uint64_t sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; yy++)
        for (int xx = x0; xx < x1; xx++)
          for (int k = 0; k < 3; k++) sum[k] += p.rgb[(static_cast<size_t>(yy) * p.width + xx) * 3 + k];
      uint64_t count = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      for (int k = 0; k < 3; k++) t.rgb[(static_cast<size_t>(y) * t.width + x) * 3 + k] = static_cast<uint8_t>(sum[k] / count);
    }
  }
  return t;
}

bool writejpeg(const Picture& p, std::vector<uint8_t>* out) {
  jpeg_compress_struct c{};
  JpegError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegfail;
  // jpeg_mem_dest allocates mem; it is freed on both the failure and the success path.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    free(mem);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(p.width);
  c.image_height = static_cast<JDIMENSION>(p.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Quality 82, with tables forced into the baseline range.
  jpeg_set_quality(&c, 82, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The library's row type is non-const; compression only reads the row.
    JSAMPROW row = const_cast<uint8_t*>(p.rgb.data()) + static_cast<size_t>(c.next_scanline) * p.width * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out->assign(mem, mem + size);
  free(mem);
  return true;
}

}  // namespace

int thumbnail(const Record& r, uint32_t type, int side, std::vector<uint8_t>* out) {
  out->clear();
  // Empty records, records over THUMB_RECORD_MAX, or a side below 1 return 0 before anything is
  // read.
  if (r.length() <= 0 || r.length() > THUMB_RECORD_MAX || side < 1) return 0;
  std::string bytes = r.chunk(0, static_cast<size_t>(r.length()));
  // A short read means the record is not fully available, so no thumbnail is drawn.
  if (bytes.size() != static_cast<size_t>(r.length())) return 0;
  Picture p;
  bool ok = false;
  try {
    switch (type) {
      case TYPE_JPEG: ok = decodejpeg(bytes, side, &p); break;
      case TYPE_PNG: ok = decodepng(bytes, &p); break;
      case TYPE_GIF: ok = decodegif(bytes, &p); break;
      case TYPE_WEBP: ok = decodewebp(bytes, &p); break;
      case TYPE_BMP: ok = decodebmp(bytes, &p); break;
      default: break;
    }
    if (!ok || p.width <= 0 || p.height <= 0) return 0;
    // The shrunk picture, not the decoded one, is encoded; the result is 1 only when the JPEG
    // bytes were written.
    return writejpeg(shrink(p, side), out) ? 1 : 0;
  } catch (...) {
    return 0;  // out of memory on a lying header: the placeholder, not a crash
  }
}
