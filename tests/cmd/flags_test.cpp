/*
 * Checks how a command line is turned into typed values, kept words and printed problems. The
 * FlagSet tests bind local variables to a set, parse a word list, then compare the variables, the
 * returned words or the captured output. Later tests cover durations and budgets as nanosecond
 * counts, the scan options lifted out of an argument list, and the suggestion for a mistyped
 * command. The scan options change process-wide state, so their test resets it at its end.
 */
#include "cmd/console/flags.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "cmd/console/globalopts.h"
#include "cmd/console/process.h"

namespace ravo::cmd {
namespace {

struct Opts {
  std::string dir, out;
  bool unpack = false;
  int64_t n = 0, wait = 0;
  StringList cause;
};

// The returned set still writes through pointers into o, so o must outlive it. Words is not called
// here, and such a set refuses a plain word, as the stray case below shows.
FlagSet makeSet(Opts& o) {
  FlagSet fs("demo");
  fs.String("dir", &o.dir, "", "directory or file to walk");
  fs.String("out", &o.out, "-", "where to write");
  fs.Bool("unpack", &o.unpack, false, "open archives");
  fs.Int("n", &o.n, 0, "a count");
  // Durations are counted in nanoseconds: 90 times 1000000000 is shown as 1m30s in the usage.
  // Without LL the product would overflow a 32-bit int.
  fs.Duration("wait", &o.wait, 90LL * 1000000000, "how long");
  fs.List("cause", &o.cause, "repeatable");
  return fs;
}

FlagSet makeWordSet(Opts& o) {
  FlagSet fs = makeSet(o);
  fs.Words(SIZE_MAX, "paths");
  return fs;
}

TEST(FlagSet, TakesOptionsBeforeAndAfterThePathsUntilDoubleDash) {
  Opts o;
  FlagSet fs = makeWordSet(o);
  // Mixes values joined with = and values given as the next word. The second -dir comes after the
  // double dash, so it must come back as a word and leave o.dir at a.
  auto rest = fs.TryParse({"-dir", "a", "pos1", "--out=b.json", "--unpack", "-cause", "x", "--cause=y", "-", "-n", "7",
                           "-wait", "1h30m", "pos2", "--", "-dir", "z"});
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(o.dir, "a");
  EXPECT_EQ(o.out, "b.json");
  EXPECT_TRUE(o.unpack);
  // Repeats of a list option add up instead of clashing as a second value.
  EXPECT_EQ(o.cause.text(), "x,y");
  EXPECT_EQ(o.n, 7);
  EXPECT_EQ(o.wait, 5400LL * 1000000000);
  // "-" alone is a path; after "--" every word is one, whatever its form.
  EXPECT_EQ(*rest, (std::vector<std::string>{"pos1", "-", "pos2", "-dir", "z"}));

  Opts o2;
  FlagSet fs2 = makeWordSet(o2);
  auto rest2 = fs2.TryParse({"--unpack=false", "--", "-dir"});
  ASSERT_TRUE(rest2.ok());
  EXPECT_FALSE(o2.unpack);
  EXPECT_EQ(*rest2, std::vector<std::string>{"-dir"});
  // A value is taken whatever it looks like; a yes-or-no option takes none.
  Opts o3;
  FlagSet fs3 = makeWordSet(o3);
  auto rest3 = fs3.TryParse({"-dir", "-x", "--unpack", "p"});
  ASSERT_TRUE(rest3.ok());
  EXPECT_EQ(o3.dir, "-x");
  EXPECT_EQ(*rest3, std::vector<std::string>{"p"});
}

TEST(FlagSet, ProblemsPrintTheLineAndTheUsageHelpPrintsTheUsage) {
  // Options are listed by name, not in the order makeSet adds them. Defaults are shown for out and
  // wait; the empty, false and zero ones are left out.
  const std::string usage =
      "Usage:\n  ravo demo\n"
      "\nOptions:\n"
      "  --cause <text>\n      repeatable\n"
      "  --dir <text>\n      directory or file to walk\n"
      "  --n <number>\n      a count\n"
      "  --out <text>\n      where to write (default \"-\")\n"
      "  --unpack\n      open archives\n"
      "  --wait <duration>\n      how long (default 1m30s)\n";
  // These run on makeSet, which takes no words, yet path before --bogus=1 or --help is not what
  // gets reported: the option problem or the help request wins over the surplus word.
  struct Case {
    std::vector<std::string> args;
    std::string line;  // empty: a help request
  } cases[] = {
      // The option is named as it was typed.
      {{"-bogus"}, "unknown option \"-bogus\""},
      {{"path", "--bogus=1"}, "unknown option \"--bogus\""},
      {{"-dir"}, "option \"-dir\" needs a value"},
      {{"-n", "x"}, "invalid value \"x\" for option \"-n\": it takes a whole number"},
      {{"--wait=5"}, "invalid value \"5\" for option \"--wait\": it takes a duration such as 45m"},
      {{"-unpack=maybe"}, "invalid value \"maybe\" for option \"-unpack\": it takes true or false"},
      {{"---dir"}, "unknown option \"---dir\""},
      // Nothing typed is dropped: a second value, a word the set does not
      // take, two options of one choice.
      {{"--dir", "a", "-dir=b"}, "option \"-dir\" was given twice, with two different values"},
      {{"--unpack", "--unpack=false"}, "option \"--unpack\" was given twice, with two different values"},
      {{"stray"}, "unexpected word \"stray\": ravo demo takes only options"},
      {{"--", "-n"}, "unexpected word \"-n\": ravo demo takes only options"},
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
    // Both captures end before the first ASSERT. Returning with one still open would swallow the
    // failure text, and gtest aborts when a later capture of the same stream starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(Is(r.error(), ErrHelp()), c.line.empty());
    EXPECT_EQ(Is(r.error(), ErrUsage()), !c.line.empty());
    // A problem goes to stderr with the usage after it, help goes to stdout alone. Both streams
    // are compared whole, so one stray line on either fails.
    EXPECT_EQ(err, c.line.empty() ? "" : "ravo: " + c.line + "\n\n" + usage) << c.args[0];
    EXPECT_EQ(out, c.line.empty() ? usage : "") << c.args[0];
  }
}

// A choice of options, a limit on the words, a second name: the problem
// names what was typed; the same value twice is one value.
TEST(FlagSet, OneChoiceAWordLimitAndASecondName) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: taken
  } cases[] = {
      {{"--json", "a"}, ""},
      {{"--json", "-sarif"}, "options \"--json\" and \"-sarif\" cannot be given together"},
      {{"--json", "--sarif=false", "a"}, ""},
      {{"a", "b"}, "unexpected word \"b\": ravo demo takes one path"},
      {{"--to", "x", "--into=x", "a"}, ""},
      {{"--to", "x", "--into=y"}, "option \"--into\" was given twice, with two different values"},
      {{"-h", "a", "b"}, "help"},
  };
  for (const auto& c : cases) {
    bool json = false, sarif = false;
    std::string to;
    FlagSet fs("demo");
    fs.Bool("json", &json, false, "json");
    fs.Bool("sarif", &sarif, false, "sarif");
    fs.String("to", &to, "", "where");
    // The second name writes to the same variable and shares the check for repeats: --to x with
    // --into=x passes, while --into=y is refused under the name typed last.
    fs.Alias("into", "to");
    // The value counts, not mere presence: --json with --sarif=false is accepted, --json with
    // -sarif is refused.
    fs.Exclusive({"json", "sarif"});
    fs.Words(1, "one path");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = fs.TryParse(c.args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string label = ::testing::PrintToString(c.args);
    if (c.problem.empty()) {
      ASSERT_TRUE(r.ok()) << label << err;
      EXPECT_EQ(*r, std::vector<std::string>{"a"});
    } else if (c.problem == "help") {
      EXPECT_TRUE(!r.ok() && Is(r.error(), ErrHelp())) << label;
      EXPECT_EQ(out.rfind("Usage:", 0), 0u) << out;
    } else {
      EXPECT_TRUE(!r.ok() && Is(r.error(), ErrUsage())) << label;
      // Searching back from position 0 can match at the start alone, so this is a prefix test.
      EXPECT_EQ(err.rfind("ravo: " + c.problem + "\n\nUsage:", 0), 0u) << label << "\n" << err;
    }
  }
  // A word after "--" is known as one, whatever it looks like.
  FlagSet fs("demo");
  fs.Words(SIZE_MAX, "paths");
  auto r = fs.TryParse({"a", "--", "-b", "c"});
  ASSERT_TRUE(r.ok());
  // The index counts returned words, not arguments: they are a, -b and c, so 1 is -b, the first
  // word after the double dash.
  EXPECT_FALSE(fs.afterDashes(0));
  EXPECT_TRUE(fs.afterDashes(1));
}

// A value given twice is one value when both spellings mean the same
// thing for the option's kind; a path is compared after lexical
// normalisation against the working folder, a plain text byte for byte.
TEST(FlagSet, OneValueSpelledTwoWaysIsTakenOnce) {
  // 45m and 2700s are the same count of nanoseconds, and 16 and 0x10 the same number. A lone -
  // stays apart from the file ./- although lexical normalisation turns the second into the first.
  struct Case {
    std::string opt, first, second;
    bool same;
  } cases[] = {
      {"path", "a.html", "./a.html", true},
      {"path", "L", "./L/", true},
      {"path", "d/../a.html", "a.html", true},
      {"path", "a.html", "b.html", false},
      {"path", "-", "./-", false},
      {"path", "", ".", false},
      {"text", "a", "./a", false},
      {"wait", "45m", "2700s", true},
      {"wait", "1h30m", "90m0s", true},
      {"wait", "45m", "46m", false},
      {"n", "16", "0x10", true},
      {"n", "16", "17", false},
      {"yes", "true", "1", true},
      {"yes", "true", "false", false},
  };
  for (const auto& c : cases) {
    std::string text, path;
    bool yes = false;
    int64_t n = 0, wait = 0;
    FlagSet fs("demo");
    fs.String("text", &text, "", "a text");
    fs.Path("path", &path, "", "a file");
    fs.Bool("yes", &yes, false, "yes or no");
    fs.Int("n", &n, 0, "a count");
    fs.Duration("wait", &wait, 0, "how long");
    ::testing::internal::CaptureStderr();
    // The second is typed with one dash, so the refusal must name that spelling. Joining with =
    // keeps an empty value or a lone - attached to its option.
    auto r = fs.TryParse({"--" + c.opt + "=" + c.first, "-" + c.opt + "=" + c.second});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string label = c.opt + " " + c.first + " " + c.second;
    if (c.same) {
      EXPECT_TRUE(r.ok()) << label << "\n" << err;
      // A second spelling of the same path does not overwrite the first: after L and ./L/ the
      // variable still holds L.
      if (c.opt == "path") {
        EXPECT_EQ(path, c.first) << label;
      }
    } else {
      EXPECT_EQ(err.rfind("ravo: option \"-" + c.opt + "\" was given twice, with two different values\n\nUsage:", 0),
                0u)
          << label << "\n" << err;
    }
  }
}

TEST(Durations, ParseAndTextRoundTrip) {
  // The words are the spelling budgetWords gives, not the one typed: 90s comes back as 1m30s.
  // Parsing them again must give the same nanoseconds, so a printed budget can be typed back in.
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
  // The last one is well formed, but 99999999999 hours is about 3.6e23 ns, far above the int64_t
  // limit of about 9.2e18, so it must be refused rather than wrap.
  for (std::string bad : {"", "5", "m", "1x", ".h", "-", "99999999999h"}) {
    EXPECT_FALSE(parseDuration(bad).ok()) << bad;
  }
  // Zero has its own word in both directions, and parseBudget also reads a bare 0 without a unit.
  EXPECT_EQ(budgetWords(0), "none");
  EXPECT_EQ(*parseBudget("none"), 0);
  EXPECT_EQ(*parseBudget("0"), 0);
  auto neg = parseBudget("-5m");
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().what(), "--budget needs a duration such as 45m, or none");
}

TEST(ScanFlags, TakenAnywhereBeforeDoubleDashAndCheckedAgainstTheWord) {
  // The command word decides what is allowed, even when it follows the option. For hook the second
  // word counts too: hook check takes --coverage-out, hook npm does not. Options the function does
  // not know stay in place, as does the empty value after --root.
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
      {{"./x", "--budget"}, {}, "option \"--budget\" needs a value"},
      {{"--budget", "-5m", "diff"}, {}, "--budget needs a duration such as 45m, or none"},
      {{"--", "--budget", "5m"}, {"--", "--budget", "5m"}, ""},
      // A second value is refused; the same one again, however it is
      // spelled, is the same value.
      {{"diff", "--budget", "5m", "--budget=10m"}, {},
       "option \"--budget\" was given twice, with two different values"},
      {{"diff", "--budget", "5m", "--budget=5m"}, {"diff"}, ""},
      {{"diff", "--budget", "45m", "--budget=2700s"}, {"diff"}, ""},
      {{"diff", "--budget=none", "--budget", "0"}, {"diff"}, ""},
      {{"./x", "--coverage-out=a", "--coverage-out", "b"}, {},
       "option \"--coverage-out\" was given twice, with two different values"},
      {{"./x", "--coverage-out", "c.json", "--coverage-out=./c.json"}, {"./x"}, ""},
      {{"x", "--budgets", "1"}, {"x", "--budgets", "1"}, ""},
      // One dash is the same option, named as typed.
      {{"diff", "-budget", "45m", "x"}, {"diff", "x"}, ""},
      {{"profile", "-coverage-out", "c.json", "x"}, {"profile", "x"}, ""},
      {{"status", "-budget=5m"}, {}, "-budget does not apply to status"},
      {{"x", "---budget", "1"}, {"x", "---budget", "1"}, ""},
      {{"dpkg", "--root", "", "=x"}, {"dpkg", "--root", "", "=x"}, ""},
  };
  for (const auto& c : cases) {
    std::string word;
    auto r = takeScanFlags(c.args, &word);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().what();
      EXPECT_EQ(*r, c.kept);
    } else {
      ASSERT_FALSE(r.ok()) << c.args[0];
      EXPECT_EQ(r.error().what(), c.err);
    }
  }
  // A refusal still names the command, for its usage.
  std::string word;
  // The refused option stands before the command, so the search for the word has to go on past it
  // to reach diff.
  EXPECT_FALSE(takeScanFlags({"--budget=-5m", "diff", "--old", "a"}, &word).ok());
  EXPECT_EQ(word, "diff");
  // The options taken are process-wide: later tests of this process would
  // walk with the budget and write their coverage into the working folder.
  setWalkBudget(0);
  setCoveragePath("");
}

TEST(NearestCommand, SuggestsOnlyNearWordsFirstOfEqualsWinning) {
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"dif", "diff"}, {"hepl", "seal"}, {"xyz", ""}, {"stauts", "status"}, {"recrod", "record"},
  };
  // An empty want means that no command is near enough. From hepl to seal takes two substitutions,
  // h to s and p to a.
  for (const auto& c : cases) EXPECT_EQ(nearestCommand(c.typed), c.want) << c.typed;
  // Three edits: k to s, e to i, and a g added at the end.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace ravo::cmd
