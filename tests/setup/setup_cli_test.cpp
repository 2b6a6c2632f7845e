// `ravo setup` as a user runs it, before anything is installed: the list, the
// refusals, the pages, the witness folder and the empty status. The ravo it
// starts shares the test's private records (testutil/isolate.cpp).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/setup_io.h"
#include "testutil/tempdir.h"

namespace ravo {
namespace {

using setuptest::RavoOpts;
using setuptest::RavoRun;
using setuptest::runRavo;
using testutil::TempDir;

// Puts exit code and both streams into the failure message, because a wrong exit code is usually
// explained by standard error.
std::string show(const RavoRun& r) { return "exit " + std::to_string(r.code) + "\nout:\n" + r.out + "\nerr:\n" + r.err; }

// The whole table is compared, blanks at the line ends included: the description column is padded
// even where no "no schedule" follows.
TEST(SetupCli, ListIsTheEightSpots) {
  RavoRun r = runRavo({"setup", "--list"});
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(r.out,
            "  source         My own code, before I push it                          \n"
            "  dependencies   The packages my project pulls in                       \n"
            "  build          A build pipeline or CI runner                        no schedule\n"
            "  packaging      The package I am about to publish                    no schedule\n"
            "  distribution   The release sitting on my download server              \n"
            "  endpoint       Software already installed on this machine             \n"
            "  airgap         An air-gapped or OT network                            \n"
            "  suspect        I think something is already wrong, right now        no schedule\n");
  EXPECT_EQ(r.err, "");
}

struct CliCase {
  std::vector<std::string> args;
  // Without a value the child still gets a pipe, only an empty one, so it reads end of input at
  // once instead of waiting.
  std::optional<std::string> input;
  int code;
  // An empty string is found at position 0 of any output, which is why it accepts everything.
  std::string out;  // a part of standard output ("" : anything)
  std::string err;  // standard error, whole
};

TEST(SetupCli, RoutesAndRefusals) {
  TempDir work;
  const std::string needsWhere =
      "ravo: setup needs --where=<spot> when --yes says nobody is there to answer, run 'ravo setup --list' to see "
      "them\n";
  // --yes with --no-schedule alone needs no spot and succeeds, but adding --path or asking for a
  // schedule makes the spot required. At the prompt "3x" counts as 3, the third row of the list
  // (build), while "0" is refused with code 2. End of input at the prompt is a normal stop with
  // code 0.
  const std::vector<CliCase> cases = {
      {{"setup", "--yes"}, std::nullopt, 2, "", needsWhere},
      {{"setup", "--yes", "--no-schedule", "--path=/x"}, std::nullopt, 2, "", needsWhere},
      {{"setup", "--yes", "--schedule=cron"}, std::nullopt, 2, "", needsWhere},
      {{"setup", "--yes", "--no-schedule"}, std::nullopt, 0, "", ""},
      {{"setup", "--where=nope"}, std::nullopt, 2, "",
       "ravo: no such spot \"nope\". Run 'ravo setup --list' to see them\n"},
      {{"setup", "--where=build"}, std::nullopt, 0, "  What to do here\n", ""},
      {{"setup", "--where=source"}, std::nullopt, 0,
       "  No schedule installed\n"
       "  Nothing is reading the questions, so nothing was written. To install it\n"
       "  unattended, add --yes and, if you do not want the folder guessed,\n"
       "  --path.\n"
       "\n"
       "    ravo setup --where=source --path=<folder> --every=12h --yes\n\n",
       ""},
      {{"setup", "--where=endpoint", "--schedule=none"}, std::nullopt, 0, "", ""},
      {{"setup"}, std::string("3x\n"), 0, "  A build pipeline or CI runner\n", ""},
      {{"setup"}, std::string("0\n"), 2, "", "ravo: \"0\" is not one of the numbers above\n"},
      {{"setup"}, std::nullopt, 0, "Pick a number, or press enter to stop: \n", ""},
  };
  for (const auto& c : cases) {
    RavoOpts o;
    o.input = c.input;
    // An empty folder of its own keeps the result independent of where the tests are started.
    o.cwd = work.path();
    RavoRun r = runRavo(c.args, o);
    const std::string label = ::testing::PrintToString(c.args) + " " + c.input.value_or("(no input)");
    EXPECT_EQ(r.code, c.code) << label << "\n" << show(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << label << "\n" << show(r);
    // Standard error is compared whole, so a stray warning in a successful run fails the case too.
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(SetupCli, PagesStopWhereTheyShould) {
  TempDir work;
  RavoOpts o;
  o.cwd = work.path();
  // A schedulable spot with no schedule shows its page and nothing after it.
  RavoRun page = runRavo({"setup", "--where=source", "--no-schedule"}, o);
  EXPECT_EQ(page.code, 0);
  const std::string tail = "  That is not a warning. Run it again after the next change.\n\n";
  // Has to stop the test: the subtraction below is unsigned, and with a shorter output it would
  // wrap to a huge position and make substr throw.
  ASSERT_GE(page.out.size(), tail.size());
  EXPECT_EQ(page.out.substr(page.out.size() - tail.size()), tail) << page.out;
  // A spot without a schedule asks nothing, also with input waiting.
  o.input = "y\n";
  RavoRun build = runRavo({"setup", "--where=build"}, o);
  EXPECT_EQ(build.code, 0);
  // The waiting "y" would accept an install question if one were asked, so its absence is checked
  // on the page itself.
  EXPECT_EQ(build.out.find("Install it?"), std::string::npos);
}

// With --path the page's "Run this" line names that folder, the one the
// schedule is for, and pasted into a shell it checks that folder: a first
// run (3), then a second with nothing changed (0). The name holds a blank
// and a "$", which the shell must not read.
TEST(SetupCli, RunThisNamesTheGivenFolderAndRunsAsPasted) {
  TempDir work;
  // The absolute form of the folder. The option below gets the relative "my $app", and the page
  // must print this full path.
  const std::string app = work.path("my $app");
  work.write("my $app/run.sh", "#!/bin/sh\necho hi\n", 0755);
  testutil::RunOptions o;
  o.inheritEnv = true;
  // A name without "=" removes the variable, so the pasted run gets the same plain, unsized output
  // settings as runRavo uses.
  o.env = {"NO_COLOR=1", "COLUMNS"};
  o.cwd = work.path();
  // Only the first pasted command finds no record of the folder. The three spots share one folder,
  // so source expects 3, and dependencies and endpoint then expect 0.
  int expect = 3;
  for (const char* where : {"source", "dependencies", "endpoint"}) {
    RavoOpts ro;
    ro.cwd = work.path();
    RavoRun r = runRavo({"setup", std::string("--where=") + where, "--path=my $app"}, ro);
    ASSERT_EQ(r.code, 0) << where << "\n" << show(r);
    const std::string head = "  Run this\n\n      ";
    const size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts out the single line after the heading: it starts at at + head.size() and its length is
    // the position of the next newline minus that start.
    const std::string line = r.out.substr(at + head.size(), r.out.find('\n', at + head.size()) - at - head.size());
    // Single quotes are needed here. Inside double quotes the shell would still replace $app and
    // the command would look at another folder.
    EXPECT_EQ(line, "ravo '" + app + "'") << where;
    testutil::ChildOutput pasted = testutil::Paste(line, o);
    EXPECT_EQ(pasted.code, expect) << where << ": " << line << "\n" << pasted.out << pasted.err;
    expect = 0;
  }
}

TEST(SetupCli, WitnessFolderAndTheEmptyStatus) {
  TempDir d;
  const std::string w = d.path("copies");
  // The tests share one set of records, so a witness folder left by an earlier run is cleared
  // before the exact status text is compared.
  ASSERT_EQ(runRavo({"setup", "--no-witness", "--yes"}).code, 0);
  RavoRun none = runRavo({"setup", "--status"});
  EXPECT_EQ(none.code, 0) << show(none);
  EXPECT_EQ(none.out, "\n  Nothing is scheduled\n  run 'ravo setup' to put a check on a clock\n\n");

  // The test never creates this folder itself; setup makes it, and the status below finds it
  // writable.
  RavoRun set = runRavo({"setup", "--witness=" + w, "--yes"});
  EXPECT_EQ(set.code, 0) << show(set);
  EXPECT_EQ(set.out, "\n  COPIES  every receipt will also be written to\n          " + w +
                         "\n          one place to collect them, and it makes the check instant\n\n");
  RavoRun ok = runRavo({"setup", "--status"});
  EXPECT_EQ(ok.code, 0) << show(ok);
  EXPECT_EQ(ok.out, "\n  Copies of every receipt\n    folder         " + w +
                        "\n    state          reachable and writable\n"
                        "\n  Nothing is scheduled\n  run 'ravo setup' to put a check on a clock\n\n");

  // The share went away: a file stands where the folder was.
  std::filesystem::remove_all(w);
  // A plain file blocks the path for every account. Taking away write permission instead would not
  // stop root.
  std::ofstream(w) << "not a folder";
  RavoRun gone = runRavo({"setup", "--status"});
  // Status fails with 1 when copies are configured but cannot be written, so a script can notice
  // it without reading the text.
  EXPECT_EQ(gone.code, 1) << show(gone);
  EXPECT_NE(gone.out.find("    state          cannot be written, so no copies are being made\n"
                          "                   a share that is not mounted, or a stick that was pulled out\n"),
            std::string::npos)
      << gone.out;

  // Switching copies off must work while the folder is still broken; otherwise there would be no
  // way out of that state.
  RavoRun off = runRavo({"setup", "--no-witness", "--yes"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "\n  off-machine copies switched off\n\n");
  // With no witness folder configured, the leftover file no longer matters and status succeeds
  // again.
  EXPECT_EQ(runRavo({"setup", "--status"}).code, 0);

  // The witness folder is changed before a later refusal.
  RavoRun late = runRavo({"setup", "--witness=" + d.path("again"), "--where=nope"});
  EXPECT_EQ(late.code, 2);
  // The command as a whole was refused with 2, yet the folder exists, which shows the witness
  // option takes effect before the spot is checked.
  EXPECT_TRUE(std::filesystem::is_directory(d.path("again")));
  // Clears the shared records again, so later tests do not find copies switched on.
  EXPECT_EQ(runRavo({"setup", "--no-witness", "--yes"}).code, 0);
}

// Removing when there is nothing to remove counts as success. The exact text holds only as long as
// no other test leaves a schedule in the shared records.
TEST(SetupCli, RemoveWithNothingScheduled) {
  RavoRun r = runRavo({"setup", "--remove"});
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(r.out, "\n  nothing is scheduled\n\n");
}

}  // namespace
}  // namespace ravo
