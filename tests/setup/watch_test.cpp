// watch: where its options may stand, the list's columns, the sudo advice's
// quoting, and the whole command run as a new user would, through the
// program, on the real crontab program inside a private mount namespace.
#include <gtest/gtest.h>

#include "cmd/console/flags.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "cmd/setup/watch.h"
#include "setup/watch_sandbox.h"
#include "store/history.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

using namespace watchtest;

TEST(WatchOptions, OptionsTakenAnywhereAndNoWordDropped) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> folders;
    bool yes, list, stop;
    std::string every;
  };
  const std::vector<Row> rows = {
      {{"/f", "--yes"}, {"/f"}, true, false, false, ""},
      // A yes-or-no option takes no value: the folder after it stays one.
      {{"--yes", "/f"}, {"/f"}, true, false, false, ""},
      {{"--yes=true", "/f"}, {"/f"}, true, false, false, ""},
      {{"--every", "6h", "/f"}, {"/f"}, false, false, false, "6h"},
      {{"/f", "--every", "6h"}, {"/f"}, false, false, false, "6h"},
      {{"-every=1h", "/f"}, {"/f"}, false, false, false, "1h"},
      {{"--list"}, {}, false, true, false, ""},
      {{"--stop", "/f"}, {"/f"}, false, false, true, ""},
      {{"/f", "--stop"}, {"/f"}, false, false, true, ""},
      {{"--yes", "/f", "--every", "6h"}, {"/f"}, true, false, false, "6h"},
  };
  for (const Row& r : rows) {
    auto got = parseWatch(r.args);
    ASSERT_TRUE(got) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got->folders, r.folders) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got->yes, r.yes) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got->list, r.list) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got->stop, r.stop) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got->every, r.every) << ::testing::PrintToString(r.args);
  }
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto bad = parseWatch({"/f", "--witness=/x"});
  auto help = parseWatch({"-h"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(bad.error(), ErrUsage()));
  EXPECT_TRUE(Is(help.error(), ErrHelp()));
  EXPECT_EQ(err.rfind("ravo: unknown option \"--witness\"\n\nUsage:\n  ravo watch <path>", 0), 0u) << err;
  // The usage goes with the refusal, and on its own to standard output for -h.
  EXPECT_EQ(err.substr(err.find("Usage:")), out);
  EXPECT_NE(out.find("how often to check: 15m, 30m, 1h, 6h, 12h or 24h"), std::string::npos) << out;
}

TEST(WatchList, TargetsPastTheColumnKeepTheirTail) {
  const std::string fifty = "/" + std::string(40, 'a') + "/tail-end";  // 50 bytes
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(listedTarget(fifty), "..." + fifty.substr(9));
  EXPECT_EQ(listedTarget(fifty).size(), 44u);
  const std::string fortyFour = fifty.substr(6);
  EXPECT_EQ(listedTarget(fortyFour), fortyFour);
  // A cut that would fall inside a character moves to the character's start.
  const std::string wide = "/" + std::string(8, 'a') + "/\xc3\xa9" + std::string(40, 'b');
  EXPECT_EQ(listedTarget(wide), "..." + std::string(40, 'b'));
}

TEST(QuoteIfNeeded, OnlyShellSpecialTextIsQuoted) {
  EXPECT_EQ(quoteIfNeeded("/srv/site"), "/srv/site");
  EXPECT_EQ(quoteIfNeeded("/srv/my site"), "'/srv/my site'");
  EXPECT_EQ(quoteIfNeeded("/srv/a\tb"), "'/srv/a\tb'");
  EXPECT_EQ(quoteIfNeeded("/srv/$HOME"), "'/srv/$HOME'");
  EXPECT_EQ(quoteIfNeeded("/srv/\"q\""), "'/srv/\"q\"'");
  EXPECT_EQ(quoteIfNeeded("/srv/it's"), "'/srv/it'\\''s'");
}

// The program run by the test user (standard input the null device, so
// nothing is offered): exit code and combined output.
struct Ran {
  int code;
  std::string out;
};
Ran ravo(const std::vector<std::string>& args) {
  RunResult r = RunProgram(RAVO_BINARY, args);
  return {r.exitCode, r.output};
}

TEST(WatchCommand, AsANewUserOnTheirOwnCrontab) {
  REQUIRE_ROOT_AND_USER();
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed";
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("w", user->uid);
  const std::string longer = st.folder(std::string(30, 'x') + "/and-a-long-tail", user->uid);
  st.folder(std::string(30, 'x'), user->uid);
  st.d.write("w/index.html", "<p>hi</p>\n");
  ::chown(st.path("w/index.html").c_str(), user->uid, user->gid);
  const std::string tag = tagFor(site);
  std::string got = inJobNamespace([&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      Ran r = ravo({"watch", site, "--every", "6h", "--no-first-scan"});
      if (r.code != 0) return "watch: " + r.out;
      if (r.out.find("\n  WATCHING  " + site + ", checked every six hours\n") == std::string::npos ||
          r.out.find("    a line in your crontab, marked '# ravo " + tag + "'\n") == std::string::npos ||
          r.out.find("  the first picture waits for the first scheduled run\n") == std::string::npos)
        return "watch said: " + r.out;
      RunResult tab = RunProgram("/usr/bin/crontab", {"-l"});
      if (tab.output.find(" # ravo " + tag + "\n") == std::string::npos) return "crontab: " + tab.output;

      // Without --every the interval of the installed schedule holds; the
      // first picture is taken.
      r = ravo({"watch", longer});
      if (r.code != 0 || r.out.find(", checked every six hours\n") == std::string::npos ||
          r.out.find("Taking the first picture now") == std::string::npos)
        return "second watch: " + r.out;

      r = ravo({"watch", "--list"});
      const std::string pad(44, ' ');
      const std::string shortRow = "    " + site + std::string(44 - site.size(), ' ') + " every six hours\n    " +
                                   pad + " timer belongs to this account, never run yet\n";
      const std::string longRow = "    ..." + longer.substr(longer.size() - 41) + " every six hours\n    " + pad +
                                  " timer belongs to this account, last ran ";
      if (r.code != 0 || r.out.find("\n  Watched on a schedule\n\n" + shortRow) == std::string::npos ||
          r.out.find(longRow) == std::string::npos)
        return "list: " + r.out;

      // A yes-or-no option takes no value: the folder after it is watched.
      r = ravo({"watch", "--yes", "--no-first-scan", site});
      if (r.code != 0 || r.out.find("\n  WATCHING  " + site + ", checked every six hours\n") == std::string::npos)
        return "folder after --yes: " + r.out;

      r = ravo({"watch", "--stop", site});
      if (r.code != 0 || r.out.find("\n  STOPPED  " + site + " is no longer checked on a schedule\n") ==
                             std::string::npos)
        return "stop: " + r.out;
      tab = RunProgram("/usr/bin/crontab", {"-l"});
      if (tab.output.find("# ravo " + tag) != std::string::npos) return "crontab kept: " + tab.output;
      r = ravo({"watch", site, "--stop"});
      if (r.code != 2 || r.out.find("ravo: " + site + " is not being watched on a schedule") == std::string::npos)
        return "second stop: " + r.out;

      r = ravo({"watch", site, "--every", "2h"});
      if (r.code != 2 || r.out.find("ravo: --every takes one of 15m, 30m, 1h, 6h, 12h, 24h") == std::string::npos)
        return "2h: " + r.out;

      r = ravo({"watch", "--list"});
      if (r.code != 0 || r.out.find("every six hours") == std::string::npos) return "list after stop: " + r.out;
      r = ravo({"watch", "--list", "--stop"});
      if (r.code != 2 || r.out.find("ravo: options \"--list\" and \"--stop\" cannot be given together") ==
                             std::string::npos)
        return "list and stop: " + r.out;
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(WatchCommand, NothingWatchedAndAnUnreadableFolder) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  std::string got = inJobNamespace([&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      Ran r = ravo({"watch", "--list"});
      if (r.code != 0 || r.out != "\n  nothing is watched on a schedule\n  point it at something: ravo watch <folder>\n\n")
        return "list: " + r.out;
      r = ravo({"watch", st.path("missing")});
      if (r.code != 2 || r.out.find("ravo: cannot read " + st.path("missing") +
                                    ", so there is nothing to watch: stat " + st.path("missing") +
                                    ": no such file or directory") == std::string::npos)
        return "missing: " + r.out;
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(WatchCommand, RootsScheduleIsStoppedOnlyByAnAdministrator) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  st.folder("bin", 0);
  fs::copy_file(RAVO_BINARY, st.path("bin/ravo"));  // a copy root's job accepts
  ::chmod(st.path("bin/ravo").c_str(), 0755);
  const std::string tool = st.path("bin/ravo");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("my site", user->uid);
  std::string got = inJobNamespace([&]() -> std::string {
    // An earlier version left the machine folder readable by root alone,
    // which hid every machine-wide schedule from the other accounts.
    if (::chmod(store::MachineDir().c_str(), 0700) != 0) return "chmod";
    // Root itself is never offered the re-run and installs for the machine.
    RunResult r = RunProgram(tool, {"watch", site, "--schedule=cron", "--no-first-scan"});
    if (r.exitCode != 0 || r.output.find("Who owns the timer") != std::string::npos ||
        r.output.find("    /etc/cron.d/ravo-" + tagFor(site) + "   the job\n") == std::string::npos)
      return "root's watch: " + r.output;
    struct stat md {};
    if (::stat(store::MachineDir().c_str(), &md) != 0 || (md.st_mode & 07777) != 0755)
      return fmt::format("machine folder mode {:o}", md.st_mode & 07777);
    return asUser(*user, home, [&]() -> std::string {
      RunResult list = RunProgram(tool, {"watch", "--list"});
      if (list.output.find("timer belongs to the whole machine") == std::string::npos) return "list: " + list.output;
      RunResult u = RunProgram(tool, {"watch", site, "--stop"});
      if (u.exitCode != 2 ||
          u.output != "ravo: that timer belongs to the whole machine, so removing it needs an administrator:\n"
                      "  sudo " + tool + " watch '" + site + "' --stop\n")
        return "stop: " + u.output;
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

// The job runner took the job, and then its record or the index could not
// be written: the job is taken back, so an error leaves no job that setup
// --status, --remove and watch --list could never see.
TEST(WatchCommand, AJobWithoutItsRecordOrIndexEntryIsTakenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Stage st;
  st.folder("bin", 0);
  fs::copy_file(RAVO_BINARY, st.path("bin/ravo"));  // a copy root's job accepts
  ::chmod(st.path("bin/ravo").c_str(), 0755);
  const std::string tool = st.path("bin/ravo");
  const std::string site = st.folder("site", 0);
  const std::string tag = tagFor(site);
  const struct {
    const char* name;
    std::function<std::string(const std::string& recordDir)> blocked;  // made a folder
  } rows[] = {
      {"record", [](const std::string& dir) { return dir + "/schedule.json"; }},
      {"index", [](const std::string&) { return store::MachineDir() + "/scheduled.json"; }},
  };
  for (const auto& row : rows) {
    std::string got = inJobNamespace([&]() -> std::string {
      store::KeepMachineRecord();
      auto loc = store::Locate(site);
      if (!loc) return "locate: " + loc.error().what();
      const std::string blocked = row.blocked(loc->Dir);
      fs::create_directories(blocked + "/in-the-way");
      RunResult r = RunProgram(tool, {"watch", site, "--schedule=cron", "--no-first-scan"});
      if (r.exitCode != 2 || r.output.find("ravo: ") == std::string::npos || r.output.find(blocked) == std::string::npos)
        return fmt::format("exit {}: {}", r.exitCode, r.output);
      for (const std::string& left : {"/etc/cron.d/ravo-" + tag, store::MachineDir() + "/" + tag + "-run.sh",
                                      loc->Dir + "/schedule.json"})
        if (fs::is_regular_file(left)) return left + " was left behind";
      RunResult list = RunProgram(tool, {"watch", "--list"});
      if (list.output.find("nothing is watched on a schedule") == std::string::npos) return "list: " + list.output;
      // Out of the way, the same command installs.
      fs::remove_all(blocked);
      r = RunProgram(tool, {"watch", site, "--schedule=cron", "--no-first-scan"});
      if (r.exitCode != 0 || !fs::is_regular_file("/etc/cron.d/ravo-" + tag)) return "again: " + r.output;
      return "ok";
    });
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

// A copy of the program that root's jobs accept: root's, and out of the
// reach of other accounts.
std::string rootTool(const Stage& st) {
  st.folder("bin", 0);
  fs::copy_file(RAVO_BINARY, st.path("bin/ravo"));
  ::chmod(st.path("bin/ravo").c_str(), 0755);
  return st.path("bin/ravo");
}

// The first thing a failed machine-wide install of the tag left: a runner, a
// job file, or a folder in the machine records folder; "" for none.
std::string leftBehind(const std::string& tag) {
  for (const std::string& f : {store::MachineDir() + "/" + tag + "-run.sh", "/etc/cron.d/ravo-" + tag})
    if (fs::is_regular_file(f)) return f;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store::MachineRecordsDir(), ec)) return e.path().string();
  return "";
}

// An install that fails before the job runner takes the job leaves nothing:
// no runner script, and no record folder that no job points at.
TEST(WatchCommand, AnEarlyFailureLeavesNoRunnerOrRecordFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Stage st;
  const std::string tool = rootTool(st);
  const std::string site = st.folder("site", 0);
  const std::string tag = tagFor(site);
  const std::string runner = store::MachineDir() + "/" + tag + "-run.sh";
  const struct {
    const char* name;
    const char* schedule;
    std::function<std::string()> prepare;  // "" when ready
    std::string said;                      // in what the command printed
  } rows[] = {
      {"the runner's folder is read-only", "cron",
       [] {
         // The records folder stays writable, so the record folder is made.
         if (!tmpfsOver(store::MachineRecordsDir(), "mode=0755")) return std::string("skip: tmpfs");
         if (::mount("none", store::MachineDir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
           return std::string("skip: read-only remount");
         return std::string();
       },
       "-run.sh: read-only file system\n"},
      {"a folder holds the runner's name", "cron",
       [&] {
         fs::create_directories(runner + "/in-the-way");
         return std::string();
       },
       "-run.sh: is a directory\n"},
      {"launchd on Linux", "launchd", [] { return std::string(); },
       "ravo: this machine has no job runner called \"launchd\"\n"},
      {"Task Scheduler on Linux", "schtasks", [] { return std::string(); },
       "ravo: this machine has no job runner called \"schtasks\"\n"},
      {"no such job runner", "bogus", [] { return std::string(); },
       "ravo: --schedule takes launchd, systemd, cron or schtasks, not \"bogus\"\n"},
  };
  for (const auto& row : rows) {
    std::string got = inJobNamespace([&]() -> std::string {
      if (std::string e = row.prepare(); !e.empty()) return e;
      RunResult r =
          RunProgram(tool, {"watch", site, std::string("--schedule=") + row.schedule, "--no-first-scan"});
      if (r.exitCode != 2 || r.output.find(row.said) == std::string::npos)
        return fmt::format("exit {}: {}", r.exitCode, r.output);
      if (std::string left = leftBehind(tag); !left.empty()) return left + " was left behind";
      RunResult list = RunProgram(tool, {"watch", "--list"});
      if (list.output.find("nothing is watched on a schedule") == std::string::npos) return "list: " + list.output;
      return "ok";
    });
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

namespace {

// Schedules site's check every twelve hours with cron, as root, and gives
// its record folder in *dir; empty, or what went wrong.
std::string cronEveryTwelveHours(const std::string& tool, const std::string& site, std::string* dir) {
  RunResult first = RunProgram(tool, {"watch", site, "--every=12h", "--schedule=cron", "--no-first-scan"});
  if (first.exitCode != 0) return "first watch: " + first.output;
  store::KeepMachineRecord();
  auto loc = store::Locate(site);
  if (!loc) return "locate: " + loc.error().what();
  *dir = loc->Dir;
  return "";
}

}  // namespace

// A re-install that fails once its record cannot be saved leaves the
// schedule that ran before: put back, or, when even that cannot be saved,
// the error says that nothing is scheduled now.
TEST(WatchCommand, AFailedReinstallKeepsTheEarlierSchedule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!CanRun("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  Stage st;
  const std::string tool = rootTool(st);
  const std::string site = st.folder("site", 0);
  st.d.write("site/a.txt", "hello\n");
  const std::string tag = tagFor(site);
  const std::string job = "/etc/cron.d/ravo-" + tag;
  const struct {
    const char* name;
    const char* failing;  // which renames fail, counted from the first
    std::string ends;
    bool kept;
  } rows[] = {
      {"put back", "4", "; the earlier schedule was put back\n", true},
      {"cannot be put back", "4+", "; the earlier schedule was removed and nothing is scheduled now\n", false},
  };
  for (const auto& row : rows) {
    std::string got = inJobNamespace([&]() -> std::string {
      std::string dir;
      if (std::string bad = cronEveryTwelveHours(tool, site, &dir); !bad.empty()) return bad;
      const std::string record = dir + "/schedule.json";
      // A file written whole is renamed into place. The re-install renames
      // the index (the old schedule forgotten), the runner, the job, then the
      // record: the fourth rename fails, alone or with all after it. (strace
      // matches a rename's path only on its first argument, a random
      // temporary name, so the renames are counted.)
      RunResult second = RunProgram(
          "/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                              std::string("inject=rename:error=EIO:when=") + row.failing, tool, "watch", site,
                              "--every=6h", "--schedule=cron", "--no-first-scan"});
      if (second.exitCode != 2 || second.output.find("ravo: rename " + record) != 0 ||
          second.output.size() < row.ends.size() ||
          second.output.compare(second.output.size() - row.ends.size(), row.ends.size(), row.ends) != 0)
        return fmt::format("second watch, exit {}: {}", second.exitCode, second.output);
      RunResult list = RunProgram(tool, {"watch", "--list"});
      if (!row.kept) {
        if (std::string left = leftBehind(tag); !left.empty() && left != dir) return left + " was left behind";
        if (fs::exists(record)) return "a record was left behind";
        if (list.output.find("nothing is watched on a schedule") == std::string::npos) return "list: " + list.output;
        return "ok";
      }
      // The 12-hour job, its runner and its record are all there, and the
      // job's line, run as cron runs it, still checks the folder.
      auto s = loadSched(dir);
      if (!s || s->every != "12h" || !fs::is_regular_file(s->runner)) return "record: " + readFile(record);
      const std::string text = readFile(job);
      const std::string line = "0 */12 * * * root /bin/sh '" + s->runner + "'\n";
      if (text.find(line) == std::string::npos) return "job: " + text;
      if (list.output.find(" twice a day\n") == std::string::npos) return "list: " + list.output;
      RunResult ran = RunProgram("/bin/sh", {"-c", line.substr(line.find("/bin/sh"))});
      if (!store::LastScheduled(dir)) return "the job did not check: " + ran.output + readFile(s->log);
      return "ok";
    });
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

// A re-install whose earlier job cannot be taken away (its folder is
// read-only) keeps that job with its runner and record, so it is still
// listed and can be removed later, says what is left and does not tell root
// to use sudo.
TEST(WatchCommand, AJobThatCannotBeTakenAwayKeepsItsRunnerAndRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  Stage st;
  const std::string tool = rootTool(st);
  const std::string site = st.folder("site", 0);
  const std::string tag = tagFor(site);
  const std::string job = "/etc/cron.d/ravo-" + tag;
  const std::string runner = store::MachineDir() + "/" + tag + "-run.sh";
  std::string got = inJobNamespace([&]() -> std::string {
    std::string dir;
    if (std::string bad = cronEveryTwelveHours(tool, site, &dir); !bad.empty()) return bad;
    const std::string record = dir + "/schedule.json";
    if (::mount("none", "/etc/cron.d", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "skip: read-only remount";
    RunResult second = RunProgram(tool, {"watch", site, "--every=6h", "--schedule=cron", "--no-first-scan"});
    if (second.exitCode != 2 ||
        second.output != "ravo: a schedule is already installed here and could not be replaced: could not delete " +
                             job + ": read-only file system; left in place: " + job + ", " + runner +
                             " and the record " + record + "\n")
      return fmt::format("second watch, exit {}: {}", second.exitCode, second.output);
    if (readFile(job).find("0 */12 * * * root ") == std::string::npos || !fs::is_regular_file(runner))
      return "the 12-hour job or its runner is gone";
    RunResult list = RunProgram(tool, {"watch", "--list"});
    if (list.output.find(" twice a day\n") == std::string::npos) return "list: " + list.output;
    if (::mount("none", "/etc/cron.d", nullptr, MS_REMOUNT, nullptr) != 0) return "skip: writable remount";
    RunResult stop = RunProgram(tool, {"watch", "--stop", site});
    if (stop.exitCode != 0) return "stop: " + stop.output;
    for (const std::string& f : {job, runner, record})
      if (fs::exists(f)) return f + " was left behind";
    return "ok";
  });
  CHECK_CHILD(got);
}

// The runs make a report page's file, never its folders: a page whose
// folder is missing, is no folder, or cannot be written by the installing
// account is refused before anything is installed, and no folder is made.
TEST(WatchCommand, APageNoRunCouldWriteIsRefused) {
  REQUIRE_ROOT_AND_USER();
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed";
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("site", user->uid);
  const std::string roots = st.folder("roots", 0);
  st.d.write("a-file", "x");
  const struct {
    const char* name;
    std::string page;
    std::string why;
  } rows[] = {
      {"a missing folder", st.path("typo/x.html"), "stat " + st.path("typo") + ": no such file or directory"},
      {"a file for a folder", st.path("a-file/x.html"), "stat " + st.path("a-file") + ": not a directory"},
      {"a folder for the page", roots, "open " + roots + ": is a directory"},
      {"root's folder", roots + "/x.html", "access " + roots + ": permission denied"},
  };
  for (const auto& row : rows) {
    std::string got = inJobNamespace([&]() -> std::string {
      return asUser(*user, home, [&]() -> std::string {
        Ran r = ravo({"watch", site, "--report", row.page, "--schedule=cron", "--yes", "--no-first-scan"});
        if (r.code != 2 || r.out != "ravo: cannot write the report page " + row.page + ": " + row.why + "\n")
          return fmt::format("exit {}: {}", r.code, r.out);
        if (fs::exists(st.path("typo"))) return "the folder was made";
        RunResult tab = RunProgram("/usr/bin/crontab", {"-l"});
        if (tab.output.find("# ravo ") != std::string::npos) return "crontab: " + tab.output;
        return "ok";
      });
    });
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

// After root watched a folder and took the schedule off again, its record
// stays the machine's: an account reads it, and is told plainly why it
// cannot schedule the check itself.
TEST(WatchCommand, AnAccountIsToldWhyRootsRecordCannotTakeItsSchedule) {
  REQUIRE_ROOT_AND_USER();
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed";
  Stage st;
  const std::string tool = rootTool(st);
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("site", 0);
  st.d.write("site/a.txt", "hello\n");
  std::string got = inJobNamespace([&]() -> std::string {
    RunResult root = RunProgram(tool, {"watch", site, "--schedule=cron"});
    if (root.exitCode != 0) return "root's watch: " + root.output;
    RunResult stop = RunProgram(tool, {"watch", site, "--stop"});
    if (stop.exitCode != 0) return "root's stop: " + stop.output;
    return asUser(*user, home, [&]() -> std::string {
      RunResult r = RunProgram(tool, {"watch", site, "--schedule=cron", "--no-sudo", "--no-first-scan"});
      if (r.exitCode != 2 || r.output != "ravo: the record of " + site +
                                             " belongs to the whole machine, so only an administrator can schedule "
                                             "its check: run this again with sudo\n")
        return fmt::format("watch, exit {}: {}", r.exitCode, r.output);
      RunResult tab = RunProgram("/usr/bin/crontab", {"-l"});
      if (tab.output.find("# ravo ") != std::string::npos) return "crontab: " + tab.output;
      RunResult look = RunProgram(tool, {site});
      if (look.exitCode != 0) return fmt::format("default run, exit {}: {}", look.exitCode, look.output);
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

// However tight root's umask, every folder of the machine record is made
// readable by every account, and the next root install mends folders an
// earlier one left tight, as it mends the machine folder: an ordinary
// account then sees the machine-wide schedule.
TEST(WatchCommand, MachineRecordFoldersAreReadableWhateverTheUmask) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string tool = rootTool(st);
  const std::string home = st.folder("home", user->uid, 0700);
  const struct {
    const char* name;
    mode_t umask;
    bool tightBefore;  // an earlier install left every folder 0700
  } rows[] = {
      {"umask 027", 027, false},
      {"umask 077", 077, false},
      {"umask 022 over tight folders", 022, true},
  };
  for (const auto& row : rows) {
    // A folder of its own: root's note of the runs of one row's folder would
    // raise the lost-record alarm in the next.
    const std::string site = st.folder(row.name, 0);
    st.d.write(std::string(row.name) + "/a.txt", "hello\n");
    std::string got = inJobNamespace([&]() -> std::string {
      store::KeepMachineRecord();
      auto where = store::Locate(site);  // made only to name the folders
      if (!where) return "locate: " + where.error().what();
      const std::string rec = where->Dir;
      fs::remove_all(store::MachineRecordsDir());
      const std::vector<std::string> folders = {store::MachineDir(), store::MachineRecordsDir(), rec, rec + "/seals"};
      std::vector<std::string> args = {"watch", site, "--schedule=cron"};
      if (row.tightBefore) {
        RunResult earlier = RunProgram(tool, args);
        if (earlier.exitCode != 0) return "earlier watch: " + earlier.output;
        for (const auto& f : folders) ::chmod(f.c_str(), 0700);
        args.push_back("--no-first-scan");
      }
      ::umask(row.umask);
      RunResult r = RunProgram(tool, args);
      ::umask(022);
      if (r.exitCode != 0) return "watch: " + r.output;
      for (const auto& f : folders) {
        struct stat sb {};
        if (::stat(f.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0755)
          return fmt::format("{} has mode {:o}", f, sb.st_mode & 07777);
      }
      // The job run under the same umask leaves its log, page and coverage
      // file for every account to read, as the folders are.
      ::umask(row.umask);
      RunResult ran = RunProgram("/bin/sh", {store::MachineDir() + "/" + tagFor(site) + "-run.sh"});
      ::umask(022);
      const std::string log = rec + "/scheduled.log";
      for (const std::string& f : {log, rec + "/report.html", rec + "/coverage.json"}) {
        struct stat sb {};
        if (::stat(f.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0644)
          return fmt::format("{} has mode {:o} after the job: {}", f, sb.st_mode & 07777, ran.output);
      }
      return asUser(*user, home, [&]() -> std::string {
        if (readFile(log).size() < 2) return "the log cannot be read: " + readFile(log);
        RunResult status = RunProgram(tool, {"status"});
        if (status.output.find("It watches 1 folder.") == std::string::npos ||
            status.output.find("cannot read its own record") != std::string::npos ||
            status.output.find("someone changed the record") != std::string::npos)
          return "status: " + status.output;
        RunResult list = RunProgram(tool, {"watch", "--list"});
        if (list.output.find("    " + listedTarget(site)) == std::string::npos) return "list: " + list.output;
        return "ok";
      });
    });
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

// With no job runner on the machine, watch and setup say what was looked
// for instead of naming an empty one.
TEST(WatchCommand, NoJobRunnerSaysWhatWasLookedFor) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("site", user->uid);
  const std::vector<std::vector<std::string>> commands = {
      {"watch", site, "--yes", "--no-first-scan"},
      {"setup", "--where=source", "--path=" + site, "--yes", "--no-first-scan"},
  };
  std::string got = inJobNamespace([&]() -> std::string {
    // No crontab program and no running systemd.
    if (::mount("/dev/null", "/usr/bin/crontab", nullptr, MS_BIND, nullptr) != 0 && fs::exists("/usr/bin/crontab"))
      return "skip: cannot hide crontab";
    if (fs::exists("/run/systemd") && !tmpfsOver("/run/systemd", "mode=0755")) return "skip: cannot hide systemd";
    return asUser(*user, home, [&]() -> std::string {
      for (const auto& args : commands) {
        Ran r = ravo(args);
        if (r.code != 2 ||
            r.out.find("ravo: no job runner was found on this machine: ravo looked for a running systemd and for "
                       "cron\n") == std::string::npos)
          return args[0] + ": " + r.out;
      }
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

}  // namespace
}  // namespace ravo::cmd
