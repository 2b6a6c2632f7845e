/*
 * Checks how the program identifies its own executable and decides whether the current account
 * could replace it. A small file in a temporary folder stands in for the executable, and overrides
 * for the path and for being root steer the code towards it. Hashing, the permission checks and
 * the printed forms all start from that path, so a test changes the path, a mode or the root
 * answer and looks at the result. The overrides outlive a single test, so teardown clears them.
 */
#include "cmd/console/self.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/console/ui.h"
#include "testutil/tempdir.h"
#include "util/hash.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts folder and file without group or world write, so a later chmod is the only thing that
    // loosens them.
    chmod(dir_.c_str(), 0755);
    exe_ = dir_ + "/ravo";
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before
    // anything hashes them.
    std::ofstream(exe_) << "pretend program";
    chmod(exe_.c_str(), 0755);
    testing::SetExePath(exe_);
    ravo::cmd::testing::SetColour(false);
  }
  void TearDown() override {
    testing::SetExePath(std::nullopt);
    testing::SetRoot(std::nullopt);
  }
  ravo::testutil::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  std::string dir_ = tmp_.path(), exe_;
};

TEST_F(SelfTest, FingerprintHashesTheFileReachedThroughALink) {
  const std::string link = dir_ + "/via-link";
  ASSERT_EQ(symlink(exe_.c_str(), link.c_str()), 0);
  testing::SetExePath(link);
  EXPECT_EQ(selfID(), Sha256Hex("pretend program"));
  EXPECT_EQ(shortSelfID(), Sha256Hex("pretend program").substr(0, 16));
  // The hint names the path as reported; the reasons name the resolved one.
  EXPECT_EQ(fixHint(), "sudo install -o root -m 755 " + link + " /usr/local/bin/ravo");
  testing::SetRoot(false);
  auto r = selfWritable();
  // Real root can write regardless of mode, so the reason is checked for root as well as for an
  // account with write access.
  if (getuid() == 0 || access(exe_.c_str(), W_OK) == 0) {
    ASSERT_TRUE(r.yes);
    EXPECT_EQ(r.reason, "this account can overwrite " + exe_);
  }
  testing::SetExePath(dir_ + "/missing");
  EXPECT_EQ(selfID(), "");
}

TEST_F(SelfTest, RootAsksForRootOwnershipAndNoGroupWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files as root";
  testing::SetRoot(true);
  EXPECT_FALSE(selfWritable().yes);
  chmod(exe_.c_str(), 0775);
  auto r = selfWritable();
  ASSERT_TRUE(r.yes);
  EXPECT_EQ(r.reason, exe_ + " is not owned by root, or anyone can write to it");
  // Restores the file's mode, so the folder alone can cause the next finding.
  chmod(exe_.c_str(), 0755);
  chmod(dir_.c_str(), 0777);
  r = selfWritable();
  ASSERT_TRUE(r.yes);
  EXPECT_EQ(r.reason, dir_ + " is not owned by root, or anyone can write to it");
}

TEST_F(SelfTest, FolderProbeLeavesAnExistingProbeFileAlone) {
  const std::string probe = dir_ + "/.ravo-write-probe";
  EXPECT_TRUE(writableByMe(dir_));
  EXPECT_FALSE(fs::exists(probe));
  std::ofstream(probe) << "mine";
  // An existing probe file makes the answer false even though the folder is writable, and its
  // content survives.
  EXPECT_FALSE(writableByMe(dir_));
  std::ifstream in(probe);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
  EXPECT_FALSE(writableByMe(dir_ + "/nothing-here"));
}

TEST_F(SelfTest, BuildInfoCutsTheRevision) {
  auto b = buildInfo();
  EXPECT_EQ(b.version, "0.2.0");
  EXPECT_LE(b.revision.size(), 12u);  // never "+dirty" for a released version text
}

TEST_F(SelfTest, ShortAndFullForms) {
  testing::SetRoot(false);
  const std::string id = Sha256Hex("pretend program");
  ::testing::internal::CaptureStdout();
  printSelf(false);
  std::string shortForm = ::testing::internal::GetCapturedStdout();
  auto b = buildInfo();
  std::string first = "  ravo 0.2.0" + (b.revision.empty() ? "" : " " + b.revision) + " sha256 " + id.substr(0, 16) + "\n";
  EXPECT_EQ(shortForm.substr(0, first.size()), first);
  // The result depends on the account running the test, so both printed forms are compared with
  // what selfWritable reports.
  const bool replaceable = selfWritable().yes;
  EXPECT_EQ(shortForm.find("this copy of ravo can be replaced by this account") != std::string::npos, replaceable);

  ::testing::internal::CaptureStdout();
  printSelf(true);
  std::string full = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(full.find("\n  this binary\n\n    version   0.2.0\n"), std::string::npos);
  EXPECT_NE(full.find("    sha256    " + id + "\n"), std::string::npos);
  EXPECT_NE(full.find(replaceable ? "\n  CAN BE REPLACED\n    this account can overwrite " + exe_
                                  : "this account cannot replace this program"),
            std::string::npos);
  EXPECT_TRUE(full.ends_with("somebody replaced the tool, and nothing it prints can be trusted.\n\n"));

  // With no file to hash, the short form drops the sha256 part while the full form keeps the row
  // and says why it has no value.
  testing::SetExePath(dir_ + "/missing");
  ::testing::internal::CaptureStdout();
  printSelf(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find(" sha256 "), std::string::npos);
  ::testing::internal::CaptureStdout();
  printSelf(true);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("    sha256    could not read its own file\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ravo::cmd
