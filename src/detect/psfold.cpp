// PowerShell text compared in lower case.
#include "detect/psfold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "detect/assembled.h"
#include "detect/bytesearch.h"
#include "detect/caps.h"
#include "detect/textgate.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ravo::detect {

namespace {

// Whether text holds needle (lower-case ASCII letters) in any letter case.
// Only ASCII letters fold onto the letters of "powershell" and "pwsh" (the
// two non-ASCII letters whose lower case is ASCII are U+0130 and U+212A,
// giving "i" and "k"), so an ASCII comparison answers as the lower-cased
// text would.
bool sameFolded(const char* p, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k) {
    if (asciiLower(p[k]) != needle[k]) return false;
  }
  return true;
}

#if defined(__x86_64__)
// 32 places at a time: those whose first and last bytes are the needle's in
// either case (a byte with bit 5 set is the lower-case letter only when it
// was that letter or its capital) are compared whole. Each place is compared
// at most once, so the time stays linear.
__attribute__((target("avx2"))) bool holdsFoldedAVX2(std::string_view text, std::string_view needle, size_t* from) {
  const size_t m = needle.size();
  const char* h = text.data();
  const __m256i bit5 = _mm256_set1_epi8(0x20);
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  size_t i = 0;
  for (; i + m + 31 <= text.size(); i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)), bit5);
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1)), bit5);
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1)
      if (sameFolded(h + i + static_cast<size_t>(__builtin_ctz(mask)), needle)) return true;
  }
  *from = i;
  return false;
}
#endif

bool holdsFolded(std::string_view text, std::string_view needle) {
  size_t from = 0;
#if defined(__x86_64__)
  if (VectorSearch() && holdsFoldedAVX2(text, needle, &from)) return true;
#endif
  for (size_t at = from; at + needle.size() <= text.size(); ++at)
    if (sameFolded(text.data() + at, needle)) return true;
  return false;
}

}  // namespace

// The same result as inv::lowerText, with a loop that lowers a whole run of
// ASCII at once: it reads whole scripts.
std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII bytes is lowered in one loop, into room made once.
    size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
    if (j > i) {
      const size_t at = out.size();
      out.resize(at + (j - i));
      char* dst = out.data() + at;
      for (size_t k = i; k < j; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        *dst++ = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
      }
      i = j;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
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
    if (std::find(out.begin(), out.end(), row.power) == out.end() && holdsBytes(lower, row.marker))
      out.push_back(row.power);
  return out;
}

}  // namespace ravo::detect
