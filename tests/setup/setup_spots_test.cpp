// setup's words, the menu of spots and the spot pages, compared whole with
// colour off.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/console/flags.h"
#include "cmd/setup/setup.h"
#include "setup/setup_io.h"
#include "testutil/tempdir.h"

namespace ravo::cmd {
namespace {

using setuptest::captureStdout;
using setuptest::feedStdin;
using testutil::TempDir;

// The line under a page title: two blanks and 68 box-drawing characters, 70 columns in all. The
// character takes three bytes in UTF-8, so the std::string constructor that repeats a single char
// cannot build it.
const std::string kRule = "  " + [] {
  std::string r;
  for (int i = 0; i < 68; ++i) r += "\u2500";
  return r;
}() + "\n";

// One command line and what readSetupFlags should make of it. Rows that should succeed leave err
// out. When it is set, mode holds the help error's text, or the refusal without the "ravo: " in
// front.
struct FlagCase {
  std::vector<std::string> args;
  std::string mode;   // expected mode word, or the error text when err is set
  bool err = false;
};

TEST(SetupFlags, ReadsItsWordsAsEveryCommandDoes) {
  // The rows fix rules that are easy to break. One dash or two, a value after "=" or as the next
  // word, and a repeat with the same value are all accepted; two different values for one option
  // are refused. Two mode words are refused too, named in a fixed order: "--status", "--list" is
  // reported as "--list" and "--status". Help wins over an unknown option that follows it.
  const std::vector<FlagCase> cases = {
      {{}, ""},
      {{"--where", "source"}, ""},
      {{"-where=source", "--yes=true"}, ""},
      {{"--remove", "-y"}, "--remove"},
      {{"--status", "--status"}, "--status"},
      {{"-h"}, "flag: help requested", true},
      {{"--help", "--bogus"}, "flag: help requested", true},
      // Refused by name, with the usage: nothing is dropped.
      {{"source"}, "unexpected word \"source\": ravo setup takes only options", true},
      {{"--path=/x", "/some folder"}, "unexpected word \"/some folder\": ravo setup takes only options", true},
      {{"--bogus"}, "unknown option \"--bogus\"", true},
      {{"--status", "--list"}, "options \"--list\" and \"--status\" cannot be given together", true},
      {{"--remove", "--status", "--yes"}, "options \"--status\" and \"--remove\" cannot be given together", true},
      {{"--every=1h", "--every", "6h"}, "option \"--every\" was given twice, with two different values", true},
  };
  for (const auto& c : cases) {
    SetupFlags f;
    Result<std::string> mode = std::string();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around the same call, since which of them gets the usage is part
    // of the result.
    const std::string shown = captureStdout([&] { mode = readSetupFlags(f, c.args); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string label = ::testing::PrintToString(c.args);
    // Help comes back as an error too, so it is told apart by its kind. The comparison below works
    // in both directions: help must print the usage on standard output, and the other rows must
    // not.
    const bool help = !mode && Is(mode.error(), ErrHelp());
    // A help request prints the usage on standard output, a refusal its line
    // and the usage on standard error.
    EXPECT_EQ(shown.rfind("Usage:\n  ravo setup [--where=<spot>]", 0) == 0, help) << shown;
    EXPECT_EQ(!mode, c.err) << label;
    if (mode) {
      EXPECT_EQ(*mode, c.mode) << label;
    } else if (help) {
      EXPECT_EQ(mode.error().what(), c.mode) << label;
    } else {
      EXPECT_TRUE(Is(mode.error(), ErrUsage())) << label;
      // For {"source"} standard error must begin with the line "ravo: unexpected word "source":
      // ravo setup takes only options", then a blank line and the usage. Only the beginning is
      // compared, so the rest of the usage may change.
      EXPECT_EQ(err.rfind("ravo: " + c.mode + "\n\nUsage:\n  ravo setup", 0), 0u) << label << "\n" << err;
    }
  }
  // The table checks just the mode word, so this looks at where a value given as a separate word
  // ends up.
  SetupFlags f;
  ASSERT_TRUE(readSetupFlags(f, {"--where", "source"}));
  EXPECT_EQ(f.where, "source");
}

TEST(SetupFlags, FillsTheRecord) {
  SetupFlags f;
  // Covers the awkward values in one go: a blank inside the path, a second "=" in the token and an
  // empty --to.
  auto mode = readSetupFlags(f, {"--where=endpoint", "--path=/a b", "--every=1h", "--team=tok=en", "--to=",
                                 "--witness=/w", "-y", "--no-first-scan", "--no-sudo"});
  ASSERT_TRUE(mode);
  EXPECT_EQ(f.where, "endpoint");
  EXPECT_EQ(f.path, "/a b");
  EXPECT_EQ(f.every, "1h");
  EXPECT_EQ(f.team, "tok=en");  // the value is everything after the first "="
  EXPECT_EQ(f.to, "");
  EXPECT_EQ(f.witness, "/w");
  // witnessSet records that the choice was made at all, which the text alone cannot show: with
  // --no-witness below, witness is empty and witnessSet is still true.
  EXPECT_TRUE(f.witnessSet && f.yes && f.noFirstScan && f.noSudo);
  EXPECT_FALSE(f.noSchedule);

  SetupFlags g;
  ASSERT_TRUE(readSetupFlags(g, {"--no-witness", "--schedule=none"}));
  EXPECT_EQ(g.witness, "");
  EXPECT_TRUE(g.witnessSet);
  EXPECT_TRUE(g.noSchedule);  // "none" is no runner at all

  // These two options are no conflict for the reader: both are kept, so noSchedule can be true
  // beside a schedule of "cron".
  SetupFlags h;
  ASSERT_TRUE(readSetupFlags(h, {"--schedule=cron", "--no-schedule"}));
  EXPECT_EQ(h.schedule, "cron");
  EXPECT_TRUE(h.noSchedule);
  EXPECT_EQ(h.every, "12h");  // the default stays
}

// What `ask` answers for one line of input.
struct MenuCase {
  std::string input;
  std::string want;  // the key, or the error
};

TEST(SetupMenu, AnswersPickASpotOrSayWhy) {
  TempDir d;
  // The reading is lenient about what surrounds a number and strict about its range. "3x" counts
  // as 3, "+2" as 2, and blanks are skipped, but 0, 9 and -1 are refused. The long number does not
  // fit in 64 bits and must be refused too, not wrapped round or cut to a valid pick. The message
  // repeats the answer.
  const std::vector<MenuCase> cases = {
      {"1\n", "source"},
      {"3x\n", "build"},
      {"  8  \n", "suspect"},
      {"+2\n", "dependencies"},
      {"0\n", "\"0\" is not one of the numbers above"},
      {"9\n", "\"9\" is not one of the numbers above"},
      {"x\n", "\"x\" is not one of the numbers above"},
      {"-1\n", "\"-1\" is not one of the numbers above"},
      {"100000000000000000001\n", "\"100000000000000000001\" is not one of the numbers above"},
      {"\n", ""},
      {"", ""},  // the end of input picks nothing and is no error
  };
  for (const auto& c : cases) {
    feedStdin(c.input);
    // Begins as an error so that a call that never assigned it cannot pass for the empty answer.
    Result<std::string> got = Error("not run");
    std::string page = captureStdout([&] { got = ask(d.path()); });
    EXPECT_EQ(got ? *got : got.error().what(), c.want) << "input " << c.input;
    if (c.want.empty()) {
      // Without an answer the prompt's line is still open, so ask has to end it, or whatever is
      // printed next would follow on the same line.
      EXPECT_EQ(page.substr(page.size() - 3), ": \n") << "a line break after no answer";
    }
  }
}

TEST(SetupMenu, MarksWhatItFoundHere) {
  TempDir d;
  d.write(".git", "gitdir: elsewhere\n");  // a work tree's .git file counts
  std::filesystem::create_directories(d.path("node_modules"));
  feedStdin("\n");
  std::string page = captureStdout([&] { (void)ask(d.path()); });
  // /Applications exists on macOS whatever the test folder holds, so the expected mark for spot 6
  // depends on the machine running the test.
  const std::string endpointMark = std::filesystem::is_directory("/Applications") ? "*" : " ";
  // The mark has a column of its own before the number, filled with a blank when nothing was
  // found, so the titles stay lined up. Spots 1 and 2 are marked because of the .git file and the
  // node_modules folder made above.
  const std::string want =
      "\n  What are you putting ravo on?\n\n"
      "   * 1. My own code, before I push it\n"
      "        a developer machine or a git checkout\n"
      "   * 2. The packages my project pulls in\n"
      "        node_modules, site-packages, vendor, or the equivalent\n"
      "     3. A build pipeline or CI runner\n"
      "        GitHub Actions, GitLab, Jenkins, Azure, a build server\n"
      "     4. The package I am about to publish\n"
      "        a tarball, a wheel, a .deb, an installer, a container image\n"
      "     5. The release sitting on my download server\n"
      "        a release server, a mirror, an internal registry\n"
      "   " + endpointMark + " 6. Software already installed on this machine\n"
      "        a laptop, a workstation, a server, a customer endpoint\n"
      "     7. An air-gapped or OT network\n"
      "        a plant network, an isolated segment, an edge device\n"
      "     8. I think something is already wrong, right now\n"
      "        an incident, a suspected compromise\n"
      "\n  * means it found something like that here\n"
      "\n  Pick a number, or press enter to stop: \n";
  EXPECT_EQ(page, want);
}

TEST(SetupGuess, CandidatesInOrderAndOnlyFolders) {
  TempDir d;
  const Spot* deps = findSpot("dependencies");
  const Spot* build = findSpot("build");
  ASSERT_TRUE(deps && build);
  // With no candidate present, guess still names a folder, here node_modules, and found tells the
  // caller that it is only a suggestion.
  EXPECT_EQ(deps->guess(d.path()).folder, d.path("node_modules"));
  EXPECT_FALSE(deps->guess(d.path()).found);
  // A plain file with the right name must not count: node_modules is passed over, and .venv/lib, a
  // real folder, is taken.
  d.write("node_modules", "a file, not a folder");
  std::filesystem::create_directories(d.path(".venv/lib"));
  EXPECT_EQ(deps->guess(d.path()).folder, d.path(".venv/lib"));
  EXPECT_TRUE(deps->guess(d.path()).found);
  // bin is made before out, yet out is the answer: the order of the candidates decides, not which
  // folder was there first.
  std::filesystem::create_directories(d.path("bin"));
  std::filesystem::create_directories(d.path("out"));
  EXPECT_EQ(build->guess(d.path()).folder, d.path("out"));
  EXPECT_FALSE(findSpot("source")->guess(d.path()).found);
  EXPECT_EQ(findSpot("Source"), nullptr);
}

// Returns a spot's page and its further advice as one text, in the order they are printed, so a
// test can compare it whole. An unknown key gives a short text that fails the comparison readably,
// where following the null pointer could crash the test program.
std::string page(const std::string& workdir, const std::string& key) {
  const Spot* s = findSpot(key);
  if (!s) return "no spot " + key;
  return captureStdout([&] {
    show(workdir, *s);
    showFurther(*s);
  });
}

TEST(SetupPages, SourceWithAGitFile) {
  // A width taken from the environment could change the layout that is compared, so COLUMNS is
  // removed first. The other page tests do the same.
  unsetenv("COLUMNS");
  TempDir d;
  d.write(".git", "gitdir: x\n");
  // The .git file turns the guess into a find, so the page has no line calling the path a guess.
  EXPECT_EQ(page(d.path(), "source"),
            "\n  My own code, before I push it\n" + kRule +
                "\n  What it compares against\n"
                "  the last time you looked, or the last commit. Git already keeps every\n"
                "  earlier version, so nothing extra is needed.\n"
                "\n  Run this\n\n"
                "      ravo " + d.path() + "\n"
                "\n  Worth knowing\n"
                "  Run it before you push. It reports a build file or an AI instruction\n"
                "  file that gained a capability since the last time you looked.\n"
                "\n"
                "  To compare two commits instead, check the old one out somewhere and use:\n"
                "      ravo diff --old <the old checkout> --new <this one>\n"
                "\n  The first run\n"
                "  It has nothing to compare against, so it gives no verdict and exits 3.\n"
                "  That is not a warning. Run it again after the next change.\n"
                "\n");
}

TEST(SetupPages, BuildWithItsAdvice) {
  unsetenv("COLUMNS");
  TempDir d;
  // The folder holds no build output, so the page falls back to dist and says that the path is a
  // guess, although nothing by that name exists.
  const std::string text = page(d.path(), "build");
  EXPECT_EQ(text,
            "\n  A build pipeline or CI runner\n" + kRule +
                "\n  What it compares against\n"
                "  the last release, from your artifact store. A throwaway runner has no\n"
                "  memory, so hand it the old copy directly.\n"
                "\n  Run this\n\n"
                "      ravo diff --old <the last release you shipped> --new " + d.path("dist") + "\n"
                "\n  that path is a guess. Point it wherever the software really is.\n"
                "\n  Worth knowing\n"
                "  A fresh container has no history, so do NOT rely on the memory here.\n"
                "  Pull your last release out of the artifact store and pass it as --old.\n"
                "\n"
                "  Exit codes, so the pipeline can decide:\n"
                "      0   compared, nothing gained a capability. Carry on.\n"
                "      1   compared, something is worth reading. Stop the build.\n"
                "      3   nothing to compare against. You did not pass --old.\n"
                "\n"
                "  What to do here\n"
                "  A pipeline runs when you push, so there is no clock to hang it on.\n"
                "  Add it as a step instead. In GitHub Actions:\n"
                "\n"
                "      - name: check what arrived\n"
                "        run: |\n"
                "          curl -fsSLo ravo.tar.gz https://ravostead.example/download/ravo-0.2.0-linux-amd64.tar.gz\n"
                "          echo \"<its SHA-256 from the release page>  ravo.tar.gz\" | sha256sum -c -\n"
                "          tar -xzf ravo.tar.gz ravo && sudo install -m 755 ravo /usr/local/bin/ravo\n"
                "          ravo diff --old previous-release --new dist\n"
                "\n"
                "  Any other system is the same: fetch it, check its SHA-256, install it,\n"
                "  then run it.\n"
                "  Exit 1 stops the build.\n"
                "\n");
  // The advice never pipes a download into a shell.
  EXPECT_EQ(text.find("| sh\n"), std::string::npos);
  // The search texts leave room for the advice's own pipe: it contains "| sha256sum", which "| sh"
  // without the line break in the check above would match.
  EXPECT_EQ(text.find("| bash"), std::string::npos);
}

TEST(SetupPages, AirgapQuotesAFolderWithABlank) {
  unsetenv("COLUMNS");
  TempDir d;
  // With a blank in it the path must be quoted in both commands, or the shell would split it into
  // two words. The source page shows the other side: its path has no blank and is printed bare.
  const std::string w = d.path("my folder");
  std::filesystem::create_directories(w);
  EXPECT_EQ(page(w, "airgap"),
            "\n  An air-gapped or OT network\n" + kRule +
                "\n  What it compares against\n"
                "  the same folder, the last time ravo looked, or the media the update\n"
                "  arrived on.\n"
                "\n  Run this\n\n"
                "      ravo \"" + w + "\"\n"
                "\n"
                "      # and for an update that arrived on removable media:\n"
                "      ravo diff --old \"" + w + "\" --new <the folder on the media>\n"
                "\n  that path is a guess. Point it wherever the software really is.\n"
                "\n  Worth knowing\n"
                "  ravo never opens a network connection, so nothing changes here.\n"
                "\n"
                "  Check the update on the media BEFORE you copy it across. That is the\n"
                "  one moment where you hold both versions at once.\n"
                "\n  The first run\n"
                "  It has nothing to compare against, so it gives no verdict and exits 3.\n"
                "  That is not a warning. Run it again after the next change.\n"
                "\n");
}

TEST(SetupPages, SuspectWithItsAdvice) {
  unsetenv("COLUMNS");
  TempDir d;
  // This spot takes no schedule, so the page closes with advice of its own. It has no section on
  // the first run either, since profile judges one copy without any history.
  EXPECT_EQ(page(d.path(), "suspect"),
            "\n  I think something is already wrong, right now\n" + kRule +
                "\n  What it compares against\n"
                "  nothing. You have no history and cannot wait for the next release.\n"
                "\n  Run this\n\n"
                "      ravo profile --artifact " + d.path() + "\n"
                "\n"
                "      # if you kept older copies, this is stronger:\n"
                "      ravo timeline <oldest> <older> <newest>\n"
                "\n  that path is a guess. Point it wherever the software really is.\n"
                "\n  Worth knowing\n"
                "  profile reads one copy on its own and lists what inside it can act.\n"
                "  It never returns an alarm, because nothing was compared.\n"
                "\n"
                "  timeline walks several versions and says when each capability first\n"
                "  appeared. That answers which release it arrived in.\n"
                "\n"
                "  What to do here\n"
                "  This is one look, right now, so there is nothing to schedule.\n"
                "\n"
                "  When you are through it, run 'ravo setup' again and pick the machine or\n"
                "  the release server. That puts a check on a clock, so the next one is\n"
                "  found in hours instead of months.\n"
                "\n");
}

TEST(SetupPages, GuessLineAndControlBytes) {
  unsetenv("COLUMNS");
  TempDir d;
  const std::string guess = "that path is a guess";
  // distribution, airgap and suspect always guess, unless the folder holds "<".
  for (const char* key : {"distribution", "airgap", "suspect"}) {
    EXPECT_NE(page(d.path(), key).find(guess), std::string::npos) << key;
    // The pages use angle brackets for parts the reader fills in, such as <the old checkout>, and
    // a "<" in the folder name is enough to leave the guess line out. Putting the key in the name
    // gives each round its own folder.
    const std::string odd = d.path(std::string("a<b-") + key);
    std::filesystem::create_directories(odd);
    EXPECT_EQ(page(odd, key).find(guess), std::string::npos) << key;
  }
  // A folder name cannot move the cursor.
  const std::string nasty = d.path("x\x1b[2Jy");
  std::filesystem::create_directories(nasty);
  const std::string text = page(nasty, "distribution");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The ESC byte is shown as the four characters \x1b, so the name stays recognisable, and the
  // single quote after it closes the quoted path.
  EXPECT_NE(text.find("x\\x1b[2Jy' <a name for this release>"), std::string::npos) << text;
  // Spots that take a schedule have no advice of their own.
  for (const Spot& s : spots()) EXPECT_EQ(s.schedulable, s.further.empty()) << s.key;
}

}  // namespace
}  // namespace ravo::cmd
