// Pictures and fonts whose structure must end where the file ends: PNG,
// JPEG, GIF, BMP, Windows icons and cursors, Apple icons, WebP, WOFF and WOFF2,
// TrueType and OpenType fonts and font collections. A file that passes counts
// as text (a data file); one cut short, followed by stray bytes or of another
// kind altogether does not. Every sum of header fields is taken in 64 bits,
// so no field can wrap a test around.
#pragma once

#include <string_view>

namespace ravo::detect {

// Whether the lower-cased name ends with a picture or font suffix (.png,
// .jpg, .jpeg, .gif, .bmp, .ico, .cur, .icns, .webp, .woff, .woff2, .ttf,
// .otf, .ttc).
bool mediaExt(std::string_view name);

// Whether the content is a complete picture or font of any of the kinds
// above; the first kind whose opening bytes match decides.
bool validMedia(std::string_view content);

// A Windows icon or cursor: its images follow the directory in order, without
// overlap (gaps allowed), and the last one ends the file.
bool validICO(std::string_view content);

// A TrueType or OpenType font (also a collection, read with the same table
// layout): the file ends where its furthest table ends, or at that end
// rounded up to a multiple of 4.
bool validSfnt(std::string_view content);

struct MediaVerdict {
  bool valid = false;      // validMedia accepts the content
  bool mediaName = false;  // when not valid: the name is a picture or font name
};
MediaVerdict inertMedia(std::string_view name, std::string_view content);

}  // namespace ravo::detect
