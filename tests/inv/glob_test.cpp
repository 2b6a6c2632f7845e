/*
 * Checks path globs in three ways: against tables of expected answers, against a plain recursive
 * matcher on random input, and through a Watch, which holds a list of globs. For the random check,
 * split cuts glob and path at "/", refSegments walks the segments, and refName compares one
 * segment with one name. globMatch keeps case, while PathMatches and Watch fold it, so the two
 * kinds have separate tables. The tests on watch files write them to a temporary folder and load
 * them with LoadWatch.
 */
#include "inv/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace ravo::inv {
namespace {

// One row of a match table. MatchTable reads it with case kept, CaseFolding with case folded.
struct MatchCase {
  const char* glob;
  const char* path;
  bool want;
};

TEST(Glob, MatchTable) {
  const MatchCase cases[] = {
      // "**" as a whole segment
      {"**/Makefile", "Makefile", true},
      {"**/Makefile", "src/Makefile", true},
      {"**/Makefile", "Makefile.in", false},
      {"**/Makefile", "src/MAKEFILE", false},  // globMatch keeps case
      {"**/Makefile.*", "Makefile.in", true},
      {"**/Makefile.*", "Makefile.", true},  // "*" matches an empty run
      {"**/.git/hooks/*", ".git/hooks/pre-commit", true},
      {"**/.git/hooks/*", "sub/.git/hooks/post-merge", true},
      {"**/.git/hooks/*", ".git/hooks/x/pre-commit", false},
      {"**/.claude/skills/**", ".claude/skills", true},
      {"**/.claude/skills/**", "a/.claude/skills/x/y.md", true},
      {"**/docs/**/*.txt", "docs/a.txt", true},
      {"**/docs/**/*.txt", "x/docs/b/c/d.txt", true},
      {"**/docs/**/*.txt", "x/docs/b/c/d.txt.gz", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**", "a", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/c", false},
      {"a**b", "axxb", true},  // "**" inside a segment is two "*"
      {"a**b", "ax/xb", false},
      // segments are exact, empty ones included
      {"a/b", "a//b", false},
      {"a//b", "a//b", true},
      {"*/b", "/b", true},  // a leading "/" gives an empty first segment
      {"a/*", "a/", true},
      {"*", "a/b", false},
      // name patterns
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[α-ω]", "λ", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "b", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?c", "abc", false},
      {"*.m4", "aclocal.m4", true},
      {"*a*b*c", "xaxxbxcxc", true},
      {"*a*b*c", "xaxxbxcx", false},
      // malformed: matches only the equal string
      {"a/[x", "a/[x", true},
      {"a/[x", "a/x", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "x", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"x\\", "x", false},
      {"x\\", "x\\", true},
      {"**/[z/b", "q/[z/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.glob, c.path), c.want) << c.glob << " vs " << c.path;
  }
}

// The reference: the recursive rules written out plainly, one byte per
// character (the alphabet below is ASCII).
bool refName(std::string_view p, std::string_view s) {
  // The end of the pattern matches only the end of the name, so leftover characters fail.
  if (p.empty()) return s.empty();
  switch (p[0]) {
    case '*':
      // k runs up to s.size() itself, so the star may take nothing or everything: "*b" on "ab"
      // fails with k = 0 ("b" against "ab") and matches with k = 1.
      for (size_t k = 0; k <= s.size(); ++k) {
        if (refName(p.substr(1), s.substr(k))) return true;
      }
      return false;
    case '?':
      return !s.empty() && refName(p.substr(1), s.substr(1));
    case '[': {
      size_t i = 1;
      bool neg = i < p.size() && p[i] == '^';
      if (neg) ++i;
      bool in = false;
      size_t n = 0;
      for (; i < p.size() && p[i] != ']'; ++n) {
        char lo = p[i++], hi = lo;
        // A range needs a character after the "-". In "[a-b]" lo is "a", i stands on the "-", hi
        // becomes "b", and i moves on to the "]".
        if (i + 1 < p.size() && p[i] == '-') {
          hi = p[i + 1];
          i += 2;
        }
        // A hit does not end the loop, because i must still reach the "]" for the rest of the
        // pattern to be found.
        if (!s.empty() && lo <= s[0] && s[0] <= hi) in = true;
      }
      // The class must be closed: without a "]" i equals p.size(), and substr(i + 1) would throw
      // once a character is accepted. For "[^a]" neg is true, so "a" (in is true) fails and "b"
      // (in is false) passes.
      return !s.empty() && in != neg && refName(p.substr(i + 1), s.substr(1));
    }
    // A backslash is an ordinary character here, unlike in globMatch, so the random globs must not
    // contain one.
    default:
      return !s.empty() && p[0] == s[0] && refName(p.substr(1), s.substr(1));
  }
}

// Matches whole segments, "**" standing for any number of them, none included.
bool refSegments(std::span<const std::string_view> g, std::span<const std::string_view> p) {
  if (g.empty()) return p.empty();
  if (g[0] == "**") {
    if (g.size() == 1) return true;
    for (size_t k = 0; k <= p.size(); ++k) {
      if (refSegments(g.subspan(1), p.subspan(k))) return true;
    }
    return false;
  }
  return !p.empty() && refName(g[0], p[0]) && refSegments(g.subspan(1), p.subspan(1));
}

// The pieces are views into the caller's text, which must outlive them. Empty segments are kept:
// "a//b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t k;
  while ((k = s.find('/')) != std::string_view::npos) {
    out.push_back(s.substr(0, k));
    s.remove_prefix(k + 1);
  }
  // The tail is added even when empty, so "a/" gives two segments and an empty text gives one,
  // never zero.
  out.push_back(s);
  return out;
}

// Random well-formed globs against random paths: the matcher (and the Watch's
// compiled form) must agree with the plain recursive rules.
TEST(Glob, AgreesWithReference) {
  // The fixed seed gives the same globs and paths on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Every class is closed and nothing is escaped, as refName requires. A new token must keep to
  // that, and pick(8) below must follow the number of tokens.
  const char* segToks[] = {"a", "b", "*", "?", "[ab]", "[^a]", "[a-b]", "ab"};
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string glob;
    int nseg = 1 + pick(4);
    for (int i = 0; i < nseg; ++i) {
      if (i) glob += '/';
      if (pick(4) == 0) {
        glob += "**";
        continue;
      }
      // Zero tokens leave an empty segment, so globs such as "a//b" are tried too.
      int ntok = pick(4);
      for (int t = 0; t < ntok; ++t) glob += segToks[pick(8)];
    }
    std::string path;
    int npath = 1 + pick(5);
    for (int i = 0; i < npath; ++i) {
      if (i) path += '/';
      int n = pick(4);
      // The letter "c" appears in no token, so only "*", "?", "[^a]" or a "**" segment can cover
      // it.
      for (int t = 0; t < n; ++t) path += "abc"[pick(3)];
    }
    auto g = split(glob), p = split(path);
    // Equal strings match by rule, which matters for malformed globs. Paths here hold only letters
    // and "/", so refSegments would say the same.
    bool want = glob == path || refSegments(g, p);
    ASSERT_EQ(globMatch(glob, path), want) << glob << " vs " << path;
    // A Watch folds case, but both alphabets are lower case, so its answer must equal globMatch's.
    ASSERT_EQ(NewWatch({glob}).match(path), want) << glob << " vs " << path;
  }
}

TEST(Glob, ManyStarsStayFast) {
  // Backtracking on every "*" or every "**" would not finish.
  std::string glob, path;
  // This makes 41 glob segments against 201 path segments. The path ends in "y", not "z", so the
  // match must fail, and a plain search would try every way of sharing out the segments first.
  for (int i = 0; i < 40; ++i) glob += "**/";
  glob += "z";
  for (int i = 0; i < 200; ++i) path += "a/";
  path += "y";
  EXPECT_FALSE(globMatch(glob, path));
  EXPECT_FALSE(NewWatch({glob}).match(path));
  // The same trap inside one segment: sixty stars, then a "b" that the name never has.
  EXPECT_FALSE(globMatch(std::string(60, '*') + "b", std::string(5000, 'a')));
}

TEST(Glob, CaseFolding) {
  const MatchCase cases[] = {
      {"**/Makefile", "SRC/MAKEFILE", true},
      {"**/ÄRGER.md", "docs/ärger.MD", true},
      {"**/straße", "STRAßE", true},
      {"ΣΟΦΙΑ/*", "σοφια/x", true},
      {"**/İ", "i", true},  // simple mapping: U+0130 lower-cases to "i"
      {"[À-Ý]", "é", true},  // the class is lower-cased too
      {"**/makefile", "src/Makefile.in", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatches(c.glob, c.path), c.want) << c.glob << " vs " << c.path;
    EXPECT_EQ(NewWatch({c.glob}).match(c.path), c.want) << c.glob << " vs " << c.path;
  }
  // The literals are split after \xff because a hex escape runs on through hex digits and would
  // swallow "ABC".
  EXPECT_EQ(lowerText("ÀÉ\xff" "ABC"), "àé\xff" "abc");  // a bad byte is kept
}

TEST(Glob, WatchTriesEveryGlob) {
  // The third glob has an unclosed class, so it matches only its own text, with case folded:
  // "EXACT/[PATH" passes and "exact/p" does not.
  Watch w = NewWatch({"tools/*.sh", "**/Dockerfile", "exact/[path"});
  EXPECT_TRUE(w.match("tools/x.sh"));
  EXPECT_FALSE(w.match("a/tools/x.sh"));
  EXPECT_TRUE(w.match("a/b/DOCKERFILE"));
  EXPECT_TRUE(w.match("EXACT/[PATH"));
  EXPECT_FALSE(w.match("exact/p"));
  // A Watch without globs matches nothing.
  EXPECT_FALSE(Watch().match("anything"));
  EXPECT_EQ(w.globs()[0], "tools/*.sh");  // kept as given
}

// One predicate call and its expected answer. name holds the function's name for the failure
// message.
struct PredCase {
  const char* path;
  bool (*pred)(std::string_view);
  const char* name;
  bool want;
};

TEST(Glob, Predicates) {
// Fills two fields of a row, pred and name, from one word, so the function and its printed name
// cannot differ.
#define P(fn) fn, #fn
  const PredCase cases[] = {
      {"Makefile", P(IsEntryPoint), true},
      {"pkg/.github/workflows/ci.yml", P(IsEntryPoint), true},
      {"src/main.c", P(IsEntryPoint), false},
      {"(image)/settings", P(IsEntryPoint), true},
      {"(IMAGE)/SETTINGS", P(IsEntryPoint), false},
      {"x/(image)/settings", P(IsEntryPoint), false},
      {"notes/CLAUDE.md", P(IsEntryPoint), true},
      {"src/Makefile.am", P(isBuildScript), true},
      {"cmake/deps.cmake", P(isBuildScript), true},
      {"src/main.c", P(isBuildScript), false},
      {"README.md", P(isProse), true},
      {"notes/CLAUDE.md", P(isProse), false},
      {"docs/guide.txt", P(isProse), false},
      {"README.md", P(isDoc), true},
      {"docs/guide.txt", P(isDoc), true},
      {"man/man1/ravo.1", P(isDoc), true},
      {"notes/CLAUDE.md", P(isDoc), false},
      {"src/guide.txt", P(isDoc), false},
      {"web/package-lock.json", P(namesASource), true},
      {"config/app.yml", P(namesASource), true},
      {"src/index.js", P(namesASource), false},
      {".cursor/rules/style", P(AgentInstruction), true},
      {"a/.claude/skills/x/SKILL.md", P(AgentInstruction), true},
      {"README.md", P(AgentInstruction), false},
      {"etc/cron.d/backup", P(RunsByItself), true},
      {"debian/DEBIAN/postinst", P(RunsByItself), true},
      {"src/util.py", P(RunsByItself), false},
      {"dist/app.tar.gz.asc", P(IsIntegrityArtifact), true},
      {"SHA256SUMS.txt", P(IsIntegrityArtifact), true},
      {"dist/app.tar.gz", P(IsIntegrityArtifact), false},
      {"systemd/ravo.timer", P(IsScheduledJob), true},
      {"Library/LaunchAgents/com.x.plist", P(IsScheduledJob), true},
      {"src/timer.c", P(IsScheduledJob), false},
      {"composer.lock", P(NamesAnInstallSource), true},
      {"etc/apt/sources.list.d/extra.list", P(NamesAnInstallSource), true},
      {"config/app.yml", P(NamesAnInstallSource), false},
      {"repo/.git/hooks/pre-push", P(IsGitHook), true},
      {".git/config", P(IsGitHook), false},
      // A submodule's git folder, under a name with a slash, is a git folder.
      {".git/modules/libs/lib/hooks/pre-commit", P(IsGitHook), true},
      {".git/modules/libs/lib/hooks/pre-commit", P(RunsByItself), true},
      {"sub/.git/modules/lib/config", P(IsEntryPoint), true},
      {".git/modules/lib/info/attributes", P(IsEntryPoint), true},
      {".git/modules/lib/config", P(IsGitHook), false},
  };
#undef P
  for (const auto& c : cases) {
    EXPECT_EQ(c.pred(c.path), c.want) << c.name << "(" << c.path << ")";
  }
  // IsEntryPoint accepts this same path in the table, so that answer must not depend on the
  // default globs listing it.
  EXPECT_FALSE(defaultWatch().match("(image)/settings"));
}

class WatchFile : public ::testing::Test {
 protected:
  // Binary mode keeps "\r\n" as given. The stream is a temporary that closes at the end of its
  // statement, so the text is written out before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(WatchFile, AddsItsGlobsAfterTheDefaults) {
  // Six lines yield two globs: blank and comment-only lines give none, and "#" cuts a line even
  // with no space before it, so "bin/run#x" becomes "bin/run".
  auto w = LoadWatch(write("watch", "  # comment\n\ntools/*.sh   # shell tools\n\r\n\t#x\nbin/run#x"));
  ASSERT_TRUE(w.ok()) << w.error().what();
  const auto& g = w->globs();
  // 85 defaults and the two from the file. A change to the number of defaults moves this count,
  // the indices below and the 85 in the next test.
  ASSERT_EQ(g.size(), 87u);
  // Reads as many elements of g as there are defaults, so the size check before it must stop the
  // test when g is shorter.
  EXPECT_TRUE(std::equal(entryPointGlobs.begin(), entryPointGlobs.end(), g.begin()));
  EXPECT_EQ(g[85], "tools/*.sh");
  EXPECT_EQ(g[86], "bin/run");
  EXPECT_TRUE(w->match("tools/a.sh"));
  EXPECT_TRUE(w->match("Makefile"));
}

TEST_F(WatchFile, MissingOrEmptyNameGivesDefaults) {
  // No name and a name with no file behind it both load without error and add nothing.
  for (const std::string& name : {std::string(), dir_ + "/absent"}) {
    auto w = LoadWatch(name);
    ASSERT_TRUE(w.ok()) << w.error().what();
    EXPECT_EQ(w->globs().size(), 85u);
  }
}

TEST_F(WatchFile, FolderIsAReadError) {
  // A path that exists but cannot be read as a file is an error, unlike an absent one, and the
  // message must name it.
  auto w = LoadWatch(dir_);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().what().find(dir_), std::string::npos) << w.error().what();
}

TEST(Glob, SplitLines) {
  // The text after the last line break counts as a line, so a closing "\n" leaves an empty one.
  EXPECT_EQ(splitLines(" a \r\n\tb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(splitLines(""), (std::vector<std::string>{""}));
  EXPECT_EQ(splitLines("x\vy"), (std::vector<std::string>{"x\vy"}));  // only space, tab, CR trimmed
}

}  // namespace
}  // namespace ravo::inv
