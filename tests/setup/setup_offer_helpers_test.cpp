// The helpers of the schedule offer: the watch scope, the reach and plan
// lines, which first-picture failures fail setup, and the refusals that come
// before anything is written.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/setup/setup.h"
#include "setup/setup_io.h"
#include "testutil/tempdir.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

using setuptest::captureStdout;
using setuptest::RavoOpts;
using setuptest::runRavo;
using testutil::TempDir;

TEST(SetupScope, EndpointOnApplicationsAddsTheLaunchFolders) {
  struct Case {
    std::string system, folder, home;
    std::vector<std::string> want;
  };
  const std::vector<std::string> launch = {"/Library/LaunchAgents", "/Library/LaunchDaemons",
                                           "/Library/PrivilegedHelperTools"};
  // The order is part of the result: the given folder first, the three machine-wide launch folders
  // next, the user's own last.
  auto with = [&](const std::string& first, std::vector<std::string> extra) {
    std::vector<std::string> v{first};
    v.insert(v.end(), launch.begin(), launch.end());
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // The system name is a parameter, so the macOS rules are tested on any machine. "/Applications/"
  // and "/Applications/./" count as the same folder but keep the spelling they were given. An
  // empty home or root's /var/root adds no personal folder, and a single app inside /Applications
  // is not widened at all.
  const std::vector<Case> cases = {
      {"darwin", "/Applications", "/Users/ann", with("/Applications", {"/Users/ann/Library/LaunchAgents"})},
      {"darwin", "/Applications/", "/Users/ann", with("/Applications/", {"/Users/ann/Library/LaunchAgents"})},
      {"darwin", "/Applications/./", "", with("/Applications/./", {})},
      {"darwin", "/Applications", "/var/root", with("/Applications", {})},
      {"darwin", "/Applications/Slack.app", "/Users/ann", {"/Applications/Slack.app"}},
      {"linux", "/Applications", "/home/ann", {"/Applications"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpointScope(c.system, c.folder, c.home), c.want) << c.system << " " << c.folder << " " << c.home;
  // The spot decides too: the same folder under "source" stays alone on every platform.
  EXPECT_EQ(setupScope("source", "/Applications"), std::vector<std::string>{"/Applications"});
}

TEST(SetupScope, DescribeSaysWhichFoldersCannotBeReadYet) {
  TempDir d;
  // The second folder is never created, so one readable and one missing entry are described side
  // by side.
  const std::vector<std::string> scope = {d.path(), d.path("not yet")};
  std::vector<std::string> back;
  const std::string text = captureStdout([&] { back = describeScope(scope); });
  // The missing folder stays in the returned scope. Dropping it would mean that scheduled scans
  // never pick it up once it appears.
  EXPECT_EQ(back, scope);
  EXPECT_EQ(text, "\nWatch scope:\n  " + d.path() + "\n  " + d.path("not yet") + " (unavailable: stat " +
                      d.path("not yet") +
                      ": no such file or directory). Scheduled scans will retry and report incomplete until it is "
                      "readable.\n");
}

TEST(SetupLines, ReachAndPlan) {
  // These helpers are called directly, not through captureStdout, which would otherwise have
  // turned colour off.
  testing::SetColour(false);
  // The wording depends on the effective user, so the test picks its expectations at run time and
  // passes both as root and as an ordinary account.
  const bool root = geteuid() == 0;
  const std::string runsAs = root ? "runs as  root, because you started this as root" : "runs as  you, ";
  std::vector<std::string> cron = reachLines("cron", "/srv/x");
  // Stops the test if the count is off, because the lines below index up to 6.
  ASSERT_EQ(cron.size(), 7u);
  EXPECT_EQ(cron[0], "reads    /srv/x, and nothing else on this machine");
  EXPECT_EQ(cron[1], "writes   four plain text files, all listed after you say yes");
  EXPECT_EQ(cron[2].rfind(runsAs, 0), 0u) << cron[2];
  EXPECT_EQ(cron[3], root ? "lives in /etc/cron.d, because you started this as root. Every other job is left alone"
                          : "lives in your own crontab. Every other line in it is left alone");
  EXPECT_EQ(cron[4], "never    opens a network connection, or reads a credential");
  EXPECT_EQ(cron[5], "never    runs anything it finds in the folder it is watching");
  EXPECT_EQ(cron[6], "ravo setup --remove deletes all of it");
  // A runner without words of its own has no "lives in" line.
  EXPECT_EQ(reachLines("nothing", "/srv/x").size(), 6u);

  SetupFlags f;
  EXPECT_TRUE(planLines(f).empty());
  f.team = "tok";
  f.to = "/mnt/fleet share";
  // The destination holds a blank and is quoted, and the token does not appear in the line.
  EXPECT_EQ(planLines(f),
            std::vector<std::string>{"Join the fleet and write this machine's receipts to \"/mnt/fleet share\"."});
  EXPECT_EQ(everyWords("12h"), "twice a day");
  // An interval without a phrase of its own falls back to "every" and the value as given; this
  // helper does not check that setup would accept it.
  EXPECT_EQ(everyWords("5m"), "every 5m");
}

TEST(SetupLines, OnlyATimeOutSparesSetup) {
  EXPECT_FALSE(setupFailedOn(walk::ErrRanOut()));
  // The time-out is still recognised when another error is wrapped around it.
  EXPECT_FALSE(setupFailedOn(Error::Wrap("first look", walk::ErrRanOut())));
  // Same words as the time-out but built as a separate error, so it does fail setup: the decision
  // rests on the error's identity, not on its text.
  EXPECT_TRUE(setupFailedOn(Error("the walk ran out of time before reading everything; this run gives no verdict")));
  EXPECT_TRUE(setupFailedOn(Error("cannot read /x")));
}

TEST(SetupOfferCli, RefusalsBeforeAnythingIsWritten) {
  TempDir d;
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  // "5m" is a well-formed interval that is not on the list. The launchd case expects a machine
  // without that job runner. The last folder is never created, so the refusal carries the reason
  // from stat.
  const std::vector<Case> cases = {
      {{"--path=" + d.path(), "--every=5m"}, "ravo: --every takes one of 15m, 30m, 1h, 6h, 12h, 24h\n"},
      {{"--path=" + d.path(), "--schedule=launchd"}, "ravo: this machine has no job runner called \"launchd\"\n"},
      {{"--path=" + d.path("gone")},
       "ravo: cannot read " + d.path("gone") + ", so there is nothing to watch: stat " + d.path("gone") +
           ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The spot is one that can be scheduled, and --yes needs no answers, so every case gets as far
    // as its own refusal.
    std::vector<std::string> args = {"setup", "--where=distribution", "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    setuptest::RavoRun r = runRavo(args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Also checks standard output, so a run that reported a schedule and then failed would not
    // pass as a refusal.
    EXPECT_EQ(r.out.find("SCHEDULED"), std::string::npos);
  }
}

}  // namespace
}  // namespace ravo::cmd
