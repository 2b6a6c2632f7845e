// watch: where its options may stand, the list's columns, the sudo advice's
// quoting, and the whole command run as a new user would, through the
// program, on the real crontab program inside a private mount namespace.
#include <gtest/gtest.h>

#include "cmd/flags.h"
#include "cmd/schedule/toolpath.h"
#include "cmd/setup/watch.h"
#include "setup/watch_sandbox.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

using namespace watchtest;

TEST(WatchOptions, OptionsGatheredFromAnywhereWithTheirQuirks) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> folders;
    bool yes, list, stop;
    std::string every;
  };
  const std::vector<Row> rows = {
      {{"/f", "--yes"}, {"/f"}, true, false, false, ""},
      // A yes-or-no option takes the next word too: no folder is left.
      {{"--yes", "/f"}, {}, true, false, false, ""},
      {{"--yes=true", "/f"}, {"/f"}, true, false, false, ""},
      {{"/f", "--yes", "later"}, {"/f"}, true, false, false, ""},
      {{"--every", "6h", "/f"}, {"/f"}, false, false, false, "6h"},
      {{"/f", "--every", "6h"}, {"/f"}, false, false, false, "6h"},
      {{"-every=1h", "/f"}, {"/f"}, false, false, false, "1h"},
      {{"--list", "/f"}, {}, false, true, false, ""},
      {{"--stop", "/f"}, {}, false, false, true, ""},
      {{"/f", "--stop"}, {"/f"}, false, false, true, ""},
      // A value no option took is passed over: the options after it still
      // count, so none is dropped.
      {{"--yes", "/f", "--every", "6h"}, {}, true, false, false, "6h"},
      {{"/f", "--yes", "later", "--every", "1h", "--stop"}, {"/f"}, true, false, true, "1h"},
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
  EXPECT_TRUE(Is(help.error(), ErrHelp()));
  EXPECT_EQ(err.rfind("flag provided but not defined: -witness\n\nUsage:\n  ravo watch <path>", 0), 0u) << err;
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

      r = ravo({"watch", "--yes", site});
      if (r.code != 2 || r.out.find("ravo: watch takes one folder: ravo watch <path>") == std::string::npos)
        return "folder after --yes: " + r.out;

      r = ravo({"watch", site, "--stop"});
      if (r.code != 0 || r.out.find("\n  STOPPED  " + site + " is no longer checked on a schedule\n") ==
                             std::string::npos)
        return "stop: " + r.out;
      tab = RunProgram("/usr/bin/crontab", {"-l"});
      if (tab.output.find("# ravo " + tag) != std::string::npos) return "crontab kept: " + tab.output;
      r = ravo({"watch", site, "--stop"});
      if (r.code != 2 || r.out.find("ravo: " + site + " is not being watched on a schedule") == std::string::npos)
        return "second stop: " + r.out;

      // A bad interval fails after the report's folder was made.
      const std::string report = home + "/pages/site.html";
      r = ravo({"watch", site, "--every", "2h", "--report", report});
      if (r.code != 2 || r.out.find("ravo: --every takes one of 15m, 30m, 1h, 6h, 12h, 24h") == std::string::npos)
        return "2h: " + r.out;
      if (!fs::is_directory(home + "/pages")) return "no report folder";

      r = ravo({"watch", "--list", "--stop"});
      if (r.code != 0 || r.out.find("every six hours") == std::string::npos) return "list after stop: " + r.out;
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
