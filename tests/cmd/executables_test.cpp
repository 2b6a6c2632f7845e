// Executables end to end: a first look of a folder of copied system programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

TEST(Executables, FirstLookListsCopiedProgramsAsCompiledWithTheirImportPowers) {
  TempDir tmp;
  const std::vector<std::string> progs{"env", "nohup", "timeout", "xargs"};
  fs::create_directories(tmp.path() + "/bin");
  for (const auto& p : progs) {
    std::error_code ec;
    fs::copy_file("/usr/bin/" + p, tmp.path() + "/bin/" + p, ec);
    // One missing program skips the whole test, because the report below must say 4 compiled files
    // and a shorter folder would fail on that count.
    if (ec) GTEST_SKIP() << "no /usr/bin/" << p;
  }
  const cmdtest::Run r = ravo({tmp.path() + "/bin"});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("4 compiled files can do this:\n"), std::string::npos) << r.out;
  // Looks for a row of four spaces, the name, at least one more space and then some text, so a
  // program listed with nothing after its name fails.
  for (const auto& p : progs)
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n    " + p + " +\\S"))) << p << "\n" << r.out;
  EXPECT_NE(r.out.find(", 0 opaque files, 0 unread files or containers.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("incomplete binary read"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ravo::cmdtest
