// PowerShell text compared in lower case.
#include "inv/detect/psfold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "inv/detect/assembled.h"
#include "inv/detect/caps.h"
#include "inv/detect/textgate.h"
#include "util/utf8.h"

namespace ravo::inv {

namespace {

// Whether text holds needle (lower-case ASCII) in any letter case. Only ASCII
// letters fold onto the letters of "powershell" and "pwsh" (the two non-ASCII
// letters whose lower case is ASCII are U+0130 and U+212A, giving "i" and
// "k"), so an ASCII comparison answers as the lower-cased text would.
bool holdsFolded(std::string_view text, std::string_view needle) {
  // Each case of the first letter is searched for once per place passed, so
  // the search stays linear however rare one of the two cases is.
  const char first = needle[0], upper = static_cast<char>(first - 'a' + 'A');
  auto next = [&](char c, size_t from) -> size_t {
    if (from >= text.size()) return text.size();
    const void* p = std::memchr(text.data() + from, c, text.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) : text.size();
  };
  size_t lo = next(first, 0), up = next(upper, 0);
  for (;;) {
    const size_t at = std::min(lo, up);
    if (at + needle.size() > text.size()) return false;
    bool same = true;
    for (size_t k = 1; k < needle.size() && same; ++k) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return true;
    if (at == lo) lo = next(first, at + 1);
    if (at == up) up = next(upper, at + 1);
  }
}

}  // namespace

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t r = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                static_cast<utf8proc_ssize_t>(text.size() - i), &r);
    if (n <= 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8::AppendRune(out, static_cast<uint32_t>(utf8proc_tolower(r)));
    i += static_cast<size_t>(n);
  }
  return out;
}

bool isPowerShellFile(std::string_view path) {
  const std::string p = asciiLower(path);
  return p.ends_with(".ps1") || p.ends_with(".psm1") || p.ends_with(".psd1");
}

bool invokesPowerShell(std::string_view lowerText) {
  return lowerText.find("powershell") != std::string_view::npos || lowerText.find("pwsh") != std::string_view::npos;
}

const std::vector<std::string>& psGatePatterns() {
  static const std::vector<std::string> p{"(?i)powershell", "(?i)pwsh"};
  return p;
}

std::vector<std::string> psFoldedCaps(std::string_view path, std::string_view text) {
  std::vector<std::string> out;
  if (text.empty() || text.size() > kAsmTextLimit) return out;
  if (!textrules_testing::Plain() && !isPowerShellFile(path)) {
    // The gate's pass finds either name in any letter case exactly when the
    // ASCII comparison would; without a gate, that comparison runs.
    static const int names[2] = {ChainGateIndex(GateGroup::PowerShell, psGatePatterns()[0]),
                                 ChainGateIndex(GateGroup::PowerShell, psGatePatterns()[1])};
    if (const TextGateScope* g = ActiveTextGate(text)) {
      if (!g->May(names[0]) && !g->May(names[1])) return out;
    } else if (!holdsFolded(text, "powershell") && !holdsFolded(text, "pwsh")) {
      return out;
    }
  }
  const std::string lower = unicodeLower(text);
  if (!isPowerShellFile(path) && !invokesPowerShell(lower)) return out;
  for (const auto& row : psCapRows())
    if (std::find(out.begin(), out.end(), row.power) == out.end() && lower.find(row.marker) != std::string::npos)
      out.push_back(row.power);
  return out;
}

}  // namespace ravo::inv
