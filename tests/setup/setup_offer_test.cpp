// The schedule offer end to end, as a new user at a terminal would meet it,
// inside a private mount namespace: tmpfs over /etc/cron.d,
// /etc/systemd/system, /usr/local/lib/ravo and /var/spool/cron/crontabs, the
// test user with a temporary HOME, and the real crontab program. The
// machine's own crontab, units and records are never touched.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/schedule/sched.h"
#include "cmd/schedule/toolpath.h"
#include "setup/setup_io.h"
#include "store/history.h"
#include "store/record.h"
#include "store/testenv.h"
#include "testutil/stabletool.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace store::testenv;
using setuptest::RavoOpts;
using setuptest::RavoRun;
using setuptest::runRavo;

// mount(2) needs an existing mount point, so the folder chain is made first. opts goes to tmpfs as
// its option string, for example "mode=0755". A refused mount gives false, while a folder that
// cannot be created throws.
bool tmpfsOn(const std::string& dir, const char* opts) {
  fs::create_directories(dir);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts) == 0;
}

// Runs fn in a child with its own mounts: the job folders and the machine
// folder on tmpfs. "skip: ..." skips the test.
std::string inSandbox(const std::function<std::string()>& fn) {
  auto got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    // Turns off mount propagation for the whole tree. Where / is shared, as systemd sets it up,
    // the tmpfs mounts below would otherwise also appear in the machine's own namespace. It has to
    // follow unshare, or it would change the machine's mounts instead of this copy.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    struct group* cron = getgrnam("crontab");
    // The crontab program commonly runs set-group-ID crontab, so the spool needs that group with
    // write and search rights (the 3 in 1730). With a group id of 105 the string is
    // "mode=1730,gid=105"; where the group does not exist the id is 0.
    const std::string spool = fmt::format("mode=1730,gid={}", cron ? cron->gr_gid : 0);
    if (!tmpfsOn("/etc/systemd/system", "mode=0755") || !tmpfsOn("/etc/cron.d", "mode=0755") ||
        !tmpfsOn(store::MachineDir(), "mode=0755") || !tmpfsOn("/var/spool/cron/crontabs", spool.c_str()))
      return "skip: tmpfs";
    return fn();
  });
  // This text has no "skip: " prefix, so CHECK_SANDBOX reports a failure when the child gave
  // nothing back.
  return got.value_or("child crashed");
}

// Runs fn in a further child, because dropping root cannot be taken back: the caller stays root
// and can go on afterwards. Called inside inSandbox, the child inherits that mount namespace and
// sees the same tmpfs folders. HOME and USER change only in the child, so a ravo started from fn
// finds the test's home folder.
std::string asTestUser(const TestUser& u, const std::string& home, const std::function<std::string()>& fn) {
  return inChild([&]() -> std::string {
           if (!dropTo(u)) return "drop failed";
           setenv("HOME", home.c_str(), 1);
           setenv("USER", "ravotest", 1);
           return fn();
         })
      .value_or("user child crashed");
}

// ravo on a terminal: what it shows is read until a text appears, then an
// answer is typed. It starts ravo itself, since testutil's runner gives
// pipes and runs the program to its end, where this needs a terminal and a
// conversation.
class Terminal {
 public:
  // forkpty makes a new terminal the child's stdin, stdout and stderr and leaves the other end in
  // master_. The parent does not wait here: construction can return before ravo has printed
  // anything, and expect does the waiting.
  Terminal(const std::vector<std::string>& args, const std::string& cwd) {
    std::fflush(stdout);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Colour codes would split the texts that expect looks for, and a COLUMNS value inherited
      // from the caller could change the layout.
      setenv("NO_COLOR", "1", 1);
      setenv("TERM", "xterm", 1);
      unsetenv("COLUMNS");
      // _exit skips the exit handlers and buffers copied from the test process. 126 marks a folder
      // that could not be entered and 127, below, a program that could not be started; wait
      // returns them as exit codes.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<std::string> copy = args;
      std::string bin = RAVO_BINARY;
      // execv takes pointers to writable characters with a null at the end. bin and copy own those
      // characters, so neither may change once argv points into them.
      std::vector<char*> argv{bin.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
    // A test that returns early leaves ravo waiting at a prompt, so it is killed and reaped here.
    // After wait the pid may belong to another process, which is why waited_ is checked.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until one of the texts shows after what was matched before; its
  // index, or -1 when the program ended or 20 seconds passed.
  int expect(const std::vector<std::string>& texts) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Text already in seen_ is searched before more is read, since one read can bring several
      // prompts. When more than one text is present the lower index wins, even if the other came
      // first on the screen.
      for (size_t i = 0; i < texts.size(); ++i)
        if (size_t at = seen_.find(texts[i], mark_); at != std::string::npos) {
          // Later calls search only after this match, so texts must be expected in the order the
          // screen shows them, and an old prompt cannot satisfy a new call.
          mark_ = at + texts[i].size();
          return static_cast<int>(i);
        }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The deadline covers the whole call, so readSome gets just the time that is left. It
      // returns false at a timeout and at the end of the program alike; by then the search above
      // has covered all that was read.
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return -1;
    }
  }
  bool expect(const std::string& text) { return expect(std::vector<std::string>{text}) == 0; }
  // The text passes through the terminal as keys do: "\n" ends a line, and "\x03" is Ctrl-C while
  // the terminal has signals on.
  void type(const std::string& s) {
    if (write(master_, s.data(), s.size()) < 0) return;
  }
  // The exit code once the program ended.
  int wait() {
    // Reading to the end first keeps ravo from blocking on a full terminal buffer and completes
    // screen(). Twenty silent seconds also end the loop, and waitpid then blocks until the program
    // exits.
    while (readSome(20000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& screen() const { return seen_; }
  // Whether the terminal echoes what is typed (read after the program ended,
  // it is what the program left for the shell).
  bool echoes() const {
    termios t {};
    // On Linux the settings read through the master are those of the program's side, and they stay
    // readable after it exits because master_ is still open.
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  bool readSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program closed the terminal
    // The terminal sends "\n" as "\r\n". Dropping the "\r" lets a test match text across lines
    // with plain "\n".
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') seen_ += buf[i];
    return true;
  }
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string seen_;
  // Index in seen_ just past the last match; expect starts its search here.
  size_t mark_ = 0;
};

// Lists the crontab of whichever user calls it, so the tests call it inside asTestUser, where it
// reads the tmpfs spool.
std::string crontab() { return RunProgram("/usr/bin/crontab", {"-l"}).output; }

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which must be
// the test itself, and because it declares user for the lines after it.
#define SANDBOX_READY()                                                    \
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace"; \
  if (!CanRun("/usr/bin/crontab")) GTEST_SKIP() << "cron is not installed"; \
  auto user = testUser();                                                  \
  ASSERT_TRUE(user)

// The test bodies run in child processes, where a failed EXPECT would not reach this process. They
// return a text instead: "ok" passes, "skip: ..." skips, and anything else is printed as the
// failure.
#define CHECK_SANDBOX(got)                                    \
  if ((got).rfind("skip: ", 0) == 0) GTEST_SKIP() << (got);   \
  EXPECT_EQ((got), "ok")

struct Stage {
  Dir d;
  // The test user has to pass through this folder to reach the ones inside it, which needs the
  // search bit for others.
  Stage() { chmod(d.path().c_str(), 0755); }
  // Makes a folder owned by uid, whose number also serves as the group id. The mode is set by
  // chmod because the umask trims what create_directories asks for. In a path of several parts
  // only the last folder gets this owner and mode.
  std::string folder(const std::string& rel, uid_t uid, mode_t mode = 0755) const {
    fs::create_directories(d.path(rel));
    chown(d.path(rel).c_str(), uid, uid);
    chmod(d.path(rel).c_str(), mode);
    return d.path(rel);
  }
};

// The mask drops the file type, so 0100644 becomes 0644. lstat looks at a link itself, not its
// target. A missing file gives 0, which equals none of the modes the tests ask for.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Follows one schedule from the prompts through the status checks to its removal, then makes a run
// with nobody to answer. The steps build on what earlier ones left in the sandbox, so their order
// matters.
TEST(SetupOffer, ANewUserAtATerminalGetsTheirOwnCronJob) {
  SKIP_IF_BUILT_RAVO_UNSTABLE();
  SANDBOX_READY();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  // The blank in the name makes the quoting of the path visible in the messages below.
  const std::string project = st.folder("my project", user->uid);
  std::string got = inSandbox([&]() -> std::string {
    return asTestUser(*user, home, [&]() -> std::string {
      std::string step;
      {
        Terminal t({"setup", "--no-first-scan"}, project);
        if (!t.expect("Pick a number, or press enter to stop: ")) return "no menu:\n" + t.screen();
        t.type("1\n");
        if (!t.expect("Which folder should it watch? [" + project + "] ")) return "no folder question:\n" + t.screen();
        t.type("\n");
        if (!t.expect("Is this machine part of a fleet you manage?") || !t.expect("Pick a number: [1] "))
          return "no fleet question:\n" + t.screen();
        t.type("1\n");
        if (!t.expect("using cron.")) return "no plan:\n" + t.screen();
        if (!t.expect("Install it? (Y/n) [y] ")) return "no confirmation:\n" + t.screen();
        t.type("y\n");
        // The machine-wide offer, where this build makes it: declined.
        int which = t.expect(std::vector<std::string>{"Install it for the whole machine? (Y/n) [y] ", "SCHEDULED"});
        if (which == 0) {
          t.type("n\n");
          if (!t.expect("SCHEDULED")) return "not scheduled after declining:\n" + t.screen();
        } else if (which != 1) {
          return "not scheduled:\n" + t.screen();
        }
        const int code = t.wait();
        if (code != 0) return fmt::format("exit {}:\n{}", code, t.screen());
        const std::string& s = t.screen();
        // The bare literals are wrapped in std::string because a braced list in a range-for needs
        // one element type.
        for (const std::string& part :
             {"  SCHEDULED  " + project + " is scheduled twice a day\n",
              "    ravo \"" + project + "\"    ask right now\n",
              std::string("  The first picture waits for the first scheduled run\n"),
              "    reads    " + project + ", and nothing else on this machine\n",
              std::string("    runs as  you, ravotest. It never asks for admin\n"),
              std::string("    lives in your own crontab. Every other line in it is left alone\n")})
          if (s.find(part) == std::string::npos) return "missing \"" + part + "\" in:\n" + s;
      }
      auto loc = store::Locate(project);
      if (!loc) return "locate failed";
      auto rec = loadSched(loc->Dir);
      if (!rec) return "no schedule record in " + loc->Dir;
      if (rec->kind != "cron" || rec->system) return "not the account's cron job: " + rec->kind;
      if (modeOf(rec->runner) != 0700) return fmt::format("runner mode {:o}", modeOf(rec->runner));
      if (modeOf(loc->Dir + "/schedule.json") != 0600) return "record mode";
      if (crontab().find("# " + rec->label + "\n") == std::string::npos) return "crontab: " + crontab();
      auto state = RunProgram("/bin/cat", {home + "/.ravo/setup-state.json"}).output;
      if (state.find("\"schedule\": {\n    \"done\": true") == std::string::npos) return "state: " + state;

      // Status: installed and never run; overdue only past twice the interval.
      RavoRun s1 = runRavo({"setup", "--status"});
      if (s1.code != 0 || s1.out.find("      last answer    never. It has not run yet\n") == std::string::npos)
        return "status:\n" + s1.out + s1.err;
      if (s1.out.find("\n  Last install\n    finished") == std::string::npos) return "no finished install:\n" + s1.out;
      // The overdue clock runs from the last answer, never from before the
      // install: the schedule is dated two days back.
      const Time now = Time::Now();
      Sched earlier = *rec;
      // The answers stamped below lie about a day back. With the install still dated now they
      // would be older than the install, and the overdue clock would not run from them.
      earlier.installed = Time{now.sec - 2 * 86400, 0, 0};
      if (!saveSched(earlier)) return "save";
      (void)store::StampAnswer(loc->Dir, Time{now.sec - 86400 + 2, 0, 0}, 1, true);
      // The interval is 12h, so the limit is 24h or 86400 seconds. This answer is 86398 seconds
      // old, which leaves about two seconds for the command to start. The next one, at 86403, is
      // past the limit and turns the exit code from 0 to 1.
      RavoRun s2 = runRavo({"setup", "--status"});
      if (s2.code != 0) return "24 hours is not overdue for 12h:\n" + s2.out;
      (void)store::StampAnswer(loc->Dir, Time{now.sec - 86401 - 2, 0, 0}, 1, true);
      RavoRun s3 = runRavo({"setup", "--status"});
      if (s3.code != 1 || s3.out.find("ago, it is overdue)") == std::string::npos) return "overdue:\n" + s3.out;

      // The job's runner deleted: the status says so.
      (void)store::StampAnswer(loc->Dir, Time::Now(), 1, true);
      // The answer was just stamped with the current time, so the exit code 1 below comes from the
      // missing runner and not from being overdue.
      fs::remove(rec->runner);
      RavoRun s4 = runRavo({"setup", "--status"});
      if (s4.code != 1 || s4.out.find("      problem        the job is gone: " + rec->runner + "\n") == std::string::npos)
        return "job gone:\n" + s4.out;

      // Removal after one question.
      RavoOpts no;
      // Enter alone means no here, unlike at the install questions, where the default is yes.
      no.input = "\n";
      RavoRun kept = runRavo({"setup", "--remove"}, no);
      if (kept.code != 0 || kept.out.find("nothing removed") == std::string::npos) return "kept:\n" + kept.out;
      RavoOpts yes;
      yes.input = "y\n";
      RavoRun rm = runRavo({"setup", "--remove"}, yes);
      if (rm.code != 0 || rm.out.find("    gone " + project + "\n") == std::string::npos) return "remove:\n" + rm.out + rm.err;
      if (crontab().find(rec->label) != std::string::npos) return "mark left: " + crontab();
      if (!fs::exists(loc->Dir)) return "the record folder went too";

      // Unattended, without --yes: nothing is installed.
      RavoOpts closed;
      closed.cwd = project;
      RavoRun quiet = runRavo({"setup", "--where=source"}, closed);
      if (quiet.code != 0 || quiet.out.find("  No schedule installed\n") == std::string::npos) return "quiet:\n" + quiet.out;
      // The removal above took the old record away, so one found now could only come from the
      // unattended run.
      return loadSched(loc->Dir) ? "a schedule appeared" : "ok";
    });
  });
  CHECK_SANDBOX(got);
}

// A join that fails must stop before anything is scheduled, yet leave enough in the state for the
// status to explain it and offer a way to finish.
TEST(SetupOffer, AFailedEnrolIsKeptInTheStateWithoutTheToken) {
  SANDBOX_READY();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string project = st.folder("proj", user->uid);
  std::string got = inSandbox([&]() -> std::string {
    return asTestUser(*user, home, [&]() -> std::string {
      RavoOpts o;
      o.input = "not-a-real-token-s3cr3t\n";
      // With --team=- the token comes from standard input, which keeps it off the command line.
      RavoRun r = runRavo({"setup", "--where=source", "--path=" + project, "--yes", "--no-first-scan", "--team=-",
                           "--to=" + home + "/receipts"},
                          o);
      if (r.code != 2 || r.err.rfind("ravo: the machine did not join the fleet, and nothing was scheduled: ", 0) != 0)
        return fmt::format("exit {}\n{}\n{}", r.code, r.out, r.err);
      if (r.out.find("  Join the fleet and write this machine's receipts to " + home + "/receipts.\n") ==
          std::string::npos)
        return "no plan line:\n" + r.out;
      const std::string state = RunProgram("/bin/cat", {home + "/.ravo/setup-state.json"}).output;
      if (state.find("s3cr3t") != std::string::npos) return "the token was stored: " + state;
      if (crontab().find("# ravo") != std::string::npos) return "scheduled anyway: " + crontab();

      RavoRun s = runRavo({"setup", "--status"});
      // Cuts "ravo: " (6 characters) and the final line break: "ravo: abc\n" has 10 characters, so
      // substr(6, 3) gives "abc". The prefix check above ensures the text is long enough.
      const std::string why = r.err.substr(6, r.err.size() - 7);
      // The suggested command spells out values that were not typed, --every=12h and
      // --schedule=cron, and puts <token> where the secret was.
      const std::string retry = "ravo setup --where=source --path=" + project +
                                " --every=12h --schedule=cron --team=<token> --to=" + home + "/receipts --yes";
      for (const std::string& part : {std::string("\n  Last install did not finish\n    started        "),
                                      "    fleet          " + why + "\n",
                                      std::string("    schedule       not reached\n"),
                                      "\n    finish it with:\n    " + retry + "\n"})
        if (s.out.find(part) == std::string::npos) return "missing \"" + part + "\" in:\n" + s.out;
      if (s.out.find("s3cr3t") != std::string::npos) return "the token was shown";
      return s.code == 0 ? "ok" : "status exit " + std::to_string(s.code);
    });
  });
  CHECK_SANDBOX(got);
}

// Ctrl-C at the join-token prompt, where echo is off, leaves the terminal
// echoing again: the shell after it must not type blind.
TEST(SetupOffer, InterruptedTokenPromptPutsEchoBack) {
  SANDBOX_READY();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string project = st.folder("project", user->uid);
  std::string got = inSandbox([&]() -> std::string {
    return asTestUser(*user, home, [&]() -> std::string {
      Terminal t({"setup", "--no-first-scan"}, project);
      if (!t.expect("Pick a number, or press enter to stop: ")) return "no menu:\n" + t.screen();
      t.type("1\n");
      if (!t.expect("Which folder should it watch?")) return "no folder question:\n" + t.screen();
      t.type("\n");
      if (!t.expect("Pick a number: [1] ")) return "no fleet question:\n" + t.screen();
      t.type("2\n");
      if (!t.expect("Join token:")) return "no token prompt:\n" + t.screen();
      // Echo is off while the token is typed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (t.echoes() && std::chrono::steady_clock::now() < until) usleep(10000);
      // The prompt can be on screen a moment before echo goes off, so the loop above polls every
      // 10 ms for up to 10 seconds. Without this check the test would pass even if echo had never
      // changed.
      if (t.echoes()) return "echo was never turned off";
      t.type("\x03");
      // Must come before the last look at echo, which is about what ravo leaves behind. The exit
      // code is ignored, as how ravo ends is not the question.
      t.wait();
      return t.echoes() ? "ok" : "echo left off after the interrupt";
    });
  });
  CHECK_SANDBOX(got);
}

TEST(SetupOffer, FirstPictureWritesItsCoverageIntoTheRecordFolder) {
  SANDBOX_READY();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("release", user->uid);
  st.d.write("release/app.sh", "#!/bin/sh\necho hi\n");
  chown(st.d.path("release/app.sh").c_str(), user->uid, user->gid);
  std::string got = inSandbox([&]() -> std::string {
    return asTestUser(*user, home, [&]() -> std::string {
      // Without --no-first-scan the install goes on to take the first picture, which writes the
      // coverage file checked at the end.
      RavoRun r = runRavo({"setup", "--where=distribution", "--path=" + target, "--yes"});
      if (r.code != 0) return fmt::format("exit {}\n{}\n{}", r.code, r.out, r.err);
      auto loc = store::Locate(target);
      if (!loc) return "locate failed";
      auto rec = loadSched(loc->Dir);
      if (!rec) return "no record";
      // Every file named under "What it wrote" that the install makes is there.
      for (const std::string& p : {rec->runner, loc->Dir + "/schedule.json"})
        if (r.out.find("    " + p + "   ") == std::string::npos || !fs::exists(p)) return "not listed or missing: " + p;
      if (r.out.find("Taking the first picture now") == std::string::npos) return "no first picture:\n" + r.out;
      if (!fs::exists(loc->Dir + "/coverage.json")) return "no coverage file in the record folder:\n" + r.out;
      return "ok";
    });
  });
  CHECK_SANDBOX(got);
}

TEST(SetupOffer, TheUserCannotRemoveTheMachinesSchedule) {
  SANDBOX_READY();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string target = st.folder("srv", 0);
  std::string got = inSandbox([&]() -> std::string {
    // Still root here, so the job lands in /etc/cron.d and its runner in the machine folder, not
    // in a user's crontab.
    RavoRun root = runRavo({"setup", "--where=distribution", "--path=" + target, "--yes", "--no-first-scan",
                            "--every=1h"});
    if (root.code != 0) return "root install:\n" + root.out + root.err;
    const std::string job = "/etc/cron.d/ravo-" + tagFor(target);
    if (modeOf(job) != 0644) return fmt::format("cron file mode {:o}", modeOf(job));
    const std::string runner = store::MachineDir() + "/" + tagFor(target) + "-run.sh";
    if (modeOf(runner) != 0700) return fmt::format("runner mode {:o}", modeOf(runner));
    // This child shares the sandbox's mounts, so the user's ravo meets the job root has just
    // installed.
    std::string asUser = asTestUser(*user, home, [&]() -> std::string {
      RavoRun r = runRavo({"setup", "--remove", "--yes"});
      if (r.code != 2 || r.err != "ravo: 1 could not be removed\n") return fmt::format("exit {}\n{}", r.code, r.err);
      if (r.out.find("    kept " + target + ": ") == std::string::npos ||
          r.out.find("run this again with sudo") == std::string::npos)
        return "no kept line:\n" + r.out;
      return "ok";
    });
    if (asUser != "ok") return asUser;
    if (!fs::exists(job)) return "the user removed the machine's job";
    // The same command as root succeeds, so the refusal above depended on who asked and not on a
    // broken schedule.
    RavoRun gone = runRavo({"setup", "--remove", "--yes"});
    if (gone.code != 0 || fs::exists(job)) return "root removal:\n" + gone.out + gone.err;
    return "ok";
  });
  CHECK_SANDBOX(got);
}

}  // namespace
}  // namespace ravo::cmd
