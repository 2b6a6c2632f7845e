#include "cmd/console/flags.h"

#include <gtest/gtest.h>

#include "cmd/dispatch.h"

namespace ravo::cmd {
namespace {

struct Opts {
  std::string dir, out;
  bool unpack = false;
  int64_t n = 0, wait = 0;
  StringList cause;
};

FlagSet makeSet(Opts& o) {
  FlagSet fs("demo");
  fs.String("dir", &o.dir, "", "directory or file to walk");
  fs.String("out", &o.out, "-", "where to write");
  fs.Bool("unpack", &o.unpack, false, "open archives");
  fs.Int("n", &o.n, 0, "a count");
  fs.Duration("wait", &o.wait, 90LL * 1000000000, "how long");
  fs.List("cause", &o.cause, "repeatable");
  return fs;
}

TEST(FlagSet, TakesOptionsBeforeAndAfterThePathsUntilDoubleDash) {
  Opts o;
  FlagSet fs = makeSet(o);
  auto rest = fs.TryParse({"-dir", "a", "pos1", "--out=b.json", "--unpack", "-cause", "x", "--cause=y", "-", "-n", "7",
                           "-wait", "1h30m", "pos2", "--", "-dir", "z"});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(o.dir, "a");
  EXPECT_EQ(o.out, "b.json");
  EXPECT_TRUE(o.unpack);
  EXPECT_EQ(o.cause.text(), "x,y");
  EXPECT_EQ(o.n, 7);
  EXPECT_EQ(o.wait, 5400LL * 1000000000);
  // "-" alone is a path; after "--" every word is one, whatever its form.
  EXPECT_EQ(*rest, (std::vector<std::string>{"pos1", "-", "pos2", "-dir", "z"}));

  Opts o2;
  FlagSet fs2 = makeSet(o2);
  auto rest2 = fs2.TryParse({"--unpack=false", "--", "-dir"});
  ASSERT_TRUE(rest2.ok());
  EXPECT_FALSE(o2.unpack);
  EXPECT_EQ(*rest2, std::vector<std::string>{"-dir"});
  // A value is taken whatever it looks like; a yes-or-no option takes none.
  Opts o3;
  FlagSet fs3 = makeSet(o3);
  auto rest3 = fs3.TryParse({"-dir", "-x", "--unpack", "p"});
  ASSERT_TRUE(rest3.ok());
  EXPECT_EQ(o3.dir, "-x");
  EXPECT_EQ(*rest3, std::vector<std::string>{"p"});
}

TEST(FlagSet, ProblemsPrintTheLineAndTheUsageHelpPrintsTheUsage) {
  const std::string usage =
      "Usage:\n  ravo demo\n"
      "\nOptions:\n"
      "  --cause <text>\n      repeatable\n"
      "  --dir <text>\n      directory or file to walk\n"
      "  --n <number>\n      a count\n"
      "  --out <text>\n      where to write (default \"-\")\n"
      "  --unpack\n      open archives\n"
      "  --wait <duration>\n      how long (default 1m30s)\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // empty: a help request
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"path", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-unpack=maybe"}, "invalid boolean value \"maybe\" for -unpack: parse error"},
      {{"---dir"}, "bad flag syntax: ---dir"},
      {{"-h"}, ""},
      {{"path", "--help"}, ""},
      {{"-help", "--bogus"}, ""},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = fs.TryParse(c.args);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(Is(r.error(), ErrHelp()), c.line.empty());
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n\n" + usage) << c.args[0];
    EXPECT_EQ(out, c.line.empty() ? usage : "") << c.args[0];
  }
}

TEST(Durations, ParseAndTextRoundTrip) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string words;
  } cases[] = {
      {"45m", 45LL * 60 * 1000000000, "45m0s"},
      {"1h30m", 90LL * 60 * 1000000000, "1h30m0s"},
      {"90s", 90LL * 1000000000, "1m30s"},
      {"1.5s", 1500000000, "1.5s"},
      {"300ms", 300000000, "300ms"},
      {"2us", 2000, "2\u00b5s"},
      {"7ns", 7, "7ns"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.ns) << c.text;
    EXPECT_EQ(budgetWords(c.ns), c.words);
    auto back = parseBudget(budgetWords(c.ns));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.ns);
  }
  for (std::string bad : {"", "5", "m", "1x", ".h", "-", "99999999999h"}) {
    EXPECT_FALSE(parseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(budgetWords(0), "none");
  EXPECT_EQ(*parseBudget("none"), 0);
  EXPECT_EQ(*parseBudget("0"), 0);
  auto neg = parseBudget("-5m");
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().what(), "--budget needs a duration such as 45m, or none");
}

TEST(ScanFlags, TakenAnywhereBeforeDoubleDashAndCheckedAgainstTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;  // when ok
    std::string err;                // when refused
  } cases[] = {
      {{"diff", "--budget=none", "x"}, {"diff", "x"}, ""},
      {{"record", "--budget", "5m", "--dir", "d"}, {"record", "--dir", "d"}, ""},
      {{"status", "--budget", "5m"}, {}, "--budget does not apply to status"},
      {{"team", "--budget", "5m"}, {"team"}, ""},
      {{"hook", "npm", "--coverage-out", "c.json"}, {}, "--coverage-out applies to hook snapshot or hook check"},
      {{"hook", "check", "--coverage-out", "c.json"}, {"hook", "check"}, ""},
      {{"record", "--coverage-out=c.json"}, {}, "--coverage-out applies to a path, profile, diff, hook snapshot or hook check"},
      {{"./x", "--coverage-out="}, {}, "--coverage-out needs a file path"},
      {{"./x", "--budget"}, {}, "--budget needs a value"},
      {{"--budget", "-5m", "diff"}, {}, "--budget needs a duration such as 45m, or none"},
      {{"--", "--budget", "5m"}, {"--", "--budget", "5m"}, ""},
      {{"x", "--budgets", "1"}, {"x", "--budgets", "1"}, ""},
  };
  for (const auto& c : cases) {
    auto r = takeScanFlags(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      EXPECT_EQ(*r, c.kept);
    } else {
      ASSERT_FALSE(r.ok()) << c.args[0];
      EXPECT_EQ(r.error().what(), c.err);
    }
  }
  // The options taken are process-wide: later tests of this process would
  // walk with the budget and write their coverage into the working folder.
  setWalkBudget(0);
  setCoveragePath("");
}

TEST(SplitArgs, OptionsTakeTheirValueWhenItIsNoOption) {
  auto s = splitArgs({"a", "--days", "14", "-x", "-y=1", "b", "--", "c", "-z"});
  EXPECT_EQ(s.positionals, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.options, (std::vector<std::string>{"--days", "14", "-x", "-y=1", "--", "c", "-z"}));
}

TEST(NearestCommand, SuggestsOnlyNearWordsFirstOfEqualsWinning) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"dif", "diff"}, {"hepl", "seal"}, {"xyz", ""}, {"stauts", "status"}, {"recrod", "record"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestCommand(c.typed), c.want) << c.typed;
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace ravo::cmd
