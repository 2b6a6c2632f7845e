// The capability scanner.
#include "detect/capscan.h"

#include <hs/hs.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <type_traits>

#include "detect/caps.h"
#include "detect/detectors.h"
#include "detect/hosts.h"
#include "detect/hsprebuilt.h"
#include "detect/hsscan.h"
#include "detect/markerobf.h"
#include "util/parallel.h"

namespace ravo::detect {

namespace {

// ---- Character classes ----------------------------------------------------

inline bool identChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
inline bool flagChar(unsigned char c) { return identChar(c) || c == '-'; }
inline bool wordCont(unsigned char c) { return identChar(c) || c == '('; }
inline bool cmdSep(unsigned char c) {
  return c == '\n' || c == '\r' || c == '&' || c == '(' || c == ';' || c == '`' || c == '{' || c == '|';
}

// The byte before a match at p > 0: a zero byte there is looked past once
// (the high byte of a UTF-16LE character) when p >= 2.
inline unsigned char byteBefore(std::string_view w, size_t p) {
  unsigned char c = static_cast<unsigned char>(w[p - 1]);
  if (c == 0 && p >= 2) c = static_cast<unsigned char>(w[p - 2]);
  return c;
}

// The byte after a match ending at end, or -1 at the window's end.
inline int byteAfter(std::string_view w, size_t end) {
  if (end >= w.size()) return -1;
  unsigned char c = static_cast<unsigned char>(w[end]);
  if (c == 0 && end + 1 < w.size()) c = static_cast<unsigned char>(w[end + 1]);
  return c;
}

inline bool boundaryOK(std::string_view w, size_t p, bool noDot) {
  if (p == 0) return true;
  unsigned char b = byteBefore(w, p);
  return !identChar(b) && !(noDot && b == '.');
}

inline bool flagOK(std::string_view w, size_t p) { return p == 0 || !flagChar(byteBefore(w, p)); }

inline bool atCmdOK(std::string_view w, size_t p) {
  size_t k = p;
  while (k > 0 && (w[k - 1] == ' ' || w[k - 1] == '\t')) --k;
  if (k == 0) return true;
  return cmdSep(static_cast<unsigned char>(w[k - 1]));
}

inline bool wordEndOK(std::string_view w, size_t p, size_t len) {
  if (p > 0 && byteBefore(w, p) == '|') return false;
  int a = byteAfter(w, p + len);
  return a < 0 || !wordCont(static_cast<unsigned char>(a));
}

// Skips spaces, tabs and /* */ comments (an unclosed one runs to the end).
size_t skipGap(std::string_view w, size_t pos) {
  for (;;) {
    if (pos < w.size() && (w[pos] == ' ' || w[pos] == '\t')) {
      ++pos;
    } else if (pos + 1 < w.size() && w[pos] == '/' && w[pos + 1] == '*') {
      size_t e = w.find("*/", pos + 2);
      if (e == std::string_view::npos) return w.size();
      pos = e + 2;
    } else {
      return pos;
    }
  }
}

using capmatch::Mode;

bool markerAt(std::string_view w, size_t p, std::string_view m, Mode mode) {
  size_t pos = p;
  for (unsigned char c : m) {
    if (mode == Mode::Byte && c == '(') pos = skipGap(w, pos);
    if (pos >= w.size() || static_cast<unsigned char>(w[pos]) != c) return false;
    if (mode == Mode::Utf16) {
      if (pos + 1 >= w.size() || w[pos + 1] != 0) return false;
      pos += 2;
    } else {
      pos += 1;
    }
  }
  return true;
}

// Every position where the marker can start is an exact occurrence of its
// part before the first "(" (gaps are allowed only before a "("), or of its
// whole UTF-16LE form.
bool findMarker(std::string_view w, std::string_view m, std::string_view wide, Mode mode, bool boundary,
                bool noDot) {
  std::string_view lead;
  if (mode == Mode::Utf16) {
    lead = wide;
  } else {
    size_t paren = m.find('(');
    lead = m.substr(0, paren == std::string_view::npos ? m.size() : std::max<size_t>(paren, 1));
  }
  for (size_t p = w.find(lead); p != std::string_view::npos; p = w.find(lead, p + 1)) {
    if (markerAt(w, p, m, mode) && (!boundary || boundaryOK(w, p, noDot))) return true;
  }
  return false;
}

// The exact tests, starting at a known first occurrence when one is given.
bool atCmdFrom(std::string_view w, std::string_view m, size_t first) {
  for (size_t p = first; p != std::string_view::npos; p = w.find(m, p + 1))
    if (atCmdOK(w, p)) return true;
  return false;
}

bool wordEndFrom(std::string_view w, std::string_view form, size_t first) {
  for (size_t p = first; p != std::string_view::npos; p = w.find(form, p + 1))
    if (wordEndOK(w, p, form.size())) return true;
  return false;
}

bool atFlagFrom(std::string_view w, std::string_view form, size_t first) {
  if (form.empty()) return false;
  for (size_t p = first; p != std::string_view::npos; p = w.find(form, p + 1))
    if (flagOK(w, p)) return true;
  return false;
}

bool markerFrom(std::string_view w, std::string_view m, std::string_view wide, Mode mode, bool boundary, bool noDot,
                size_t first) {
  if (m.empty()) return false;
  if (first != std::string_view::npos) {
    if (!boundary || boundaryOK(w, first, noDot)) return true;
    return findMarker(w, m, wide, mode, boundary, noDot);
  }
  if (mode != Mode::Byte) return false;
  size_t paren = m.find('(');
  if (paren == std::string_view::npos || paren < 2) return false;
  if (w.find(m.substr(0, paren)) == std::string_view::npos) return false;
  return findMarker(w, m, wide, mode, boundary, noDot);
}

// ---- The engine: markers, their modes and the literal database ------------

enum class MMode { AtCmd, WordEnd, AtFlag, Plain };
enum Form : unsigned { kByte = 0, kWide = 1, kLead = 2, kForms = 3 };

struct MarkerInfo {
  int rule = 0;
  std::string text;
  std::string wide;
  MMode mode = MMode::Plain;
  bool boundary = false;
  bool noDot = false;
  bool counted = false;
};

struct Pattern {
  uint32_t marker;
  uint32_t form;
  uint32_t len;
  bool countable;
  uint32_t rules = 0;  // bit per rule whose markers this pattern serves
};

struct Engine {
  std::vector<std::string> ruleNames;
  std::vector<MarkerInfo> markers;
  std::vector<Pattern> patterns;  // by pattern id
  // Per marker and form (marker * kForms + form), its pattern id or -1. Equal
  // leads of several markers share one pattern.
  std::vector<int32_t> slot;
  // Per pattern id, the markers it stands for: its own, or for a lead every
  // marker that shares it (in marker order).
  std::vector<std::vector<uint32_t>> patternMarkers;
  hs_database_t* dbBytes = nullptr;   // byte forms and leads, over the window
  hs_database_t* dbNarrow = nullptr;  // byte forms under the UTF-16LE ids, over narrowed runs
  size_t minWidePairs = 1;            // the shortest marker with a UTF-16LE form
  unsigned minRun = 1;                // the shortest literal of dbBytes (packRuns)
  // Every literal of dbBytes of three bytes (the shortest) starts with a "|"
  // or a "/" or is "iex" in some case: places the window's marks know.
  bool shortLeads = false;
  int holdBack = -1;
  int docAutorun = -1;
  // The rules the window detectors report to.
  int shellPipe = -1, exec = -1, decodeRun = -1, mining = -1;
  // The short mining strings in dbBytes, all under the id patterns.size().
  std::vector<std::string> miningShort;
};

int ruleIndex(const Engine& e, std::string_view name) {
  for (size_t i = 0; i < e.ruleNames.size(); ++i)
    if (e.ruleNames[i] == name) return static_cast<int>(i);
  return -1;
}

// What the literal database over the window's bytes (or, when narrow, over
// the narrowed UTF-16LE runs) is compiled from, in pattern order.
HsCompileInput markerInput(const Engine& e, bool narrow) {
  HsCompileInput in;
  in.literal = true;
  for (uint32_t id = 0; id < e.patterns.size(); ++id) {
    const Pattern& p = e.patterns[id];
    // The UTF-16LE forms are found in the narrowed text of the window's
    // UTF-16LE runs (narrowWide), as byte forms that report their wide ids.
    if ((p.form == kWide) != narrow) continue;
    const MarkerInfo& mi = e.markers[p.marker];
    in.exprs.push_back(p.form == kLead ? mi.text.substr(0, p.len) : mi.text);
    in.ids.push_back(id);
    // The first occurrence is all a plain marker of an uncounted rule
    // needs: it matches wherever it stands.
    const bool firstOnly = p.form != kLead && !mi.counted && mi.mode == MMode::Plain && !mi.boundary;
    in.flags.push_back(firstOnly ? HS_FLAG_SINGLEMATCH : 0);
  }
  // The mining strings that can be read back from their fingerprints are
  // found here, over the window's bytes, with ids past the markers'.
  if (!narrow) {
    for (const auto& m : e.miningShort) {
      in.exprs.push_back(m);
      in.ids.push_back(static_cast<unsigned>(e.patterns.size()));
      in.flags.push_back(HS_FLAG_SINGLEMATCH);
    }
  }
  in.mode = HS_MODE_BLOCK;
  return in;
}

const Engine& engine() {
  static const Engine eng = [] {
    Engine e;
    const auto& rules = capRules();
    if (rules.size() > CapScanner::kMaxRules) stopOnBrokenTable("the capability rule table holds more than 32 rules");
    for (size_t r = 0; r < rules.size(); ++r) {
      e.ruleNames.push_back(rules[r].name);
      const bool counted = countedPowers().count(rules[r].name) > 0;
      for (const auto& m : rules[r].markers) {
        MarkerInfo mi;
        mi.rule = static_cast<int>(r);
        mi.text = m;
        mi.wide = capmatch::utf16Form(m);
        if (atCmdMarkers().count(m)) {
          mi.mode = MMode::AtCmd;
        } else if (wordEndMarkers().count(m)) {
          mi.mode = MMode::WordEnd;
        } else if (atFlagMarkers().count(m)) {
          mi.mode = MMode::AtFlag;
        }
        mi.boundary = isBoundaryMarker(m);
        mi.noDot = noDotMarkers().count(m) > 0;
        mi.counted = counted;
        e.markers.push_back(std::move(mi));
      }
    }
    e.holdBack = countHoldBack();
    e.docAutorun = ruleIndex(e, "doc-autorun");
    e.shellPipe = ruleIndex(e, "shell-pipe");
    e.exec = ruleIndex(e, "exec");
    e.decodeRun = ruleIndex(e, "decode-run");
    e.mining = ruleIndex(e, "mining");

    e.slot.assign(e.markers.size() * kForms, -1);
    std::map<std::string, int32_t, std::less<>> leads;
    for (uint32_t i = 0; i < e.markers.size(); ++i) {
      const MarkerInfo& mi = e.markers[i];
      auto add = [&](unsigned form, std::string_view s, bool countable) {
        const auto id = static_cast<int32_t>(e.patterns.size());
        e.slot[i * kForms + form] = id;
        e.patterns.push_back(Pattern{i, form, static_cast<uint32_t>(s.size()), countable, uint32_t{1} << mi.rule});
        return id;
      };
      add(kByte, mi.text, mi.counted);
      if (mi.mode != MMode::AtCmd) add(kWide, mi.wide, mi.counted);
      size_t paren = mi.text.find('(');
      if (mi.mode == MMode::Plain && paren != std::string::npos && paren >= 2) {
        std::string_view lead = std::string_view(mi.text).substr(0, paren);
        auto it = leads.find(lead);
        if (it != leads.end()) {
          e.slot[i * kForms + kLead] = it->second;
          e.patterns[it->second].rules |= uint32_t{1} << mi.rule;
        } else {
          leads.emplace(std::string(lead), add(kLead, lead, false));
        }
      }
    }
    e.patternMarkers.resize(e.patterns.size());
    for (uint32_t i = 0; i < e.markers.size(); ++i)
      for (unsigned form = 0; form < kForms; ++form)
        if (const int32_t id = e.slot[i * kForms + form]; id >= 0) e.patternMarkers[id].push_back(i);
    auto compile = [&](bool narrow) {
      hs_database_t* db = nullptr;
      hs_compile_error_t* err = nullptr;
      if (HsDatabase(markerInput(e, narrow), &db, &err) != HS_SUCCESS) {
        std::string msg = err && err->message ? err->message : "unknown error";
        hs_free_compile_error(err);
        stopOnBrokenTable("the capability markers do not compile: " + msg);
      }
      return db;
    };
    e.miningShort = miningShortStrings();
    // The two databases compile side by side: together they are most of
    // the start-up a walk waits for.
    std::future<hs_database_t*> narrow = Beside([&] { return compile(true); });
    e.dbBytes = compile(false);
    e.dbNarrow = narrow.get();
    e.minWidePairs = SIZE_MAX;
    for (const auto& mi : e.markers)
      if (mi.mode != MMode::AtCmd) e.minWidePairs = std::min(e.minWidePairs, mi.text.size());
    for (const auto& mi : e.markers)
      for (unsigned char c : mi.text)
        if (c < 0x20 || c > 0x7E) stopOnBrokenTable("a capability marker holds a byte outside printable ASCII");
    // dbBytes may scan the window's printable runs packed (packRuns) while
    // every literal it holds is printable: runs shorter than its shortest
    // literal hold none. A literal that is not printable turns packing off.
    size_t minRun = 63;
    const HsCompileInput bytesIn = markerInput(e, false);
    for (const auto& x : bytesIn.exprs) {
      minRun = std::min(minRun, x.size());
      for (unsigned char c : x)
        if (c < 0x20 || c > 0x7E) minRun = 0;
    }
    e.minRun = static_cast<unsigned>(minRun);
    e.shortLeads = minRun == 3;
    for (const auto& x : bytesIn.exprs) {
      if (x.size() != 3) continue;
      std::string folded = x;
      for (auto& c : folded) c = static_cast<char>(c | 0x20);
      if (x[0] != '|' && x[0] != '/' && folded != "iex") e.shortLeads = false;
    }
    return e;
  }();
  return eng;
}

struct ScratchHolder {
  hs_scratch_t* s = nullptr;
  ~ScratchHolder() {
    if (s) hs_free_scratch(s);
  }
};
thread_local ScratchHolder tlsScratch;

hs_scratch_t* scratchFor(const Engine& e) {
  if (!tlsScratch.s && (hs_alloc_scratch(e.dbBytes, &tlsScratch.s) != HS_SUCCESS ||
                        hs_alloc_scratch(e.dbNarrow, &tlsScratch.s) != HS_SUCCESS))
    stopOnBrokenTable("cannot allocate the scanner's scratch space");
  return tlsScratch.s;
}

inline bool pairAt(const unsigned char* w, size_t n, size_t i) {
  return i + 1 < n && w[i] >= 0x20 && w[i] <= 0x7E && w[i + 1] == 0;
}

// Bit i: byte i of p is printable ASCII and byte i+1 is zero (p holds 65
// readable bytes).
inline uint64_t pairMask64(const unsigned char* p) {
#if defined(__SSE2__)
  uint64_t m = 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(-33);
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
    // Printable 0x20..0x7E moves to -128..-34 when 0x60 is added.
    const __m128i printable = _mm_cmplt_epi8(_mm_add_epi8(v, bias), limit);
    const __m128i pair = _mm_and_si128(printable, _mm_cmpeq_epi8(next, zero));
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(pair))) << (16 * k);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    if (p[i] >= 0x20 && p[i] <= 0x7E && p[i + 1] == 0) m |= uint64_t{1} << i;
  return m;
#endif
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline uint64_t pairMask64AVX2(const unsigned char* p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi8(0x60);
  const __m256i limit = _mm256_set1_epi8(-33);
  uint64_t m = 0;
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + 1));
    const __m256i printable = _mm256_cmpgt_epi8(limit, _mm256_add_epi8(v, bias));
    const __m256i pair = _mm256_and_si256(printable, _mm256_cmpeq_epi8(next, zero));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(pair))) << (32 * k);
  }
  return m;
}
__attribute__((target("avx512bw"))) inline uint64_t pairMask64AVX512(const unsigned char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i next = _mm512_loadu_si512(p + 1);
  const __mmask64 printable = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x20)), _mm512_set1_epi8(0x5E));
  return printable & _mm512_testn_epi8_mask(next, next);
}

const bool kHaveAVX2 = __builtin_cpu_supports("avx2");
const bool kHaveAVX512 = __builtin_cpu_supports("avx512bw");
#endif

struct WideRun {
  int64_t narrow;  // where the run starts in the narrowed text
  int64_t window;  // where it starts in the window
};

// The narrowed text of the UTF-16LE runs of w: every maximal run of at least
// minPairs pairs (a printable ASCII byte, then a zero byte) contributes its
// printable bytes, runs separated by one zero byte, which no marker holds.
// Mask(p, j) gives the pair bits of the 64 positions from j (p = window + j).
// Starts, when given, fills the run-start words of the whole blocks but the
// last from the pair words: Starts(out, count, needRun).
struct NoStarts {};
template <class Mask, class Starts = NoStarts>
inline void narrowWideWith(std::string_view win, size_t minPairs, std::string& narrow, std::vector<WideRun>& runs,
                           Mask mask, Starts fillStarts = {}) {
  narrow.clear();
  runs.clear();
  const auto* w = reinterpret_cast<const unsigned char*>(win.data());
  const size_t n = win.size();
  size_t done = 0;  // positions below this belong to runs already taken
  // Takes the run at i when it is long enough; true when it was.
  auto take = [&](size_t i) {
    size_t k = 1;
    while (pairAt(w, n, i + 2 * k)) ++k;
    if (k < minPairs) return false;
    if (!narrow.empty()) narrow.push_back('\0');
    runs.push_back({static_cast<int64_t>(narrow.size()), static_cast<int64_t>(i)});
    const size_t at = narrow.size();
    narrow.resize(at + k);
    for (size_t j = 0; j < k; ++j) narrow[at + j] = static_cast<char>(w[i + 2 * j]);
    done = i + 2 * k;
    return true;
  };
  // Run starts of a block are known once the next block's mask is: a run of
  // three pairs may reach 4 bytes into it.
  auto visit = [&](size_t base, uint64_t starts) {
    while (starts != 0) {
      const size_t i = base + static_cast<size_t>(__builtin_ctzll(starts));
      starts &= starts - 1;
      if (i >= done) take(i);
    }
  };
  const int needRun = static_cast<int>(std::min<size_t>(minPairs, 3));
  auto startsOf = [needRun](uint64_t m, uint64_t next) {
    uint64_t s = m;
    if (needRun >= 2) s &= (m >> 2) | (next << 62);
    if (needRun >= 3) s &= (m >> 4) | (next << 60);
    return s;
  };
  // The run starts of every whole block (whose 65 bytes lie in the window)
  // first, without a branch, then only the blocks that hold one: binary data
  // is full of pairs, and seldom holds runs of them.
  const size_t whole = n >= 65 ? (n - 65) / 64 + 1 : 0;
  thread_local std::vector<uint64_t> startWords;
  if (startWords.size() < whole) startWords.resize(whole);
  uint64_t prev = whole > 0 ? mask(w, 0) : 0;
  if constexpr (std::is_same_v<Starts, NoStarts>) {
    for (size_t b = 0; b + 1 < whole; ++b) {
      const uint64_t m = mask(w + (b + 1) * 64, (b + 1) * 64);
      startWords[b] = startsOf(prev, m);
      prev = m;
    }
  } else if (whole > 0) {
    fillStarts(startWords.data(), whole - 1, needRun);
    prev = mask(w + (whole - 1) * 64, (whole - 1) * 64);
  }
  // The last whole block: its runs may go on into the bytes after it.
  if (whole > 0) startWords[whole - 1] = startsOf(prev, 0) | (prev & (uint64_t{0xF} << 60));
  eachMarkWord(std::span<const uint64_t>(startWords.data(), whole), [&](size_t b, uint64_t starts) {
    visit(b * 64, starts);
    return false;
  });
  for (size_t i = std::max(whole * 64, done); i < n; ++i)
    if (i >= done && pairAt(w, n, i)) take(i);
}

#if defined(__x86_64__)
struct PairsAVX512 {
  __attribute__((target("avx512bw"))) uint64_t operator()(const unsigned char* p, size_t) const {
    return pairMask64AVX512(p);
  }
};
struct PairsAVX2 {
  __attribute__((target("avx2"))) uint64_t operator()(const unsigned char* p, size_t) const {
    return pairMask64AVX2(p);
  }
};
__attribute__((target("avx512bw"), flatten)) void narrowWideAVX512(std::string_view win, size_t minPairs, std::string& narrow,
                                                          std::vector<WideRun>& runs) {
  narrowWideWith(win, minPairs, narrow, runs, PairsAVX512{});
}
__attribute__((target("avx2"), flatten)) void narrowWideAVX2(std::string_view win, size_t minPairs, std::string& narrow,
                                                    std::vector<WideRun>& runs) {
  narrowWideWith(win, minPairs, narrow, runs, PairsAVX2{});
}
#endif

void narrowWide(std::string_view win, size_t minPairs, std::string& narrow, std::vector<WideRun>& runs) {
#if defined(__x86_64__)
  if (kHaveAVX512) return narrowWideAVX512(win, minPairs, narrow, runs);
  if (kHaveAVX2) return narrowWideAVX2(win, minPairs, narrow, runs);
#endif
  narrowWideWith(win, minPairs, narrow, runs, [](const unsigned char* p, size_t) { return pairMask64(p); });
}

#if defined(__x86_64__)
// The run starts of words [0, count) from the pair words (count + 1 of
// them), eight words a step: as startsOf in narrowWideWith, each word with
// the low bits of the next shifted in above it.
__attribute__((target("avx512f"))) void startsFromPairsAVX512(const uint64_t* pairs, uint64_t* out, size_t count,
                                                              int needRun) {
  // The zero-masking shifts: the plain ones trip a false warning of the
  // compiler's about their undefined pass-through operand.
#define RAVO_SHR(m, next, k) \
  _mm512_or_si512(_mm512_maskz_srli_epi64(0xFF, (m), (k)), _mm512_maskz_slli_epi64(0xFF, (next), 64 - (k)))
  size_t b = 0;
  for (; b + 8 <= count; b += 8) {
    const __m512i m = _mm512_loadu_si512(pairs + b), next = _mm512_loadu_si512(pairs + b + 1);
    __m512i s = m;
    if (needRun >= 2) s = _mm512_and_si512(s, RAVO_SHR(m, next, 2));
    if (needRun >= 3) s = _mm512_and_si512(s, RAVO_SHR(m, next, 4));
    _mm512_storeu_si512(out + b, s);
  }
#undef RAVO_SHR
  for (; b < count; ++b) {
    const uint64_t m = pairs[b], next = pairs[b + 1];
    uint64_t s = m;
    if (needRun >= 2) s &= (m >> 2) | (next << 62);
    if (needRun >= 3) s &= (m >> 4) | (next << 60);
    out[b] = s;
  }
}
#endif

// The same from the pair marks of the window, which the marking pass made.
void narrowWideMarked(std::string_view win, std::span<const uint64_t> pairs, size_t minPairs, std::string& narrow,
                      std::vector<WideRun>& runs) {
  const auto mask = [pairs](const unsigned char*, size_t j) { return pairs[j / 64]; };
#if defined(__x86_64__)
  if (kHaveAVX512)
    return narrowWideWith(win, minPairs, narrow, runs, mask, [pairs](uint64_t* out, size_t count, int needRun) {
      startsFromPairsAVX512(pairs.data(), out, count, needRun);
    });
#endif
  narrowWideWith(win, minPairs, narrow, runs, mask);
}

// ---- Printable runs ----------------------------------------------------------
//
// Every literal of the byte database is printable ASCII and at least minRun
// bytes long, so each of its occurrences lies inside one run of at least
// minRun printable bytes. Machine code and binary data hold few such runs
// (about a fifth of the bytes of /usr/bin): the database then scans the runs
// alone, packed back to back, each followed by the byte that ended it, which
// is not printable, so no occurrence in the packed text spans two runs and
// every occurrence in the window is one there. The offsets it reports are
// taken back to the window's (PackedRuns::windowOffset).

struct PackedRuns {
  std::vector<char> text;      // the packed bytes, 64 bytes of slack after them
  size_t size = 0;             // packed bytes
  std::vector<uint64_t> keep;  // per 64-byte block of the window, a bit per byte kept
  std::vector<uint32_t> at;    // per block, where its kept bytes start in text
  std::vector<uint64_t> print; // per block, its printable bytes, when no marks give them
  size_t blocks = 0;

  // The window offset of packed byte c.
  size_t windowOffset(size_t c) const {
    const size_t b = static_cast<size_t>(std::upper_bound(at.begin(), at.begin() + blocks, c) - at.begin()) - 1;
    uint64_t m = keep[b];
    for (size_t k = c - at[b]; k > 0; --k) m &= m - 1;
    return b * 64 + static_cast<size_t>(__builtin_ctzll(m));
  }
};

// Per block of the window, the marks of the places where a literal of three
// bytes can start: a "|", a "/" or an "iex" in any case.
struct ShortLeads {
  const uint64_t* bar;
  const uint64_t* slash;
  const uint64_t* iex;
};

#if defined(__x86_64__)
const bool kHavePacking = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");

__attribute__((target("avx512bw"))) inline __m512i loadBlock(const unsigned char* p, size_t n, size_t b) {
  const size_t at = b * 64;
  if (n - at >= 64) return _mm512_loadu_si512(p + at);
  return _mm512_maskz_loadu_epi8((__mmask64{1} << (n - at)) - 1, p + at);
}

// Per 64-byte block of p[0, n), a bit per printable byte (when the window's
// marks are not at hand).
__attribute__((target("avx512bw"))) void printableWords(const unsigned char* p, size_t n, uint64_t* out) {
  const __m512i space = _mm512_set1_epi8(0x20), range = _mm512_set1_epi8(0x7E - 0x20);
  for (size_t b = 0; b < (n + 63) / 64; ++b)
    out[b] = _mm512_cmple_epu8_mask(_mm512_sub_epi8(loadBlock(p, n, b), space), range);
}

// Packs the runs of at least kRun (1..3) printable bytes of p[0, n), each
// with the byte after it inside p, into out (n + 64 bytes); print holds a
// bit per printable byte, per block. Returns the bytes packed; keep and at
// get (n + 63) / 64 entries. The bits of what is kept are worked out for
// eight blocks at a time, each in a 64-bit lane beside its neighbours' (the
// funnel shifts carry bits across block ends); then each block is compressed
// into place. With kLeads (and kRun 4), a run of just three bytes is kept
// too when it starts at a place of leads: the literals of three bytes all
// start there, and in binary data runs of three are as many as all longer
// ones together.
template <unsigned kRun, bool kLeads = false>
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) size_t packRunsAVX512(const unsigned char* p, size_t n,
                                                                                      const uint64_t* print,
                                                                                      char* out, uint64_t* keep,
                                                                                      uint32_t* at,
                                                                                      ShortLeads leads = {}) {
  static_assert(kLeads ? kRun == 4 : kRun >= 1 && kRun <= 3);
  const size_t blocks = (n + 63) / 64;
  if (blocks == 0) return 0;
  // The lanes of the (at most eight) blocks from first inside [0, blocks);
  // blocks past the end read as holding no printable byte.
  const auto inside = [blocks](size_t first) -> __mmask8 {
    return first >= blocks ? 0 : static_cast<__mmask8>((1u << std::min<size_t>(8, blocks - first)) - 1);
  };
  const __m512i zero = _mm512_setzero_si512(), ones = _mm512_set1_epi64(-1);
  __m512i prevGroup = zero, prevLeadGroup = zero;
  __m512i cur = _mm512_maskz_loadu_epi64(inside(0), print);
  for (size_t b = 0; b < blocks; b += 8) {
    // P(b + k) in lane k of cur; of the block before and after in prev and next.
    const __m512i nextGroup = _mm512_maskz_loadu_epi64(inside(b + 8), print + std::min(b + 8, blocks));
    const __m512i prev = _mm512_permutex2var_epi64(cur, _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 15), prevGroup);
    const __m512i next = _mm512_permutex2var_epi64(cur, _mm512_set_epi64(8, 7, 6, 5, 4, 3, 2, 1), nextGroup);
    // Bit i of starts: kRun printable bytes from i (the next block's bits
    // shifted in); of prevStarts: the same for the block before.
    __m512i starts = cur, prevStarts = prev;
    if constexpr (kRun >= 2) {
      starts = _mm512_and_si512(starts, _mm512_shrdi_epi64(cur, next, 1));
      prevStarts = _mm512_and_si512(prevStarts, _mm512_shrdi_epi64(prev, cur, 1));
    }
    if constexpr (kRun >= 3) {
      starts = _mm512_and_si512(starts, _mm512_shrdi_epi64(cur, next, 2));
      prevStarts = _mm512_and_si512(prevStarts, _mm512_shrdi_epi64(prev, cur, 2));
    }
    // Three printable bytes from i, where a lead stands at i.
    __m512i shortStarts = zero, prevShortStarts = zero;
    if constexpr (kLeads) {
      const __mmask8 in = inside(b);
      const __m512i lead = _mm512_ternarylogic_epi64(_mm512_maskz_loadu_epi64(in, leads.bar + b),
                                                     _mm512_maskz_loadu_epi64(in, leads.slash + b),
                                                     _mm512_maskz_loadu_epi64(in, leads.iex + b), 0xFE);
      const __m512i prevLead = _mm512_permutex2var_epi64(lead, _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 15), prevLeadGroup);
      shortStarts = _mm512_and_si512(starts, lead);
      prevShortStarts = _mm512_and_si512(prevStarts, prevLead);
      prevLeadGroup = lead;
      starts = _mm512_and_si512(starts, _mm512_shrdi_epi64(cur, next, 3));
      prevStarts = _mm512_and_si512(prevStarts, _mm512_shrdi_epi64(prev, cur, 3));
    }
    // Bit i of runs: i lies in such a stretch. Of the block before's runs
    // only the top bit is read, which its own starts decide.
    __m512i runs = starts, prevRuns = prevStarts;
    if constexpr (kRun >= 2) {
      runs = _mm512_or_si512(runs, _mm512_shldi_epi64(starts, prevStarts, 1));
      prevRuns = _mm512_or_si512(prevRuns, _mm512_shldi_epi64(prevStarts, zero, 1));
    }
    if constexpr (kRun >= 3) {
      runs = _mm512_or_si512(runs, _mm512_shldi_epi64(starts, prevStarts, 2));
      prevRuns = _mm512_or_si512(prevRuns, _mm512_shldi_epi64(prevStarts, zero, 2));
    }
    if constexpr (kLeads) {
      runs = _mm512_or_si512(runs, _mm512_shldi_epi64(starts, prevStarts, 3));
      prevRuns = _mm512_or_si512(prevRuns, _mm512_shldi_epi64(prevStarts, zero, 3));
      // The three bytes from each short start (inside a longer run they
      // are kept already).
      runs = _mm512_ternarylogic_epi64(runs, shortStarts, _mm512_shldi_epi64(shortStarts, prevShortStarts, 1), 0xFE);
      runs = _mm512_or_si512(runs, _mm512_shldi_epi64(shortStarts, prevShortStarts, 2));
      prevRuns = _mm512_ternarylogic_epi64(prevRuns, prevShortStarts, _mm512_shldi_epi64(prevShortStarts, zero, 1), 0xFE);
      prevRuns = _mm512_or_si512(prevRuns, _mm512_shldi_epi64(prevShortStarts, zero, 2));
    }
    // The runs, and the byte that ends each, which is not printable.
    const __m512i kept =
        _mm512_or_si512(runs, _mm512_and_si512(_mm512_xor_si512(cur, ones), _mm512_shldi_epi64(runs, prevRuns, 1)));
    _mm512_mask_storeu_epi64(keep + b, inside(b), kept);
    prevGroup = cur;
    cur = nextGroup;
  }
  if (n % 64 != 0) keep[blocks - 1] &= (uint64_t{1} << (n % 64)) - 1;
  size_t pos = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const uint64_t kept = keep[b];
    at[b] = static_cast<uint32_t>(pos);
    _mm512_storeu_si512(out + pos, _mm512_maskz_compress_epi8(kept, loadBlock(p, n, b)));
    pos += static_cast<size_t>(__builtin_popcountll(kept));
  }
  return pos;
}
#endif

std::atomic<bool> packingOn{true};

// Packs win into pr when the processor can and the table allows; false when
// the window is to be scanned as it is. print, when given, holds the window's
// printable bytes from its marks; leads, when given with them, the places
// where every literal of minRun (3) bytes starts: runs of three are then kept
// only from there.
bool packRuns(std::string_view win, unsigned minRun, PackedRuns& pr, std::span<const uint64_t> print = {},
              const ShortLeads* leads = nullptr) {
#if defined(__x86_64__)
  if (!kHavePacking || minRun == 0 || win.size() > UINT32_MAX - 64 || !packingOn.load(std::memory_order_relaxed))
    return false;
  const size_t blocks = (win.size() + 63) / 64;
  if (pr.text.size() < win.size() + 64) pr.text.resize(win.size() + 64);
  if (pr.keep.size() < blocks) {
    pr.keep.resize(blocks);
    pr.at.resize(blocks);
  }
  pr.blocks = blocks;
  const auto* p = reinterpret_cast<const unsigned char*>(win.data());
  if (print.size() != blocks) {
    if (pr.print.size() < blocks) pr.print.resize(blocks);
    printableWords(p, win.size(), pr.print.data());
    print = std::span<const uint64_t>(pr.print.data(), blocks);
  }
  // Runs shorter than the shortest literal hold none; packing runs from
  // three bytes also keeps every one that holds a longer literal.
  if (leads && minRun == 3 && print.data() != pr.print.data()) {
    pr.size = packRunsAVX512<4, true>(p, win.size(), print.data(), pr.text.data(), pr.keep.data(), pr.at.data(), *leads);
    return true;
  }
  switch (std::min(minRun, 3u)) {
    case 1:
      pr.size = packRunsAVX512<1>(p, win.size(), print.data(), pr.text.data(), pr.keep.data(), pr.at.data());
      break;
    case 2:
      pr.size = packRunsAVX512<2>(p, win.size(), print.data(), pr.text.data(), pr.keep.data(), pr.at.data());
      break;
    default:
      pr.size = packRunsAVX512<3>(p, win.size(), print.data(), pr.text.data(), pr.keep.data(), pr.at.data());
      break;
  }
  return true;
#else
  (void)win;
  (void)minRun;
  (void)pr;
  (void)print;
  (void)leads;
  return false;
#endif
}

bool countTestOK(const MarkerInfo& mi, std::string_view w, size_t p) {
  switch (mi.mode) {
    case MMode::AtCmd:
      return atCmdOK(w, p);
    case MMode::AtFlag:
      return flagOK(w, p);
    default:
      return !mi.boundary || boundaryOK(w, p, mi.noDot);
  }
}

}  // namespace

// What one pass of the literal database saw in a window: every occurrence of
// every pattern of a rule not yet found, chained per pattern in stream order.
struct CapScanner::Hits {
  const Engine* eng;
  std::string_view win;
  uint32_t skipRules = 0;        // rules found before this window
  std::vector<int32_t> head;     // per pattern id, the first occurrence or -1
  std::vector<int32_t> last;     // per pattern id, the last occurrence
  struct Occ {
    uint32_t start;
    int32_t next;
  };
  std::vector<Occ> occ;
  // The narrowed text of the window's UTF-16LE runs, and where each run
  // starts in it and in the window.
  std::string narrow;
  std::vector<WideRun> runs;
  bool narrowing = false;        // the database is scanning narrow
  PackedRuns packed;             // the window's printable runs
  bool packing = false;          // the database is scanning packed.text
  bool counting = false;
  int64_t from = 0, to = 0;      // counting range of start offsets
  std::array<int64_t, CapScanner::kMaxRules> counts{};  // per rule, zero outside countRules
  uint32_t countRules = 0;       // bit per rule counted
  // Should the stream end with this window, finish counts the occurrences
  // held back at its end, in the window's last bytes as the tail it keeps:
  // they are counted here already, on that tail, from endFrom on.
  bool endCounting = false;
  int64_t endFrom = 0;
  std::string_view endTail;      // the tail finish would read
  size_t endAt = 0;              // where it starts in the window
  std::array<uint16_t, CapScanner::kMaxRules> endCounts{};  // zero outside endRules
  uint32_t endRules = 0;

  uint32_t rulesHit = 0;          // bit per rule with an occurrence
  bool miningShort = false;       // a short mining string stands in the window
  std::vector<int32_t> touched;   // pattern ids whose head is set

  void reset(const Engine& e, std::string_view w, uint32_t skip) {
    eng = &e;
    win = w;
    skipRules = skip;
    if (head.size() != e.patterns.size()) {
      head.assign(e.patterns.size(), -1);
      last.assign(e.patterns.size(), -1);
    }
    for (int32_t id : touched) head[id] = -1;
    touched.clear();
    occ.clear();
    rulesHit = 0;
    miningShort = false;
    endCounting = false;
  }
  size_t firstAt(uint32_t marker, unsigned form) const {
    const int32_t id = eng->slot[marker * kForms + form];
    if (id < 0) return std::string_view::npos;
    const int32_t i = head[id];
    return i < 0 ? std::string_view::npos : occ[i].start;
  }
  // Calls f(start) for each occurrence of the pattern until it returns true.
  template <class F>
  bool any(uint32_t marker, unsigned form, F f) const {
    const int32_t id = eng->slot[marker * kForms + form];
    for (int32_t i = id < 0 ? -1 : head[id]; i >= 0; i = occ[i].next)
      if (f(static_cast<size_t>(occ[i].start))) return true;
    return false;
  }
};

namespace {

int onMatch(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
  auto& h = *static_cast<CapScanner::Hits*>(ctx);
  if (id >= h.eng->patterns.size()) {
    h.miningShort = true;
    return 0;
  }
  const Pattern& p = h.eng->patterns[id];
  const MarkerInfo& mi = h.eng->markers[p.marker];
  int64_t start;
  if (h.narrowing) {
    // Back from the narrowed text to the window: each narrowed byte stands
    // for two window bytes of its run.
    const int64_t ns = static_cast<int64_t>(to) - static_cast<int64_t>(mi.text.size());
    auto it = std::upper_bound(h.runs.begin(), h.runs.end(), ns,
                               [](int64_t v, const WideRun& r) { return v < r.narrow; });
    const auto& run = *(it - 1);
    start = run.window + 2 * (ns - run.narrow);
  } else if (h.packing) {
    start = static_cast<int64_t>(h.packed.windowOffset(static_cast<size_t>(to) - p.len));
  } else {
    start = static_cast<int64_t>(to) - p.len;
  }
  if (h.counting && p.countable && start >= h.from && start < h.to &&
      countTestOK(mi, h.win, static_cast<size_t>(start))) {
    ++h.counts[mi.rule];
    h.countRules |= uint32_t{1} << mi.rule;
  }
  if (h.endCounting && p.countable && start >= h.endFrom &&
      countTestOK(mi, h.endTail, static_cast<size_t>(start) - h.endAt)) {
    ++h.endCounts[mi.rule];
    h.endRules |= uint32_t{1} << mi.rule;
  }
  if (p.form != kLead && (h.skipRules >> mi.rule & 1)) return 0;
  const auto n = static_cast<int32_t>(h.occ.size());
  h.occ.push_back({static_cast<uint32_t>(start), -1});
  if (h.head[id] < 0) {
    h.head[id] = n;
    h.touched.push_back(static_cast<int32_t>(id));
    h.rulesHit |= p.rules;
  } else {
    h.occ[h.last[id]].next = n;
  }
  h.last[id] = n;
  return 0;
}

// With the window's marks at hand, its UTF-16LE runs are found from their
// pair marks instead of a pass of their own. Returns the bytes the byte
// database scanned: the window, or its printable runs packed.
std::string_view runDatabase(CapScanner::Hits& h, const WindowMarks* marks = nullptr) {
  const Engine& e = *h.eng;
  h.narrowing = false;
  // A window of text is nearly all runs: packing would keep almost every
  // byte, so the database scans it as it is.
  const bool mostlyText = marks && marks->printable() >= 0 &&
                          static_cast<size_t>(marks->printable()) >= h.win.size() - h.win.size() / 8;
  std::optional<ShortLeads> leads;
  if (marks && e.shortLeads)
    leads = ShortLeads{marks->bits(WindowMarks::kBar).data(), marks->bits(WindowMarks::kSlash).data(),
                       marks->bits(WindowMarks::kIex).data()};
  h.packing = !mostlyText &&
              packRuns(h.win, e.minRun, h.packed, marks ? marks->bits(WindowMarks::kPrint) : std::span<const uint64_t>{},
                       leads ? &*leads : nullptr);
  const std::string_view text = h.packing ? std::string_view(h.packed.text.data(), h.packed.size) : h.win;
  hs_error_t rc = hsScanBlock(e.dbBytes, text, scratchFor(e), onMatch, &h);
  h.packing = false;
  if (rc != HS_SUCCESS) stopOnBrokenTable("the capability scanner failed inside its matcher");
  // UTF-16LE forms hold a zero byte after each character: a window without a
  // zero byte has none, and one with them has them only inside its runs.
  if (marks) {
    if (!marks->anyPair()) return text;
    narrowWideMarked(h.win, marks->bits(WindowMarks::kPair), e.minWidePairs, h.narrow, h.runs);
  } else {
    if (std::memchr(h.win.data(), 0, h.win.size()) == nullptr) return text;
    narrowWide(h.win, e.minWidePairs, h.narrow, h.runs);
  }
  if (h.narrow.empty()) return text;
  h.narrowing = true;
  rc = hsScanBlock(e.dbNarrow, h.narrow, scratchFor(e), onMatch, &h);
  if (rc != HS_SUCCESS) stopOnBrokenTable("the capability scanner failed inside its matcher");
  return text;
}

}  // namespace

namespace {

// containsMarker in byte mode, then in UTF-16LE mode, over the occurrences the
// database recorded: the candidates of a gap match are the occurrences of the
// marker's part before its first "(" (gaps stand only before a "(").
bool plainMatches(std::string_view win, const MarkerInfo& m, uint32_t mi, const CapScanner::Hits& h) {
  const size_t fb = h.firstAt(mi, kByte);
  const size_t paren = m.text.find('(');
  if (fb != std::string_view::npos && (!m.boundary || boundaryOK(win, fb, m.noDot))) return true;
  if (fb != std::string_view::npos || (paren != std::string::npos && paren >= 2)) {
    bool ok;
    if (paren == std::string::npos) {
      ok = h.any(mi, kByte, [&](size_t p) { return !m.boundary || boundaryOK(win, p, m.noDot); });
    } else if (paren >= 2) {
      ok = h.any(mi, kLead, [&](size_t p) {
        return markerAt(win, p, m.text, Mode::Byte) && (!m.boundary || boundaryOK(win, p, m.noDot));
      });
    } else {
      ok = findMarker(win, m.text, m.wide, Mode::Byte, m.boundary, m.noDot);
    }
    if (ok) return true;
  }
  // UTF-16LE: exact occurrences only (no gaps).
  return h.any(mi, kWide, [&](size_t p) { return !m.boundary || boundaryOK(win, p, m.noDot); });
}

}  // namespace

namespace {
std::atomic<bool> markersOnly{false};

// One per thread: a window's occurrences live only while the window is
// scanned, so the scanners of one thread can share it.
CapScanner::Hits& threadHits() {
  thread_local CapScanner::Hits h;
  return h;
}
}  // namespace

// ---- CapScanner ------------------------------------------------------------

// Without a thread to be had, the first scanner builds the tables.
ScannerWarmup::ScannerWarmup() : ready_(Beside([] { (void)engine(); })) {}

ScannerWarmup::~ScannerWarmup() = default;

CapScanner::CapScanner() {
  const Engine& e = engine();
  rules_ = e.ruleNames.size();
  firstHit_.fill(-1);
}

CapScanner::~CapScanner() = default;

size_t CapScanner::Write(std::string_view chunk) { return Write(chunk, 0); }

void CapScanner::takeKeptTail() {
  if (!tailKept_) return;
  buf_.assign(kept_.data(), tailLen_);
  tailKept_ = false;
}

size_t CapScanner::Write(std::string_view chunk, size_t carried, bool held) {
  if (!held_.empty()) {
    // The held bytes are the caller's only until this write.
    buf_.assign(held_);
    held_ = {};
    carried = 0;
  }
  takeKeptTail();
  const size_t n = chunk.size();
  size_t pos = 0;
  // Once a full window has ended inside chunk (or, with enough carried bytes,
  // just before it), its tail lies in memory just before pos, and every
  // further full window is scanned in place there; buf_ takes the tail back
  // only when the bytes run short.
  bool inChunk = buf_.size() == tailLen_ && carried >= tailLen_;
  while (pos < n) {
    if (inChunk) {
      if (n - pos >= kChunkSize) {
        scanWindow(std::string_view(chunk.data() + pos - tailLen_, tailLen_ + kChunkSize),
                   seen_ - static_cast<int64_t>(tailLen_),
                   chunk.substr(pos, kChunkSize));
        seen_ += static_cast<int64_t>(kChunkSize);
        pos += kChunkSize;
        tailLen_ = kTailSize;
        continue;
      }
      if (held) {
        held_ = std::string_view(chunk.data() + pos - tailLen_, tailLen_ + (n - pos));
        return n;
      }
      buf_.assign(chunk.data() + pos - tailLen_, tailLen_);
      inChunk = false;
    }
    const size_t take = std::min(tailLen_ + kChunkSize - buf_.size(), n - pos);
    // Room for a full window, or for what this write adds when that is less:
    // most files are far smaller than a window, and the windows of a large
    // write are scanned where they lie.
    if (buf_.capacity() < kTailSize + kChunkSize)
      buf_.reserve(std::min(kTailSize + kChunkSize, buf_.size() + (n - pos)));
    buf_.append(chunk.data() + pos, take);
    pos += take;
    if (buf_.size() == tailLen_ + kChunkSize) {
      Flush();
      inChunk = take >= tailLen_;
    }
  }
  if (inChunk) buf_.assign(chunk.data() + n - tailLen_, tailLen_);
  return n;
}

void CapScanner::WriteLast(std::string_view data) {
  if (seen_ != 0 || !buf_.empty() || !held_.empty() || tailKept_) {
    Write(data);
    Flush();
    return;
  }
  // The windows of a fresh stream lie back to back in data: each is the chunk
  // with the last kTailSize bytes of the previous window in front.
  size_t pos = 0, winLen = 0;
  while (pos < data.size()) {
    const size_t tail = pos == 0 ? 0 : kTailSize;
    const size_t n = std::min(kChunkSize, data.size() - pos);
    const std::string_view win = data.substr(pos - tail, tail + n);
    scanWindow(win, static_cast<int64_t>(pos - tail), data.substr(pos, n));
    seen_ += static_cast<int64_t>(n);
    pos += n;
    winLen = win.size();
  }
  const size_t keep = std::min(winLen, kTailSize);
  if (keep > 0) std::memcpy(kept_.data(), data.data() + data.size() - keep, keep);
  tailKept_ = true;
  tailLen_ = keep;
}

void CapScanner::Flush() {
  if (!held_.empty()) {
    const std::string_view win = held_;
    held_ = {};
    scanWindow(win, seen_ - static_cast<int64_t>(tailLen_), win.substr(tailLen_));
    seen_ += static_cast<int64_t>(win.size() - tailLen_);
    const size_t keep = std::min(win.size(), kTailSize);
    std::memcpy(kept_.data(), win.data() + win.size() - keep, keep);
    buf_.clear();
    tailKept_ = true;
    tailLen_ = keep;
    return;
  }
  if (tailKept_ || buf_.size() <= tailLen_) {
    // The stream ended with a full window: the hosts it left to a next window
    // are taken from the tail, which holds their schemes, as they stand.
    if (hostsHeld_) hostsIn(tailKept_ ? std::string_view(kept_.data(), tailLen_) : std::string_view(buf_), hosts);
    hostsHeld_ = false;
    return;
  }
  std::string_view win(buf_);
  const int64_t winOff = seen_ - static_cast<int64_t>(tailLen_);
  scanWindow(win, winOff, win.substr(tailLen_));
  seen_ += static_cast<int64_t>(buf_.size() - tailLen_);
  const size_t keep = std::min(buf_.size(), kTailSize);
  std::memmove(buf_.data(), buf_.data() + buf_.size() - keep, keep);
  buf_.resize(keep);
  tailLen_ = keep;
}

void CapScanner::scanWindow(std::string_view win, int64_t winOff, std::string_view chunk) {
  const Engine& e = engine();
  Hits& h = threadHits();
  h.reset(e, win, found_);
  h.counting = false;
  // Counting: occurrences that start in [from, len - holdBack) of a window
  // that starts below 2 MiB, each counted once across windows.
  if (winOff < kCountLimit && !notText_) {
    const int64_t len = static_cast<int64_t>(win.size());
    const int64_t from = std::max<int64_t>(0, countPos_ - winOff);
    const int64_t to = len - e.holdBack;
    if (from < to) {
      h.counting = true;
      h.from = from;
      h.to = to;
      countPos_ = winOff + to;
    }
  }
  // What finish would count should the stream end here, from the tail it
  // would keep: the same occurrences, tested on the same bytes, without a
  // second pass of the databases over them.
  endCounted_ = false;
  const int64_t end = winOff + static_cast<int64_t>(win.size());
  if (!notText_ && end <= kCountLimit && e.holdBack > 0 && !win.empty()) {
    const size_t keep = std::min(win.size(), kTailSize);
    h.endCounting = true;
    h.endAt = win.size() - keep;
    h.endTail = win.substr(h.endAt);
    h.endFrom = static_cast<int64_t>(h.endAt) +
                std::max<int64_t>(0, countPos_ - (winOff + static_cast<int64_t>(h.endAt)));
  }
  if (markersOnly.load(std::memory_order_relaxed)) {
    runDatabase(h);
    tryRules(win, winOff, h);
    if (h.counting) countHits(h);
    keepEndCounts(h);
    return;
  }

  // One marking pass over the window finds the places the detectors, the
  // host search and the UTF-16LE narrowing look at.
  const WindowMarks marks(win);
  const std::string_view scanned = runDatabase(h, &marks);

  // The long mining strings are printable, so each stands whole in one of
  // the printable runs the byte database scanned packed, where there are far
  // fewer bytes to search than in a window of machine code.
  if (e.mining >= 0 && !hasRule(e.mining) && (h.miningShort || scanMiningHashLong(scanned)))
    addRule(e.mining, kTagMiningSig, winOff);

  tryRules(win, winOff, h);

  // The detectors and the host search test only the marked places, for the
  // powers still missing.
  const bool wantPipe = !hasRule(e.shellPipe), wantIex = !hasRule(e.exec);
  if (wantPipe) {
    if (pipeToShell(marks)) {
      addRule(e.shellPipe, kTagPipeToInterpreter);
    } else if (shellDashCFetches(marks)) {
      addRule(e.shellPipe, kTagShCFetch);
    }
  }
  if (wantIex && !hasRule(e.exec) && iexRuns(marks)) addRule(e.exec, kTagIexArgument);
  if (!(hasRule(e.exec) && hasRule(e.decodeRun)) && funcCtorDecodes(marks)) {
    addRule(e.exec, kTagFunctionCtorDecode);
    addRule(e.decodeRun, kTagFunctionCtorDecode);
  }
  // A host that runs into the end of a full window is left to the next
  // window, which sees it whole, so no cut name such as "github.co" is kept.
  hostsHeld_ = chunk.size() == kChunkSize;
  hostsIn(marks, hosts, hostsHeld_);

  if (h.counting) countHits(h);
  keepEndCounts(h);

  // Invisible sequences and non-ASCII bytes all begin with a byte from 0x80.
  // They are counted at the chunk's own stream offset (the bytes before it),
  // so a byte-order mark that opens the stream is known as one.
  if (!notText_ && !marks.asciiOnly()) countHidden(*this, chunk);
  bytes += static_cast<int64_t>(chunk.size());
}

void CapScanner::tryRules(std::string_view win, int64_t winOff, const Hits& h) {
  const Engine& e = *h.eng;
  if (!(h.rulesHit & ~found_)) return;
  // The markers with an occurrence in this window, of rules not yet found, in
  // marker order: rule by rule, each rule's markers in table order.
  thread_local std::vector<uint32_t> cand;
  cand.clear();
  for (int32_t id : h.touched)
    for (uint32_t mi : e.patternMarkers[id])
      if (!(found_ >> e.markers[mi].rule & 1)) cand.push_back(mi);
  std::sort(cand.begin(), cand.end());
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
  int tried = -1;  // the rule whose marker last passed
  for (const uint32_t mi : cand) {
    const MarkerInfo& m = e.markers[mi];
    const int r = m.rule;
    if (r == tried) continue;
    const size_t fb = h.firstAt(mi, kByte), fw = h.firstAt(mi, kWide);
    bool ok = false;
    switch (m.mode) {
      case MMode::AtCmd:
        ok = h.any(mi, kByte, [&](size_t p) { return atCmdOK(win, p); });
        break;
      case MMode::WordEnd:
        ok = h.any(mi, kByte, [&](size_t p) { return wordEndOK(win, p, m.text.size()); }) ||
             h.any(mi, kWide, [&](size_t p) { return wordEndOK(win, p, m.wide.size()); });
        break;
      case MMode::AtFlag:
        ok = h.any(mi, kByte, [&](size_t p) { return flagOK(win, p); }) ||
             h.any(mi, kWide, [&](size_t p) { return flagOK(win, p); });
        break;
      case MMode::Plain:
        ok = plainMatches(win, m, mi, h);
        break;
    }
    if (!ok) continue;
    // The first raw occurrence, even when a later one passed the tests.
    const size_t off = fb != std::string_view::npos ? fb : fw != std::string_view::npos ? fw : 0;
    addRule(r, m.text, winOff + static_cast<int64_t>(off));
    tried = r;
  }
}

void CapScanner::countHits(Hits& h) {
  for (uint32_t m = h.countRules; m; m &= m - 1) {
    const int r = __builtin_ctz(m);
    count_[r] += h.counts[r];
    counted_ |= uint32_t{1} << r;
    h.counts[r] = 0;
  }
  h.countRules = 0;
}

void CapScanner::keepEndCounts(Hits& h) {
  if (!h.endCounting) return;
  endCounted_ = true;
  endRules_ = h.endRules;
  for (uint32_t m = h.endRules; m; m &= m - 1) {
    const int r = __builtin_ctz(m);
    endCount_[r] = h.endCounts[r];
    h.endCounts[r] = 0;
  }
  h.endRules = 0;
  h.endCounting = false;
}

void CapScanner::finish() {
  Flush();
  if (done_) return;
  done_ = true;
  const Engine& e = engine();
  if (seen_ > kCountLimit || e.holdBack <= 0 || tailLen_ == 0 || notText_) return;
  // The last window scanned counted the held-back end already, on the tail
  // it left (scanWindow).
  if (endCounted_) {
    for (uint32_t m = endRules_; m; m &= m - 1) {
      const int r = __builtin_ctz(m);
      count_[r] += endCount_[r];
      counted_ |= uint32_t{1} << r;
    }
  }
  countPos_ = seen_;
}

bool CapScanner::has(std::string_view power) const { return hasRule(ruleIndex(engine(), power)); }

bool CapScanner::hasRule(int r) const { return r >= 0 && (found_ >> r & 1); }

void CapScanner::addFinding(std::string_view power, std::string_view tag, int64_t offset) {
  addRule(ruleIndex(engine(), power), tag, offset);
}

void CapScanner::addRule(int r, std::string_view tag, int64_t offset) {
  if (r < 0) return;
  found_ |= uint32_t{1} << r;
  const auto rule = static_cast<uint8_t>(r);
  if (std::none_of(trig_.begin(), trig_.end(), [&](const auto& t) { return t.first == rule && t.second == tag; }))
    trig_.emplace_back(rule, tag);
  if (offset >= 0 && firstHit_[r] < 0) firstHit_[r] = offset;
}

std::map<std::string, int64_t> CapScanner::counts() {
  finish();
  std::map<std::string, int64_t> out;
  if (notText_) return out;
  const Engine& e = engine();
  for (size_t r = 0; r < rules_; ++r)
    if (counted_ >> r & 1) out[e.ruleNames[r]] = count_[r];
  return out;
}

std::vector<std::string> CapScanner::caps() {
  Flush();
  std::vector<std::string> out;
  const Engine& e = engine();
  for (size_t r = 0; r < e.ruleNames.size(); ++r)
    if (found_ >> r & 1) out.push_back(e.ruleNames[r]);
  return out;
}

std::map<std::string, std::vector<std::string>> CapScanner::triggers() {
  Flush();
  std::map<std::string, std::vector<std::string>> out;
  const Engine& e = engine();
  std::sort(trig_.begin(), trig_.end());
  for (const auto& [r, tag] : trig_) out[e.ruleNames[r]].push_back(tag);
  return out;
}

std::map<std::string, int64_t> CapScanner::firstHits() {
  Flush();
  std::map<std::string, int64_t> out;
  const Engine& e = engine();
  for (size_t r = 0; r < rules_; ++r)
    if (firstHit_[r] >= 0) out[e.ruleNames[r]] = firstHit_[r];
  return out;
}

void CapScanner::adoptWholeFileEvidence(CapScanner& whole) {
  Flush();
  whole.Flush();
  hosts = whole.hosts;
  override = whole.override;
  zeroWide = whole.zeroWide;
  zeroRun = whole.zeroRun;
  hiddenBytes = whole.hiddenBytes;
  nonASCII = whole.nonASCII;
  bytes = whole.bytes;
  std::fill(firstHit_.begin(), firstHit_.end(), -1);
}

namespace capscan_testing {
std::optional<std::vector<size_t>> PackedRunOffsets(std::string_view win, unsigned run, bool fromMarks,
                                                    bool shortLeads) {
  PackedRuns pr;
  std::optional<WindowMarks> marks;
  if (fromMarks) marks.emplace(win);
  std::optional<ShortLeads> leads;
  if (marks && shortLeads)
    leads = ShortLeads{marks->bits(WindowMarks::kBar).data(), marks->bits(WindowMarks::kSlash).data(),
                       marks->bits(WindowMarks::kIex).data()};
  if (!packRuns(win, run, pr, marks ? marks->bits(WindowMarks::kPrint) : std::span<const uint64_t>{},
                leads ? &*leads : nullptr))
    return std::nullopt;
  std::vector<size_t> out;
  for (size_t c = 0; c < pr.size; ++c) {
    const size_t at = pr.windowOffset(c);
    if (at >= win.size() || pr.text[c] != win[at]) return std::vector<size_t>{SIZE_MAX};
    out.push_back(at);
  }
  return out;
}
void SetMarkersOnly(bool on) { markersOnly.store(on); }
void SetPacking(bool on) { packingOn.store(on); }
std::vector<HsCompileInput> DatabaseInputs() { return {markerInput(engine(), false), markerInput(engine(), true)}; }
}  // namespace capscan_testing

// ---- One-shot helpers ------------------------------------------------------

std::vector<std::string> scanCaps(std::string_view bytes) {
  CapScanner s;
  s.Write(bytes);
  return s.caps();
}

bool looksLikePDF(std::string_view head) {
  return head.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

std::vector<std::string> gateDocAutorun(std::vector<std::string> powers, std::string_view head) {
  if (looksLikePDF(head)) return powers;
  powers.erase(std::remove(powers.begin(), powers.end(), "doc-autorun"), powers.end());
  return powers;
}

namespace capmatch {

std::string utf16Form(std::string_view marker) {
  std::string out;
  out.reserve(marker.size() * 2);
  for (char c : marker) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

bool containsAtCmd(std::string_view win, std::string_view marker) {
  if (marker.empty()) return false;
  return atCmdFrom(win, marker, win.find(marker));
}

bool containsWordEnd(std::string_view win, std::string_view form) {
  if (form.empty()) return false;
  return wordEndFrom(win, form, win.find(form));
}

bool containsAtFlag(std::string_view win, std::string_view form) {
  if (form.empty()) return false;
  return atFlagFrom(win, form, win.find(form));
}

bool containsMarker(std::string_view win, std::string_view marker, Mode mode, bool boundary, bool noDot) {
  if (marker.empty()) return false;
  const std::string wide = utf16Form(marker);
  const size_t first = win.find(mode == Mode::Byte ? marker : std::string_view(wide));
  return markerFrom(win, marker, wide, mode, boundary, noDot, first);
}

}  // namespace capmatch

}  // namespace ravo::detect
