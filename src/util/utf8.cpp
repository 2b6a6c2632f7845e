/*
 * Decodes, checks, repairs, encodes and quotes UTF-8 text. Valid, Sanitize and Quoted walk the
 * text by calling DecodeRune on what remains and moving on by the length it reports. They know a
 * bad byte by kRuneError together with length 1, because a real U+FFFD in the text decodes to the
 * same value with length 3.
 */
#include "util/utf8.h"

#include <fmt/format.h>

namespace ravo::utf8 {

uint32_t DecodeRune(std::string_view s, size_t* size) {
  const size_t n = s.size();
  if (n == 0) {
    *size = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Stays 1 on every failure below, so a caller skips one byte and tries again at the next.
  unsigned c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they fall through to the error. C3 A9 gives (3
  // << 6) | 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *size = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kRuneError;
    unsigned c1 = b(1);
    // The second byte's range is narrowed for two leads: after E0 a lower byte would be an
    // overlong form, and after ED a higher one a surrogate.
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return kRuneError;
    *size = 3;
    return ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kRuneError;
    unsigned c1 = b(1);
    // After F0 a lower second byte would be overlong; after F4 a higher one would pass U+10FFFF.
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return kRuneError;
    *size = 4;
    return ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return kRuneError;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t r = DecodeRune(s.substr(i), &n);
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

void AppendRune(std::string& out, uint32_t r) {
  // Replaced before encoding, so surrogates and values that are too large never reach the output.
  // U+20AC takes the three-byte branch and gives E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Sanitize(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    uint32_t r = DecodeRune(s.substr(i), &n);
    // A sequence cut short gives one U+FFFD for each of its bytes: E2 82 at the end gives two.
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Quoted(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const uint32_t cp = utf8::DecodeRune(s.substr(i), &n);
    if (n == 0) n = 1;
    if (cp == utf8::kRuneError && n == 1) {
      // Shows the raw byte, not U+FFFD, so different bad bytes stay distinct.
      q += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"') {
      q += "\\\"";
    } else if (cp == '\\') {
      q += "\\\\";
    } else if (cp == '\n') {
      q += "\\n";
    } else if (cp == '\t') {
      q += "\\t";
    } else if (cp == '\r') {
      q += "\\r";
    } else if (cp < 0x20 || cp == 0x7f) {
      q += fmt::format("\\x{:02x}", cp);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      q += fmt::format("\\u{:04x}", cp);
    } else {
      q.append(s.substr(i, n));
    }
    i += n;
  }
  q += "\"";
  return q;
}

}  // namespace ravo::utf8
