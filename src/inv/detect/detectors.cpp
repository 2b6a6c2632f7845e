#include "inv/detect/detectors.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "inv/detect/markerobf.h"
#include "inv/glob.h"

namespace ravo::inv {

namespace {

// ---- Tables ---------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShellNames = {"python3", "python", "bash", "fish",
                                                         "dash",    "zsh",    "sh"};
// What a pipe may feed a downloaded script into: the shells and Python, and
// Node, which runs a script read from its standard input just the same.
constexpr std::array<std::string_view, 8> kInterpreterNames = {
    "python3", "python", "bash", "fish", "dash", "zsh", "sh", "node"};
constexpr std::array<std::string_view, 5> kShellWrappers = {"sudo", "env", "command", "nohup",
                                                            "exec"};
constexpr std::array<std::string_view, 2> kDownloaderNames = {"curl", "wget"};
constexpr std::array<std::string_view, 2> kDownloadWrappers = {"sudo", "env"};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto x : list)
    if (x == s) return true;
  return false;
}

// ---- Character classes ----------------------------------------------------

inline unsigned char at(std::string_view w, size_t i) { return static_cast<unsigned char>(w[i]); }

inline bool identChar(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}
inline bool flagChar(int c) { return identChar(c) || c == '-'; }

constexpr std::array<bool, 256> makeWordDelims() {
  std::array<bool, 256> d{};
  for (char c : std::string_view("\t\n\r \"&'();<>`|")) d[static_cast<unsigned char>(c)] = true;
  return d;
}
constexpr std::array<bool, 256> kWordDelim = makeWordDelims();

// The byte before index i: the byte just before it, or, when that byte is zero
// and i >= 2, the byte two before (it looks past the zero high byte of a
// UTF-16LE character). -1 at the window's start.
inline int byteBefore(std::string_view w, size_t i) {
  if (i == 0) return -1;
  const unsigned char b = at(w, i - 1);
  if (b == 0 && i >= 2) return at(w, i - 2);
  return b;
}

// The end of the word that starts at pos.
inline size_t wordEnd(std::string_view w, size_t pos) {
  while (pos < w.size() && !kWordDelim[at(w, pos)]) ++pos;
  return pos;
}

// A word's command name: the part after its last "/".
inline std::string_view commandName(std::string_view word) {
  const size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

inline size_t skipBlanks(std::string_view w, size_t pos) {
  while (pos < w.size() && (w[pos] == ' ' || w[pos] == '\t')) ++pos;
  return pos;
}

// ---- Candidate search -----------------------------------------------------

// Calls f(i) for every index i, in order, where (w[i] | fold) == a and
// (w[i+1] | fold) == b; f returns true to stop. fold is 0 or 0x20 (then a and
// b are lower-case letters, and both cases match).
template <class F>
bool forEachPair(std::string_view w, unsigned char a, unsigned char b, unsigned char fold, F&& f) {
  const size_t n = w.size();
  if (n < 2) return false;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  const __m128i vf = _mm_set1_epi8(static_cast<char>(fold));
  for (; i + 17 <= n; i += 16) {
    const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + i)), vf);
    const __m128i y =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + i + 1)), vf);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    while (mask) {
      if (f(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + 1 < n; ++i)
    if ((at(w, i) | fold) == a && (at(w, i + 1) | fold) == b && f(i)) return true;
  return false;
}

// ---- Commands -------------------------------------------------------------

enum class Role { Runs, Wrapper, Other };

// Shared walk of runsInterpreter and downloadsAt: at most four words, each
// skipping leading blanks; options (words beginning "-") and wrappers are
// passed over; the first other word decides.
template <class Classify>
bool commandAt(std::string_view w, size_t pos, bool callEnds, Classify&& classify) {
  for (int word = 0; word < 4; ++word) {
    pos = skipBlanks(w, pos);
    if (pos >= w.size()) return false;
    const size_t end = wordEnd(w, pos);
    if (end == pos) return false;
    if (callEnds && end < w.size() && w[end] == '(') return false;
    const std::string_view name = commandName(w.substr(pos, end - pos));
    if (name.empty()) return false;
    const Role r = classify(name);
    if (r == Role::Runs) return true;
    if (name[0] != '-' && r != Role::Wrapper) return false;
    pos = end;
  }
  return false;
}

// ---- Hidden characters ----------------------------------------------------

// The index of the next byte at or after i that can start an invisible
// sequence (C2, E2, EF or F3), or n.
size_t nextLead(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  const __m128i f3 = _mm_set1_epi8(static_cast<char>(0xF3));
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Every lead byte has its top bit set: skip blocks of ASCII at once.
    if (_mm_movemask_epi8(x) == 0) continue;
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, c2), _mm_cmpeq_epi8(x, e2)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, ef), _mm_cmpeq_epi8(x, f3)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = at(s, i);
    if (c == 0xC2 || c == 0xE2 || c == 0xEF || c == 0xF3) return i;
  }
  return n;
}

enum class Kind { None, Bidi, ZeroWidth, Filler };

// The invisible sequence that starts at i (its lead byte is one of the four),
// wholly inside s, tried in list order: bidirectional controls, zero-width
// characters (not a byte-order mark that opens the stream), fillers.
Kind invisibleAt(std::string_view s, size_t i, bool streamStart, size_t* len) {
  if (i + 1 >= s.size()) return Kind::None;
  const unsigned char b0 = at(s, i), b1 = at(s, i + 1);
  const int b2 = i + 2 < s.size() ? at(s, i + 2) : -1;
  if (b0 == 0xE2 && b2 >= 0) {
    // U+202A, U+202B, U+202D, U+202E; U+2066, U+2067.
    if ((b1 == 0x80 && (b2 == 0xAA || b2 == 0xAB || b2 == 0xAD || b2 == 0xAE)) ||
        (b1 == 0x81 && (b2 == 0xA6 || b2 == 0xA7))) {
      *len = 3;
      return Kind::Bidi;
    }
    // U+200B, U+200C, U+200D; U+2060, U+2063.
    if ((b1 == 0x80 && (b2 == 0x8B || b2 == 0x8C || b2 == 0x8D)) ||
        (b1 == 0x81 && (b2 == 0xA0 || b2 == 0xA3))) {
      *len = 3;
      return Kind::ZeroWidth;
    }
    return Kind::None;
  }
  if (b0 == 0xF3 && b1 == 0xA0 && (b2 == 0x80 || b2 == 0x81)) {
    // A tag character U+E0000..U+E007F: its three-byte prefix, four bytes when
    // the continuation byte follows.
    *len = i + 3 < s.size() && at(s, i + 3) >= 0x80 && at(s, i + 3) <= 0xBF ? 4 : 3;
    return Kind::ZeroWidth;
  }
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF && !streamStart) {
    *len = 3;  // U+FEFF inside the text
    return Kind::ZeroWidth;
  }
  if (b0 == 0xC2 && b1 == 0xAD) {
    *len = 2;  // soft hyphen
    return Kind::Filler;
  }
  if (b0 == 0xEF && b1 == 0xB8 && b2 >= 0x80 && b2 <= 0x8F) {
    *len = 3;  // variation selectors U+FE00..U+FE0F
    return Kind::Filler;
  }
  return Kind::None;
}

}  // namespace

// ---- Shell tests ------------------------------------------------------------

bool runsInterpreter(std::string_view window, size_t pos) {
  return commandAt(window, pos, true, [](std::string_view name) {
    if (in(kInterpreterNames, name)) return Role::Runs;
    return in(kShellWrappers, name) ? Role::Wrapper : Role::Other;
  });
}

bool downloadsAt(std::string_view window, size_t pos) {
  return commandAt(window, pos, false, [](std::string_view name) {
    if (in(kDownloaderNames, name)) return Role::Runs;
    return in(kDownloadWrappers, name) ? Role::Wrapper : Role::Other;
  });
}

bool pipeToShell(std::string_view window) {
  const char* base = window.data();
  const size_t n = window.size();
  for (size_t i = 0; i < n;) {
    const void* p = std::memchr(base + i, '|', n - i);
    if (!p) break;
    const size_t k = static_cast<size_t>(static_cast<const char*>(p) - base);
    if (byteBefore(window, k) != '|' && runsInterpreter(window, k + 1)) return true;
    i = k + 1;
  }
  return false;
}

bool shellPrecedes(std::string_view window, size_t pos) {
  size_t j = pos;
  while (j > 0 && (window[j - 1] == ' ' || window[j - 1] == '\t')) --j;
  if (j == pos || j == 0) return false;
  const size_t end = j;
  while (j > 0 && !kWordDelim[at(window, j - 1)]) --j;
  return in(kShellNames, commandName(window.substr(j, end - j)));
}

bool shellDashCFetches(std::string_view window) {
  return forEachPair(window, '-', 'c', 0, [&](size_t i) {
    if (i + 2 < window.size() && identChar(at(window, i + 2))) return false;
    if (!shellPrecedes(window, i)) return false;
    const size_t from = i + 2;
    const std::string_view region = window.substr(from, std::min<size_t>(200, window.size() - from));
    if (size_t p = region.find("$("); p != std::string_view::npos && downloadsAt(region, p + 2))
      return true;
    if (size_t p = region.find('`'); p != std::string_view::npos && downloadsAt(region, p + 1))
      return true;
    return false;
  });
}

bool iexRuns(std::string_view window) {
  const size_t n = window.size();
  return forEachPair(window, 'i', 'e', 0x20, [&](size_t i) {
    if (i + 4 > n || (at(window, i + 2) | 0x20) != 'x') return false;
    if (i != 0 && flagChar(byteBefore(window, i))) return false;
    size_t j = i + 3;
    if (window[j] != ' ' && window[j] != '\t') return false;
    j = skipBlanks(window, j);
    if (j >= n) return false;
    const char c = window[j];
    return c == '"' || c == '$' || c == '&' || c == '\'' || c == '.' || c == '@';
  });
}

size_t skipWideGap(std::string_view window, size_t pos) {
  const size_t n = window.size();
  for (;;) {
    while (pos < n && (window[pos] == ' ' || window[pos] == '\t' || window[pos] == '\n' ||
                       window[pos] == '\r'))
      ++pos;
    if (pos + 1 < n && window[pos] == '/' && window[pos + 1] == '*') {
      const size_t close = window.find("*/", pos + 2);
      pos = close == std::string_view::npos ? n : close + 2;
      continue;
    }
    return pos;
  }
}

const std::vector<std::string>& ctorDecoderNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto& g : storedTable("ctorDecoderNames"))
      for (auto& item : g.items) out.push_back(item);
    return out;
  }();
  return names;
}

bool funcCtorDecodes(std::string_view window) {
  constexpr std::string_view kWord = "Function";
  const size_t n = window.size();
  return forEachPair(window, 'F', 'u', 0, [&](size_t i) {
    if (window.substr(i, kWord.size()) != kWord) return false;
    if (i != 0 && identChar(byteBefore(window, i))) return false;
    const size_t p = skipWideGap(window, i + kWord.size());
    if (p >= n || window[p] != '(') return false;
    const std::string_view arg = window.substr(skipWideGap(window, p + 1));
    for (const auto& name : ctorDecoderNames())
      if (arg.starts_with(name)) return true;
    return false;
  });
}

// ---- Hidden characters ------------------------------------------------------

HiddenDelta hiddenIn(std::string_view chunk, int64_t offset) {
  HiddenDelta d;
  int64_t run = 0;
  for (size_t i = 0; i < chunk.size();) {
    const size_t lead = nextLead(chunk, i);
    if (lead != i) {
      run = 0;  // the bytes skipped are no invisible sequence
      i = lead;
      if (i >= chunk.size()) break;
    }
    size_t len = 0;
    const bool streamStart = offset + static_cast<int64_t>(i) == 0 && at(chunk, i) == 0xEF;
    switch (invisibleAt(chunk, i, streamStart, &len)) {
      case Kind::Bidi:
        d.override = true;
        d.hiddenBytes += static_cast<int64_t>(len);
        run = 0;
        i += len;
        break;
      case Kind::ZeroWidth:
        ++d.zeroWide;
        [[fallthrough]];
      case Kind::Filler:
        d.hiddenBytes += static_cast<int64_t>(len);
        ++run;
        if (run > d.longestRun) d.longestRun = run;
        i += len;
        break;
      case Kind::None:
        run = 0;
        ++i;
        break;
    }
  }
  return d;
}

int64_t countNonASCII(std::string_view bytes) {
  int64_t n = 0;
  for (unsigned char c : bytes) n += c >> 7;
  return n;
}

bool hiddenByFigures(bool override, int64_t zeroWide, int64_t zeroRun, int64_t hiddenBytes,
                     int64_t nonASCII, int64_t bytes, std::string_view path) {
  if (bytes == 0) return false;
  const int64_t visible = bytes - hiddenBytes;
  const bool nearlyASCII = visible <= 0 || (nonASCII - hiddenBytes) * 100 / visible < 5;
  if (override && nearlyASCII) return true;
  if (zeroRun > 2) return true;
  return zeroWide > 0 &&
         (AgentInstruction(path) || IsEntryPoint(path) || path == kImageSettings);
}

}  // namespace ravo::inv
