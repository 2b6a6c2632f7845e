// The default run when folder clocks moved while every file stayed the same:
// everyday operations (another owner, a backup put back, git's own
// bookkeeping) are not a clock set back or something that came and went; a
// file added and removed whose folder clock was then set back still is.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* kSame = "OK  Byte for byte the same as last time. Nothing recorded.\n";
const char* kHid = "every file is the same, and somebody hid what happened here.";

// Runs a shell line with {W} (the watched folder), {P} (its parent) and {B}
// (a backup beside it) filled in; the paths are the test's own.
int sh(std::string line, const std::string& parent) {
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{W}", parent + "/w"},
                                   {"{P}", parent}, {"{B}", parent + "/backup"}}) {
    for (size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, mark.size(), "'" + with + "'");
  }
  return std::system(("set -e; " + line).c_str());
}

// A watched folder "w" in a fresh temporary folder, looked at twice: the
// second run said it is the same.
void watch(const TempDir& tmp) {
  tmp.write("w/README.md", "# a project\n");
  tmp.write("w/src/main.c", "int main(void) { return 0; }\n");
  tmp.write("w/src/lib/util.c", "int add(int a, int b) { return a + b; }\n");
  Run first = ravo({tmp.path() + "/w"});
  ASSERT_EQ(first.code, 3) << first.out << first.err;
  Run same = ravo({tmp.path() + "/w"});
  ASSERT_EQ(same.code, 0) << same.out << same.err;
  ASSERT_TRUE(has(same.out, kSame)) << same.out;
}

TEST(FolderClocks, EverydayOperationsSayTheSame) {
  struct Case {
    const char* name;
    const char* line;
    bool needsRoot;
  } cases[] = {
      {"chown -R", "chown -R nobody {W}", true},
      {"chgrp -R", "chgrp -R nogroup {W}", true},
      {"cp -a back", "cp -a {W} {B}; rm -rf {W}; cp -a {B} {W}; rm -rf {B}", false},
      {"tar -xpf restore", "tar -cpf {B} -C {P} w; rm -rf {W}; tar -xpf {B} -C {P}; rm -f {B}", false},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(watch(tmp)) << c.name;
    ASSERT_EQ(sh(c.line, tmp.path()), 0) << c.name;
    cmdtest::Run r = ravo({tmp.path() + "/w"});
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, kSame)) << c.name << "\n" << r.out;
  }
}

TEST(FolderClocks, AFileAddedAndRemovedThenTheClockSetBackIsAnAlarm) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(watch(tmp));
  ASSERT_EQ(sh("t=$(stat -c %.9Y {W}/src); touch {W}/src/x; rm {W}/src/x; touch -m -d @$t {W}/src", tmp.path()), 0);
  cmdtest::Run r = ravo({tmp.path() + "/w"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "ALARM")) << r.out;
  EXPECT_TRUE(has(r.out, kHid)) << r.out;
  EXPECT_TRUE(has(r.out, "1 folder had its clock put back")) << r.out;
  EXPECT_TRUE(has(r.out, "\n    src\n")) << r.out;
}

}  // namespace
}  // namespace ravo::cmdtest
