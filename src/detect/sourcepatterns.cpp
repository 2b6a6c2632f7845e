#include "detect/sourcepatterns.h"

#include <immintrin.h>

#include <cstdint>
#include <map>

#include "detect/bytesearch.h"
#include "detect/markerobf.h"
#include "detect/rulematch.h"

namespace ravo::detect {

const std::vector<SourcePatternText>& SourceRulePatternTexts() {
  static const std::vector<SourcePatternText> v = [] {
    std::vector<SourcePatternText> out;
    auto stored = rules::storedPatterns("gapRules");
    auto take = [&](const std::string& role, int groups) {
      auto it = stored.find(role);
      if (it == stored.end()) stopOnBrokenTable("the source rules lack the pattern " + role);
      out.push_back({role, it->second, groups, true});
    };
    auto plain = [&](const std::string& role, const std::string& text, int groups) {
      out.push_back({role, text, groups, false});
    };
    plain("literal comparison", std::string(kComparisonCalls) + "\\s*\\([^;{}]*?[\"'`]([^\"'`\\n]{4,64})[\"'`]", 1);
    plain("backtick input", "`[^`\\n]*\\$(?:in\\{|_(?:REQUEST|GET|POST))", 0);
    plain("comparison operator", "[=!<>+\\-*/%&|^]=", 0);
    plain("start value", "=\\s*(\\d+)", 1);
    plain("comparison call", std::string(kComparisonCalls) + "\\s*\\(", 0);
    plain("PHP sinks",
          "(?:^|[^.\\w$>:])(?:eval|assert|system|passthru|[s]hell_exec|exec|proc_open|popen|pcntl_exec|create_function)"
          "\\s*\\(",
          0);
    plain("Perl sinks", "(?:^|[^.\\w$>:])(?:system|exec|eval|qx)\\s*\\(", 0);
    plain("JavaScript sinks",
          "(?:^|[^.\\w$>:])(?:eval|execSync|execFileSync|exec|execFile|spawnSync|spawn|Function|"
          "runInNewContext|runInThisContext)\\s*\\(",
          0);
    plain("Python sinks",
          "(?:^|[^.\\w$>:])(?:eval|exec)\\s*\\(|\\b(?:os\\.system|os\\.popen|commands\\.getoutput)\\s*\\(|"
          "\\bsubprocess\\.(?:run|call|check_call|check_output|Popen)\\s*\\(",
          0);
    take("inputPHP", 0);
    take("inputPerl", 0);
    take("inputJS", 0);
    take("inputPython", 0);
    take("gateNames", 3);
    take("gateExclusion", 0);
    take("comparedVar", 1);
    take("gateAction", 0);
    take("dispatchAssign", 2);
    take("perlExtraSinks", 0);
    take("sanitiser", 0);
    take("assignment", 2);
    take("listAssignment", 2);
    take("name", 0);
    take("valueRef", 1);
    take("nameUse", 2);
    take("pair", 3);
    take("pairFilter", 0);
    take("lineFilter", 0);
    take("constComparison", 1);
    take("comparisonException", 0);
    take("pathFilter", 0);
    take("grant", 0);
    take("namePairComparison", 2);
    take("localConst", 2);
    take("privAssign", 0);
    take("openLoop", 1);
    take("countedLoop", 2);
    take("shellForm", 0);
    for (const char* kind : {"script", "native", "python"}) {
      take(std::string(kind) + "Anchor", 0);
      take(std::string(kind) + "CompanionA", 0);
      take(std::string(kind) + "CompanionB", 0);
    }
    take("secretAnchor", 0);
    take("secretCompanion", 0);
    const std::string twoNumbers = "(\\d+)\\.(\\d+)";
    take("versionGoMod", 2);
    plain("version .nvmrc", "v?" + twoNumbers, 2);
    plain("version .python-version", twoNumbers, 2);
    plain("version .ruby-version", twoNumbers, 2);
    plain("version rust-toolchain", twoNumbers, 2);
    plain("version runtime.txt", twoNumbers, 2);
    take("versionGlobalJson", 2);
    take("versionRustToolchainToml", 2);
    take("versionDockerfile", 2);
    return out;
  }();
  return v;
}

namespace gaps_detail {

namespace {
// RE2's "\s".
bool isBlankRe(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the bytes before e end in "=" and blanks, with a name, "]" or
// "str" (a word byte or "]") and blanks before the "=".
bool assignmentEndsAt(std::string_view t, size_t e) {
  size_t i = e;
  while (i > 0 && isBlankRe(t[i - 1])) --i;
  if (i == 0 || t[i - 1] != '=') return false;
  --i;
  while (i > 0 && isBlankRe(t[i - 1])) --i;
  return i > 0 && (isWordByte(t[i - 1]) || t[i - 1] == ']');
}

// Whether the bytes before e end in "#", spaces or tabs, "define", spaces or
// tabs, a name, spaces or tabs.
bool defineEndsAt(std::string_view t, size_t e) {
  auto tabOrSpace = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = e;
  while (i > 0 && tabOrSpace(t[i - 1])) --i;
  if (i == e) return false;
  const size_t nameEnd = i;
  while (i > 0 && isWordByte(t[i - 1])) --i;
  if (i == nameEnd || (t[i] >= '0' && t[i] <= '9')) return false;
  const size_t nameStart = i;
  while (i > 0 && tabOrSpace(t[i - 1])) --i;
  if (i == nameStart || i < 6 || t.substr(i - 6, 6) != "define") return false;
  i -= 6;
  while (i > 0 && tabOrSpace(t[i - 1])) --i;
  return i > 0 && t[i - 1] == '#';
}

// FNV-1a, 64 bits: names the pattern text LocalConstMayHold was written for.
constexpr uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kLocalConstDigest = 0x48ae2cdb15ac6c44;
}  // namespace

// Every match of the pattern ends in a quote after an optional "L", "u8" or
// "@" ("@" in the assignment form only), which follows either "#define",
// a name and blanks, or a name (or "]" or "str"), blanks, "=" and blanks.
// Only those ends are tested: the words before them (const, final...) are
// short and frequent, and read nothing a quote's test would not.
bool LocalConstMayHold(std::string_view t) {
  ByteSteps quotes(t, '"');
  for (size_t q = quotes.Next(0); q != std::string_view::npos; q = quotes.Next(q + 1)) {
    if (assignmentEndsAt(t, q) || defineEndsAt(t, q)) return true;
    if (q >= 1 && (t[q - 1] == 'L' || t[q - 1] == '@')) {
      if (assignmentEndsAt(t, q - 1) || (t[q - 1] == 'L' && defineEndsAt(t, q - 1))) return true;
    }
    if (q >= 2 && t[q - 2] == 'u' && t[q - 1] == '8' && (assignmentEndsAt(t, q - 2) || defineEndsAt(t, q - 2)))
      return true;
  }
  return false;
}

bool LocalConstTested(std::string_view pattern) { return fnv1a(pattern) == kLocalConstDigest; }

namespace {
// The two alternatives of the network-shell pattern that begin with the word
// "nc", "ncat" or "netcat" (the first with "nc.traditional" and
// "nc.openbsd", which begin with the word "nc" too), then any bytes but a
// newline, "|" and ";", then a blank, "-" and a lowercase letter.
constexpr uint64_t kNetcatAltDigests[] = {0x17d59e50d169f90d, 0x732c3caf3486e619};

// Bit i: place q + i holds "n" and then "c" or "et": where the words may
// begin. Reads q to q + 33. The byte before is left to netcatWordAt: the
// pairs are rare enough in prose that classing every byte as a word byte
// or not cost more than testing the few places found.
__attribute__((target("avx2"))) uint32_t netcatStarts32(const char* q) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
  const __m256i next2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
  const __m256i et = _mm256_and_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('e')),
                                      _mm256_cmpeq_epi8(next2, _mm256_set1_epi8('t')));
  const __m256i starts = _mm256_and_si256(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8('n')),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8('c')), et));
  return static_cast<uint32_t>(_mm256_movemask_epi8(starts));
}

// From p in steps of 32 while q + 34 <= size: the first step with such a
// place, with its mask, or the place after the last step, with 0. One call
// for the whole run of steps without one.
__attribute__((target("avx2"))) size_t seekNetcatStarts(const char* t, size_t p, size_t size, uint32_t* mask) {
  for (; p + 34 <= size; p += 32)
    if (const uint32_t m = netcatStarts32(t + p); m != 0) {
      *mask = m;
      return p;
    }
  *mask = 0;
  return p;
}

// Whether one of the words begins at p; *end: where it ends.
bool netcatWordAt(std::string_view t, size_t p, size_t* end) {
  if (p > 0 && isWordByte(t[p - 1])) return false;
  auto bounded = [&](size_t e) { return e == t.size() || !isWordByte(t[e]); };
  if (t.substr(p, 2) == "nc") {
    if (bounded(p + 2)) {
      *end = p + 2;
      return true;
    }
    if (t.substr(p + 2, 2) == "at" && bounded(p + 4)) {
      *end = p + 4;
      return true;
    }
    return false;
  }
  if (t.substr(p, 6) == "netcat" && bounded(p + 6)) {
    *end = p + 6;
    return true;
  }
  return false;
}
}  // namespace

// Every match of either alternative holds one of the words between word
// edges, then, before a newline, "|" or ";", a blank (that newline may be
// it), "-" and a lowercase letter: only that is tested. A run without such
// a blank is read once, however many words stand in it.
bool NetcatMayHold(std::string_view t) {
  bool scanned = false;
  size_t scannedTo = 0;  // the last run read stops here
  auto heldAt = [&](size_t p) {
    size_t e = 0;
    if (!netcatWordAt(t, p, &e) || (scanned && e <= scannedTo)) return false;
    size_t i = e;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (isBlankRe(c) && i + 2 < t.size() && t[i + 1] == '-' && t[i + 2] >= 'a' && t[i + 2] <= 'z') return true;
      if (c == '\n' || c == '|' || c == ';') break;
    }
    scanned = true;
    scannedTo = i;
    return false;
  };
  size_t p = 0;
  if (VectorSearch()) {
    for (uint32_t m = 0; (p = seekNetcatStarts(t.data(), p, t.size(), &m)), m != 0; p += 32)
      for (; m != 0; m &= m - 1)
        if (heldAt(p + static_cast<size_t>(__builtin_ctz(m)))) return true;
  }
  for (p = findByteIn(t, 'n', p, t.size()); p != std::string_view::npos; p = findByteIn(t, 'n', p + 1, t.size()))
    if (heldAt(p)) return true;
  return false;
}

bool NetcatSplit(std::string_view pattern, std::string* held, std::string* rest) {
  held->clear();
  rest->clear();
  int found = 0;
  for (std::string_view alt : TopAlternatives(pattern)) {
    std::string* to = rest;
    for (uint64_t d : kNetcatAltDigests)
      if (fnv1a(alt) == d) {
        to = held;
        ++found;
      }
    if (!to->empty()) *to += '|';
    *to += alt;
  }
  return found == static_cast<int>(std::size(kNetcatAltDigests)) && !rest->empty();
}

std::vector<GatedPattern> GatedPatterns() {
  // The patterns run over the whole text that most texts never match, with
  // the kinds of text whose rules run them; the others (matched in parts
  // only, or matching most code) gain nothing. Left out too: the gate names,
  // which take Hyperscan longer to compile than they save.
  static const std::map<std::string_view, unsigned> kRoles{
      {"literal comparison", kNativeText}, {"comparison call", kNativeText},
      {"pair", kNativeText},               {"lineFilter", kNativeText},      {"grant", kNativeText},
      {"localConst", kNativeText},         {"privAssign", kNativeText},      {"nativeAnchor", kNativeText},
      {"PHP sinks", kPhpText},             {"inputPHP", kPhpText},           {"Perl sinks", kPerlText},
      {"inputPerl", kPerlText},
      {"perlExtraSinks", kPerlText},       {"backtick input", kPerlText},    {"JavaScript sinks", kScriptText},
      {"inputJS", kScriptText},            {"scriptAnchor", kScriptText},    {"Python sinks", kPythonText},
      {"inputPython", kPythonText},        {"pythonAnchor", kPythonText},    {"openLoop", kAnyText},
      {"countedLoop", kAnyText},           {"secretAnchor", kAnyText},      {"shellForm", kAnyText}};
  std::vector<GatedPattern> out;
  for (const auto& sp : SourceRulePatternTexts())
    if (auto it = kRoles.find(sp.role); it != kRoles.end()) {
      GatedPattern g{sp.text, it->second};
      // "const" and "=" stand everywhere in code; the quote ends are rarer.
      if (sp.role == "localConst" && LocalConstTested(sp.text)) g.mayHold = LocalConstMayHold;
      // The word "nc" stands in much prose and code: its alternatives are
      // looked for apart, behind their quick test.
      if (sp.role == "shellForm" && NetcatSplit(sp.text, &g.held, &g.rest)) g.mayHold = NetcatMayHold;
      out.push_back(std::move(g));
    }
  return out;
}
}  // namespace gaps_detail

}  // namespace ravo::detect
