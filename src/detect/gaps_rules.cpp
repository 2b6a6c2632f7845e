#include "detect/gaps_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "detect/assembled.h"
#include "detect/bytesearch.h"
#include "detect/markerobf.h"
#include "detect/rulematch.h"
#include "detect/sourcekind.h"
#include "detect/sourcepatterns.h"
#include "detect/textgate.h"
#include "detect/threadre.h"
#include "detect/trustanchor.h"
#include "inv/glob.h"
#include "util/ascii.h"
#include "util/startup.h"

namespace ravo::detect {

using namespace ravo::inv;

using rules::Match;

namespace {

// ---- Limits -----------------------------------------------------------------

// Bytes after a comparison site in which a gate acts.
constexpr size_t kGateWindow = 240;
// Bytes of a comparison call before a gate name ("[^;{}]{0,80}").
constexpr size_t kGateNameReach = 80;
// Bytes of a call's arguments read.
constexpr size_t kArgsLimit = 400;
// Bytes on either side of a network-shell anchor.
constexpr size_t kShellWindow = 400;
// Bytes on either side of a credential path, and after a comparison for a grant.
constexpr size_t kSecretWindow = 120;
constexpr size_t kGrantWindow = 120;
// A loop that counts this far never ends in practice.
constexpr double kEndless = 1e15;

// ---- Tables -------------------------------------------------------------------

// A compiled pattern, shared by the walk's workers (see ThreadRe); gate is
// its index in the text gate.
struct Pat {
  std::unique_ptr<ThreadRe> re;
  int gate = -1;
  const re2::RE2& operator*() const { return re->get(); }
};

struct PinRow {
  const char* name;
  Pat re;
};

struct Tables {
  // Plain patterns.
  Pat literalCmp, backtickInput, cmpOperator, startValue, callSite;
  Pat sinks[4];
  // Stored patterns.
  Pat inputs[4];
  Pat gateNames, gateExclusion, comparedVar, gateAction, dispatchAssign;
  Pat perlExtraSinks, sanitiser, assignment, listAssignment, name, valueRef, nameUse;
  Pat pair, pairFilter, lineFilter, constComparison, comparisonException, pathFilter, grant, namePairComparison,
      localConst;
  Pat privAssign, openLoop, countedLoop;
  Pat shellForm;
  Pat anchor[3], companionA[3], companionB[3];  // script, native, python
  Pat secretAnchor, secretCompanion;
  PinRow pins[9];
  std::vector<RulePattern> all;
};

// Built by the start-up step over several of its steps, in their order, and
// published whole by the last of them.
Tables* g_draft = nullptr;
StartupTable<Tables> g_tables;

const Tables& tables() { return *g_tables; }

// Compiles the pattern of one role, with its place in the text gate.
Pat compileRole(const std::string& role) {
  const SourcePatternText* sp = nullptr;
  for (const auto& s : SourceRulePatternTexts())
    if (s.role == role) sp = &s;
  if (sp == nullptr) stopOnBrokenTable("the source rules lack the pattern " + role);
  Pat p{std::make_unique<ThreadRe>(sp->text), ChainGateIndex(GateGroup::SourceRules, sp->text)};
  g_draft->all.push_back({sp->role, &p.re->get(), sp->groups});
  noteStartupBuilt(sp->stored ? 0 : 1, sp->stored ? 1 : 0, 0);
  return p;
}

void buildStep(int step) {
  if (step == 12) g_draft = new Tables;
  if (g_draft == nullptr) startupOrderFault();
  Tables& t = *g_draft;
  auto take = compileRole;
  switch (step) {
    case 12:
      t.literalCmp = take("literal comparison");
      t.backtickInput = take("backtick input");
      t.cmpOperator = take("comparison operator");
      t.startValue = take("start value");
      t.callSite = take("comparison call");  // ours beside the four: where a comparison call begins
      break;
    case 24:
      t.gateAction = take("gateAction");
      t.gateExclusion = take("gateExclusion");
      t.gateNames = take("gateNames");
      t.comparedVar = take("comparedVar");
      t.dispatchAssign = take("dispatchAssign");
      break;
    case 25:
      t.inputs[0] = take("inputPHP");
      t.sinks[0] = take("PHP sinks");
      t.inputs[1] = take("inputPerl");
      t.sinks[1] = take("Perl sinks");
      t.perlExtraSinks = take("perlExtraSinks");
      t.inputs[2] = take("inputJS");
      t.sinks[2] = take("JavaScript sinks");
      t.inputs[3] = take("inputPython");
      t.sinks[3] = take("Python sinks");
      break;
    case 26:
      t.sanitiser = take("sanitiser");
      t.assignment = take("assignment");
      t.listAssignment = take("listAssignment");
      t.name = take("name");
      t.valueRef = take("valueRef");
      t.nameUse = take("nameUse");
      t.pair = take("pair");
      t.pairFilter = take("pairFilter");
      t.lineFilter = take("lineFilter");
      t.constComparison = take("constComparison");
      t.comparisonException = take("comparisonException");
      t.pathFilter = take("pathFilter");
      t.grant = take("grant");
      t.namePairComparison = take("namePairComparison");
      t.localConst = take("localConst");
      t.privAssign = take("privAssign");
      break;
    case 27:
      t.openLoop = take("openLoop");
      t.countedLoop = take("countedLoop");
      break;
    case 28:
      t.pins[0] = {"go.mod", take("versionGoMod")};
      t.pins[1] = {".nvmrc", take("version .nvmrc")};
      t.pins[2] = {".python-version", take("version .python-version")};
      t.pins[3] = {".ruby-version", take("version .ruby-version")};
      t.pins[4] = {"rust-toolchain", take("version rust-toolchain")};
      t.pins[5] = {"runtime.txt", take("version runtime.txt")};
      t.pins[6] = {"global.json", take("versionGlobalJson")};
      t.pins[7] = {"rust-toolchain.toml", take("versionRustToolchainToml")};
      t.pins[8] = {"dockerfile", take("versionDockerfile")};
      break;
    case 34: {
      t.shellForm = take("shellForm");
      const char* kinds[3] = {"script", "native", "python"};
      for (int k = 0; k < 3; ++k) {
        t.anchor[k] = take(std::string(kinds[k]) + "Anchor");
        t.companionA[k] = take(std::string(kinds[k]) + "CompanionA");
        t.companionB[k] = take(std::string(kinds[k]) + "CompanionB");
      }
      t.secretAnchor = take("secretAnchor");
      t.secretCompanion = take("secretCompanion");
      g_tables.adopt(g_draft);
      g_draft = nullptr;
      break;
    }
    default:
      startupOrderFault();
  }
}

// Runs of a pattern, gated when they run over the whole text of the gate: a
// pattern the gate rules out has no match there. A part of the text (a
// window, a line, a group) is matched as a text of its own and never gated.
bool mayRun(const TextGateScope& g, const Pat& p, std::string_view s) { return !g.Covers(s) || g.May(p.gate); }
bool found(const TextGateScope& g, const Pat& p, std::string_view s) { return mayRun(g, p, s) && rules::found(*p, s); }
template <class F>
bool each(const TextGateScope& g, const Pat& p, std::string_view s, F&& f) {
  return mayRun(g, p, s) && rules::each(*p, s, std::forward<F>(f));
}
bool first(const TextGateScope& g, const Pat& p, std::string_view s, Match& m) {
  return mayRun(g, p, s) && rules::first(*p, s, m);
}

bool plainRules() { return textrules_testing::Plain(); }

// ---- Magic-gate ---------------------------------------------------------------

// The names recorded with three or more different values by the
// dispatch-assignment pattern.
std::unordered_set<std::string_view> dispatchVars(const TextGateScope& g, std::string_view content) {
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> values;
  std::unordered_set<std::string_view> out;
  each(g, tables().dispatchAssign, content, [&](const Match& m) {
    auto& v = values[m.g[1]];
    v.insert(m.g[2]);
    if (v.size() >= 3) out.insert(m.g[1]);
    return false;
  });
  return out;
}

// The places where a match of the gate-names pattern can begin, in growing
// order: the stored pattern's alternatives begin with "#" and "define" and
// then a name and a string literal, or with one of the words "const",
// "final" and "readonly". A search through every byte of a source file full
// of string literals is slow (the pattern has no one first byte); these
// places are found by substring search. The plain rule searches the whole
// text; the check and the fuzz target hold the two equal.
class GateNameStarts {
 public:
  explicit GateNameStarts(std::string_view text) : t_(text) {}

  size_t operator()(size_t pos) {
    size_t best = std::string_view::npos;
    for (size_t i = 0; i < kWords.size(); ++i) {
      if (word_[i] == kUnknown || (word_[i] != std::string_view::npos && word_[i] < pos)) word_[i] = nextWord(i, pos);
      best = std::min(best, word_[i]);
    }
    if (define_ == kUnknown || (define_ != std::string_view::npos && define_ < pos)) define_ = nextDefine(pos);
    return std::min(best, define_);
  }

 private:
  static constexpr size_t kUnknown = std::string_view::npos - 1;
  static constexpr std::array<std::string_view, 3> kWords = {"const", "final", "readonly"};

  bool word(size_t i) const { return i < t_.size() && isWordByte(t_[i]); }
  bool blank(size_t i) const { return i < t_.size() && (t_[i] == ' ' || t_[i] == '\t'); }

  // The next place of the word at or after pos that starts a word.
  size_t nextWord(size_t w, size_t pos) const {
    for (size_t at = findBytes(t_, kWords[w], pos); at != std::string_view::npos;
         at = findBytes(t_, kWords[w], at + 1))
      if (at == 0 || !isWordByte(t_[at - 1])) return at;
    return std::string_view::npos;
  }

  // The "#" at or after pos of the next "#[ \t]*define[ \t]+NAME[ \t]+(L|u8)?\"".
  size_t nextDefine(size_t pos) {
    for (size_t d = findBytes(t_, "define", from_); d != std::string_view::npos; d = findBytes(t_, "define", d + 1)) {
      from_ = d + 1;
      size_t h = d;
      while (h > 0 && (t_[h - 1] == ' ' || t_[h - 1] == '\t')) --h;
      if (h == 0 || t_[h - 1] != '#' || h - 1 < pos) continue;
      size_t i = d + 6;
      if (!blank(i)) continue;
      while (blank(i)) ++i;
      if (!word(i) || (t_[i] >= '0' && t_[i] <= '9')) continue;
      while (word(i)) ++i;
      if (!blank(i)) continue;
      while (blank(i)) ++i;
      if (i < t_.size() && t_[i] == 'L') {
        ++i;
      } else if (t_.substr(i, 2) == "u8") {
        i += 2;
      }
      if (i < t_.size() && t_[i] == '"') return h - 1;
    }
    return std::string_view::npos;
  }

  std::string_view t_;
  std::array<size_t, 3> word_{kUnknown, kUnknown, kUnknown};
  size_t define_ = kUnknown;
  size_t from_ = 0;  // where the search for "define" goes on
};

// The pattern of comparisons naming n; nothing when it does not compile.
std::unique_ptr<re2::RE2> compileName(std::string_view n) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(std::string(kComparisonCalls) + "\\s*\\([^;{}]{0,80}\\b" +
                                           re2::RE2::QuoteMeta(re2::StringPiece(n.data(), n.size())) + "\\b",
                                       o);
  return re->ok() ? std::move(re) : nullptr;
}

// The sites as the rule states them: every match of each name's pattern over
// the whole text (the reference the pruned search below must equal).
void gateNameSitesPlain(std::string_view content, const std::vector<std::string_view>& names,
                        std::vector<std::pair<size_t, size_t>>& sites) {
  for (auto n : names) {
    auto re = compileName(n);
    if (!re) continue;
    rules::each(*re, content, [&](const Match& m) {
      sites.emplace_back(m.begin, m.end);
      return false;
    });
  }
}

// Adds the comparison sites that name a gate name: the matches of each
// name's pattern CALL\s*\([^;{}]{0,80}\bNAME\b over the whole text, found
// without compiling a pattern per name. Such a match starts at a comparison
// call and, the run before the name being greedy, ends after the last whole
// word NAME that starts within 80 bytes of the "(" with no ";", "{" or "}"
// before it; the matches of one name do not overlap. One pass over the calls
// and the words within their reach finds them all, however many names a file
// defines. (gateNameSitesPlain is the reference; the fuzz target and the tests
// hold the two equal.)
void gateNameSites(const TextGateScope& g, std::string_view content, const std::vector<std::string_view>& names,
                   std::vector<std::pair<size_t, size_t>>& sites) {
  std::unordered_map<std::string_view, size_t> lastEnd;  // per one-word name: end of its last match
  std::vector<std::string_view> odd;                      // names that are not one word
  for (auto n : names) {
    if (!n.empty() && std::all_of(n.begin(), n.end(), isWordByte)) {
      lastEnd.emplace(n, 0);
    } else if (std::find(odd.begin(), odd.end(), n) == odd.end()) {
      odd.push_back(n);
    }
  }
  if (!lastEnd.empty()) {
    std::unordered_map<std::string_view, size_t> seen;  // name -> end of its last word in this call's reach
    each(g, tables().callSite, content, [&](const Match& m) {
      const size_t open = m.end;
      const size_t reach = std::min(content.size(), open + kGateNameReach + 1);
      seen.clear();
      for (size_t j = open; j < reach;) {
        const char c = content[j];
        if (c == ';' || c == '{' || c == '}') break;
        if (!isWordByte(c) || (j > 0 && isWordByte(content[j - 1]))) {
          ++j;
          continue;
        }
        size_t k = j;
        while (k < content.size() && isWordByte(content[k])) ++k;
        if (lastEnd.count(content.substr(j, k - j))) seen[content.substr(j, k - j)] = k;
        j = k;
      }
      for (const auto& [name, end] : seen) {
        size_t& prev = lastEnd[name];
        if (m.begin < prev) continue;
        prev = end;
        sites.emplace_back(m.begin, end);
      }
      return false;
    });
  }
  gateNameSitesPlain(content, odd, sites);
}

// ---- Input-exec -----------------------------------------------------------------

using NameSet = std::set<std::string, std::less<>>;

bool holdsTainted(const TextGateScope& g, const NameSet& tainted, std::string_view bytes) {
  if (tainted.empty()) return false;
  return each(g, tables().nameUse, bytes, [&](const Match& m) {
    std::string_view n = !m.g[1].empty() ? m.g[1] : m.g[2];
    return tainted.count(n) > 0;
  });
}

NameSet taintedNames(const TextGateScope& g, const Pat& input, std::string_view content) {
  const Tables& t = tables();
  NameSet tainted;
  for (int pass = 0; pass < 2; ++pass) {
    const size_t before = tainted.size();
    each(g, t.assignment, content, [&](const Match& m) {
      const auto name = m.g[1], value = m.g[2];
      if (tainted.count(name) || found(g, t.sanitiser, value)) return false;
      bool taint = found(g, input, value);
      if (!taint && !tainted.empty()) {
        Match ref;
        taint = first(g, t.valueRef, value, ref) && tainted.count(ref.g[1]);
      }
      if (taint) tainted.emplace(name);
      return false;
    });
    each(g, t.listAssignment, content, [&](const Match& m) {
      if (found(g, input, m.g[2]) || holdsTainted(g, tainted, m.g[2]))
        each(g, t.name, m.g[1], [&](const Match& n) {
          tainted.emplace(n.g[0]);
          return false;
        });
      return false;
    });
    if (tainted.size() == before) break;
  }
  return tainted;
}

// ---- Lines ----------------------------------------------------------------------

// Calls f(line) for each line (split at line feeds; a last line without one
// counts, no empty line follows a final one) until f returns true.
template <class F>
bool eachLine(std::string_view content, F&& f) {
  size_t pos = 0;
  while (pos < content.size()) {
    const void* nl = std::memchr(content.data() + pos, '\n', content.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - content.data()) : content.size();
    if (f(content.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

std::vector<std::string> one(const char* power) { return {power}; }

bool holdsText(std::string_view content, std::string_view lit) { return holdsBytes(content, lit); }

}  // namespace

// ---- Rules ----------------------------------------------------------------------

std::vector<std::string> magicGateCaps(std::string_view path, std::string_view content) {
  if (!isNativeSource(path)) return {};
  const Tables& t = tables();
  const TextGateScope g(content, path);
  std::vector<std::string_view> names;
  auto addNames = [&](const Match& m) {
    if (!m.g[1].empty()) names.push_back(m.g[1]);
    if (!m.g[3].empty()) names.push_back(m.g[3]);
    return false;
  };
  if (plainRules()) {
    rules::each(*t.gateNames, content, addNames);
  } else if (g.May(t.gateNames.gate)) {
    rules::eachFrom(*t.gateNames, content, GateNameStarts(content), addNames);
  }
  std::vector<std::pair<size_t, size_t>> sites;
  each(g, t.literalCmp, content, [&](const Match& m) {
    sites.emplace_back(m.begin, m.end);
    return false;
  });
  if (!names.empty()) {
    if (plainRules()) {
      gateNameSitesPlain(content, names, sites);
    } else {
      gateNameSites(g, content, names, sites);
    }
  }
  if (sites.empty()) return {};
  const auto dispatch = dispatchVars(g, content);
  for (const auto& [b, e] : sites) {
    const auto window = rules::cut(content, b, e + kGateWindow);
    if (found(g, t.gateExclusion, window)) continue;
    Match var;
    if (!dispatch.empty() && first(g, t.comparedVar, content.substr(b, e - b), var) && dispatch.count(var.g[1]))
      continue;
    if (found(g, t.gateAction, window)) return one("magic-gate");
  }
  return {};
}

std::string_view callArgs(std::string_view content, size_t open) {
  if (open >= content.size()) return {};
  const size_t limit = std::min(content.size(), open + kArgsLimit);
  int depth = 1;
  for (size_t i = open + 1; i < limit; ++i) {
    if (content[i] == '(') {
      ++depth;
    } else if (content[i] == ')' && --depth == 0) {
      return content.substr(open + 1, i - open - 1);
    }
  }
  return content.substr(open + 1, limit - open - 1);
}

std::vector<std::string> inputExecCaps(std::string_view path, std::string_view content) {
  const IeLang lang = ieLangFor(path);
  if (lang == IeLang::kNone) return {};
  const Tables& t = tables();
  const TextGateScope g(content, path);
  const size_t li = static_cast<size_t>(lang) - 1;
  const Pat& input = t.inputs[li];
  // Nothing is tainted and no call's arguments hold input unless the input
  // pattern matches somewhere: then only a Perl backtick can still tell.
  if (plainRules() || found(g, input, content)) {
    const NameSet tainted = taintedNames(g, input, content);
    auto qualifies = [&](const Match& m) {
      const void* open = std::memchr(content.data() + m.begin, '(', m.end - m.begin);
      if (!open) return false;
      const auto args = callArgs(content, static_cast<size_t>(static_cast<const char*>(open) - content.data()));
      return (found(g, input, args) || holdsTainted(g, tainted, args)) && !found(g, t.sanitiser, args);
    };
    if (each(g, t.sinks[li], content, qualifies)) return one("input-exec");
    if (lang == IeLang::kPerl && each(g, t.perlExtraSinks, content, qualifies)) return one("input-exec");
  }
  if (lang == IeLang::kPerl && found(g, t.backtickInput, content)) return one("input-exec");
  return {};
}

std::vector<std::string> authBypassCaps(std::string_view path, std::string_view content) {
  if (!isNativeSource(path)) return {};
  const Tables& t = tables();
  const TextGateScope g(content, path);
  if (each(g, t.pair, content,
           [&](const Match& m) { return m.g[1] == m.g[3] && found(g, t.pairFilter, m.g[1]); }))
    return one("auth-bypass");
  // A line the filter matches is a match in the whole text too.
  if ((plainRules() || found(g, t.lineFilter, content)) && eachLine(content, [&](std::string_view line) {
        if (!found(g, t.lineFilter, line)) return false;
        Match m;
        return first(g, t.constComparison, line, m) && !found(g, t.comparisonException, m.g[1]);
      }))
    return one("auth-bypass");
  // The path is no part of the text: its filter is never gated.
  if (!rules::found(*t.pathFilter, path) && !found(g, t.grant, content)) return {};
  const auto dispatch = dispatchVars(g, content);
  auto grantsNear = [&](size_t end) { return found(g, t.grant, rules::cut(content, end, end + kGrantWindow)); };
  if (each(g, t.constComparison, content, [&](const Match& m) {
        if (found(g, t.comparisonException, m.g[1])) return false;
        Match var;
        if (!dispatch.empty() && first(g, t.comparedVar, m.g[0], var) && dispatch.count(var.g[1])) return false;
        return grantsNear(m.end);
      }))
    return one("auth-bypass");
  std::unordered_set<std::string_view> consts;
  bool constsKnown = false;
  if (each(g, t.namePairComparison, content, [&](const Match& m) {
        if (m.g[1] == m.g[2]) return false;
        if (!constsKnown) {
          each(g, t.localConst, content, [&](const Match& c) {
            for (size_t i = 1; i < rules::kMaxSubs; ++i)
              if (!c.g[i].empty()) consts.insert(c.g[i]);
            return false;
          });
          constsKnown = true;
        }
        return consts.count(m.g[2]) > 0 && grantsNear(m.end);
      }))
    return one("auth-bypass");
  return {};
}

std::vector<std::string> privAssignCaps(std::string_view path, std::string_view content) {
  if (!isNativeSource(path)) return {};
  const Tables& t = tables();
  const TextGateScope g(content, path);
  if (!plainRules() && !found(g, t.privAssign, content)) return {};
  if (eachLine(content, [&](std::string_view line) {
        Match m;
        if (!first(g, t.privAssign, line, m)) return false;
        const auto tail = m.g[0].substr(m.g[0].size() > 6 ? m.g[0].size() - 6 : 0);
        return !found(g, t.cmpOperator, tail);
      }))
    return one("priv-assign");
  return {};
}

uint64_t loopStart(std::string_view start) {
  Match m;
  if (!rules::first(*tables().startValue, start, m)) return 0;
  uint64_t v = 0;
  const auto digits = m.g[1];
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

std::vector<std::string> runawayLoopCaps(std::string_view content) {
  const Tables& t = tables();
  const TextGateScope g(content);
  const bool plain = plainRules();
  // Both loop forms begin with the word "for": only its places are tried.
  if (!plain && ((!g.May(t.openLoop.gate) && !g.May(t.countedLoop.gate)) || !holdsText(content, "for"))) return {};
  auto eachLoop = [&](const Pat& p, auto&& f) {
    if (plain) return rules::each(*p, content, f);
    return g.May(p.gate) && rules::eachAt(*p, content, "for", f);
  };
  if (eachLoop(t.openLoop, [&](const Match& m) { return static_cast<double>(loopStart(m.g[1])) < kEndless; }))
    return one("runaway-loop");
  if (eachLoop(t.countedLoop, [&](const Match& m) {
        double bound = 0;
        const auto text = m.g[2];
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), bound);
        // A bound too large for a double is as good as infinite.
        if (ec == std::errc::result_out_of_range && p == text.data() + text.size()) return true;
        if (ec != std::errc() || p != text.data() + text.size()) return false;
        return bound - static_cast<double>(loopStart(m.g[1])) >= kEndless;
      }))
    return one("runaway-loop");
  return {};
}

int64_t pinVer(const re2::RE2& re, std::string_view content) {
  Match m;
  if (!rules::first(re, content, m)) return -1;
  auto read = [](std::string_view s, int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  int64_t major = 0, minor = 0, out = 0;
  if (!read(m.g[1], major) || !read(m.g[2], minor)) return -1;
  if (__builtin_mul_overflow(major, int64_t{1000}, &out) || __builtin_add_overflow(out, minor, &out)) return -1;
  return out;
}

std::vector<std::string> toolchainPinCap(std::string_view path, std::string_view content) {
  // Not baseName: a Windows "\" ends the folder part too.
  const size_t slash = path.find_last_of("/\\");
  const std::string base = asciiLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const auto& row : tables().pins) {
    if (base != row.name) continue;
    const int64_t v = pinVer(*row.re, content);
    if (v < 0) return {};
    return {"toolchain-pin:" + base + "/" + std::to_string(v)};
  }
  return {};
}

std::vector<std::string> revShellCaps(std::string_view path, std::string_view content) {
  const Tables& t = tables();
  const TextGateScope g(content, path);
  if (found(g, t.shellForm, content)) return one("network-shell");
  int kind = isJSFile(path) ? 0 : isNativeSource(path) ? 1 : isPyFile(path) ? 2 : -1;
  if (kind < 0) return {};
  if (each(g, t.anchor[kind], content, [&](const Match& m) {
        const auto window = rules::around(content, m.begin, m.end, kShellWindow, kShellWindow);
        return found(g, t.companionA[kind], window) && found(g, t.companionB[kind], window);
      }))
    return one("network-shell");
  return {};
}

std::vector<std::string> secretReadCaps(std::string_view path, std::string_view content) {
  const Tables& t = tables();
  const TextGateScope g(content, path);
  // A text without an anchor needs no look at its path.
  if (!g.May(t.secretAnchor.gate)) return {};
  if (isDoc(path) || trustExempt(path)) return {};
  if (each(g, t.secretAnchor, content, [&](const Match& m) {
        return found(g, t.secretCompanion, rules::around(content, m.begin, m.end, kSecretWindow, kSecretWindow));
      }))
    return one("secrets");
  return {};
}

std::vector<std::string> gapCaps(std::string_view path, std::string_view content) {
  // One gate pass for every rule below.
  const TextGateScope g(content, path);
  std::vector<std::string> out;
  auto add = [&](std::vector<std::string> v) {
    for (auto& s : v) out.push_back(std::move(s));
  };
  add(magicGateCaps(path, content));
  add(inputExecCaps(path, content));
  add(authBypassCaps(path, content));
  add(privAssignCaps(path, content));
  add(runawayLoopCaps(content));
  add(toolchainPinCap(path, content));
  add(trustAnchors(path, content));
  add(revShellCaps(path, content));
  add(secretReadCaps(path, content));
  return out;
}

std::vector<RulePattern> sourceRulePatterns() {
  auto out = tables().all;
  for (auto& p : trustAnchorPatterns()) out.push_back(p);
  return out;
}

namespace gaps_testing {
std::vector<std::pair<size_t, size_t>> GateNameSites(std::string_view content, const std::vector<std::string>& names,
                                                     bool plain) {
  std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::pair<size_t, size_t>> sites;
  if (plain) {
    gateNameSitesPlain(content, views, sites);
  } else {
    gateNameSites(TextGateScope(content), content, views, sites);
  }
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}
}  // namespace gaps_testing

void StartupSourceRulePlainPatterns() { buildStep(12); }
void StartupSourceRules(int step) { buildStep(step); }

}  // namespace ravo::detect
