// The schedule seen from the default run and from `status`, through the real
// ravo binary: a switched-off job, an overdue one, the folder-watch refresh
// of a scheduled run, and status's exit codes. Runs as the test user in a
// private mount namespace with a stand-in systemctl.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/console/self.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/sched.h"
#include "store/history.h"
#include "store/record.h"
#include "store/testenv.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace store::testenv;

RunResult ravo(const std::vector<std::string>& args) {
  RunOptions o;
  o.keepErrorsApart = true;
  return RunProgram(RAVO_BINARY, args, o);
}

// The search resumes one character on, so overlapping matches count: "aa" is found twice in "aaa".
// Callers use the number to show that a message came exactly so often, which a plain find cannot
// tell.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ScheduleHealth, DefaultRunAndStatusSeeTheSchedule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a test user";
  auto user = testUser();
  ASSERT_TRUE(user);
  Dir d;
  // The folder is made by root, and the test user must be able to pass through it to reach the
  // files inside.
  chmod(d.path().c_str(), 0755);
  const std::string calls = d.path("calls");
  d.write("calls", "");
  chmod(calls.c_str(), 0666);
  d.write("systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + calls + "\n");
  chmod(d.path("systemctl").c_str(), 0755);
  // The system log: the stand-in logger keeps each line with the uid that
  // sent it, and the stand-in journalctl gives them back as the journal's
  // JSON export.
  const std::string journal = d.path("journal.jsonl");
  d.write("journal.jsonl", "");
  chmod(journal.c_str(), 0666);
  // Only the form -t TAG MESSAGE is accepted; a call in another form fails and leaves nothing in
  // the journal.
  d.write("logger", "#!/bin/sh\n[ \"$1\" = -t ] || exit 1\n"
                    "printf '{\"_UID\":\"%s\",\"SYSLOG_IDENTIFIER\":\"%s\",\"MESSAGE\":\"%s\"}\\n' \"$(id -u)\" \"$2\" \"$3\" >> " +
                        journal + "\n");
  // The arguments are ignored: whatever is asked for, the whole journal comes back.
  d.write("journalctl", "#!/bin/sh\ncat " + journal + "\n");
  chmod(d.path("logger").c_str(), 0755);
  chmod(d.path("journalctl").c_str(), 0755);
  // Each level is listed because chown changes only the folder it names; the user later creates
  // folders under both work and work/target.
  for (const char* f : {"home", "work", "work/target", "work/target/sub"}) {
    fs::create_directories(d.path(f));
    chown(d.path(f).c_str(), user->uid, user->gid);
  }
  chmod(d.path("home").c_str(), 0700);
  d.write("work/target/a.txt", "hello\n");
  chown(d.path("work/target/a.txt").c_str(), user->uid, user->gid);
  const std::string target = d.path("work/target");

  auto got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Making the whole mount tree private must come before the binds, or they could spread to the
    // machine's own /usr/bin.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    // A bind mount needs an existing file to cover, so a machine without the program skips the
    // test instead of failing it.
    if (mount(d.path("systemctl").c_str(), "/usr/bin/systemctl", nullptr, MS_BIND, nullptr) != 0)
      return "skip: no systemctl to stand in for";
    if (mount(d.path("logger").c_str(), "/usr/bin/logger", nullptr, MS_BIND, nullptr) != 0 ||
        mount(d.path("journalctl").c_str(), "/usr/bin/journalctl", nullptr, MS_BIND, nullptr) != 0)
      return "skip: no logger or journalctl to stand in for";
    // Mounting needs root and the steps must not have it, so the drop happens in a further child
    // once the mounts are in place.
    auto inner = inChild([&]() -> std::string {
      if (!dropTo(*user)) return "drop failed";
      setenv("HOME", d.path("home").c_str(), 1);
      // A value inherited from the environment around the test must not reach the runs below.
      unsetenv("RAVO_SCHEDULED");
      // The output is matched as plain text, which colour codes would break up.
      setenv("NO_COLOR", "1", 1);
      std::string log;
      // Gathers what each run printed, so a later return of log shows the whole course up to the
      // failure.
      auto step = [&](const std::string& what, const RunResult& r) { log += "== " + what + " exit " + std::to_string(r.exitCode) + "\n" + r.output + r.errors; };

      RunResult none = ravo({"status"});
      step("status, nothing scheduled", none);
      if (none.exitCode != 0 || none.output.find("Ravostead is installed. No check is scheduled.") == std::string::npos)
        return log;
      RunResult bad = ravo({"status", "x"});
      // rfind from position 0 matches only at the start, so the message must open with this
      // sentence and go on to the usage text.
      if (bad.exitCode != 2 ||
          bad.errors.rfind("ravo: status takes no arguments, and it was given \"x\". For a machine-readable answer per "
                           "folder, use: ravo setup --status\n\nUsage:\n  ravo status",
                           0) != 0)
        return log + bad.errors;

      RunResult first = ravo({target});
      step("first look", first);
      // installSchedule is called inside this test program, so the path is set to the ravo binary
      // first; otherwise the program's own path would be the test's.
      testing::SetExePath(RAVO_BINARY);
      auto loc = store::Locate(target);
      if (!loc) return "locate";
      auto s = installSchedule("systemd", target, loc->Dir, "1h", "");
      if (!s) return "install: " + s.error().what();
      if (s->watch.empty()) return "no path unit";

      // A scheduled run of an unchanged tree leaves the path unit alone; one
      // after a folder was added rewrites and reloads it.
      const std::string before = readFile(calls);
      // Starts the installed script directly, without waiting for a timer.
      RunResult sched1 = RunProgram("/bin/sh", {s->runner});
      if (sched1.exitCode != 0 || !store::LastScheduled(loc->Dir)) return log + "scheduled run: " + readFile(s->log);
      if (readFile(calls) != before) return "unchanged tree reloaded the watch:\n" + readFile(calls);
      fs::create_directory(target + "/added");
      RunResult sched2 = RunProgram("/bin/sh", {s->runner});
      const std::string after = readFile(calls).substr(before.size());
      // The order is part of the check: systemd has to reload the changed unit file before the
      // path unit is enabled from it.
      if (after != "systemctl --user daemon-reload\nsystemctl --user enable --now " + s->label + ".path\n")
        return "after a folder was added:\n" + after;
      if (readFile(s->watch).find("PathModified=" + target + "/added\n") == std::string::npos) return readFile(s->watch);
      auto reread = loadSched(loc->Dir);
      // The saved digest must move along with the rewritten unit, or the stored schedule would
      // still describe the old set of folders.
      if (!reread || reread->watchSum == s->watchSum) return "digest not saved";

      RunResult quiet = ravo({"status"});
      step("status, quiet", quiet);
      // What the last check found comes from its receipt in the system log.
      if (quiet.exitCode != 0 || quiet.output.find("It watches 1 folder.") == std::string::npos ||
          quiet.output.find(" Nothing gained a capability.\n") == std::string::npos ||
          quiet.output.find(" ago   nothing gained a capability\n") == std::string::npos)
        return log;

      // The page's folder removed after the install: every scheduled run
      // answers and fails, and status says so until one writes the page.
      const std::string pages = d.path("work/pages");
      fs::create_directory(pages);
      auto paged = installSchedule("systemd", target, loc->Dir, "1h", pages + "/r.html");
      if (!paged) return "install with a page: " + paged.error().what();
      fs::remove(pages);
      const std::string notWritten =
          "the report page could not be written: open " + pages + "/r.html: no such file or directory";
      // Two runs show that the failure stays while the folder is gone and that each run adds the
      // message to the log once: one copy after the first, two after the second.
      for (int run = 1; run <= 2; ++run) {
        RunResult failed = RunProgram("/bin/sh", {paged->runner});
        if (failed.exitCode != 2 || count(readFile(paged->log), "ravo: " + notWritten + "\n") != size_t(run))
          return fmt::format("scheduled run {} without its page folder, exit {}:\n{}", run, failed.exitCode, readFile(paged->log));
        RunResult failedStatus = ravo({"status"});
        step("status, page not written", failedStatus);
        if (failedStatus.exitCode != 1 || failedStatus.output.find(" ago, it failed: " + notWritten + "\n") == std::string::npos ||
            failedStatus.output.find("Something needs a look below.") == std::string::npos)
          return log;
      }
      // An unscheduled run keeps the scheduled run's failure; the next
      // scheduled run that writes its page clears it.
      if (ravo({target}).exitCode != 0 || ravo({"status"}).exitCode != 1) return log + "an unscheduled run cleared it";
      fs::create_directory(pages);
      if (RunProgram("/bin/sh", {paged->runner}).exitCode != 0) return "scheduled run with its page:\n" + readFile(paged->log);
      RunResult mended = ravo({"status"});
      step("status, page written again", mended);
      if (mended.exitCode != 0 || mended.output.find(" ago   nothing gained a capability\n") == std::string::npos) return log;

      // An old scheduled answer of a schedule installed before it: the
      // overdue alarm, exit code unchanged.
      auto last = store::LastAnswer(loc->Dir);
      // Three hours are 10800000000000 nanoseconds, far past 32 bits, so the product is computed
      // in 64 bits from its first factor.
      const Time old = Time::FromUnixNanos(Time::Now().UnixNanos() - int64_t{3} * 3600 * 1000000000);
      Sched earlier = *reread;
      // The schedule is dated an hour before the old answer, four hours ago, so the answer falls
      // within its time and the delay is measured as 3 hours.
      earlier.installed = Time::FromUnixNanos(old.UnixNanos() - int64_t{3600} * 1000000000);
      if (!saveSched(earlier)) return "save";
      // The height comes from the latest answer, so only the time is moved back.
      if (!store::StampAnswer(loc->Dir, old, last.Height, true)) return "stamp";
      RunResult late = ravo({target});
      step("overdue run", late);
      if (late.exitCode != 0 || late.output.find("the scheduled check has not run for 3 hours") == std::string::npos ||
          late.output.find("it is set to run every hour, so nothing has been watching") == std::string::npos)
        return log;
      // Stamped again so that status starts from the same old answer, whatever the run just before
      // recorded.
      if (!store::StampAnswer(loc->Dir, old, last.Height, true)) return "stamp";
      RunResult overdueStatus = ravo({"status"});
      step("status, overdue", overdueStatus);
      // The same delay that leaves the default run at exit 0 makes status exit 1.
      if (overdueStatus.exitCode != 1 || overdueStatus.output.find("ago, it is overdue") == std::string::npos ||
          overdueStatus.output.find("Something needs a look below.") == std::string::npos)
        return log;

      // The timer deleted: the job is gone, a record problem.
      fs::remove(s->timer);
      RunResult off = ravo({target});
      step("timer gone", off);
      // A deleted timer weighs more than a late one: here the default run itself exits 1.
      if (off.exitCode != 1 || off.output.find("the scheduled check was switched off") == std::string::npos ||
          off.output.find(s->timer + " is missing") == std::string::npos)
        return log;

      // A run file removed behind the tool's back: the record was changed.
      fs::remove(loc->Dir + "/run-0001.json");
      RunResult edited = ravo({"status"});
      step("status, edited record", edited);
      // The timer is still gone at this point, so the exit code could come from that; the sentence
      // is what shows that the edit was noticed.
      if (edited.exitCode != 1 || edited.output.find("someone changed the record after Ravostead wrote it") == std::string::npos)
        return log;

      // A witness folder nobody can write to is a problem for status.
      d.write("home/.ravo/config.json", "{\"witnessDir\": \"/nonexistent/witness\"}\n");
      RunResult unwritable = ravo({"status"});
      step("status, unwritable witness", unwritable);
      // The complaint must appear exactly once, not repeated in several parts of the output.
      if (unwritable.exitCode != 1 || count(unwritable.output, "Ravostead cannot write to /nonexistent/witness") != 1)
        return log;
      return "ok";
    });
    // No value means the child ended without handing back its string.
    return inner.value_or("user child crashed");
  });
  ASSERT_TRUE(got);
  // The reason for a skip is found in the children, but only the parent can mark the test as
  // skipped.
  if (got->rfind("skip: ", 0) == 0) GTEST_SKIP() << *got;
  EXPECT_EQ(*got, "ok");
}

// Where the system log could not be read, status and witness say so in the
// same words, and never show a bare age that reads as quiet. The stand-in
// journalctl answers as journalctl does when this account may not read the
// journal, when the machine keeps none, or when it is not there at all.
TEST(ScheduleHealth, StatusAndWitnessSayWhenTheLogCannotBeRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a test user";
  auto user = testUser();
  ASSERT_TRUE(user);
  Dir d;
  chmod(d.path().c_str(), 0755);
  const std::string journal = d.path("journal.jsonl"), mode = d.path("mode");
  d.write("journal.jsonl", "");
  d.write("mode", "read");
  d.write("systemctl", "#!/bin/sh\n");
  d.write("logger", "#!/bin/sh\n[ \"$1\" = -t ] || exit 1\n"
                    "printf '{\"_UID\":\"%s\",\"SYSLOG_IDENTIFIER\":\"%s\",\"MESSAGE\":\"%s\"}\\n' \"$(id -u)\" \"$2\" \"$3\" >> " +
                        journal + "\n");
  // A call with --lines=0 counts as a probe. When denied, both kinds of call exit 1, and the probe
  // adds the hint about other users' messages. When absent, both exit 0, and only the probe says
  // that no journal was found, so an ordinary query looks just like a quiet log. In the other
  // modes a probe prints nothing and a query gets the journal.
  d.write("journalctl",
          "#!/bin/sh\n"
          "case \"$*\" in *--lines=0*) probe=1 ;; *) probe= ;; esac\n"
          "case \"$(cat " + mode + ")\" in\n"
          "denied)\n"
          "  [ -n \"$probe\" ] && echo 'Hint: You are currently not seeing messages from other users and the system.' >&2\n"
          "  echo 'No journal files were opened due to insufficient permissions.' >&2; exit 1 ;;\n"
          "absent)\n"
          "  [ -n \"$probe\" ] && { echo '-- No entries --'; echo 'No journal files were found.' >&2; }; exit 0 ;;\n"
          "esac\n"
          "[ -n \"$probe\" ] || cat " + journal + "\n");
  for (const char* f : {"systemctl", "logger", "journalctl"}) chmod(d.path(f).c_str(), 0755);
  fs::create_directories(d.path("home"));
  d.write("work/target/a.txt", "hello\n");
  // The test user switches the mode and the permissions of journalctl between rows, and may do so
  // only as the owner; the journal is his as well, so that logger can append to it.
  for (const char* f : {"home", "work", "work/target", "work/target/a.txt", "journal.jsonl", "mode", "journalctl"})
    chown(d.path(f).c_str(), user->uid, user->gid);
  chmod(d.path("home").c_str(), 0700);
  const std::string target = d.path("work/target");
  const std::string unread = "this account cannot read the system log: ask with sudo";
  const std::string nolog = "this machine keeps no log ravo can read";
  // The absent and missing rows expect the same words, though one program runs and finds nothing
  // and the other cannot be started.
  const struct {
    const char* mode;
    std::string row;      // the end of status's row
    std::string witness;  // the end of witness's answer
  } rows[] = {
      {"read", " ago   nothing gained a capability\n",
       "\n  the two agree. Nothing was cut out of the record.\n\n"},
      {"denied", " ago   " + unread + "\n", "\n  " + unread + "\n\n"},
      {"absent", " ago   " + nolog + "\n",
       "\n  " + nolog + "\n  so the only record is the folder itself, which anybody here can delete\n\n"},
      {"missing", " ago   " + nolog + "\n",
       "\n  " + nolog + "\n  so the only record is the folder itself, which anybody here can delete\n\n"},
  };

  auto got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    // A bind mount shows the same file, so a later chmod on the temporary path also takes effect
    // under /usr/bin.
    for (const char* f : {"systemctl", "logger", "journalctl"})
      if (mount(d.path(f).c_str(), (std::string("/usr/bin/") + f).c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("skip: no ") + f + " to stand in for";
    auto inner = inChild([&]() -> std::string {
      if (!dropTo(*user)) return "drop failed";
      setenv("HOME", d.path("home").c_str(), 1);
      unsetenv("RAVO_SCHEDULED");
      setenv("NO_COLOR", "1", 1);
      if (ravo({target}).exitCode != 3) return "first look";
      testing::SetExePath(RAVO_BINARY);
      auto loc = store::Locate(target);
      if (!loc) return "locate";
      auto s = installSchedule("systemd", target, loc->Dir, "1h", "");
      if (!s) return "install: " + s.error().what();
      // One scheduled run serves all the rows; after it only the reading of the log varies, so
      // differences between rows come from that alone.
      if (RunProgram("/bin/sh", {s->runner}).exitCode != 0 || !store::LastScheduled(loc->Dir)) return "scheduled run";
      std::string log;
      // Failures are collected, not returned at once, so one report covers all the modes.
      for (const auto& row : rows) {
        d.write("mode", row.mode);
        // Not there: the reader program cannot be run.
        chmod(d.path("journalctl").c_str(), std::string(row.mode) == "missing" ? 0644 : 0755);
        RunResult status = ravo({"status"});
        RunResult witness = ravo({"witness", target});
        // The tail is compared at the very end of the text, so a further line after the expected
        // answer fails the check; the size test keeps the subtraction from wrapping around.
        const auto ends = [](const std::string& text, const std::string& tail) {
          return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        // An unreadable log leaves the exit code at 0, but the quiet summary must not appear then,
        // because nothing backs it.
        if (status.exitCode != 0 || status.output.find(row.row) == std::string::npos ||
            (std::string(row.mode) != "read" && status.output.find("Nothing gained a capability.") != std::string::npos))
          log += std::string("== status, ") + row.mode + "\n" + status.output + status.errors;
        if (witness.exitCode != 0 || !ends(witness.output, row.witness))
          log += std::string("== witness, ") + row.mode + "\n" + witness.output + witness.errors;
      }
      return log.empty() ? "ok" : log;
    });
    return inner.value_or("user child crashed");
  });
  ASSERT_TRUE(got);
  if (got->rfind("skip: ", 0) == 0) GTEST_SKIP() << *got;
  EXPECT_EQ(*got, "ok");
}

}  // namespace
}  // namespace ravo::cmd
