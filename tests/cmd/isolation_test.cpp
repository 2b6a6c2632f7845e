// The tests' own runs of ravo stay off the machine's records: as root the
// program takes its home folder from the password database, which a private
// HOME does not change.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/harness.h"
#include "store/history.h"
#include "testutil/isolate.h"

namespace ravo::cmdtest {
namespace {

// Runs fn in a child that went back to the machine's own mount namespace;
// its answer is the child's exit code.
int inRealView(int (*fn)(const std::string&), const std::string& arg) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(testutil::RealMountNamespace(), CLONE_NEWNS) != 0) ::_exit(100);
    ::_exit(fn(arg));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(Isolation, RunsLeaveTheRealHomeAndMachineFolderAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "as another user HOME isolates";
  ASSERT_GE(testutil::RealMountNamespace(), 0);
  auto machineThere = [](const std::string&) {
    struct stat st {};
    return ::lstat("/usr/local/lib/ravo", &st) == 0 ? 1 : 0;
  };
  const int machineBefore = inRealView(machineThere, "");

  TempDir tmp;
  tmp.write("t/run.sh", "echo hi\n");
  const std::string target = tmp.path() + "/t";
  cmdtest::Run r = ravo({target});
  ASSERT_EQ(r.code, 3) << r.out << r.err;
  // The run filed its anchor in the home folder the tests see...
  ASSERT_TRUE(store::ReadAnchor(target).has_value());
  // ...which is not the machine's.
  auto anchored = [](const std::string& tag) {
    const std::string anchors = readFile(std::string(::getpwuid(0)->pw_dir) + "/.ravo/anchors.json");
    return anchors.find(tag) == std::string::npos ? 0 : 1;
  };
  EXPECT_EQ(inRealView(anchored, store::Tag(target)), 0);
  EXPECT_EQ(inRealView(machineThere, ""), machineBefore);
}

}  // namespace
}  // namespace ravo::cmdtest
