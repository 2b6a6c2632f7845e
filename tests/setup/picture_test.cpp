// What a schedule wrote, per job runner, and the first picture with its
// warning when the first look fails or runs out of time.
#include <gtest/gtest.h>

#include "cmd/dispatch.h"
#include "cmd/setup/picture.h"
#include "setup/watch_sandbox.h"

namespace ravo::cmd {
namespace {

using namespace watchtest;

// Fills in only what the job runners have in common. Unit, timer, watch, budget and system stay at
// their defaults, and each case adds the ones its runner uses.
Sched record(const std::string& kind) {
  Sched s;
  s.kind = kind;
  s.every = "12h";
  s.store = "/home/u/.ravo/0123456789abcdef-app";
  s.runner = s.store + "/scheduled-run.sh";
  s.log = s.store + "/scheduled.log";
  s.report = s.store + "/report.html";
  s.label = "ravo 01234567";
  return s;
}

TEST(WroteLines, EachJobRunnerNamesItsOwnFiles) {
  const std::string store = "/home/u/.ravo/0123456789abcdef-app";
  const std::string head = store + "/scheduled-run.sh   the command it runs";
  const std::vector<std::string> tail = {store + "/scheduled.log   what each run found",
                                         store + "/report.html   the latest readable report",
                                         store + "/coverage.json   full coverage lists"};
  // Fixes the order of the list: the command first, then the runner's own entries, the three
  // shared files, extra lines such as the time limit, and schedule.json last.
  auto with = [&](std::vector<std::string> middle, std::vector<std::string> end) {
    std::vector<std::string> v{head};
    v.insert(v.end(), middle.begin(), middle.end());
    v.insert(v.end(), tail.begin(), tail.end());
    v.insert(v.end(), end.begin(), end.end());
    v.push_back(store + "/schedule.json   this record");
    return v;
  };

  Sched systemd = record("systemd");
  systemd.unit = "/u/.config/systemd/user/ravo-01234567.service";
  systemd.timer = "/u/.config/systemd/user/ravo-01234567.timer";
  systemd.watch = "/u/.config/systemd/user/ravo-01234567.path";
  // A real limit adds one line, placed between the shared files and the record.
  systemd.budget = "45m0s";
  EXPECT_EQ(wroteLines(systemd), with({systemd.unit + "   the job", systemd.timer + "   when it runs",
                                       systemd.watch + "   what makes it run early"},
                                      {"time limit: 45m0s per folder"}));

  Sched launchd = record("launchd");
  launchd.unit = "/Users/u/Library/LaunchAgents/com.ravostead.watch.01234567.plist";
  // "none" adds no time limit line, and neither does the empty budget of the cron and task cases
  // below.
  launchd.budget = "none";
  EXPECT_EQ(wroteLines(launchd), with({launchd.unit + "   the job"}, {}));

  Sched cron = record("cron");
  EXPECT_EQ(wroteLines(cron), with({"a line in your crontab, marked '# ravo 01234567'"}, {}));

  Sched machineCron = record("cron");
  // The system flag together with a unit file switches the wording: the file is named as the job,
  // and the crontab line with its marker is gone.
  machineCron.system = true;
  machineCron.unit = "/etc/cron.d/ravo-01234567";
  EXPECT_EQ(wroteLines(machineCron), with({"/etc/cron.d/ravo-01234567   the job"}, {}));

  Sched task = record("schtasks");
  task.label = "ravo\\01234567";
  EXPECT_EQ(wroteLines(task), with({"a task in Task Scheduler, called ravo\\01234567"}, {}));
}

// The first picture of folder in a child, with the budget given; its
// standard output and the error it returned.
std::pair<std::string, std::string> picture(const Stage& st, const std::string& folder, int64_t budget) {
  const std::string outFile = st.path("picture-out");
  // Runs in a child because the walk budget and the redirected descriptor 1 are process-wide and
  // would carry over into later tests.
  auto got = store::testenv::inChild([&]() -> std::string {
    initStartup();
    // Nanoseconds, where 0 means no limit; it has to be set before the look starts.
    setWalkBudget(budget);
    int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, 1) != 1) return "no output file";
    Status s = firstPicture(folder);
    std::fflush(stdout);
    return s ? "ok" : s.error().what();
  });
  // The picture's text comes from the file and the error from the child's return value, so a child
  // that dies still leaves whatever it had flushed.
  return {readFile(outFile), got.value_or("crashed")};
}

TEST(FirstPicture, TakesTheFirstLookAndKeepsItsRecord) {
  Stage st;
  st.d.write("site/index.html", "<p>hi</p>\n");
  auto [out, err] = picture(st, st.path("site"), 0);
  // Having nothing earlier to compare with is the normal state of a first look and does not count
  // as a failure here.
  EXPECT_EQ(err, "ok");
  EXPECT_EQ(out.rfind("  Taking the first picture now\n  this is what it compares against from here on\n", 0), 0u)
      << out;
  EXPECT_EQ(out.find("WAIT"), std::string::npos) << out;
  // The record is a sibling of the watched folder, not inside it, so it does not become part of
  // what is watched.
  EXPECT_TRUE(fs::exists(st.path(".ravo"))) << "no record beside the folder";
}

TEST(FirstPicture, AFailedOrCutShortLookWarnsAndReturnsItsError) {
  Stage st;
  st.d.write("my site/a.txt", "a\n");
  const std::string folder = st.path("my site");
  // The folder's name holds a blank, so the suggested command must quote it to work when pasted.
  const std::string hint = "        run 'ravo \"" + folder + "\"' yourself and see what it says\n\n";

  auto [out, err] = picture(st, folder, 1);  // one nanosecond: spent before the first file
  EXPECT_EQ(err, "the walk ran out of time before reading everything; this run gives no verdict");
  // The same error text that is returned also stands on its own line between the warning and the
  // hint.
  EXPECT_NE(out.find("\n  WAIT  the schedule is installed, but the first look ran out of time\n        " + err +
                     "\n" + hint),
            std::string::npos)
      << out;

  // This path is never created, so the look fails for a reason other than time and must get the
  // other warning.
  const std::string gone = st.path("gone away");
  std::tie(out, err) = picture(st, gone, 0);
  // Only the presence of an error is checked; its wording is tied down indirectly, since the
  // output must repeat it.
  EXPECT_NE(err, "ok");
  EXPECT_NE(out.find("\n  WAIT  the schedule is installed, but the first look failed\n        " + err + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("run 'ravo \"" + gone + "\"' yourself"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravo::cmd
