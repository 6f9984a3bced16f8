#pragma once
// The twenty recognised file types. Each is one bit of a 32-bit set; the
// values are stored in hits.dat and must never change.
#include <cstdint>

constexpr uint32_t TYPE_MP3 = 0x1;
constexpr uint32_t TYPE_WAV = 0x2;
constexpr uint32_t TYPE_FLAC = 0x4;
constexpr uint32_t TYPE_M4A = 0x8;
constexpr uint32_t TYPE_OGG = 0x10;
constexpr uint32_t TYPE_AAC = 0x20;
constexpr uint32_t TYPE_JPEG = 0x40;
constexpr uint32_t TYPE_PNG = 0x80;
constexpr uint32_t TYPE_GIF = 0x100;
constexpr uint32_t TYPE_WEBP = 0x200;
constexpr uint32_t TYPE_BMP = 0x400;
constexpr uint32_t TYPE_MP4 = 0x800;
constexpr uint32_t TYPE_AVI = 0x1000;
constexpr uint32_t TYPE_MKV = 0x2000;
constexpr uint32_t TYPE_PDF = 0x4000;
constexpr uint32_t TYPE_ZIP = 0x8000;
constexpr uint32_t TYPE_DOCX = 0x10000;
constexpr uint32_t TYPE_XLSX = 0x20000;
constexpr uint32_t TYPE_PPTX = 0x40000;
constexpr uint32_t TYPE_MOV = 0x80000;

constexpr uint32_t TYPE_ALL = 0xFFFFF;

// The five categories the user chooses from, in the order of the window's boxes.
constexpr uint32_t CAT_MUSIC = 0x3f;
constexpr uint32_t CAT_PICTURES = 0x7c0;
constexpr uint32_t CAT_VIDEOS = 0x83800;
constexpr uint32_t CAT_DOCUMENTS = 0x74000;
constexpr uint32_t CAT_ZIP = 0x8000;
extern const uint32_t categories[5];

// Families that share one signature and one branch; any bit enables it.
constexpr uint32_t ISO_TYPES = 0x80808;
constexpr uint32_t RIFF_TYPES = 0x1202;
constexpr uint32_t ZIP_TYPES = 0x7c000;

// Extension of a single type bit, without the dot; "bin" for anything else.
const char* ext(uint32_t type);
