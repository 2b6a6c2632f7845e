/*
 * Decides whether slash-separated paths match lists of globs. A Watch compiles its list once: each
 * glob is lower-cased, split at the slashes, and its segments become literals, token patterns or
 * "**". To match, the path is lower-cased and split the same way, then tried against the globs
 * filed under its last segment and after them the rest. globMatch and matchSegments take
 * uncompiled globs, keep case, and share the same matchers. The predicates at the end each ask
 * built-in lists, and defaultWatch reads the table that StartupDefaultWatch sets.
 */
#include "inv/glob.h"

#include <utf8proc.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "util/file.h"
#include "util/startup.h"
#include "util/utf8.h"

namespace ravo::inv {
namespace {

// A watch file is a short list of globs; anything larger is refused.
constexpr int64_t kMaxWatchFile = 16 << 20;

// ---------------------------------------------------------------------------
// Name patterns: one segment against one name.

struct Tok {
  // Lit compares bytes, One and Class take one decoded rune, and Star takes any run, even an empty
  // one.
  enum Kind : uint8_t { Lit, Star, One, Class };
  Kind kind = Lit;
  bool negate = false;
  std::string lit;                                     // Lit: the bytes to match
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // Class: inclusive ranges

  static Tok of(Kind k) {
    Tok t;
    t.kind = k;
    return t;
  }
};

using Pattern = std::vector<Tok>;

// One character of a class at pat[i]: "-" and "]" must be escaped, a "\" takes
// the next character, and bytes that are no UTF-8 make the class malformed.
bool classChar(std::string_view pat, size_t& i, uint32_t& r) {
  // On success i stands past the character. A bare "-" is refused even in first place, so "[-a]"
  // is malformed and "[\-a]" is not.
  if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return false;
  if (pat[i] == '\\' && ++i >= pat.size()) return false;
  size_t n = 0;
  r = utf8::DecodeRune(pat.substr(i), &n);
  if (r == utf8::kRuneError && n == 1) return false;
  i += n;
  return true;
}

// The tokens of a pattern, or nothing when it is malformed.
std::optional<Pattern> compilePattern(std::string_view pat) {
  Pattern out;
  // Joins neighbouring literal bytes into one token, so "ab\*c" is the single Lit "ab*c" and
  // matchPattern's checks at both ends compare as much text as they can.
  auto lit = [&out](std::string_view s) {
    if (out.empty() || out.back().kind != Tok::Lit) out.push_back(Tok{});
    out.back().lit.append(s);
  };
  size_t i = 0;
  while (i < pat.size()) {
    switch (pat[i]) {
      case '*':
        // A run of stars means the same as one star, so "a**b" compiles like "a*b".
        if (out.empty() || out.back().kind != Tok::Star) out.push_back(Tok::of(Tok::Star));
        ++i;
        break;
      case '?':
        out.push_back(Tok::of(Tok::One));
        ++i;
        break;
      case '\\':
        if (i + 1 >= pat.size()) return std::nullopt;
        // Takes one byte only. The remaining bytes of a longer character reach the default case
        // and join the same literal.
        lit(pat.substr(i + 1, 1));
        i += 2;
        break;
      case '[': {
        Tok t = Tok::of(Tok::Class);
        ++i;
        if (i < pat.size() && pat[i] == '^') {
          t.negate = true;
          ++i;
        }
        for (;;) {
          if (i >= pat.size()) return std::nullopt;
          // A "]" closes the class only once it has a range; before that classChar refuses it, so
          // "[]" is malformed.
          if (pat[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          uint32_t lo = 0, hi = 0;
          if (!classChar(pat, i, lo)) return std::nullopt;
          hi = lo;
          if (i < pat.size() && pat[i] == '-') {
            ++i;
            if (!classChar(pat, i, hi)) return std::nullopt;
          }
          // A single character is a range of one: "[a-cx]" gives a to c and x to x. A reversed
          // range such as "z-a" contains nothing.
          t.ranges.emplace_back(lo, hi);
        }
        out.push_back(std::move(t));
        break;
      }
      default:
        lit(pat.substr(i, 1));
        ++i;
    }
  }
  return out;
}

// Callers pass a non-empty string, so that there is a rune to step over.
size_t runeLen(std::string_view s) {
  size_t n = 0;
  utf8::DecodeRune(s, &n);
  return n;
}

// Whether the pattern covers the whole name. Every token but "*" takes a fixed
// run, so restarting from the last "*" is enough (no exponential backtracking).
bool matchPattern(const Pattern& p, std::string_view s) {
  // A literal at either end must be there: most names fail here at once.
  if (!p.empty() && p.back().kind == Tok::Lit && !s.ends_with(p.back().lit)) return false;
  if (!p.empty() && p.front().kind == Tok::Lit && !s.starts_with(p.front().lit)) return false;
  constexpr size_t kNone = SIZE_MAX;
  // pi and si are the current token and byte. starP is the token after the last "*", and starS is
  // where the text for that token is tried to begin.
  size_t pi = 0, si = 0, starP = kNone, starS = 0;
  for (;;) {
    if (pi < p.size()) {
      const Tok& t = p[pi];
      bool ok = false;
      switch (t.kind) {
        case Tok::Star:
          // A "*" at the end takes whatever is left, so the rest of the name need not be read.
          if (pi + 1 == p.size()) return true;
          starP = ++pi;
          starS = si;
          continue;
        case Tok::Lit:
          if (s.substr(si).starts_with(t.lit)) {
            si += t.lit.size();
            ok = true;
          }
          break;
        case Tok::One:
          if (si < s.size()) {
            si += runeLen(s.substr(si));
            ok = true;
          }
          break;
        case Tok::Class:
          if (si < s.size()) {
            size_t n = 0;
            // A bad byte decodes as kRuneError with n == 1 and is tested against the ranges like
            // any other character.
            uint32_t r = utf8::DecodeRune(s.substr(si), &n);
            bool in = false;
            for (auto [lo, hi] : t.ranges) {
              if (lo <= r && r <= hi) {
                in = true;
                break;
              }
            }
            if (in != t.negate) {
              si += n;
              ok = true;
            }
          }
          break;
      }
      if (ok) {
        ++pi;
        continue;
      }
    } else if (si == s.size()) {
      return true;
    }
    // On a mismatch, or with name left over, the last "*" takes one more rune and the tokens after
    // it start again. For "*.sh" on "a.sh.sh", the try at byte 1 matches but leaves ".sh"; the
    // tries at 2 and 3 fail, and the one at 4 reaches the end. Without a star, or with the name
    // used up, there is nothing more to try.
    if (starP == kNone || starS >= s.size()) return false;
    starS += runeLen(s.substr(starS));
    si = starS;
    pi = starP;
  }
}

// A lone "]", "^" or "-" is plain text; only these four characters make a segment a pattern.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// A malformed pattern matches nothing.
bool matchName(std::string_view pat, std::string_view name) {
  if (!hasMeta(pat)) return pat == name;
  auto p = compilePattern(pat);
  return p && matchPattern(*p, name);
}

// Gives at least one segment, so callers may use back(): "" gives one empty segment, and "a//b"
// gives "a", "" and "b". The views point into the text of s, which must outlive them.
void splitSegs(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    size_t k = s.find('/');
    if (k == std::string_view::npos) {
      out.push_back(s);
      return;
    }
    out.push_back(s.substr(0, k));
    s.remove_prefix(k + 1);
  }
}

// Segment-wise match over a set of reachable path positions: "**" opens every
// position from the first one reached, any other segment advances each
// position by one matching path segment. Same answers as trying every split
// for every "**", in O(globs x path) segment tests.
template <class SegMatch>
bool matchReach(size_t nGlob, bool (*isAny)(const void*, size_t), const void* g,
                std::span<const std::string_view> path, SegMatch segMatch) {
  const size_t n = path.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (size_t gi = 0; gi < nGlob; ++gi) {
    size_t first = n + 1;
    for (size_t j = 0; j <= n; ++j) {
      if (cur[j]) {
        first = j;
        break;
      }
    }
    if (first > n) return false;
    if (isAny(g, gi)) {
      if (gi + 1 == nGlob) return true;
      for (size_t j = first; j <= n; ++j) cur[j] = 1;
      continue;
    }
    // After the swap, next still holds an earlier round's positions, which would count as reached
    // if left there.
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = first; j < n; ++j) {
      if (cur[j] && segMatch(gi, path[j])) next[j + 1] = 1;
    }
    cur.swap(next);
  }
  return cur[n] != 0;
}

// ---------------------------------------------------------------------------
// Compiled globs of a Watch.

struct Seg {
  enum Kind : uint8_t { Lit, Pat, AnyDepth };
  Kind kind = Lit;
  std::string text;  // Lit: the lower-cased segment
  Pattern pat;       // Pat
};

// The shape picks the cheapest way to match. In a Bad glob segs stops before the malformed
// segment, so it must not be matched against.
struct CGlob {
  enum Shape : uint8_t { Bad, All, Exact, Suffix, General };
  Shape shape = Bad;
  std::vector<Seg> segs;
};

bool segMatches(const Seg& s, std::string_view name) {
  return s.kind == Seg::Lit ? s.text == name : matchPattern(s.pat, name);
}

// Expects lower-cased text, since segments are later compared with a lower-cased path byte for
// byte.
CGlob compileGlob(std::string_view lowered) {
  CGlob g;
  std::vector<std::string_view> parts;
  splitSegs(lowered, parts);
  size_t anyDepth = 0;
  bool onlyAny = true;
  for (auto p : parts) {
    Seg s;
    if (p == "**") {
      s.kind = Seg::AnyDepth;
      ++anyDepth;
    } else if (!hasMeta(p)) {
      s.kind = Seg::Lit;
      s.text = std::string(p);
      onlyAny = false;
    } else {
      auto pat = compilePattern(p);
      if (!pat) return g;  // Bad: only the equal path matches
      s.kind = Seg::Pat;
      s.pat = std::move(*pat);
      onlyAny = false;
    }
    g.segs.push_back(std::move(s));
  }
  if (onlyAny) {
    g.shape = CGlob::All;
  } else if (anyDepth == 0) {
    g.shape = CGlob::Exact;
  } else if (anyDepth == 1 && g.segs[0].kind == Seg::AnyDepth) {
    g.shape = CGlob::Suffix;
  } else {
    g.shape = CGlob::General;
  }
  return g;
}

bool cglobMatch(const CGlob& g, std::span<const std::string_view> path) {
  switch (g.shape) {
    case CGlob::Bad:
      return false;
    case CGlob::All:
      return true;
    case CGlob::Exact:
      if (path.size() != g.segs.size()) return false;
      for (size_t i = 0; i < path.size(); ++i) {
        if (!segMatches(g.segs[i], path[i])) return false;
      }
      return true;
    case CGlob::Suffix: {
      // "**" then m fixed segments: the last m path segments must match them.
      size_t m = g.segs.size() - 1;
      if (path.size() < m) return false;
      size_t off = path.size() - m;
      for (size_t i = m; i >= 1; --i) {
        if (!segMatches(g.segs[i], path[off + i - 1])) return false;
      }
      return true;
    }
    case CGlob::General:
      return matchReach(
          g.segs.size(), [](const void* p, size_t i) {
            return static_cast<const CGlob*>(p)->segs[i].kind == Seg::AnyDepth;
          },
          &g, path, [&g](size_t i, std::string_view name) { return segMatches(g.segs[i], name); });
  }
  return false;
}

// is_transparent, together with std::equal_to<>, lets the tables be searched by string_view
// without building a std::string for each lookup.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

Watch listWatch(std::span<const std::string_view> list) {
  return Watch(std::vector<std::string>(list.begin(), list.end()));
}

}  // namespace

// Globs are grouped by how they end: a glob of fixed depth (or "**" and then
// fixed segments) whose last segment is literal is found through that segment;
// the rest are tried one by one.
struct Watch::Compiled {
  bool all = false;
  std::unordered_set<std::string, StrHash, std::equal_to<>> equal;
  std::vector<CGlob> globs;
  // Literal last segment to the indexes in globs that end with it.
  std::unordered_map<std::string, std::vector<uint32_t>, StrHash, std::equal_to<>> byLast;
  std::vector<uint32_t> rest;

  explicit Compiled(const std::vector<std::string>& src) {
    globs.reserve(src.size());
    for (const auto& raw : src) {
      std::string low = lowerText(raw);
      CGlob g = compileGlob(low);
      // Taken before the push_back below, so it is the place g will have in globs.
      auto idx = static_cast<uint32_t>(globs.size());
      if (g.shape == CGlob::All) all = true;
      if ((g.shape == CGlob::Exact || g.shape == CGlob::Suffix) && g.segs.back().kind == Seg::Lit) {
        byLast[g.segs.back().text].push_back(idx);
      } else if (g.shape != CGlob::Bad) {
        rest.push_back(idx);
      }
      // A path equal to the glob matches it; only a glob with a class or an
      // escape (or a malformed one) can fail to match its own text otherwise.
      if (low.find_first_of("[\\") != std::string::npos || g.shape == CGlob::Bad) equal.insert(std::move(low));
      globs.push_back(std::move(g));
    }
  }

  bool matches(std::string_view lowered) const {
    if (all) return true;
    if (globs.empty()) return false;
    if (!equal.empty() && equal.find(lowered) != equal.end()) return true;
    // Kept per thread to reuse its storage. Its views go stale once the caller's text changes, so
    // splitSegs refills it on each call before use.
    thread_local std::vector<std::string_view> segs;
    splitSegs(lowered, segs);
    if (auto it = byLast.find(segs.back()); it != byLast.end()) {
      for (uint32_t i : it->second) {
        if (cglobMatch(globs[i], segs)) return true;
      }
    }
    for (uint32_t i : rest) {
      if (cglobMatch(globs[i], segs)) return true;
    }
    return false;
  }
};

namespace {

// out is cleared first, so s must not be a view into it.
void lowerInto(std::string& out, std::string_view s) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(s.substr(i), &n);
    if (r == utf8::kRuneError && n == 1) {
      // A bad byte is kept unchanged, so a name that is not UTF-8 can still equal the same bytes
      // in a glob.
      out.push_back(s[i]);
    } else {
      // The length in bytes may change: the Kelvin sign U+212A takes three bytes and becomes the
      // one-byte "k".
      utf8::AppendRune(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  lowerInto(out, s);
  return out;
}

// Keeps case and compiles a pattern anew for each segment it is tried on; a Watch avoids both the
// repeated work and the case difference.
bool matchSegments(std::span<const std::string_view> glob, std::span<const std::string_view> path) {
  return matchReach(
      glob.size(), [](const void* p, size_t i) {
        return static_cast<const std::string_view*>(p)[i] == "**";
      },
      glob.data(), path, [&glob](size_t i, std::string_view name) { return matchName(glob[i], name); });
}

bool globMatch(std::string_view glob, std::string_view path) {
  // Equal text matches whatever it holds, so even a malformed glob such as "a[" matches the path
  // "a[".
  if (glob == path) return true;
  std::vector<std::string_view> g, p;
  splitSegs(glob, g);
  splitSegs(path, p);
  return matchSegments(g, p);
}

bool PathMatches(std::string_view glob, std::string_view path) {
  return globMatch(lowerText(glob), lowerText(path));
}

// Trims blanks and carriage returns from each line and gives at least one line, so callers may
// take [0]. A final newline adds an empty line: "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  auto trim = [](std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return std::string_view{};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
  };
  for (;;) {
    size_t k = text.find('\n');
    out.emplace_back(trim(text.substr(0, k)));
    if (k == std::string_view::npos) break;
    text.remove_prefix(k + 1);
  }
  return out;
}

// With no globs, match answers false for every path.
Watch::Watch() : compiled_(std::make_shared<const Compiled>(globs_)) {}

// compiled_ is built from globs_ after the move, so globs_ must be declared before compiled_ in
// the class: members are initialised in that order.
Watch::Watch(std::vector<std::string> globs)
    : globs_(std::move(globs)), compiled_(std::make_shared<const Compiled>(globs_)) {}

bool Watch::match(std::string_view path) const {
  // One buffer per thread, so a match need not allocate once the buffer has grown large enough.
  thread_local std::string lowered;
  lowerInto(lowered, path);
  return compiled_->matches(lowered);
}

Watch NewWatch(std::vector<std::string> globs) { return Watch(std::move(globs)); }

// The file's globs are added to the built-in ones and cannot remove them. An empty name or a file
// that does not exist gives the built-in list alone; any other read failure is returned, so that a
// list that could not be read does not pass for an absent one.
Result<Watch> LoadWatch(const std::string& file) {
  std::vector<std::string> globs(entryPointGlobs.begin(), entryPointGlobs.end());
  if (file.empty()) return Watch(std::move(globs));
  auto text = ReadFileFollow(file, kMaxWatchFile);
  if (!text) {
    if (IsNotExist(text.error())) return Watch(std::move(globs));
    return text.error();
  }
  for (auto& line : splitLines(*text)) {
    if (line.empty() || line[0] == '#') continue;
    if (size_t k = line.find('#'); k != std::string::npos) {
      line = splitLines(std::string_view(line).substr(0, k))[0];
      if (line.empty()) continue;
    }
    globs.push_back(std::move(line));
  }
  return Watch(std::move(globs));
}

namespace {
StartupTable<Watch> g_defaultWatch;
}  // namespace

const Watch& defaultWatch() { return *g_defaultWatch; }

void StartupDefaultWatch() { g_defaultWatch.set(listWatch(entryPointGlobs)); }

namespace {

// Each predicate's list, compiled once on first use.
#define RAVO_LIST_WATCH(name, list)            \
  const Watch& name() {                        \
    static const Watch w = listWatch(list);    \
    return w;                                  \
  }
// Each static is built on the first call of its function, and the language makes other threads
// wait until that is done.
RAVO_LIST_WATCH(buildScriptWatch, buildScriptGlobs)
RAVO_LIST_WATCH(proseWatch, proseGlobs)
RAVO_LIST_WATCH(docWatch, docGlobs)
RAVO_LIST_WATCH(packageSourceWatch, packageSourceGlobs)
RAVO_LIST_WATCH(agentWatch, agentGlobs)
RAVO_LIST_WATCH(runsByItselfWatch, runsByItselfGlobs)
RAVO_LIST_WATCH(integrityWatch, integrityGlobs)
RAVO_LIST_WATCH(scheduledJobWatch, scheduledJobGlobs)
RAVO_LIST_WATCH(installSourceWatch, installSourceGlobs)
RAVO_LIST_WATCH(gitHookWatch, gitHookGlobs)
#undef RAVO_LIST_WATCH

}  // namespace

// An exact comparison that keeps case, unlike the watches, which lower-case the path.
bool IsImageSettings(std::string_view path) { return path == kImageSettings; }
bool IsEntryPoint(std::string_view path) { return IsImageSettings(path) || defaultWatch().match(path); }
bool isBuildScript(std::string_view path) { return buildScriptWatch().match(path); }
bool AgentInstruction(std::string_view path) { return agentWatch().match(path); }
// An agent instruction is excluded even when its path also fits a prose glob; isDoc applies the
// same exclusion.
bool isProse(std::string_view path) { return !AgentInstruction(path) && proseWatch().match(path); }
// Whatever isProse accepts is accepted here too, along with the paths of the doc list.
bool isDoc(std::string_view path) {
  return !AgentInstruction(path) && (proseWatch().match(path) || docWatch().match(path));
}
bool namesASource(std::string_view path) { return packageSourceWatch().match(path); }
bool RunsByItself(std::string_view path) { return runsByItselfWatch().match(path); }
bool IsIntegrityArtifact(std::string_view path) { return integrityWatch().match(path); }
bool IsScheduledJob(std::string_view path) { return scheduledJobWatch().match(path); }
bool NamesAnInstallSource(std::string_view path) { return installSourceWatch().match(path); }
bool IsGitHook(std::string_view path) { return gitHookWatch().match(path); }

}  // namespace ravo::inv
