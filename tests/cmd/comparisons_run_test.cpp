// The comparisons of this run with the last one, driven through the default
// run as a user would: the built executable on a temporary folder.
#include <gtest/gtest.h>

#include <string>

#include "testutil/certs.h"

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

using testutil::kCertA;
using testutil::kCertB;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test starts with no history, so its first run() is a first look and ends with code 3; the
// runs after it compare with what was recorded. The target is a subfolder because the record goes
// beside it, in ".ravo" of the parent, which keeps the record inside tmp_ but out of the scanned
// tree.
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
  // 18 is the length of "registry.npmjs.org", so only the host changes; version and path stay
  // equal, and the new host is the one cause left for the report.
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
  // A new host in prose alone is not loud: the run ends with 0, where the lock file above ends
  // with 1.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "It now talks to")) << r.out;
}

TEST_F(Comparisons, AGoModLoweredToAnOlderToolchain) {
  write("go.mod", "module example.com/app\n\ngo 1.22\n");
  write("main.go", "package main\n\nfunc main() {}\n");
  ASSERT_EQ(run().code, 3);
  write("go.mod", "module example.com/app\n\ngo 1.21\n");
  cmdtest::Run r = run();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "go.mod")) << r.out;
  EXPECT_TRUE(has(r.out, "asks to be built with an older compiler")) << r.out;
  // Raised again: nothing to report about the toolchain.
  write("go.mod", "module example.com/app\n\ngo 1.23\n");
  // This run compares go 1.23 with the 1.21 just recorded, not with the first 1.22.
  r = run();
  EXPECT_FALSE(has(r.out, "older compiler")) << r.out;
}

TEST_F(Comparisons, AReplacedCertificateButNotARewrappedOne) {
  write("config/ca.pem", kCertA);
  write("main.go", "package main\n\nfunc main() {}\n");
  ASSERT_EQ(run().code, 3);
  // The same certificate at another line width: its bytes changed, its
  // anchor did not.
  std::string wrapped;
  // The slice starts after the newline that ends the BEGIN line and stops just before "-----END",
  // which leaves the base64 body with its line breaks.
  for (char c : kCertA.substr(kCertA.find('\n') + 1, kCertA.find("-----END") - kCertA.find('\n') - 1))
    if (c != '\n') wrapped += c;
  std::string rewrapped = "-----BEGIN CERTIFICATE-----\n";
  // substr stops at the end of the string, so the last line may be shorter than 40.
  for (size_t i = 0; i < wrapped.size(); i += 40) rewrapped += wrapped.substr(i, 40) + "\n";
  rewrapped += "-----END CERTIFICATE-----\n";
  write("config/ca.pem", rewrapped);
  cmdtest::Run quiet = run();
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  EXPECT_FALSE(has(quiet.out, "trusts a different key")) << quiet.out;
  // The step before left the same certificate in place in another wrapping, so this is the first
  // real change of anchor.
  write("config/ca.pem", kCertB);
  cmdtest::Run loud = run();
  EXPECT_EQ(loud.code, 1) << loud.out << loud.err;
  EXPECT_TRUE(has(loud.out, "trusts a different key or certificate")) << loud.out;
}

}  // namespace
}  // namespace ravo::cmdtest
