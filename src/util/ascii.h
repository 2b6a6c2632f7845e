// ASCII letter case. Only the 26 letters A-Z change; every other byte,
// including each byte of a UTF-8 sequence and bytes that are not UTF-8 at
// all, is kept as it is, so the result has the input's length and a name
// that is not UTF-8 keeps its bytes. Inline because the scanners call it on
// every import name and file name. (Lower-casing that folds non-ASCII
// letters too is inv::lowerText.)
#pragma once

#include <string>
#include <string_view>

namespace ravo {

// c lower-cased when it is one of A-Z, else c.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases the letters A-Z of s where it stands.
inline void asciiLowerInPlace(std::string& s) {
  for (char& c : s) c = asciiLower(c);
}

// A copy of s with the letters A-Z lower-cased ("" gives "").
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  asciiLowerInPlace(out);
  return out;
}

}  // namespace ravo
