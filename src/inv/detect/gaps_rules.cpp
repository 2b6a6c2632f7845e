/*
 * Reads the text of one source or version file and answers with capability strings such as
 * "input-exec" or "toolchain-pin:go.mod/1021". gapCaps runs the rules in a fixed order and joins
 * their answers. Most rules first choose by the path, then look for an anchor match and test the
 * bytes around it, or a call's arguments, with further patterns, stopping at the first hit. The
 * fixed patterns sit in one table built on first use and only read afterwards, so the rules share
 * no changing state. Names and windows are mostly views into content, which has to stay alive and
 * unchanged during a call.
 */
#include "inv/detect/gaps_rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "inv/detect/markerobf.h"
#include "inv/detect/rulematch.h"
#include "inv/detect/trustanchor.h"
#include "inv/glob.h"

namespace ravo::inv {

using rules::each;
using rules::found;
using rules::Match;
using RE = std::unique_ptr<re2::RE2>;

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

// ---- File kinds -------------------------------------------------------------

// The extension found looking back at most span characters from the end,
// stopping at a "/" or "\"; lower-cased (A-Z only). Empty when none.
std::string extOf(std::string_view path, size_t span) {
  // span counts the dot as well: with 5, "a.java" yields ".java", while the six characters of
  // ".phtml" need a span of at least 6. A path shorter than span is searched to its start.
  const size_t stop = path.size() > span ? path.size() - span : 0;
  for (size_t i = path.size(); i > stop; --i) {
    const char c = path[i - 1];
    // A dot in a directory name must not count: "lib.c/Makefile" has no extension.
    if (c == '/' || c == '\\') return {};
    if (c == '.') {
      // The search runs backwards, so the last dot wins: "a.tar.gz" gives ".gz".
      std::string ext(path.substr(i - 1));
      for (char& x : ext)
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      return ext;
    }
  }
  return {};
}

bool oneOf(std::string_view ext, std::initializer_list<std::string_view> set) {
  return !ext.empty() && std::find(set.begin(), set.end(), ext) != set.end();
}

// ---- Tables -------------------------------------------------------------------

constexpr const char* kCallWords = "(?:strcmp|strncmp|strcasecmp|strstr|strncasecmp|memcmp)";

// A version file and the pattern that reads its version. toolchainPinCap compares name with a
// lower-cased base name, so a name holding capitals would never match.
struct PinRow {
  const char* name;
  RE re;
};

// Owns the compiled patterns. all holds plain pointers to the same objects for sourceRulePatterns;
// they stay good when the table is moved, because a unique_ptr moves without its RE2 object
// changing place.
struct Tables {
  // Plain patterns.
  RE literalCmp, backtickInput, cmpOperator, startValue, callSite;
  // Indexed like inputs by the IeLang value minus one, in the order PHP, Perl, JavaScript, Python.
  // inputExecCaps uses one index for both arrays, so their orders must agree.
  RE sinks[4];
  // Stored patterns.
  RE inputs[4];
  RE gateNames, gateExclusion, comparedVar, gateAction, dispatchAssign;
  RE perlExtraSinks, sanitiser, assignment, listAssignment, name, valueRef, nameUse;
  RE pair, pairFilter, lineFilter, constComparison, comparisonException, pathFilter, grant, namePairComparison,
      localConst;
  RE privAssign, openLoop, countedLoop;
  RE shellForm;
  RE anchor[3], companionA[3], companionB[3];  // script, native, python
  RE secretAnchor, secretCompanion;
  PinRow pins[9];
  std::vector<RulePattern> all;
};

// The function-local static is built once, on the first call, even when several threads arrive
// together.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    auto stored = rules::storedPatterns("gapRules");
    // Compiles a stored pattern and lists it in all. The rules read captures by number, so an
    // edited pattern must keep its groups in their places. A missing role must end in
    // stopOnBrokenTable, since the iterator is read right after it.
    auto take = [&](const char* role, int groups) {
      auto it = stored.find(role);
      if (it == stored.end()) stopOnBrokenTable(std::string("the source rules lack the pattern ") + role);
      RE re = rules::compile(it->second);
      t.all.push_back({role, re.get(), groups});
      return re;
    };
    auto plain = [&](const char* role, const std::string& text, int groups) {
      RE re = rules::compile(text);
      t.all.push_back({role, re.get(), groups});
      return re;
    };
    // The literal must have 4 to 64 characters and come before any ";", "{" or "}": strcmp(s,
    // "open") matches, a lone "abc" is too short. The match ends at the closing quote, and that is
    // where magicGateCaps starts counting its 240 bytes.
    t.literalCmp = plain("literal comparison",
                         std::string(kCallWords) + "\\s*\\([^;{}]*?[\"'`]([^\"'`\\n]{4,64})[\"'`]", 1);
    // Needs an opening backtick with "$in{", "$_REQUEST", "$_GET" or "$_POST" after it on the same
    // line; a closing backtick is not asked for.
    t.backtickInput = plain("backtick input", "`[^`\\n]*\\$(?:in\\{|_(?:REQUEST|GET|POST))", 0);
    // Two-character operators that end in "=", comparisons as well as compound assignments.
    // privAssignCaps uses it to keep plain "=" apart from these.
    t.cmpOperator = plain("comparison operator", "[=!<>+\\-*/%&|^]=", 0);
    t.startValue = plain("start value", "=\\s*(\\d+)", 1);
    t.callSite = plain("comparison call", std::string(kCallWords) + "\\s*\\(", 0);
    // The class before the name keeps out methods and longer names: "$db->exec(", "Foo::exec(" and
    // "my_exec(" do not match. The byte it takes belongs to the match, so a match can begin one
    // byte before the function's name.
    t.sinks[0] = plain(
        "PHP sinks",
        "(?:^|[^.\\w$>:])(?:eval|assert|system|passthru|[s]hell_exec|exec|proc_open|popen|pcntl_exec|create_function)"
        "\\s*\\(",
        0);
    t.sinks[1] = plain("Perl sinks", "(?:^|[^.\\w$>:])(?:system|exec|eval|qx)\\s*\\(", 0);
    t.sinks[2] = plain("JavaScript sinks",
                       "(?:^|[^.\\w$>:])(?:eval|execSync|execFileSync|exec|execFile|spawnSync|spawn|Function|"
                       "runInNewContext|runInThisContext)\\s*\\(",
                       0);
    // The leading class rejects a name that follows a dot, so the functions reached through a
    // module are spelled out as alternatives of their own.
    t.sinks[3] = plain("Python sinks",
                       "(?:^|[^.\\w$>:])(?:eval|exec)\\s*\\(|\\b(?:os\\.system|os\\.popen|commands\\.getoutput)\\s*\\(|"
                       "\\bsubprocess\\.(?:run|call|check_call|check_output|Popen)\\s*\\(",
                       0);
    t.inputs[0] = take("inputPHP", 0);
    t.inputs[1] = take("inputPerl", 0);
    t.inputs[2] = take("inputJS", 0);
    t.inputs[3] = take("inputPython", 0);
    t.gateNames = take("gateNames", 3);
    t.gateExclusion = take("gateExclusion", 0);
    t.comparedVar = take("comparedVar", 1);
    t.gateAction = take("gateAction", 0);
    t.dispatchAssign = take("dispatchAssign", 2);
    t.perlExtraSinks = take("perlExtraSinks", 0);
    t.sanitiser = take("sanitiser", 0);
    t.assignment = take("assignment", 2);
    t.listAssignment = take("listAssignment", 2);
    t.name = take("name", 0);
    t.valueRef = take("valueRef", 1);
    t.nameUse = take("nameUse", 2);
    t.pair = take("pair", 3);
    t.pairFilter = take("pairFilter", 0);
    t.lineFilter = take("lineFilter", 0);
    t.constComparison = take("constComparison", 1);
    t.comparisonException = take("comparisonException", 0);
    t.pathFilter = take("pathFilter", 0);
    t.grant = take("grant", 0);
    t.namePairComparison = take("namePairComparison", 2);
    t.localConst = take("localConst", 2);
    t.privAssign = take("privAssign", 0);
    t.openLoop = take("openLoop", 1);
    t.countedLoop = take("countedLoop", 2);
    t.shellForm = take("shellForm", 0);
    const char* kinds[3] = {"script", "native", "python"};
    for (int k = 0; k < 3; ++k) {
      // The roles are built from the kind, as in "nativeAnchor" or "pythonCompanionB". The order
      // script, native, python is the one revShellCaps numbers its kinds by.
      t.anchor[k] = take((std::string(kinds[k]) + "Anchor").c_str(), 0);
      t.companionA[k] = take((std::string(kinds[k]) + "CompanionA").c_str(), 0);
      t.companionB[k] = take((std::string(kinds[k]) + "CompanionB").c_str(), 0);
    }
    t.secretAnchor = take("secretAnchor", 0);
    t.secretCompanion = take("secretCompanion", 0);
    // Takes the first two parts of a version: "3.11.4" gives 3 and 11.
    const std::string twoNumbers = "(\\d+)\\.(\\d+)";
    t.pins[0] = {"go.mod", take("versionGoMod", 2)};
    t.pins[1] = {".nvmrc", plain("version .nvmrc", "v?" + twoNumbers, 2)};
    t.pins[2] = {".python-version", plain("version .python-version", twoNumbers, 2)};
    t.pins[3] = {".ruby-version", plain("version .ruby-version", twoNumbers, 2)};
    t.pins[4] = {"rust-toolchain", plain("version rust-toolchain", twoNumbers, 2)};
    t.pins[5] = {"runtime.txt", plain("version runtime.txt", twoNumbers, 2)};
    t.pins[6] = {"global.json", take("versionGlobalJson", 2)};
    t.pins[7] = {"rust-toolchain.toml", take("versionRustToolchainToml", 2)};
    t.pins[8] = {"dockerfile", take("versionDockerfile", 2)};
    return t;
  }();
  return t;
}

// ASCII letters, digits and "_", the same set RE2's \b goes by. gateNameSites depends on that to
// find the word limits a compiled pattern would find.
bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ---- Magic-gate ---------------------------------------------------------------

// The names recorded with three or more different values by the
// dispatch-assignment pattern.
std::unordered_set<std::string_view> dispatchVars(std::string_view content) {
  // Values are kept as sets, so a repeated value counts once: a name given A, B and A has two
  // values and stays out, and a different third value puts it in. The views returned point into
  // content.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> values;
  std::unordered_set<std::string_view> out;
  each(*tables().dispatchAssign, content, [&](const Match& m) {
    auto& v = values[m.g[1]];
    v.insert(m.g[2]);
    if (v.size() >= 3) out.insert(m.g[1]);
    return false;
  });
  return out;
}

// The pattern of comparisons naming n; nothing when it does not compile.
RE compileName(std::string_view n) {
  // With Latin-1 one byte is one character, so {0,80} counts bytes, as the reach in gateNameSites
  // does, and bytes that are not valid UTF-8 can still match.
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(std::string(kCallWords) + "\\s*\\([^;{}]{0,80}\\b" +
                                           re2::RE2::QuoteMeta(re2::StringPiece(n.data(), n.size())) + "\\b",
                                       o);
  return re->ok() ? std::move(re) : nullptr;
}

// The sites as the rule states them: every match of each name's pattern over
// the whole text (the reference the pruned search below must equal).
void gateNameSitesPlain(std::string_view content, const std::vector<std::string_view>& names,
                        std::vector<std::pair<size_t, size_t>>& sites) {
  for (auto n : names) {
    RE re = compileName(n);
    if (!re) continue;
    each(*re, content, [&](const Match& m) {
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
void gateNameSites(std::string_view content, const std::vector<std::string_view>& names,
                   std::vector<std::pair<size_t, size_t>>& sites) {
  // Starting at 0 lets a name's first match through wherever it begins. The map also folds
  // duplicate names together, which the find call does for the odd ones.
  std::unordered_map<std::string_view, size_t> lastEnd;  // per one-word name: end of its last match
  std::vector<std::string_view> odd;                      // names that are not one word
  for (auto n : names) {
    if (!n.empty() && std::all_of(n.begin(), n.end(), isWord)) {
      lastEnd.emplace(n, 0);
    } else if (std::find(odd.begin(), odd.end(), n) == odd.end()) {
      odd.push_back(n);
    }
  }
  if (!lastEnd.empty()) {
    std::unordered_map<std::string_view, size_t> seen;  // name -> end of its last word in this call's reach
    each(*tables().callSite, content, [&](const Match& m) {
      const size_t open = m.end;
      // The run between "(" and the name may be 0 to 80 bytes long, so a word may start at open +
      // 80 at the latest; the extra 1 makes that position part of the half-open range.
      const size_t reach = std::min(content.size(), open + kGateNameReach + 1);
      seen.clear();
      for (size_t j = open; j < reach;) {
        const char c = content[j];
        // The run before a name cannot cross these bytes, so no later word belongs to this call.
        if (c == ';' || c == '{' || c == '}') break;
        // Steps over bytes that do not start a word. Testing the byte before j keeps the tail of a
        // longer word from passing for a name.
        if (!isWord(c) || (j > 0 && isWord(content[j - 1]))) {
          ++j;
          continue;
        }
        // The word is read to its real end even past reach: the limit applies to where a name
        // starts, not to where it ends.
        size_t k = j;
        while (k < content.size() && isWord(content[k])) ++k;
        // A later occurrence overwrites an earlier one, which leaves the last end in reach, just
        // as the greedy run would.
        if (lastEnd.count(content.substr(j, k - j))) seen[content.substr(j, k - j)] = k;
        j = k;
      }
      // The map gives names in no fixed order, so sites is not sorted; a caller that needs an
      // order must sort it.
      for (const auto& [name, end] : seen) {
        size_t& prev = lastEnd[name];
        // Keeps the matches of one name from overlapping. In "strcmp(strstr(s, KEY))" the outer
        // call matches from 0 to 20; the inner call begins at 7, before 20, and is dropped for
        // KEY. Another name has its own end and is not affected.
        if (m.begin < prev) continue;
        prev = end;
        sites.emplace_back(m.begin, end);
      }
      return false;
    });
  }
  // Names that are empty or hold other bytes than word characters do not fit the word walk, so
  // each gets a compiled pattern.
  gateNameSitesPlain(content, odd, sites);
}

// ---- Input-exec -----------------------------------------------------------------

using NameSet = std::set<std::string, std::less<>>;

// The nameUse pattern captures the name in group 1 or in group 2, depending on which form matched;
// the empty one is passed over.
bool holdsTainted(const NameSet& tainted, std::string_view bytes) {
  if (tainted.empty()) return false;
  return each(*tables().nameUse, bytes, [&](const Match& m) {
    std::string_view n = !m.g[1].empty() ? m.g[1] : m.g[2];
    return tainted.count(n) > 0;
  });
}

// Collects names whose value comes from input, directly or through another tainted name. Names are
// added in text order, so one pass follows a chain written downwards. The second pass serves a use
// above its source: with b = a above a = INPUT, the first pass adds a and the second adds b. A
// name once added stays, whatever is assigned to it later.
NameSet taintedNames(const re2::RE2& input, std::string_view content) {
  const Tables& t = tables();
  NameSet tainted;
  for (int pass = 0; pass < 2; ++pass) {
    const size_t before = tainted.size();
    each(*t.assignment, content, [&](const Match& m) {
      const auto name = m.g[1], value = m.g[2];
      // A value that matches the sanitiser adds no name here, even when it holds input.
      if (tainted.count(name) || found(*t.sanitiser, value)) return false;
      bool taint = found(input, value);
      if (!taint && !tainted.empty()) {
        Match ref;
        // Looks up just the first name the pattern finds in the value.
        taint = rules::first(*t.valueRef, value, ref) && tainted.count(ref.g[1]);
      }
      if (taint) tainted.emplace(name);
      return false;
    });
    // Which name receives which element is not worked out: if the right side holds input or a
    // tainted name, all names on the left are taken.
    each(*t.listAssignment, content, [&](const Match& m) {
      if (found(input, m.g[2]) || holdsTainted(tainted, m.g[2]))
        each(*t.name, m.g[1], [&](const Match& n) {
          tainted.emplace(n.g[0]);
          return false;
        });
      return false;
    });
    // A pass that added nothing would give the same result again.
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
    // After a last line without a line feed, pos becomes size + 1, which ends the loop before
    // another substr.
    pos = end + 1;
  }
  return false;
}

std::vector<std::string> one(const char* power) { return {power}; }

bool holdsText(std::string_view content, std::string_view lit) {
  return content.find(lit) != std::string_view::npos;
}

}  // namespace

// ---- File kinds ---------------------------------------------------------------

bool isNativeSource(std::string_view path) {
  // A span of 5 is just enough for ".java", the longest entry; a longer extension added here needs
  // a wider span.
  return oneOf(extOf(path, 5),
               {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".m", ".mm", ".go", ".rs", ".java", ".cs"});
}

bool isJSFile(std::string_view path) {
  return oneOf(extOf(path, 7), {".js", ".ts", ".mjs", ".cjs", ".mts", ".cts", ".tsx", ".jsx"});
}

bool isPyFile(std::string_view path) { return oneOf(extOf(path, 7), {".py", ".pyw"}); }

// The first list that holds the extension decides. A span of 7 covers ".phtml", the longest
// extension tested here.
IeLang ieLangFor(std::string_view path) {
  const std::string ext = extOf(path, 7);
  if (oneOf(ext, {".php", ".inc", ".php3", ".php4", ".php5", ".php7", ".phtml"})) return IeLang::kPHP;
  if (oneOf(ext, {".pl", ".pm", ".cgi", ".pled"})) return IeLang::kPerl;
  if (isJSFile(path)) return IeLang::kJavaScript;
  if (isPyFile(path)) return IeLang::kPython;
  return IeLang::kNone;
}

// ---- Rules ----------------------------------------------------------------------

std::vector<std::string> magicGateCaps(std::string_view path, std::string_view content) {
  // Gathers comparison sites of two sorts, those with a quoted literal and those that name a gate
  // name, then reports the file at the first site whose window shows a gate action and whose
  // exclusions do not apply.
  if (!isNativeSource(path)) return {};
  const Tables& t = tables();
  std::vector<std::string_view> names;
  each(*t.gateNames, content, [&](const Match& m) {
    if (!m.g[1].empty()) names.push_back(m.g[1]);
    if (!m.g[3].empty()) names.push_back(m.g[3]);
    return false;
  });
  std::vector<std::pair<size_t, size_t>> sites;
  each(*t.literalCmp, content, [&](const Match& m) {
    sites.emplace_back(m.begin, m.end);
    return false;
  });
  if (!names.empty()) gateNameSites(content, names, sites);
  if (sites.empty()) return {};
  const auto dispatch = dispatchVars(content);
  for (const auto& [b, e] : sites) {
    // The window starts at the comparison itself, so both patterns below see the call as well as
    // the 240 bytes after it. Its end may lie past the text, which cut has to allow for.
    const auto window = rules::cut(content, b, e + kGateWindow);
    if (found(*t.gateExclusion, window)) continue;
    Match var;
    // Comparisons of a variable that takes three or more values are left out as ordinary dispatch;
    // the variable is looked for inside the site, not in the window.
    if (!dispatch.empty() && rules::first(*t.comparedVar, content.substr(b, e - b), var) && dispatch.count(var.g[1]))
      continue;
    if (found(*t.gateAction, window)) return one("magic-gate");
  }
  return {};
}

// Gives the text between the "(" at open and its matching ")". For "f(a(b), c)" with open at 1,
// the depth goes 1, 2, 1, 0 and the result is "a(b), c". Parentheses are counted without regard to
// quotes.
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
  // No matching ")" within 400 bytes of open: what was read so far is returned. If open is the
  // last byte, this is an empty view.
  return content.substr(open + 1, limit - open - 1);
}

std::vector<std::string> inputExecCaps(std::string_view path, std::string_view content) {
  const IeLang lang = ieLangFor(path);
  if (lang == IeLang::kNone) return {};
  const Tables& t = tables();
  // Needs kNone to be 0 and the four languages to follow in the order of the tables; the return
  // above keeps kNone from wrapping round.
  const size_t li = static_cast<size_t>(lang) - 1;
  const re2::RE2& input = *t.inputs[li];
  // Nothing is tainted and no call's arguments hold input unless the input
  // pattern matches somewhere: then only a Perl backtick can still tell.
  if (found(input, content)) {
    const NameSet tainted = taintedNames(input, content);
    // A sink counts when its arguments hold input or a tainted name and nothing in them matches
    // the sanitiser. A match without "(" has no arguments to read and does not count.
    auto qualifies = [&](const Match& m) {
      const void* open = std::memchr(content.data() + m.begin, '(', m.end - m.begin);
      if (!open) return false;
      const auto args = callArgs(content, static_cast<size_t>(static_cast<const char*>(open) - content.data()));
      return (found(input, args) || holdsTainted(tainted, args)) && !found(*t.sanitiser, args);
    };
    if (each(*t.sinks[li], content, qualifies)) return one("input-exec");
    if (lang == IeLang::kPerl && each(*t.perlExtraSinks, content, qualifies)) return one("input-exec");
  }
  // Stands outside the block above because the backtick pattern names its own input variables and
  // needs no tainted names.
  if (lang == IeLang::kPerl && found(*t.backtickInput, content)) return one("input-exec");
  return {};
}

// Tries the tests from cheap to costly: a pair with equal sides, a single line with a constant
// comparison, then comparisons that have a grant close behind them. The last two need a path or a
// text that hints at access control.
std::vector<std::string> authBypassCaps(std::string_view path, std::string_view content) {
  if (!isNativeSource(path)) return {};
  const Tables& t = tables();
  // RE2 has no back-references, so the pattern captures both sides and the equality of groups 1
  // and 3 is tested here.
  if (each(*t.pair, content,
           [&](const Match& m) { return m.g[1] == m.g[3] && found(*t.pairFilter, m.g[1]); }))
    return one("auth-bypass");
  // A line the filter matches is a match in the whole text too.
  if (found(*t.lineFilter, content) && eachLine(content, [&](std::string_view line) {
        if (!found(*t.lineFilter, line)) return false;
        Match m;
        return rules::first(*t.constComparison, line, m) && !found(*t.comparisonException, m.g[1]);
      }))
    return one("auth-bypass");
  if (!found(*t.pathFilter, path) && !found(*t.grant, content)) return {};
  const auto dispatch = dispatchVars(content);
  // Looks at the 120 bytes after the comparison and not at the comparison itself, so a grant word
  // inside its operands does not count.
  auto grantsNear = [&](size_t end) { return found(*t.grant, rules::cut(content, end, end + kGrantWindow)); };
  if (each(*t.constComparison, content, [&](const Match& m) {
        if (found(*t.comparisonException, m.g[1])) return false;
        Match var;
        if (!dispatch.empty() && rules::first(*t.comparedVar, m.g[0], var) && dispatch.count(var.g[1])) return false;
        return grantsNear(m.end);
      }))
    return one("auth-bypass");
  std::unordered_set<std::string_view> consts;
  // The local constants are gathered at most once per call, and not before a comparison of two
  // different names turns up, which spares most work on files without one.
  bool constsKnown = false;
  if (each(*t.namePairComparison, content, [&](const Match& m) {
        // A name compared with itself says nothing about a constant.
        if (m.g[1] == m.g[2]) return false;
        if (!constsKnown) {
          each(*t.localConst, content, [&](const Match& c) {
            // The name may sit in any group, depending on which form of declaration matched, so
            // all non-empty groups are added.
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
  // One search over the whole text spares the line-by-line walk when the pattern matches nowhere.
  if (!found(*t.privAssign, content)) return {};
  if (eachLine(content, [&](std::string_view line) {
        Match m;
        if (!rules::first(*t.privAssign, line, m)) return false;
        // Tests the last six bytes of the match, or all of a shorter one. A match ending in "uid =
        // 0" leaves "id = 0", which holds no such operator and is reported; "uid == 0" leaves "d
        // == 0", where "==" rejects it.
        const auto tail = m.g[0].substr(m.g[0].size() > 6 ? m.g[0].size() - 6 : 0);
        return !found(*t.cmpOperator, tail);
      }))
    return one("priv-assign");
  return {};
}

// The number after "=" in a loop's start clause. No number, or one too large for 64 bits, gives 0,
// so such a loop is judged as if it counted from zero.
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
  // Both loop forms begin with the word "for": only its places are tried.
  if (!holdsText(content, "for")) return {};
  const Tables& t = tables();
  // A loop without an upper bound is reported when it starts below 1e15.
  if (rules::eachAt(*t.openLoop, content, "for",
           [&](const Match& m) { return static_cast<double>(loopStart(m.g[1])) < kEndless; }))
    return one("runaway-loop");
  if (rules::eachAt(*t.countedLoop, content, "for", [&](const Match& m) {
        double bound = 0;
        const auto text = m.g[2];
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), bound);
        // A bound too large for a double is as good as infinite.
        if (ec == std::errc::result_out_of_range && p == text.data() + text.size()) return true;
        // The whole bound must be a number; text left over, such as a suffix, leaves the loop
        // unjudged.
        if (ec != std::errc() || p != text.data() + text.size()) return false;
        // The distance counts, not the bound: 0 to 2e15 is reported, 1.5e15 to 2e15 is a distance
        // of 5e14 and is not.
        return bound - static_cast<double>(loopStart(m.g[1])) >= kEndless;
      }))
    return one("runaway-loop");
  return {};
}

// Packs a version into one number, major * 1000 + minor: 1.21 becomes 1021 and 3.9 becomes 3009,
// so numbers sort as versions do while the minor is below 1000. The result is -1 when nothing
// matches, a part does not parse or the sum overflows.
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
  // Both separators count, so Windows paths work too.
  const size_t slash = path.find_last_of("/\\");
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : tables().pins) {
    if (base != row.name) continue;
    const int64_t v = pinVer(*row.re, content);
    // The file is known but shows no usable version, so there is nothing to report; no other row
    // could have the same name.
    if (v < 0) return {};
    return {"toolchain-pin:" + base + "/" + std::to_string(v)};
  }
  return {};
}

std::vector<std::string> revShellCaps(std::string_view path, std::string_view content) {
  const Tables& t = tables();
  // This form needs no companions and is tried on files of all kinds, before the path is looked
  // at.
  if (found(*t.shellForm, content)) return one("network-shell");
  // The number picks the row of anchor, companionA and companionB. Other kinds of file end here.
  int kind = isJSFile(path) ? 0 : isNativeSource(path) ? 1 : isPyFile(path) ? 2 : -1;
  if (kind < 0) return {};
  if (each(*t.anchor[kind], content, [&](const Match& m) {
        // Both companions must lie within 400 bytes of the same anchor; one near each of two
        // distant anchors is not enough.
        const auto window = rules::around(content, m.begin, m.end, kShellWindow, kShellWindow);
        return found(*t.companionA[kind], window) && found(*t.companionB[kind], window);
      }))
    return one("network-shell");
  return {};
}

std::vector<std::string> secretReadCaps(std::string_view path, std::string_view content) {
  // Documentation and exempt paths are left out before any pattern runs.
  if (isDoc(path) || trustExempt(path)) return {};
  const Tables& t = tables();
  if (each(*t.secretAnchor, content, [&](const Match& m) {
        return found(*t.secretCompanion, rules::around(content, m.begin, m.end, kSecretWindow, kSecretWindow));
      }))
    return one("secrets");
  return {};
}

std::vector<std::string> gapCaps(std::string_view path, std::string_view content) {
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

// The entries point to patterns owned by static tables, so the list may be kept, but the pointers
// must not be deleted.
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
    gateNameSites(content, views, sites);
  }
  // Sorting and dropping duplicates makes the two searches comparable: they find sites in
  // different orders, and the plain one adds a site again for a name listed twice.
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return sites;
}
}  // namespace gaps_testing

// Builds both tables ahead of the first scan, so that a missing stored pattern shows up at start
// and no scan pays for the compiling.
void StartupSourceRuleTables() {
  (void)tables();
  (void)trustAnchorPatterns();
}

}  // namespace ravo::inv
