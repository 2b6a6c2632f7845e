// Pieces the registered openers share (openerkit.h).
#include "inv/formats/openerkit.h"

#include <fmt/format.h>

#include "inv/walk.h"
#include "util/utf8.h"

namespace ravo::inv {

// Decodes one rune at a time and escapes what would break or hide in a printed line, so the result
// stays on one line. The bytes a, 0xff, newline come out as "a\xff\n" between the quotes.
std::string quotedName(std::string_view s) {
  std::string q = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const uint32_t cp = utf8::DecodeRune(s.substr(i), &n);
    // Moves on by at least one byte, or the loop would not end.
    if (n == 0) n = 1;
    // A bad byte gives kRuneError with n == 1; a U+FFFD really present in the name is longer and
    // is copied as it stands.
    if (cp == utf8::kRuneError && n == 1) {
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

// The cleaned path is returned only when it lies strictly below prefix; otherwise the plain join
// comes back with its dots still in it. With prefix "a.zip", "x/../b" gives "a.zip/b", but "../b"
// gives "a.zip/../b".
std::string joinInside(std::string_view prefix, std::string_view name) {
  std::string joined = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  std::string cleaned = cleanPath(joined);
  bool inside;
  if (prefix.empty()) {
    inside = cleaned != "." && cleaned != ".." && cleaned.rfind("../", 0) != 0 && cleaned.rfind('/', 0) != 0;
  } else {
    const std::string top = cleanPath(prefix);
    // The slash test keeps "a.zipx" from passing as inside "a.zip", and the size test comes first
    // so that the index is in range.
    inside = cleaned.size() > top.size() + 1 && cleaned.compare(0, top.size(), top) == 0 && cleaned[top.size()] == '/';
  }
  return inside ? cleaned : joined;
}

}  // namespace ravo::inv
