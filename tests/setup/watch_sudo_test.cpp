// watch through the real sudo, typed at a terminal as a user would: tmux
// runs the program as the test user, the keys are sent to its pane, and the
// screen is read back. Everything happens in a private mount namespace: /etc
// is an overlay holding the test user's password and a sudoers rule, and the
// job folders, the machine folder and sudo's own state are on tmpfs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/console/self.h"
#include "cmd/dispatch.h"
#include "cmd/schedule/toolpath.h"
#include "cmd/setup/escalate.h"
#include "setup/watch_sandbox.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

using namespace watchtest;

constexpr const char* kPassword = "pw-Ravo-test-1";

// One tmux server in the namespace of the child that starts it.
struct Terminal {
  std::string sock;
  int sessions = 0;
  // Each call is a separate tmux client. The socket given by -S ties them to one server of their
  // own, and /dev/null as the configuration keeps personal settings out.
  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", sock, "-f", "/dev/null"});
    return RunProgram("/usr/bin/tmux", args);
  }
  // Starts cmd (a shell line) in a new session; its name.
  std::string start(const std::string& cmd) {
    std::string name = fmt::format("s{}", sessions++);
    // The echo puts the exit status on the screen, for example EXIT=2, where waitFor can find it.
    // The sleep keeps the pane alive afterwards, or the session would end with the command and
    // leave nothing to capture.
    tmux({"new-session", "-d", "-s", name, "-x", "220", "-y", "60", cmd + "; echo EXIT=$?; sleep 600"});
    return name;
  }
  std::string screen(const std::string& name) const {
    // -J rejoins lines wrapped at the pane's width and -S -300 reaches 300 lines back into the
    // history, so long or scrolled-off output is still found whole.
    return tmux({"capture-pane", "-p", "-J", "-S", "-300", "-t", name}).output;
  }
  // Waits up to 60 s for text on the screen; the screen as it stands.
  std::pair<bool, std::string> waitFor(const std::string& name, const std::string& text) const {
    std::string s;
    for (int i = 0; i < 600; ++i) {
      s = screen(name);
      if (s.find(text) != std::string::npos) return {true, s};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {false, s};
  }
  void keys(const std::string& name, const std::string& text) const {
    // -l sends the text as it is, so it is not looked up as a key name. Enter has to be one, hence
    // the second call without -l.
    tmux({"send-keys", "-t", name, "-l", text});
    tmux({"send-keys", "-t", name, "Enter"});
  }
  ~Terminal() {
    if (!sock.empty()) tmux({"kill-server"});
  }
};

// /etc as an overlay with the test user's password and sudo rule; "" or why not.
std::string sudoForTestUser(const Stage& st) {
  const std::string etcfs = st.path("etcfs");
  if (!tmpfsOver(etcfs, "mode=0755")) return "skip: tmpfs for /etc";
  // An overlay needs its upper and work folders on one filesystem, here the new tmpfs. Later
  // writes to /etc land in upper, and the files underneath stay as they are.
  fs::create_directories(etcfs + "/upper");
  fs::create_directories(etcfs + "/work");
  const std::string opts = "lowerdir=/etc,upperdir=" + etcfs + "/upper,workdir=" + etcfs + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) return "skip: overlay on /etc";
  // The job folders under /etc are laid again over the overlay.
  for (const char* d : {"/etc/cron.d", "/etc/systemd/system", "/run/sudo"})
    if (!tmpfsOver(d, "mode=0755")) return std::string("skip: tmpfs over ") + d;
  RunOptions in;
  in.input = std::string("ravotest:") + kPassword + "\n";
  if (RunResult r = RunProgram("/usr/sbin/chpasswd", {}, in); r.exitCode != 0) return "chpasswd: " + r.output;
  // passwd_tries=1 makes a wrong password end sudo at once instead of asking again. loglinelen=0
  // keeps a log entry on one line for the searches later. The stream is a temporary, so the file
  // is written and closed before the chmod.
  std::ofstream("/etc/sudoers.d/ravo-test")
      << "Defaults !fqdn\nDefaults passwd_tries=1\nDefaults loglinelen=0\nDefaults logfile=" << st.path("sudo.log")
      << "\nravotest ALL=(root) ALL\n";
  ::chmod("/etc/sudoers.d/ravo-test", 0440);
  return "";
}

// lstat does not follow a link, so a link is reported as itself. Root's file of mode 0644 gives
// "0644 uid 0", and a failed lstat gives "missing".
std::string mode(const std::string& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return "missing";
  return fmt::format("{:04o} uid {}", s.st_mode & 07777, s.st_uid);
}

TEST(WatchThroughSudo, PasswordTypedAtTheTerminalInstallsForTheWholeMachine) {
  REQUIRE_ROOT_AND_USER();
  for (const char* p : {"/usr/bin/sudo", "/usr/bin/tmux", "/usr/bin/setpriv", "/usr/sbin/chpasswd"})
    if (!CanRun(p)) GTEST_SKIP() << p << " is not installed";
  Stage st;
  // A copy root's job accepts: root's, in folders only root writes.
  st.folder("bin", 0);
  fs::copy_file(RAVO_BINARY, st.path("bin/ravo"));
  ::chmod(st.path("bin/ravo").c_str(), 0755);
  const std::string tool = st.path("bin/ravo");
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string site = st.folder("site", user->uid);
  const std::string other = st.folder("other", user->uid);
  st.d.write("site/index.html", "<p>hi</p>\n");
  const std::string tag = tagFor(site), otherTag = tagFor(other);
  // The program starts without root's identity, groups or environment, so sudo has to ask for a
  // password. env -i drops every variable but those named here.
  const std::string asTestUser = "setpriv --reuid=ravotest --regid=ravotest --clear-groups env -i HOME=" + home +
                                 " USER=ravotest LOGNAME=ravotest TERM=xterm PATH=/usr/bin:/bin ";

  // The body runs in a child process, so it reports by its returned text: "ok", a "skip: " reason
  // or what went wrong. CHECK_CHILD turns that into the test's result.
  std::string got = inJobNamespace([&]() -> std::string {
    if (std::string e = sudoForTestUser(st); !e.empty()) return e;
    ::setenv("TERM", "xterm", 1);
    Terminal t{st.path("tmux.sock")};

    // Y, then the password at sudo's prompt.
    std::string s = t.start(asTestUser + tool + " watch " + site);
    if (auto [ok, scr] = t.waitFor(s, "Install it for the whole machine? (Y/n)"); !ok) return "no offer: " + scr;
    t.keys(s, "Y");
    if (auto [ok, scr] = t.waitFor(s, "password for ravotest"); !ok) return "no password prompt: " + scr;
    t.keys(s, kPassword);
    auto [done, scr] = t.waitFor(s, "EXIT=");
    // Waiting for EXIT= with whatever status lets a failed run be reported at once instead of
    // after the full minute. No --every was typed, yet the shown command carries --every=12h.
    if (!done || scr.find("EXIT=0") == std::string::npos || scr.find("  WATCHING  " + site + ", checked") == std::string::npos ||
        scr.find("sudo " + tool + " watch " + site + " --every=12h --schedule=cron --yes --budget=none") ==
            std::string::npos)
      return "watch: " + scr;
    if (mode("/etc/cron.d/ravo-" + tag) != "0644 uid 0") return "cron file " + mode("/etc/cron.d/ravo-" + tag);
    if (mode(store::MachineDir() + "/" + tag + "-run.sh") != "0700 uid 0") return "runner";
    if (scr.find(kPassword) != std::string::npos) return "the password was echoed: " + scr;

    s = t.start(asTestUser + tool + " watch --list");
    std::tie(done, scr) = t.waitFor(s, "EXIT=0");
    if (!done || scr.find("timer belongs to the whole machine, last ran ") == std::string::npos) return "list: " + scr;

    s = t.start(asTestUser + tool + " watch " + site + " --stop");
    std::tie(done, scr) = t.waitFor(s, "EXIT=2");
    if (!done || scr.find("ravo: that timer belongs to the whole machine, so removing it needs an administrator:\n"
                          "  sudo " + tool + " watch " + site + " --stop") == std::string::npos)
      return "stop as the user: " + scr;

    s = t.start(asTestUser + "sudo " + tool + " watch " + site + " --stop");
    // A new session is a new terminal, and sudo by default remembers a password per terminal, so
    // it asks again.
    if (auto [ok, sc] = t.waitFor(s, "password for ravotest"); !ok) return "stop: no password prompt: " + sc;
    t.keys(s, kPassword);
    std::tie(done, scr) = t.waitFor(s, "EXIT=");
    if (scr.find("EXIT=0") == std::string::npos || scr.find("STOPPED  " + site + " is no longer checked") == std::string::npos)
      return "stop through sudo: " + scr;
    if (mode("/etc/cron.d/ravo-" + tag) != "missing") return "cron file kept";

    // A wrong password: nothing installed, and the command says so.
    s = t.start(asTestUser + tool + " watch " + other + " --no-first-scan");
    if (auto [ok, sc] = t.waitFor(s, "(Y/n)"); !ok) return "second offer: " + sc;
    t.keys(s, "y");
    if (auto [ok, sc] = t.waitFor(s, "password for ravotest"); !ok) return "second prompt: " + sc;
    // sudo gives up after this one try with status 1. The program names that status in its message
    // and itself exits with 2.
    t.keys(s, "not-the-password");
    std::tie(done, scr) = t.waitFor(s, "EXIT=");
    if (scr.find("EXIT=2") == std::string::npos ||
        scr.find("STOPPED  that did not go through, so nothing is scheduled") == std::string::npos ||
        scr.find("ravo: the machine-wide install did not finish: exit status 1") == std::string::npos)
      return "wrong password: " + scr;
    if (mode("/etc/cron.d/ravo-" + otherTag) != "missing" ||
        mode(store::MachineDir() + "/" + otherTag + "-run.sh") != "missing")
      return "installed after a wrong password";
    // Root reads the test user's own crontab here, to see that the failed install did not fall
    // back to a per-user line.
    RunResult tab = RunProgram("/usr/bin/crontab", {"-l", "-u", "ravotest"});
    if (tab.output.find("# ravo ") != std::string::npos) return "a crontab line: " + tab.output;
    return "ok";
  });
  CHECK_CHILD(got);
  // The log lies on the stage, outside the child's private mounts, so it can be read here. Finding
  // the command first shows that sudo did log, which gives the password's absence its meaning.
  const std::string log = readFile(st.path("sudo.log"));
  EXPECT_NE(log.find("COMMAND=" + tool + " watch"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// Run on purpose only, by the test below, inside its terminal: setup's
// re-run offer for a fleet join, answered at the terminal, with a stand-in
// in place of the program that sudo starts.
TEST(WatchThroughSudo, DISABLED_TerminalHelper) {
  const char* stage = std::getenv("RAVO_TEST_STAGE");
  ASSERT_NE(stage, nullptr);
  initStartup();
  // sudo is to start the stage's script, not this test binary, which is the program really
  // running.
  testing::SetExePath(std::string(stage) + "/bin/ravo");
  SetupFlags f;
  f.team = "rvt1.TOKEN-never-on-a-command-line";
  f.to = "/srv/shared";
  Escalated e = goMachineWide("source", "/srv/app", "cron", f);
  // e.err is true on success, so error() is read only when it is false. A successful run prints
  // nothing between "err=" and the newline, which the next test matches.
  std::printf("HELPER done=%d err=%s\n", e.done ? 1 : 0, e.err ? "" : e.err.error().what().c_str());
}

TEST(WatchThroughSudo, AJoinTokenReachesTheRerunOnItsInputAndNeverSudosLog) {
  REQUIRE_ROOT_AND_USER();
  for (const char* p : {"/usr/bin/sudo", "/usr/bin/tmux", "/usr/bin/setpriv", "/usr/sbin/chpasswd"})
    if (!CanRun(p)) GTEST_SKIP() << p << " is not installed";
  Stage st;
  st.folder("bin", 0);
  st.script("bin/ravo", "printf '%s\\n' \"$@\" > " + st.path("child-argv") + "\ncat > " + st.path("child-input") +
                            "\nid -u > " + st.path("child-uid"));
  const std::string home = st.folder("home", user->uid, 0700);
  // Resolved here because /proc/self names whichever process looks it up, and in the terminal that
  // would be another program.
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::string got = inJobNamespace([&]() -> std::string {
    if (std::string e = sudoForTestUser(st); !e.empty()) return e;
    ::setenv("TERM", "xterm", 1);
    Terminal t{st.path("tmux.sock")};
    // The DISABLED_ name keeps the helper out of ordinary runs, so it needs the extra gtest flag
    // as well as the filter. RAVO_TEST_STAGE is set after env -i, which would otherwise have
    // cleared it.
    std::string s = t.start("setpriv --reuid=ravotest --regid=ravotest --clear-groups env -i HOME=" + home +
                            " USER=ravotest TERM=xterm PATH=/usr/bin:/bin RAVO_TEST_STAGE=" + st.path() + " " + self +
                            " --gtest_also_run_disabled_tests --gtest_filter=WatchThroughSudo.DISABLED_TerminalHelper");
    if (auto [ok, scr] = t.waitFor(s, "(Y/n)"); !ok) return "no offer: " + scr;
    t.keys(s, "y");
    if (auto [ok, scr] = t.waitFor(s, "password for ravotest"); !ok) return "no password prompt: " + scr;
    t.keys(s, kPassword);
    auto [done, scr] = t.waitFor(s, "EXIT=");
    if (scr.find("HELPER done=1 err=\n") == std::string::npos) return "helper: " + scr;
    if (scr.find("--team=<token> --to=/srv/shared --yes --budget=none") == std::string::npos ||
        scr.find("TOKEN-never") != std::string::npos)
      return "shown line: " + scr;
    return "ok";
  });
  CHECK_CHILD(got);
  EXPECT_EQ(readFile(st.path("child-uid")), "0\n");
  EXPECT_EQ(readFile(st.path("child-input")), "rvt1.TOKEN-never-on-a-command-line\n");
  const std::string argv = readFile(st.path("child-argv"));
  // --team=- stands where the token would be, and the token itself came as the only line of input.
  // One argument per line lets this search prove that the three are neighbours in this order.
  EXPECT_NE(argv.find("--team=-\n--to=/srv/shared\n--yes\n"), std::string::npos) << argv;
  const std::string log = readFile(st.path("sudo.log"));
  EXPECT_NE(log.find("setup --where=source --path=/srv/app"), std::string::npos) << log;
  EXPECT_EQ(log.find("TOKEN-never"), std::string::npos) << log;
}

}  // namespace
}  // namespace ravo::cmd
