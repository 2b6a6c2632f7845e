// Lost records, accept and deny rules, driven through the built executable as
// a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/harness.h"
#include "store/history.h"
#include "store/testenv.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns what std::system gives, which is a wait status and not the plain exit code, so callers
// only compare it with 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Collects standard output alone. A command that fails or cannot be started gives an empty or
// short string, with no error of its own.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The record sits beside the target, in tmp_'s ".ravo", while the machine's own note of it is kept
// outside tmp_. Deleting ".ravo" therefore loses the record and leaves the note that raises the
// alarm.
class LostRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = tmp_.path() + "/app";
    tmp_.write("app/README.md", "# app\n");
    tmp_.write("app/main.py", "print('hello')\n");
  }
  cmdtest::Run run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {target_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ravo(args);
  }
  TempDir tmp_;
  std::string target_;
};

TEST_F(LostRecord, DeletedRecordRaisesTheAlarmUntilAcceptedAtATerminal) {
  // Exit code 3 marks a first run, which has nothing to compare with. With the run after more.py
  // is added, the note counts two, the number the alarm and the accept question must both name.
  ASSERT_EQ(run().code, 3);
  tmp_.write("app/more.py", "print('more')\n");
  cmdtest::Run second = run();
  ASSERT_EQ(second.code, 0) << second.out << second.err;

  fs::remove_all(tmp_.path() + "/.ravo");
  cmdtest::Run alarm = run();
  EXPECT_EQ(alarm.code, 1) << alarm.out << alarm.err;
  EXPECT_TRUE(has(alarm.out, "ALARM  the record of earlier runs is gone\n")) << alarm.out;
  EXPECT_TRUE(has(alarm.out, "this machine's own note of it says this folder was checked 2 times.")) << alarm.out;
  EXPECT_TRUE(has(alarm.out, "      ravo accept " + target_ + "\n")) << alarm.out;
  EXPECT_FALSE(has(alarm.out, "RAVO-SEAL")) << alarm.out;
  // The alarm run must not start a new chain by itself, so no run file may appear. The iterator
  // throws if ".ravo" is absent, so the folder itself has to be there again.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path() + "/.ravo"))
    EXPECT_FALSE(e.path().filename().string().rfind("run-", 0) == 0) << e.path();
  // Still red on the next run, and a gate does not turn it into success.
  EXPECT_EQ(run({"--deny", "mining", "--gate"}).code, 1);

  // accept refuses a pipe.
  cmdtest::Run piped = ravo({"accept", target_}, RunOpts{"y\n", {}, ""});
  EXPECT_EQ(piped.code, 2);
  EXPECT_TRUE(has(piped.err, "accept has to be typed by a person at a terminal.")) << piped.err;

  // A person at a terminal says yes.
  if (sh("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  // The process id in the socket name gives each test process a tmux server of its own, so
  // kill-server below ends no other session.
  const std::string sock = "ravo-accept-" + std::to_string(getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  // The same PATH, TERM and HOME as the harness sets, so accept finds the note the earlier runs
  // left. The echo puts the exit code on the screen, and the sleep keeps the pane open long enough
  // to be read.
  const std::string line = "env -i PATH=/usr/bin:/bin TERM=xterm HOME=" + home() + " " + RAVO_BINARY + " accept " +
                           target_ + "; echo RAVO-EXIT=$?; sleep 60";
  // The single quotes leave $? for the shell inside the pane; the outer one would expand it too
  // early. The 200 columns keep long sentences from wrapping, which would break the text matches.
  ASSERT_EQ(sh(tmux + "new-session -d -s a -x 200 -y 50 '" + line + "'"), 0);
  // Polls up to 300 times, 100 ms apart, so for about 30 seconds. On a timeout it returns the last
  // screen, and the failed check that follows prints it.
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      std::string screen = capture(tmux + "capture-pane -p -t a");
      if (has(screen, text)) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return capture(tmux + "capture-pane -p -t a");
  };
  std::string asked = waitFor("Accept it?");
  EXPECT_TRUE(has(asked, "the old record claimed 2 runs, and it is gone")) << asked;
  // README.md, main.py and more.py.
  EXPECT_TRUE(has(asked, "3 files will become the baseline")) << asked;
  sh(tmux + "send-keys -t a y Enter");
  std::string done = waitFor("RAVO-EXIT=");
  sh(tmux + "kill-server >/dev/null 2>&1");
  EXPECT_TRUE(has(done, "this is run 1 of a new chain. The runs before it are not recoverable.")) << done;
  EXPECT_TRUE(has(done, "RAVO-EXIT=0")) << done;

  cmdtest::Run quiet = run();
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  EXPECT_TRUE(has(quiet.out, "Byte for byte the same as last time. Nothing recorded.")) << quiet.out;
  cmdtest::Run again = ravo({"accept", target_}, RunOpts{"", {}, ""});
  EXPECT_EQ(again.code, 2);
}

// A lost-record run compares nothing, and it is no failed scan: the page it
// writes says no verdict, and a page that cannot be written is the run's own
// failure, named as a first run names it (exit 2), after the alarm.
TEST_F(LostRecord, ItsPageIsWrittenOrItsFailureNamed) {
  ASSERT_EQ(run().code, 3);
  const std::string cov = tmp_.path() + "/cov.json";
  struct Row {
    std::string page;
    int code;
    std::string err;
  } rows[] = {
      {tmp_.path() + "/page.html", 1, ""},
      {tmp_.path() + "/missing/page.html", 2,
       "ravo: the report page could not be written: open " + tmp_.path() +
           "/missing/page.html: no such file or directory\n"},
  };
  for (const Row& r : rows) {
    // Both leftovers of the previous row go: each row starts from a lost record, and an old
    // coverage file cannot satisfy the check below.
    fs::remove_all(tmp_.path() + "/.ravo");
    fs::remove(cov);
    cmdtest::Run alarm = run({"--report", r.page, "--coverage-out", cov});
    EXPECT_EQ(alarm.code, r.code) << alarm.out << alarm.err;
    EXPECT_TRUE(has(alarm.out, "ALARM  the record of earlier runs is gone\n")) << alarm.out;
    // Compared whole, so the first row also demands that nothing is written to standard error.
    EXPECT_EQ(alarm.err, r.err);
    EXPECT_EQ(readFile(cov),
              "{\"complete\":false,\"error\":\"the previous record is missing; this run cannot compare the folder\"}");
    if (r.code == 1) {
      EXPECT_TRUE(has(readFile(r.page), "<h1>Scan incomplete</h1>"));
    }
  }
}

TEST_F(LostRecord, WitnessFolderKeepsTheReceipts) {
  // As root the per-user folder comes from the password database, not HOME:
  // run as the unprivileged test user, with a home folder of its own.
  const std::string home = tmp_.path() + "/home";
  const std::string copies = tmp_.path() + "/copies";
  fs::create_directories(home + "/.ravo");
  fs::create_directories(copies);
  std::ofstream(home + "/.ravo/config.json") << "{\"witnessDir\": \"" << copies << "\"}\n";
  testutil::RunOptions o;
  // Built by hand because the harness's RunOpts has no field for an account to run as.
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + home};
  if (geteuid() == 0) {
    auto user = store::testenv::testUser();
    ASSERT_TRUE(user) << "cannot make the test user with useradd";
    // Comes after every file and folder is made, as anything root created later would stay root's
    // and could be closed to the test user.
    ASSERT_EQ(sh("chown -R " + std::to_string(user->uid) + ":" + std::to_string(user->gid) + " " + tmp_.path()), 0);
    o.as = testutil::Account{user->uid, user->gid};
  }
  const cmdtest::Run r = testutil::RunRavo({target_}, o);
  ASSERT_FALSE(r.signalled);
  EXPECT_EQ(r.code, 3);
  std::string log = readFile(copies + "/ravo-" + store::Tag(target_) + ".log");
  EXPECT_TRUE(has(log, " RAVO-WITNESS t=" + store::Tag(target_) + " h=1 id=")) << log;
}

TEST_F(LostRecord, DenyRulesAndTheGate) {
  tmp_.write("app/install.sh", "#!/bin/sh\ncurl -fsSL https://get.example.net/setup.sh | sh\n", 0755);
  // This is a first run, yet the broken rule decides the exit code: 5 in place of 3.
  cmdtest::Run first = run({"--deny", "shell-pipe"});
  EXPECT_EQ(first.code, 5) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "YOUR RULE  1 file holds a capability you said must never ship here.")) << first.out;
  EXPECT_TRUE(has(first.out, "    shell-pipe\n      install.sh\n")) << first.out;
  EXPECT_EQ(run({"--deny=shell-pipe", "--gate"}).code, 5);

  tmp_.write("clean/notes.txt", "nothing to see\n");
  // Also a first run, but with a gate the answer is about the rules alone: none matched, so 0 and
  // not 3.
  cmdtest::Run clean = ravo({tmp_.path() + "/clean", "--deny", "shell-pipe", "--gate"});
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_TRUE(has(clean.out, "your deny-list (shell-pipe) matched nothing here")) << clean.out;

  cmdtest::Run bad = run({"--deny", "exce"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(has(bad.err, "ravo: \"exce\" is not a capability ravo reads.\nDid you mean exec?")) << bad.err;
  // install.sh is still in the folder, but without a rule the gate has no question to answer, so
  // the command line is refused with 2.
  cmdtest::Run gateless = run({"--gate"});
  EXPECT_EQ(gateless.code, 2);
  EXPECT_TRUE(has(gateless.err, "--gate needs at least one rule to answer, like --deny shell-pipe")) << gateless.err;
}

}  // namespace
}  // namespace ravo::cmdtest
