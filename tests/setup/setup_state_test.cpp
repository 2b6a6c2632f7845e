// The setup state: its file, where it lies, how setup --status shows it, and
// the fleet step's refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/setup/setup.h"
#include "cmd/setup/state.h"
#include "setup/setup_io.h"
#include "store/record.h"
#include "testutil/tempdir.h"

namespace ravo::cmd {
namespace {

using setuptest::captureStdout;
using testutil::TempDir;

// Puts the machine folder and the home folder somewhere for one test.
struct Places {
  TempDir d;
  std::string home = d.path("home");
  // Only home is made here. The machine folder is just named, as d.path("machine") when the
  // argument is empty, so a test can see whether the code under test creates it.
  Places(const std::string& machine) {
    std::filesystem::create_directories(home);
    store::testing::SetMachineDir(machine.empty() ? d.path("machine") : machine);
    store::testing::SetHomeDir(&home);
  }
  // The body runs before home and d are destroyed, so both overrides are withdrawn while the
  // string and the folder they name still exist.
  ~Places() {
    store::testing::SetMachineDir("");
    store::testing::SetHomeDir(nullptr);
  }
};

TEST(SetupState, FileTextAndRoundTrip) {
  SetupState s;
  // 1765800000 seconds come out as noon UTC and 120000000 nanoseconds as the .12 in the text
  // below. The third value, 3600, does not move the written hour: it stays 12:00 with a Z.
  s.when = Time{1765800000, 120000000, 3600};
  s.target = "/srv/a b";
  s.every = "6h";
  s.fleet.done = true;
  s.schedule.why = "cron said <no>";
  s.retry = "ravo setup --where=source --path=\"/srv/a b\" --every=6h --schedule=cron --yes";
  const std::string text = encodeSetupState(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"when\": \"2025-12-15T12:00:00.12Z\",\n"
            "  \"target\": \"/srv/a b\",\n"
            "  \"every\": \"6h\",\n"
            "  \"fleet\": {\n"
            "    \"done\": true\n"
            "  },\n"
            "  \"schedule\": {\n"
            "    \"done\": false,\n"
            "    \"why\": \"cron said \\u003cno\\u003e\"\n"
            "  },\n"
            "  \"retry\": \"ravo setup --where=source --path=\\\"/srv/a b\\\" --every=6h --schedule=cron --yes\"\n"
            "}\n");
  auto back = decodeSetupState(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->when, s.when);
  EXPECT_EQ(back->target, s.target);
  EXPECT_EQ(back->schedule.why, s.schedule.why);
  EXPECT_TRUE(back->fleet.done);
  EXPECT_FALSE(back->complete());

  // Keys differing only in case are read; a value of the wrong type is no state.
  auto folded = decodeSetupState(R"({"WHEN":"2026-01-02T03:04:05Z","Fleet":{"DONE":true},"schedule":{"done":true},"x":1})");
  // The keys target, every and retry are absent and x is unknown, yet the text decodes. complete()
  // needs both steps done: above, a false schedule.done was enough to deny it.
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->complete());
  EXPECT_FALSE(decodeSetupState(R"({"fleet":{"done":"yes"}})"));
  EXPECT_FALSE(decodeSetupState(R"({"when":"yesterday"})"));
  EXPECT_FALSE(decodeSetupState(""));
  EXPECT_FALSE(decodeSetupState("[]"));
}

TEST(SetupState, LiesInTheMachineFolderElseTheUsersElseNowhere) {
  {
    Places p("");
    EXPECT_EQ(setupStatePath(), p.d.path("machine") + "/setup-state.json");
    SetupState s;
    // Places made no machine folder, so the save has to create it. It also fills in s.when, unset
    // until now, in the caller's own object.
    ASSERT_TRUE(saveSetupState(s));
    struct stat st {};
    ASSERT_EQ(::stat(setupStatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(s.when.IsZero());
    EXPECT_TRUE(loadSetupState());
  }
  {
    // A machine folder that cannot be made: the per-user folder.
    TempDir blocker;
    // A regular file stands where a parent folder is needed, so making the folder fails even for
    // root, whom permission bits would not stop.
    blocker.write("file", "x");
    Places p(blocker.path("file") + "/ravo");
    EXPECT_EQ(setupStatePath(), p.home + "/.ravo/setup-state.json");
    SetupState s;
    ASSERT_TRUE(saveSetupState(s));
    EXPECT_TRUE(std::filesystem::exists(p.home + "/.ravo/setup-state.json"));
  }
  {
    // Neither: nothing is written, least of all into the working folder.
    TempDir blocker, work;
    blocker.write("file", "x");
    store::testing::SetMachineDir(blocker.path("file") + "/ravo");
    const std::string none;
    store::testing::SetHomeDir(&none);
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    SetupState s;
    EXPECT_FALSE(saveSetupState(s));
    EXPECT_FALSE(loadSetupState());
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
    // No Places guards this block, so the settings are put back by hand, and the working folder is
    // left before work is removed. The checks above are EXPECT rather than ASSERT, so a failure
    // still gets here.
    std::filesystem::current_path(before);
    store::testing::SetMachineDir("");
    store::testing::SetHomeDir(nullptr);
  }
}

TEST(SetupState, StatusShowsHowFarTheLastInstallGot) {
  Places p("");
  // Nothing saved, or an empty file: nothing shown.
  EXPECT_EQ(captureStdout([] { printSetupState(); }), "");
  std::filesystem::create_directories(p.d.path("machine"));
  p.d.write("machine/setup-state.json", "");
  EXPECT_EQ(captureStdout([] { printSetupState(); }), "");

  SetupState s;
  s.target = "/srv/x";
  s.every = "12h";
  // The message ends in a raw escape sequence that would clear a terminal. The expected output
  // below has the escape byte spelled out as the text \x1b instead.
  s.fleet.why = "the machine did not join the fleet, and nothing was scheduled: bad token\x1b[2J";
  s.retry = "ravo setup --where=endpoint --path=/srv/x --every=12h --schedule=cron --team=<token> --to=/r --yes";
  ASSERT_TRUE(saveSetupState(s));
  const std::string started = stampText(s.when);
  // The schedule step has neither done nor why, which is shown as "not reached". started is taken
  // after the save, because the save sets s.when.
  EXPECT_EQ(captureStdout([] { printSetupState(); }),
            "\n  Last install did not finish\n"
            "    started        " + started + "\n"
            "    fleet          the machine did not join the fleet, and nothing was scheduled: bad token\\x1b[2J\n"
            "    schedule       not reached\n"
            "\n    finish it with:\n"
            "    " + s.retry + "\n");

  s.fleet = {true, ""};
  s.schedule = {true, ""};
  ASSERT_TRUE(saveSetupState(s));
  EXPECT_EQ(captureStdout([] { printSetupState(); }),
            "\n  Last install\n    finished       " + stampText(s.when) + "\n");
}

// setup --status is a query: finding the state makes no folder and no file.
TEST(SetupState, StatusMakesNothingToFindTheState) {
  Places p("");
  const std::string machine = p.d.path("machine");
  EXPECT_EQ(captureStdout([] { EXPECT_TRUE(schedStatus()); }).find("Last install"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(machine));
  EXPECT_TRUE(std::filesystem::is_empty(p.home));
  // What a save put in the machine folder is what it then shows.
  SetupState s;
  s.fleet.done = s.schedule.done = true;
  ASSERT_TRUE(saveSetupState(s));
  EXPECT_NE(captureStdout([] { EXPECT_TRUE(schedStatus()); }).find("\n  Last install\n"), std::string::npos);
}

TEST(SetupState, StampIsDayMonthYearAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 1773065100 is 50700 seconds into its UTC day, which is 14 hours and 5 minutes. The day of the
  // month has no leading zero.
  EXPECT_EQ(stampText(Time{1773065100, 0, 0}), "9 Mar 2026 14:05");
}

TEST(SetupFleet, StepRefusesWhatCannotJoin) {
  SetupFlags f;
  EXPECT_TRUE(applyFleet(f));  // no token: nothing to do
  f.team = "t0ken";
  f.to = "  \t";
  Status st = applyFleet(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "--team needs --to: the folder this machine writes its receipts into");

  TempDir d;
  std::string home = d.path("home");
  store::testing::SetHomeDir(&home);
  f.to = d.path("receipts");
  std::string printed = captureStdout([&] { st = applyFleet(f); });
  // The override is withdrawn before the ASSERT below, which would leave the test early and keep a
  // pointer to a local string in place.
  store::testing::SetHomeDir(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what().rfind("the machine did not join the fleet, and nothing was scheduled: ", 0), 0u)
      << st.error().what();
  EXPECT_EQ(printed.find("t0ken"), std::string::npos);
}

TEST(SetupFleet, QuestionWithAnEmptyFolderLeavesNoToken) {
  struct Case {
    std::string input;
    std::string team, to;
  };
  // Token and folder are kept or dropped together: "2\ntok\n\n" answers the token but not the
  // folder, and both fields stay empty. Input that ends early counts as no answer, and "/r x"
  // keeps its space.
  const Case cases[] = {
      {"", "", ""},
      {"1\n", "", ""},
      {"2\n\n", "", ""},
      {"2\ntok\n\n", "", ""},
      {"2\ntok\n/r x\n", "tok", "/r x"},
  };
  for (const auto& c : cases) {
    setuptest::feedStdin(c.input);
    SetupFlags f;
    std::string printed = captureStdout([&] { askFleet(f); });
    EXPECT_EQ(f.team, c.team) << c.input;
    EXPECT_EQ(f.to, c.to) << c.input;
    EXPECT_NE(printed.find("   2. Yes, I have a join token from 'ravo team token'.\n"), std::string::npos);
  }
  // A token already given asks nothing.
  setuptest::feedStdin("2\nother\n/x\n");
  SetupFlags given;
  given.team = "tok";
  EXPECT_EQ(captureStdout([&] { askFleet(given); }), "");
  EXPECT_EQ(given.team, "tok");
}

}  // namespace
}  // namespace ravo::cmd
