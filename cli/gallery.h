#pragma once
// quillmarsh gallery: a page showing every find of a scan, with thumbnails,
// written into the scan's per-source folder.
#include <string>

// The page's HTML with @LANG@, @DIR@, @TITLE@, @TEXT@, @INFO@ and @DATA@ to fill.
extern const char* const GALLERY_PAGE;

// quillmarsh gallery SOURCE DEST [settings] [--open]
int gallerycommand(int argc, char** argv, int (*usage)(const std::string&));
