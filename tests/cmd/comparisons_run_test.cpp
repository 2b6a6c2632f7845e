// The comparisons of this run with the last one, driven through the default
// run as a user would: the built executable on a temporary folder.
#include <gtest/gtest.h>

#include <string>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Comparisons : public ::testing::Test {
 protected:
  cmdtest::Run run() { return ravo({tmp_.path() + "/project"}); }
  void write(const std::string& rel, const std::string& content) { tmp_.write("project/" + rel, content); }
  TempDir tmp_;
};

const char* kLockBefore = R"({
  "name": "app",
  "lockfileVersion": 3,
  "packages": {
    "node_modules/left-pad": {
      "version": "1.3.0",
      "resolved": "https://registry.npmjs.org/left-pad/-/left-pad-1.3.0.tgz"
    }
  }
}
)";

TEST_F(Comparisons, ALockFileResolvingFromANewHostIsReportedWithoutPowers) {
  write("package-lock.json", kLockBefore);
  write("index.js", "module.exports = 1;\n");
  ASSERT_EQ(run().code, 3);
  std::string after = kLockBefore;
  after.replace(after.find("registry.npmjs.org"), 18, "npm.evil-mirror.net");
  write("package-lock.json", after);
  cmdtest::Run r = run();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "package-lock.json")) << r.out;
  EXPECT_TRUE(has(r.out, "It now talks to npm.evil-mirror.net. It did not before.")) << r.out;
}

TEST_F(Comparisons, AReadmeThatOnlyDownloadsNamesNewHostsQuietly) {
  write("README.md", "# app\n\nDownload it: curl -O https://old.example.com/app.tgz\n");
  ASSERT_EQ(run().code, 3);
  write("README.md", "# app\n\nDownload it: curl -O https://mirror.example.org/app.tgz\n");
  cmdtest::Run r = run();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "It now talks to")) << r.out;
}

}  // namespace
}  // namespace ravo::cmdtest
