// accept clears exactly the alarms whose advice sends the user to it: a
// record that lost runs or was rewritten, even while a history is there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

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

// Runs `ravo accept target` at a terminal (tmux), answers yes, and gives back
// the screen once it ended.
std::string acceptAtATerminal(const std::string& target) {
  const std::string sock = "ravo-accept2-" + std::to_string(getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  const std::string line = "env -i PATH=/usr/bin:/bin TERM=xterm HOME=" + home() + " " + RAVO_BINARY + " accept " +
                           target + "; echo RAVO-EXIT=$?; sleep 60";
  if (sh(tmux + "new-session -d -s a -x 200 -y 50 '" + line + "'") != 0) return "";
  auto waitFor = [&](const std::string& text, const std::string& orText) {
    for (int i = 0; i < 300; ++i) {
      std::string screen = capture(tmux + "capture-pane -p -t a");
      if (has(screen, text) || has(screen, orText)) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return capture(tmux + "capture-pane -p -t a");
  };
  if (has(waitFor("Accept it?", "RAVO-EXIT="), "Accept it?")) sh(tmux + "send-keys -t a y Enter");
  std::string done = waitFor("RAVO-EXIT=", "RAVO-EXIT=");
  sh(tmux + "kill-server >/dev/null 2>&1");
  return done;
}

// Both records raise an alarm that ends with "ravo accept <target>".
TEST(AcceptAdvice, TheAlarmsThatSendTheUserToAcceptAreClearedByIt) {
  if (sh("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string name, alarm, claimed;
  };
  for (const Case& c : {Case{"lost", "ALARM  the record of earlier runs is gone", "the old record claimed 2 runs"},
                        Case{"rewritten", "ALARM  the record here is not the one this machine remembers",
                             "the old record claimed 1 runs"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string target = tmp.path() + "/app";
    tmp.write("app/main.py", "print('hello')\n");
    ASSERT_EQ(ravo({target}).code, 3);
    if (c.name == "lost") {
      // history.json as it stood after run 1, put back after run 2.
      fs::copy(tmp.path() + "/.ravo", tmp.path() + "/kept", fs::copy_options::recursive);
      tmp.write("app/more.py", "print('more')\n");
      ASSERT_EQ(ravo({target}).code, 0);
      fs::remove_all(tmp.path() + "/.ravo");
      fs::rename(tmp.path() + "/kept", tmp.path() + "/.ravo");
    } else {
      // Run 1 now names another receipt than the anchor kept.
      for (const auto& e : fs::directory_iterator(tmp.path() + "/.ravo")) {
        std::string h = readFile(e.path().string() + "/history.json");
        auto at = h.find("\"seal\": \"");
        ASSERT_NE(at, std::string::npos) << h;
        h.replace(at + 9, 64, std::string(64, 'a'));
        tmp.write(fs::relative(e.path() / "history.json", tmp.path()).string(), h, 0600);
      }
    }
    cmdtest::Run alarm = ravo({target});
    ASSERT_EQ(alarm.code, 1) << alarm.out << alarm.err;
    ASSERT_TRUE(has(alarm.out, c.alarm)) << alarm.out;
    ASSERT_TRUE(has(alarm.out, "      ravo accept " + target + "\n")) << alarm.out;

    std::string done = acceptAtATerminal(target);
    EXPECT_TRUE(has(done, c.claimed)) << done;
    EXPECT_TRUE(has(done, "this is run 1 of a new chain. The runs before it are not recoverable.")) << done;
    EXPECT_TRUE(has(done, "RAVO-EXIT=0")) << done;

    cmdtest::Run quiet = ravo({target});
    EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
    EXPECT_TRUE(has(quiet.out, "Byte for byte the same as last time. Nothing recorded.")) << quiet.out;
    // A sound record has nothing to accept.
    std::string nothing = acceptAtATerminal(target);
    EXPECT_TRUE(has(nothing, "already has a record, so there is nothing to accept")) << nothing;
    EXPECT_TRUE(has(nothing, "RAVO-EXIT=2")) << nothing;
  }
}

}  // namespace
}  // namespace ravo::cmdtest
