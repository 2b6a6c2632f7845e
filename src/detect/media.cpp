// Pictures and fonts.
#include "detect/media.h"

#include <algorithm>
#include <array>

#include "inv/glob.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

// Decides from structure whether a file is a whole picture or font, without decoding pixels or
// glyphs. inertMedia asks validMedia first, which picks a format by its opening bytes and compares
// the end that format implies with the file size, or looks for its closing bytes. PNG, icon and
// sfnt files need a walk over their chunks or directory, done by helpers. The name counts only
// once the content has failed.
constexpr std::array<std::string_view, 14> kMediaSuffixes = {".png",  ".jpg",  ".jpeg", ".gif",  ".bmp",
                                                             ".ico",  ".cur",  ".icns", ".webp", ".woff",
                                                             ".woff2", ".ttf", ".otf",  ".ttc"};

// Neither reader checks bounds, so callers must first make sure that at + n lies within d. The
// bytes 01 02 read as 258 here and as 513 in le.
uint64_t be(std::string_view d, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}
uint64_t le(std::string_view d, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}
bool startsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

bool validPNG(std::string_view d) {
  const uint64_t size = d.size();
  uint64_t c = 8;
  // The caller guarantees 8 bytes and end never passes size, so size - c cannot wrap. The 12 added
  // below covers a chunk's length, type and checksum fields: an empty IEND at 33 must end a
  // 45-byte file.
  while (size - c >= 8) {
    const uint64_t end = c + be(d, c, 4) + 12;
    if (end > size) return false;
    if (d.substr(c + 4, 4) == "IEND") return end == size;
    c = end;
  }
  return false;
}

}  // namespace

bool mediaExt(std::string_view name) {
  const std::string lower = lowerText(name);
  // The array's size must equal its number of suffixes: a spare slot would be an empty view, which
  // every name ends with.
  return std::any_of(kMediaSuffixes.begin(), kMediaSuffixes.end(), [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  });
}

bool validICO(std::string_view d) {
  const uint64_t size = d.size();
  if (size < 6) return false;
  const uint64_t count = le(d, 4, 2);
  if (count == 0 || size < 6 + 16 * count) return false;
  uint64_t end = 6 + 16 * count;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t len = le(d, 14 + 16 * i, 4), start = le(d, 18 + 16 * i, 4);
    // With one image the directory ends at 22, so an image of 100 bytes starting there needs a
    // file of 122. A start below end would overlap the directory or an earlier image.
    if (start < end || start + len > size) return false;
    end = std::max(end, start + len);
  }
  return size == end;
}

bool validSfnt(std::string_view d) {
  const uint64_t size = d.size();
  if (size < 12) return false;
  const uint64_t tables = be(d, 4, 2);
  if (tables == 0 || size < 12 + 16 * tables) return false;
  uint64_t end = 12 + 16 * tables;
  for (uint64_t i = 0; i < tables; ++i) {
    const uint64_t start = be(d, 20 + 16 * i, 4), len = be(d, 24 + 16 * i, 4);
    if (start + len > size) return false;
    // Tables may be listed in any order, so the furthest end is kept. An end of 101 accepts a size
    // of 101 or 104, but not 102.
    end = std::max(end, start + len);
  }
  return size == end || size == (end + 3) / 4 * 4;
}

bool validMedia(std::string_view d) {
  const uint64_t size = d.size();
  if (size >= 8 && startsWith(d, "\x89PNG\r\n\x1A\n")) return validPNG(d);
  if (size >= 3 && startsWith(d, "\xFF\xD8\xFF")) return d.substr(size - 2) == "\xFF\xD9";
  if (size >= 6 && (startsWith(d, "GIF87a") || startsWith(d, "GIF89a"))) return d.back() == '\x3B';
  if (size >= 6 && startsWith(d, "BM")) return size == le(d, 2, 4);
  if (size >= 6 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || d[2] == 2) && d[3] == 0) return validICO(d);
  if (size >= 8 && startsWith(d, "icns")) return size == be(d, 4, 4);
  if (size < 12) return false;
  // The RIFF size field leaves out its own 8-byte header, hence the 8 added.
  if (startsWith(d, "RIFF") && d.substr(8, 4) == "WEBP") return size == le(d, 4, 4) + 8;
  if (startsWith(d, "wOFF") || startsWith(d, "wOF2")) return size == be(d, 8, 4);
  // The explicit length is needed: a view made from the bare literal would stop at its first zero
  // byte and, being empty, match anything.
  if (startsWith(d, std::string_view("\x00\x01\x00\x00", 4)) || startsWith(d, "OTTO") || startsWith(d, "true") ||
      startsWith(d, "ttcf"))
    return validSfnt(d);
  return false;
}

MediaVerdict inertMedia(std::string_view name, std::string_view content) {
  if (validMedia(content)) return {true, false};
  return {false, mediaExt(name)};
}

}  // namespace ravo::detect
