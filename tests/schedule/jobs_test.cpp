// Installing, running and removing schedules on the real job folders, inside
// a private mount namespace: tmpfs over /etc/systemd/system, /etc/cron.d,
// /usr/local/lib/ravo, /var/spool/cron/crontabs and /usr/local/sbin, and
// stand-ins bound over the job runners that log their arguments. Per-account
// cases run as the test user with a temporary HOME. The machine's own
// crontab, units and records are never touched.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/console/self.h"
#include "cmd/schedule/backends.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "store/history.h"
#include "store/record.h"
#include "store/testenv.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace store::testenv;

constexpr const char* kSystemUnits = "/etc/systemd/system";

// Joins the entries for a failure message, with a newline after each one, so an empty list gives
// an empty string.
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// The folder has to exist before mount can cover it, so it is created first. Call this only once
// the mounts are private to the child, or the tmpfs would cover the host's own folder. A false
// return means mount itself refused; a folder that cannot be created throws instead.
bool tmpfsOver(const std::string& dir, const char* opts) {
  fs::create_directories(dir);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts) == 0;
}

// The stage of one test: a folder every account can read, a log of the
// stand-ins' calls, and the stand-ins themselves.
struct Stage {
  Dir d;
  std::string calls;
  std::vector<std::pair<std::string, std::string>> binds;  // stand-in, path it covers
  Stage() {
    // The test user has to pass through this folder to reach its home, target and record folders
    // below it.
    chmod(d.path().c_str(), 0755);
    calls = d.path("calls");
    d.write("calls", "");
    chmod(calls.c_str(), 0666);
  }
  // A stand-in for a system program: logs "name args" and runs body.
  void standIn(const std::string& at, const std::string& body) {
    // The script's name in the log is the last part of the path it covers, so /usr/bin/systemctl
    // logs "systemctl daemon-reload". Because "$*" joins the arguments with blanks, the log does
    // not show where one argument ends; quotes seen there were part of an argument. The body comes
    // last and decides the exit status, which is 0 for a case that matches nothing.
    const std::string name = fs::path(at).filename();
    const std::string file = d.path("bin-" + name);
    d.write("bin-" + name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> " + calls + "\n" + body + "\n");
    chmod(file.c_str(), 0755);
    binds.emplace_back(file, at);
  }
  // Returns the whole log since the stage was built, including the calls of earlier namespaces on
  // the same stage.
  std::string called() const { return readFile(calls); }
  // A folder below the stage owned by uid.
  std::string folder(const std::string& rel, uid_t uid, mode_t mode = 0755) const {
    // Owner and mode are set on the last folder of rel alone. Parents created on the way keep the
    // defaults, so a test that needs an owned parent calls this for the parent first.
    fs::create_directories(d.path(rel));
    chown(d.path(rel).c_str(), uid, uid == 0 ? 0 : uid);
    chmod(d.path(rel).c_str(), mode);
    return d.path(rel);
  }
};

// Runs fn in a child in its own mount namespace with the job folders on
// tmpfs and the stand-ins in place; "skip: ..." skips the test.
std::string inJobNamespace(const Stage& st, const std::function<std::string()>& fn) {
  // The mounts belong to the child's namespace and go away with it, so files on tmpfs do not last
  // from one call to the next, while files in the stage do. A child that gives no answer becomes
  // "child crashed", which fails the test.
  auto got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // A new namespace may still share mount events with the one it was copied from. Making the
    // whole tree private has to come before the first tmpfs, or the mounts below could spread back
    // to the host.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    struct group* cron = getgrnam("crontab");
    // Mode 1730 lets the spool's group create files but not list them, and the sticky bit stops
    // accounts from deleting each other's. The real crontab program runs with that group, so an
    // account can store its crontab here. Without a crontab group the folder goes to group 0.
    const std::string spool = fmt::format("mode=1730,gid={}", cron ? cron->gr_gid : 0);
    if (!tmpfsOver(kSystemUnits, "mode=0755") || !tmpfsOver("/etc/cron.d", "mode=0755") ||
        !tmpfsOver(store::MachineDir(), "mode=0755") || !tmpfsOver("/var/spool/cron/crontabs", spool.c_str()) ||
        !tmpfsOver("/usr/local/sbin", "mode=0755"))
      return "skip: tmpfs";
    for (const auto& [from, to] : st.binds) {
      if (!fs::exists(to)) {
        // A program this platform lacks gets a stand-in in /usr/local/sbin.
        if (fs::path(to).parent_path() != "/usr/local/sbin") return "skip: " + to + " is missing";
        // A file can be bound only over an existing path, so an empty file is made as the mount
        // point. It lies on the tmpfs and never reaches the real folder.
        std::ofstream(to).flush();
      }
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return "skip: bind " + to;
    }
    // The body still runs as root here; a test that needs an account calls asUser inside it.
    return fn();
  });
  return got.value_or("child crashed");
}

// Runs fn as the test user with HOME set to home.
std::string asUser(const TestUser& u, const std::string& home, const std::function<std::string()>& fn) {
  // Dropping to the account happens in a further child, so the caller stays root and can go on to
  // check or change machine files afterwards. HOME changes in that child alone.
  return inChild([&]() -> std::string {
           if (!dropTo(u)) return "drop failed";
           setenv("HOME", home.c_str(), 1);
           return fn();
         })
      .value_or("user child crashed");
}

// Success and failure both become one string, so a test can compare a result with the exact
// message it expects, or with "ok".
std::string err(const Status& s) { return s ? std::string("ok") : s.error().what(); }
template <class T>
std::string err(const Result<T>& r) {
  return r ? std::string("ok") : r.error().what();
}

// Runs a program with the output limit set to 1 MiB (1 << 20 is 1048576 bytes), enough for the
// listings and verify reports that the tests search.
RunResult run(const std::string& path, const std::vector<std::string>& args) {
  RunOptions o;
  o.maxOutput = 1 << 20;
  return RunProgram(path, args, o);
}

// A macro rather than a function, because the skip and the assertion have to return from the test
// body itself. It also declares user there, so it goes first in a test and appears once.
#define REQUIRE_ROOT()                                                     \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace"; \
  auto user = testUser();                                                  \
  ASSERT_TRUE(user)

// A failed check inside the child would not reach the test process, so the child's body answers
// with text: "ok", a "skip: " reason or what went wrong. A skip returns from the test, so checks
// on the call log after it do not run; a wrong answer is recorded and the test goes on.
#define CHECK_CHILD(got)                                                   \
  if ((got).rfind("skip: ", 0) == 0) GTEST_SKIP() << (got);                \
  EXPECT_EQ((got), "ok")

TEST(SystemdJob, MachineWideInstallReinstallAndRemoval) {
  REQUIRE_ROOT();
  Stage st;
  st.standIn("/usr/bin/systemctl", "exit 0");
  // Blanks, a percent sign, quotes, a backslash and a non-ASCII letter all have to survive the
  // escaping in the unit files.
  const std::string target = st.folder("target 50% \"q\" \\ é", 0);
  // A subfolder gives the path unit a second folder to watch, which is looked for below.
  fs::create_directories(target + "/sub");
  const std::string rec = st.folder("rec", 0, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    testing::SetExePath("/bin/true");
    if (!store::OwnsMachine()) return "does not own the machine";
    // The same schedule is installed twice; the checks that follow expect one set of units and one
    // index entry, so the second install has to replace the first and not add to it.
    auto a = installSchedule("systemd", target, rec, "12h", "");
    auto b = installSchedule("systemd", target, rec, "12h", "");
    if (!b) return "install: " + err(b);
    const std::string tag = tagFor(target);
    if (b->runner != store::MachineDir() + "/" + tag + "-run.sh" || !b->system) return "runner " + b->runner;
    std::vector<std::string> units;
    for (auto& e : fs::directory_iterator(kSystemUnits)) units.push_back(e.path().filename());
    // Directory order is not defined, so the names are sorted; .path, .service and .timer is then
    // their fixed order.
    std::sort(units.begin(), units.end());
    if (units != std::vector<std::string>{"ravo-" + tag + ".path", "ravo-" + tag + ".service", "ravo-" + tag + ".timer"})
      return "units: " + lines(units);
    if (readIndexAt(systemIndexPath()) != std::vector<std::string>{rec}) return "index: " + readFile(systemIndexPath());
    if (!loadSched(rec)) return "no record";
    const std::string pathUnit = readFile(b->watch);
    // The newline in the searched text pins the end of the value, so a longer path that merely
    // starts the same does not match.
    if (pathUnit.find("PathModified=" + systemdValue(target) + "/sub\n") == std::string::npos) return pathUnit;

    // systemd reads the units as meant.
    RunResult v = run("/usr/bin/systemd-analyze", {"verify", "--man=no", b->unit, b->timer, b->watch});
    if (v.exitCode != 0) return "verify: " + v.output;

    if (Status r = removeSchedule(*b); !r) return "remove: " + err(r);
    if (!fs::is_empty(kSystemUnits)) return "units left";
    if (fs::exists(b->runner) || fs::exists(rec + "/schedule.json")) return "files left";
    // The index has to lose its entry along with the files, or a later listing would follow it to
    // a record that is gone.
    if (!readIndexAt(systemIndexPath()).empty()) return "index left";
    return "ok";
  });
  CHECK_CHILD(got);
  const std::string calls = st.called();
  // The two calls have to be neighbours in the log: systemd must reread its unit files before it
  // can enable a new timer.
  EXPECT_NE(calls.find("systemctl daemon-reload\nsystemctl enable --now ravo-"), std::string::npos) << calls;
  // A machine-wide job belongs to the system manager, so no call may address an account's own
  // manager.
  EXPECT_EQ(calls.find("--user"), std::string::npos) << calls;
  EXPECT_NE(calls.find("systemctl disable --now ravo-" + tagFor(target) + ".timer\n"), std::string::npos) << calls;
}

// A put-back whose job the job runner took, and whose record then could not
// be saved nor its job taken back, names what it left.
TEST(SystemdJob, AFailedPutBackNamesTheJobItLeft) {
  REQUIRE_ROOT();
  Stage st;
  const std::string target = st.folder("target", 0);
  const std::string rec = st.folder("rec", 0, 0700);
  // Every systemctl call is a new process, so the count of enabled timers is kept in a file of the
  // stage.
  const std::string count = st.d.path("enables");
  // The second timer taken is refused (the new schedule); the third (the
  // earlier one put back) is taken, and then its record is blocked and the
  // timer no longer let go.
  st.standIn("/usr/bin/systemctl", "case \"$*\" in\n"
                                   "  *enable*.timer) n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n > " + count + "\n"
                                   "    [ $n = 2 ] && { echo 'timer refused'; exit 1; }\n"
                                   "    [ $n = 3 ] && mkdir -p " + rec + "/schedule.json/in-the-way ;;\n"
                                   "  *disable*.timer) [ -d " + rec + "/schedule.json ] && { echo 'Access denied'; exit 1; } ;;\n"
                                   "esac\nexit 0");
  std::string got = inJobNamespace(st, [&]() -> std::string {
    testing::SetExePath("/bin/true");
    auto first = installSchedule("systemd", target, rec, "12h", "");
    if (!first) return "first: " + err(first);
    auto again = installSchedule("systemd", target, rec, "6h", "");
    const std::string units = std::string(kSystemUnits) + "/" + first->label;
    const std::string left = "; and the job could not be taken back from systemd: Access denied; left in place: the "
                             "systemd timer " + first->label + ".timer, " + units + ".service, " + units + ".timer, " +
                             units + ".path and " + first->runner;
    const std::string said = err(again);
    // The start and the end of the message are pinned, and the reason between them is left open.
    // The size test comes first because said.size() - left.size() would wrap around for a shorter
    // message.
    if (said.rfind("systemctl would not take the timer: timer refused; the earlier schedule could not be put back: ", 0) != 0 ||
        said.size() < left.size() || said.compare(said.size() - left.size(), left.size(), left) != 0)
      return said;
    for (const std::string& f : {units + ".service", units + ".timer", units + ".path", first->runner})
      if (!fs::is_regular_file(f)) return f + " is not there";
    return "ok";
  });
  CHECK_CHILD(got);
}

// A removal goes no further than the job: while the job runner keeps it, or
// its files cannot be deleted, the runner and the record that finds it stay,
// and the error says what is left. Only an account is told to use sudo.
TEST(Removal, WhatCannotBeTakenAwayKeepsTheRecordThatFindsIt) {
  REQUIRE_ROOT();
  Stage st;
  // Disabling alone fails; other calls match no case and end with status 0.
  st.standIn("/usr/bin/systemctl", "case \"$*\" in *disable*) echo 'Failed to connect to bus: No medium found'; exit 1 ;; esac");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", user->uid);
  const std::string mine = st.folder("mine", user->uid, 0700);
  // Root's record lies in the machine records, which every account reads.
  const std::string roots = store::MachineRecordsDir() + "/target-0badf00d";
  // Records are built by hand and not through installSchedule, so a row can describe a job whose
  // files are missing. The cron record leaves timer and watch empty, and the helpers below pass
  // over empty paths.
  auto record = [&](bool machine) {
    Sched s;
    s.every = "1h";
    s.seconds = 3600;
    s.target = target;
    s.tool = "/bin/true";
    if (machine) {
      s.kind = "cron";
      s.system = true;
      s.label = "ravo 0badf00d";
      s.unit = "/etc/cron.d/ravo-0badf00d";
      s.store = roots;
      s.runner = store::MachineDir() + "/0badf00d-run.sh";
    } else {
      s.kind = "systemd";
      s.label = "ravo-0badf00d";
      const std::string units = home + "/.config/systemd/user/ravo-0badf00d";
      s.unit = units + ".service";
      s.timer = units + ".timer";
      s.watch = units + ".path";
      s.store = mine;
      s.runner = mine + "/scheduled-run.sh";
    }
    s.log = s.store + "/scheduled.log";
    return s;
  };
  // Writes the record, its index entry, the runner and (when asked) the job files.
  auto lay = [](const Sched& s, bool jobFiles) -> std::string {
    for (const std::string* f : {&s.unit, &s.timer, &s.watch, &s.runner}) {
      // The pointer comparison singles out the runner, which is written even when the job files
      // are not asked for.
      if (f->empty() || (!jobFiles && f != &s.runner)) continue;
      fs::create_directories(fs::path(*f).parent_path());
      std::ofstream(*f) << "x\n";
    }
    fs::create_directories(s.store);
    if (!saveSched(s) || !rememberStore(s.store)) return "no record";
    return "";
  };
  // Names what still exists in a fixed order: unit, timer, watch, runner, record, then "listed"
  // when the index holds the store. The left column of the rows is written in that order, so plain
  // string equality is enough.
  auto what = [](const Sched& s) {
    std::string there;
    for (const std::string& f : {s.unit, s.timer, s.watch, s.runner, s.store + "/schedule.json"})
      if (!f.empty() && fs::exists(f)) there += f + "\n";
    const auto listed = readIndex();
    if (std::find(listed.begin(), listed.end(), s.store) != listed.end()) there += "listed\n";
    return there;
  };
  const Sched ours = record(false), machine = record(true);
  const std::string ourUnits = ours.unit + "\n" + ours.timer + "\n" + ours.watch + "\n";
  const std::string ourRecord = ours.runner + "\n" + mine + "/schedule.json\nlisted\n";
  const struct {
    const char* name;
    // A reference, so ours and machine have to outlive the table.
    const Sched& s;
    bool jobFiles;
    std::string said;
    std::string left;
  } rows[] = {
      {"the job runner keeps the job", ours, true,
       "Failed to connect to bus: No medium found; left in place: the systemd timer ravo-0badf00d.timer, " + ours.unit +
           ", " + ours.timer + ", " + ours.watch + ", " + ours.runner + " and the record " + mine + "/schedule.json",
       ourUnits + ourRecord},
      {"its files were deleted by hand", ours, false, "ok", ""},
      {"an account and the machine's job", machine, true,
       "could not delete /etc/cron.d/ravo-0badf00d, run this again with sudo; left in place: /etc/cron.d/ravo-0badf00d, " +
           machine.runner + " and the record " + roots + "/schedule.json",
       "/etc/cron.d/ravo-0badf00d\n" + machine.runner + "\n" + roots + "/schedule.json\nlisted\n"},
  };
  for (const auto& row : rows) {
    // The account's files lie in the stage and outlast each namespace. The first row leaves all of
    // its files behind, and the second, which expects no unit files, would find them without this.
    // The machine's files need no clean-up, as they vanish with their tmpfs.
    for (const std::string& f : {ours.unit, ours.timer, ours.watch, ours.runner, mine + "/schedule.json", home + "/.ravo/scheduled.json"})
      fs::remove(f);
    std::string got = inJobNamespace(st, [&]() -> std::string {
      // Root lays the machine's job before dropping to the account, so the account meets files
      // that it can read but not delete.
      if (row.s.system)
        if (std::string e = lay(row.s, row.jobFiles); !e.empty()) return e;
      return asUser(*user, home, [&]() -> std::string {
        if (!row.s.system)
          if (std::string e = lay(row.s, row.jobFiles); !e.empty()) return e;
        const std::string said = err(removeSchedule(row.s));
        if (said != row.said) return "said: " + said;
        if (what(row.s) != row.left) return "left:\n" + what(row.s);
        // The file merely being there is not enough: a later removal finds the job through this
        // record, so it has to load as well.
        if (!row.left.empty() && !loadSched(row.s.store)) return "the record no longer loads";
        return "ok";
      });
    });
    // Names the row in a failure. A skipped row returns from the whole test, so later rows do not
    // run either.
    SCOPED_TRACE(row.name);
    CHECK_CHILD(got);
  }
}

// A job this account could not delete is not stopped either: the job runner
// is never asked to let go of it, so the machine's check keeps running and
// is still listed. An account's setup --remove meets root's timer; root
// meets a units folder that is read-only.
TEST(Removal, AJobThatCannotBeDeletedIsNotStopped) {
  REQUIRE_ROOT();
  Stage st;
  st.standIn("/usr/bin/systemctl", "exit 0");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", 0);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    testing::SetExePath("/bin/true");
    // Root's record lies in the machine records, which every account reads.
    store::KeepMachineRecord();
    auto loc = store::Locate(target);
    if (!loc) return "locate: " + err(loc);
    const std::string rec = loc->Dir;
    auto s = installSchedule("systemd", target, rec, "12h", "");
    if (!s) return "install: " + err(s);
    // Taken after the install, so anything added to the log from here on comes from the listing or
    // one of the two removals.
    const std::string before = st.called();
    const std::string left = "; left in place: " + s->unit + ", " + s->timer + ", " + s->watch + ", " + s->runner +
                             " and the record " + rec + "/schedule.json";
    std::string bad = asUser(*user, home, [&]() -> std::string {
      // This runs the real program as its own process, which finds the job through the machine's
      // records and not through anything held in this test.
      RunResult r = run(RAVO_BINARY, {"setup", "--remove", "--yes"});
      if (r.exitCode != 2 ||
          r.output.find("kept " + target + ": could not delete " + s->unit + ", run this again with sudo" + left + "\n") ==
              std::string::npos)
        return fmt::format("setup --remove, exit {}:\n{}", r.exitCode, r.output);
      RunResult list = run(RAVO_BINARY, {"watch", "--list"});
      if (list.output.find("timer belongs to the whole machine") == std::string::npos) return "list:\n" + list.output;
      return "";
    });
    if (!bad.empty()) return bad;
    // Permission bits do not stop root from deleting, so the folder is made read-only at the mount
    // to make the deletion fail.
    if (mount("none", kSystemUnits, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "skip: read-only remount";
    const std::string said = err(removeSchedule(*s));
    // Root gets the system's reason and no advice to use sudo, unlike the account above.
    if (said != "could not delete " + s->unit + ": read-only file system" + left) return "root: " + said;
    if (st.called() != before) return "the job runner was asked:\n" + st.called().substr(before.size());
    for (const std::string& f : {s->unit, s->timer, s->watch, s->runner, rec + "/schedule.json"})
      if (!fs::is_regular_file(f)) return f + " is gone";
    if (readIndexAt(systemIndexPath()) != std::vector<std::string>{rec}) return "index: " + readFile(systemIndexPath());
    return "ok";
  });
  CHECK_CHILD(got);
}

TEST(SystemdJob, ExecStartReadsBackAWeirdRunnerPath) {
  REQUIRE_ROOT();
  if (!CanRun("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  Dir d;
  // Blanks, a specifier, a percent sign and non-ASCII: what systemd allows
  // in an executable's name, and what it would split or expand.
  const std::string dir = d.path("we ird %h 100% é");
  fs::create_directories(dir);
  const std::string runner = dir + "/scheduled-run.sh";
  // Dir::write takes a path relative to its folder, so the absolute runner path is turned back
  // into one.
  d.write(fs::path(runner).lexically_relative(d.path()).string(), "#!/bin/sh\n");
  chmod(runner.c_str(), 0755);
  // A probe whose ExecStart is the escaped runner: verify finds it only when
  // the path reads back whole (a split path or an expanded specifier is "not
  // executable").
  auto probe = [&](const std::string& exec, const std::vector<std::string>& extra) {
    d.write("ravo-probe.service", "[Unit]\nDescription=probe\n\n[Service]\nType=oneshot\nExecStart=" + exec + "\n");
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"verify", "--man=no", d.path("ravo-probe.service")});
    return run("/usr/bin/systemd-analyze", args);
  };
  // The real command starts with /bin/sh, and verify would then look for the shell. Cutting those
  // eight characters puts the runner itself in the program's place, so its path is what gets
  // checked.
  const std::string escaped = systemdExecStart(runner).substr(std::string("/bin/sh ").size());
  setenv("XDG_RUNTIME_DIR", d.path().c_str(), 1);  // the --user manager's runtime folder
  for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"--user"}}) {
    RunResult ok = probe(escaped, mode);
    EXPECT_EQ(ok.exitCode, 0) << ok.output;
    // The counter-check: quotes alone keep the blanks together, but %h still expands to a home
    // folder. If verify accepted this too, its approval of the escaped form would prove nothing.
    RunResult naive = probe("\"" + runner + "\"", mode);
    EXPECT_NE(naive.exitCode, 0) << naive.output;
  }
  // The unit texts of an account's job for such paths pass too.
  Sched s;
  s.kind = "systemd";
  s.every = "15m";
  s.seconds = 900;
  s.label = "ravo-0badf00d";
  s.target = dir;
  s.runner = runner;
  d.write("ravo-0badf00d.service", systemdServiceUnit(s));
  d.write("ravo-0badf00d.timer", systemdTimerUnit(s));
  // The two extra folders end in a backslash and in a blank. Written plainly, the first would join
  // its line to the next one in a unit file, and the second would lose its last character.
  d.write("ravo-0badf00d.path", systemdPathUnit(s, {dir, dir + "/a\\", dir + "/b "}));
  for (const auto& mode : {std::vector<std::string>{}, std::vector<std::string>{"--user"}}) {
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"verify", "--man=no", d.path("ravo-0badf00d.service"), d.path("ravo-0badf00d.timer"),
                             d.path("ravo-0badf00d.path")});
    RunResult v = run("/usr/bin/systemd-analyze", args);
    EXPECT_EQ(v.exitCode, 0) << v.output;
  }
  // This test runs in the test process itself and not in a child, so the variable has to be
  // cleared for the tests that follow.
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(SystemdJob, RealSystemctlWithoutAManagerLeavesNoUnit) {
  REQUIRE_ROOT();
  if (!CanRun("/usr/bin/systemctl")) GTEST_SKIP() << "systemctl is not installed";
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", user->uid);
  const std::string rec = st.folder("rec", user->uid, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      auto r = installSchedule("systemd", target, rec, "1h", "");
      if (r) return "installed";
      // Only the start is compared, because the rest of the message is systemctl's own wording.
      if (err(r).rfind("systemctl daemon-reload failed: ", 0) != 0) return err(r);
      // With an error code the loop simply does not run when the folder is missing, so a missing
      // folder and an empty one both pass.
      std::error_code ec;
      for (auto& e : fs::directory_iterator(home + "/.config/systemd/user", ec))
        return "left " + e.path().string();
      return loadSched(rec) ? "record left" : "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(CronJob, AccountCrontabKeepsOtherJobs) {
  REQUIRE_ROOT();
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed";
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", user->uid);
  const std::string rec = st.folder("rec", user->uid, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      // The real crontab program works on the tmpfs spool, so these are true round trips through
      // cron's own file.
      auto listing = [] { return run("/usr/bin/crontab", {"-l"}); };
      // An account without a crontab gets the one line, and loses the whole
      // crontab again on removal.
      auto only = installSchedule("cron", target, rec, "1h", "");
      if (!only) return "first install: " + err(only);
      std::string l1 = listing().output;
      if (std::count(l1.begin(), l1.end(), '\n') != 1) return "one line: " + l1;
      if (Status r = removeSchedule(*only); !r) return "remove one: " + err(r);
      // This is crontab's answer when an account has none, so the crontab has to be deleted and
      // not just left empty.
      if (listing().output.find("no crontab for ") == std::string::npos) return "crontab left: " + listing().output;

      RunOptions seed;
      // Someone else's crontab, with a variable, a job and blank lines at both ends. The later
      // comparisons expect the first two unchanged and the outer blank lines gone.
      seed.input = "\n\nMAILTO=\"\"\n5 4 * * * /usr/bin/backup\n\n";
      if (RunProgram("/usr/bin/crontab", {"-"}, seed).exitCode != 0) return "seed failed";
      auto a = installSchedule("cron", target, rec, "15m", "");
      auto b = installSchedule("cron", target, rec, "6h", "");
      if (!a || !b) return "install: " + err(b);
      const std::string mark = "# " + b->label;
      std::string l2 = listing().output;
      const std::string want = "MAILTO=\"\"\n5 4 * * * /usr/bin/backup\n0 */6 * * * /bin/sh " + shQuote(b->runner) + " " + mark + "\n";
      if (l2 != want) return "after reinstall:\n" + l2;
      if (b->system || !b->unit.empty()) return "per-account record names a job file";
      if (Status r = removeSchedule(*b); !r) return "remove: " + err(r);
      if (listing().output != "MAILTO=\"\"\n5 4 * * * /usr/bin/backup\n") return "after removal:\n" + listing().output;
      return fs::exists(b->runner) || loadSched(rec) ? "files left" : "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(CronJob, AListingThatFailsOtherwiseWritesNothing) {
  REQUIRE_ROOT();
  Stage st;
  // The listing prints a job line and then fails. Taking that output for the whole crontab and
  // writing it back would lose whatever was not printed.
  st.standIn("/usr/bin/crontab", "[ \"$1\" = -l ] && { echo '0 * * * * x'; echo 'crontab: cannot open the spool' >&2; exit 1; }\nexit 0");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", user->uid);
  const std::string rec = st.folder("rec", user->uid, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      auto r = installSchedule("cron", target, rec, "1h", "");
      // The reason has to come from the error output and not from the job line printed before it.
      if (err(r) != "cannot read this account's crontab, so it was left as it is: crontab: cannot open the spool")
        return "install: " + err(r);
      if (fs::exists(rec + "/scheduled-run.sh")) return "runner written";
      // The install above saved nothing to remove, so the record is made by hand to bring the
      // removal to the same failing listing.
      Sched s;
      s.kind = "cron";
      s.every = "1h";
      s.seconds = 3600;
      s.label = "ravo 0badf00d";
      s.store = rec;
      s.runner = rec + "/scheduled-run.sh";
      Status rm = removeSchedule(s);
      return rm ? "removal said nothing" : "ok";
    });
  });
  CHECK_CHILD(got);
  // Two listings and no other call: neither the install nor the removal tried to write a crontab.
  EXPECT_EQ(st.called(), "crontab -l\ncrontab -l\n");
}

// The command part of a cron line as Debian's cron runs it: an unescaped "%"
// ends the command (the rest is standard input), "\%" is a "%".
std::string cronRuns(const std::string& line) {
  std::string cmd = line;
  for (int i = 0; i < 5; ++i) cmd = cmd.substr(cmd.find(' ') + 1);
  std::string outCmd;
  for (size_t i = 0; i < cmd.size(); ++i) {
    // For example, "100\%/a" gives "100%/a", while "a%b" stops at "a". A backslash before any
    // other character is kept for the shell.
    if (cmd[i] == '\\' && i + 1 < cmd.size() && cmd[i + 1] == '%') {
      outCmd += '%';
      ++i;
    } else if (cmd[i] == '%') {
      break;
    } else {
      outCmd += cmd[i];
    }
  }
  return outCmd;
}

TEST(CronJob, TheLineFiredAsCronDoesStampsAScheduledRun) {
  REQUIRE_ROOT();
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed";
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  // The record folder lies beside the target, so the runner path holds the
  // blank, quote, dollar and percent of the folder above it.
  const std::string parent = st.folder("jobs it's $HOME 100%", user->uid);
  // The parent is made by its own call above, so it belongs to the test user too and the record
  // folder can be created in it.
  const std::string target = st.folder("jobs it's $HOME 100%/proj", user->uid);
  st.d.write("jobs it's $HOME 100%/proj/a.txt", "hello\n");
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath(RAVO_BINARY);
      auto loc = store::Locate(target);
      if (!loc || !loc->Beside) return "locate: " + err(loc);
      auto s = installSchedule("cron", target, loc->Dir, "15m", "");
      if (!s) return "install: " + err(s);
      RunResult l = run("/usr/bin/crontab", {"-l"});
      std::string line = l.output.substr(0, l.output.find('\n'));
      // Makes sure that the line really holds an escaped percent; without one, the run below would
      // not test the escaping.
      if (line.find("\\%") == std::string::npos) return "no escaped percent: " + line;
      // A value inherited from the environment of the test could make the run count as scheduled,
      // so the mark has to come from the fired line itself.
      unsetenv("RAVO_SCHEDULED");
      RunResult fired = run("/bin/sh", {"-c", cronRuns(line)});
      if (!store::LastScheduled(loc->Dir))
        return "no scheduled answer from: " + cronRuns(line) + "\n" + fired.output + "\nlog:\n" + readFile(s->log);
      (void)removeSchedule(*s);
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(Ownership, RootRefusesAnExecutableAnotherAccountOwns) {
  REQUIRE_ROOT();
  Stage st;
  st.standIn("/usr/bin/systemctl", "exit 0");
  // A working copy of a harmless program, so its owner is what sets it apart from the /bin/true
  // used elsewhere.
  st.d.write("tool", readFile("/bin/true"));
  chmod(st.d.path("tool").c_str(), 0755);
  chown(st.d.path("tool").c_str(), user->uid, user->gid);
  const std::string target = st.folder("target", 0);
  const std::string rec = st.folder("rec", 0, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    testing::SetExePath(st.d.path("tool"));
    auto r = installSchedule("systemd", target, rec, "1h", "");
    if (r) return "installed";
    // find has to return 0, so the message must begin with the path of the executable.
    if (err(r).find(st.d.path("tool") + " could be replaced by another account") != 0) return err(r);
    return fs::is_empty(store::MachineDir()) && fs::is_empty(kSystemUnits) ? "ok" : "something was written";
  });
  CHECK_CHILD(got);
  // The refusal has to come before the first call to systemctl, not just before the files are
  // written.
  EXPECT_EQ(st.called(), "");
}

TEST(OtherRunners, LaunchdAndTaskSchedulerThroughStandIns) {
  REQUIRE_ROOT();
  Stage st;
  st.standIn("/usr/local/sbin/launchctl",
             "case \"$1\" in load|bootstrap) [ -e " + st.d.path("launchd-ok") + " ] || { echo boom; exit 1; } ;; esac");
  // It prints two lines, and the expected message carries just the first.
  st.standIn("/usr/local/sbin/schtasks", "[ -e " + st.d.path("schtasks-ok") + " ] || { echo nope; echo more; exit 1; }");
  const std::string home = st.folder("home", user->uid, 0700);
  // The characters &, < and > have to be escaped in the property list.
  const std::string target = st.folder("a&b <c>", user->uid);
  const std::string rec = st.folder("rec", user->uid, 0700);
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      // A job runner that refuses the job leaves neither its job file nor
      // the runner script that only the job would run.
      auto failed = installSchedule("launchd", target, rec, "1h", "");
      if (err(failed) != "launchctl would not take the job: boom") return "launchd: " + err(failed);
      if (!fs::is_empty(home + "/Library/LaunchAgents")) return "property list left";
      if (fs::exists(rec + "/scheduled-run.sh")) return "runner left by launchd";
      auto t = installSchedule("schtasks", target, rec, "24h", "");
      if (err(t) != "schtasks would not take the job: nope") return "schtasks: " + err(t);
      if (fs::exists(rec + "/scheduled-run.sh")) return "runner left by Task Scheduler";
      return "ok";
    });
  });
  CHECK_CHILD(got);
  const std::string uid = std::to_string(user->uid);
  EXPECT_NE(st.called().find("launchctl bootstrap gui/" + uid + " " + home + "/Library/LaunchAgents/com.ravostead.watch."),
            std::string::npos)
      << st.called();
  // The task is asked to fire every five minutes although the schedule says 24h, so the interval
  // of the task is not the interval of the schedule.
  EXPECT_NE(st.called().find("schtasks /Create /F /TN ravo\\" + tagFor(target) + " /TR \"" + rec +
                             "/scheduled-run.sh\" /SC MINUTE /MO 5\n"),
            std::string::npos)
      << st.called();

  st.d.write("launchd-ok", "");
  st.d.write("schtasks-ok", "");
  got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      auto l = installSchedule("launchd", target, rec, "1h", "");
      if (!l) return "launchd: " + err(l);
      const std::string plist = readFile(l->unit);
      if (plist.find("<string>" + xmlEsc(target) + "</string>") == std::string::npos ||
          plist.find("a&amp;b &lt;c&gt;") == std::string::npos)
        return plist;
      // The string checks above always run; the full XML check is added where xmllint is
      // installed.
      if (CanRun("/usr/bin/xmllint")) {
        RunResult x = run("/usr/bin/xmllint", {"--noout", "--nonet", l->unit});
        if (x.exitCode != 0) return "xmllint: " + x.output;
      }
      auto t = installSchedule("schtasks", target, rec, "24h", "");
      if (!t) return "schtasks: " + err(t);
      // Both installs share one target and record, so moving to another job runner has to take
      // away the job of the earlier one.
      if (fs::exists(l->unit)) return "the launchd job was not replaced";
      return removeSchedule(*t) ? "ok" : "removal failed";
    });
  });
  CHECK_CHILD(got);
  EXPECT_NE(st.called().find("schtasks /Delete /F /TN ravo\\"), std::string::npos) << st.called();
}

TEST(OtherRunners, LaunchdWatchIsRefreshedOnlyWhenTheFoldersChange) {
  REQUIRE_ROOT();
  Stage st;
  st.standIn("/usr/local/sbin/launchctl", "exit 0");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("target", user->uid);
  const std::string rec = st.folder("rec", user->uid, 0700);
  std::string plist;
  std::string got = inJobNamespace(st, [&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      testing::SetExePath("/bin/true");
      auto l = installSchedule("launchd", target, rec, "30m", "");
      if (!l) return "install: " + err(l);
      plist = l->unit;
      // The size of the log marks the point after the install, so substr(before) later shows just
      // the calls made by the refreshes.
      const size_t before = readFile(st.calls).size();
      refreshWatch(rec);
      if (readFile(st.calls).size() != before) return "an unchanged tree reloaded the job";
      fs::create_directory(target + "/new");
      refreshWatch(rec);
      if (readFile(st.calls).substr(before) != "launchctl unload " + plist + "\nlaunchctl load -w " + plist + "\n")
        return "after a folder was added:\n" + readFile(st.calls).substr(before);
      // The reload alone is not enough: the property list has to name the new folder, or launchd
      // would load the old set again.
      if (readFile(plist).find("    <string>" + target + "/new</string>\n") == std::string::npos) return readFile(plist);
      auto again = loadSched(rec);
      // The new digest has to be in the saved record, since the next refresh compares with it; an
      // old one would cause a reload each time.
      return again && again->watchSum != l->watchSum ? "ok" : "digest not saved";
    });
  });
  CHECK_CHILD(got);
}

TEST(OtherRunners, NoTaskSchedulerHereGivesNoReason) {
  Dir d;
  testing::SetExePath("/bin/true");
  Sched s;
  s.runner = d.path("scheduled-run.sh");
  // Calls the installer directly, without root or a namespace, and expects its fallback text when
  // schtasks gives no output.
  EXPECT_EQ(err(installSchtasks(s, "0badf00d")), "schtasks would not take the job: no reason given");
  // The runner path is put between double quotes in the task's command, so a path that holds one
  // itself has to be refused.
  s.runner = d.path("a\"b/scheduled-run.sh");
  EXPECT_NE(err(installSchtasks(s, "0badf00d")).find("double quote"), std::string::npos);
  // The path was set in the test process and not in a child, so it is reset for later tests.
  testing::SetExePath(std::nullopt);
}

}  // namespace
}  // namespace ravo::cmd
