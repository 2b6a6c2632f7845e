// Members that could not be read, run after run: where the file that holds
// them is byte for byte the same, they are what they were, so a scheduled
// check of such a folder goes quiet; they stay on the coverage list of what
// could not be read, and a changed holder still reports them as not checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cmd/harness.h"
#include "util/jsonparse.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The members the coverage file lists as not read, as "label :: path".
std::set<std::string> unreadIn(const std::string& coverageFile) {
  std::set<std::string> out;
  auto doc = json::Parse(readFile(coverageFile));
  EXPECT_TRUE(doc.ok()) << coverageFile;
  if (!doc.ok()) return out;
  const json::Value* profile = doc->get("profile");
  const json::Value* unread = profile ? profile->get("Unread") : nullptr;
  if (!unread) return out;
  for (const json::Value& u : unread->items()) {
    const json::Value* archive = u.get("Archive");
    const json::Value* path = u.get("Path");
    if (archive && path && !archive->str().empty()) out.insert(archive->str() + " :: " + path->str());
  }
  return out;
}

class UnreadMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("7zz") || !have("mksquashfs")) GTEST_SKIP() << "7zz or mksquashfs missing";
    target_ = tmp_.path() + "/folder";
    fs::create_directories(target_);
    // 7zz puts an executable through its BCJ filter by itself; this build's
    // 7z reader lists the member and cannot decode it.
    tmp_.write("x/run", readFile("/bin/true"), 0755);
    sh("cd '" + tmp_.path() + "/x' && 7zz a -bso0 -bsp0 '" + target_ + "/bcj.7z' run");
    // A squashfs image whose member's first block is damaged.
    tmp_.write("sq/big.txt", std::string(300000, 'x') + "\n");
    tmp_.write("sq/small.txt", "small\n");
    sh("mksquashfs '" + tmp_.path() + "/sq' '" + target_ + "/img.squashfs' -quiet -no-progress >/dev/null");
    {
      std::fstream img(target_ + "/img.squashfs", std::ios::in | std::ios::out | std::ios::binary);
      img.seekp(96 + 8);  // the first data block follows the 96-byte superblock
      img.write("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 16);
    }
  }
  cmdtest::Run run() { return ravo({"--coverage-out", tmp_.path() + "/coverage.json", target_}); }

  TempDir tmp_;
  std::string target_;
  const std::set<std::string> unread_ = {"bcj.7z :: run", "img.squashfs :: big.txt"};
};

TEST_F(UnreadMembers, QuietWhileTheirHolderIsTheSame) {
  cmdtest::Run first = run();
  EXPECT_EQ(first.code, 3) << first.out << first.err;
  ASSERT_EQ(unreadIn(tmp_.path() + "/coverage.json"), unread_) << "the members this test is about";
  for (int i = 2; i <= 3; ++i) {
    fs::remove(tmp_.path() + "/coverage.json");
    cmdtest::Run again = run();
    EXPECT_EQ(again.code, 0) << "run " << i << "\n" << again.out << again.err;
    EXPECT_TRUE(has(again.out, "OK  Byte for byte the same as last time. Nothing recorded.\n")) << again.out;
    EXPECT_EQ(unreadIn(tmp_.path() + "/coverage.json"), unread_) << "run " << i;
  }

  // Another holder: its unread member is reported as not checked.
  tmp_.write("x/run", readFile("/bin/false"), 0755);
  fs::remove(target_ + "/bcj.7z");
  sh("cd '" + tmp_.path() + "/x' && 7zz a -bso0 -bsp0 '" + target_ + "/bcj.7z' run");
  cmdtest::Run changed = run();
  EXPECT_EQ(changed.code, 1) << changed.out << changed.err;
  EXPECT_TRUE(has(changed.out, "CHANGED    bcj.7z :: run\n")) << changed.out;
  EXPECT_TRUE(has(changed.out, "could not be opened, so nothing in it was checked")) << changed.out;
  EXPECT_FALSE(has(changed.out, "img.squashfs :: big.txt")) << changed.out;
  EXPECT_EQ(unreadIn(tmp_.path() + "/coverage.json"), unread_);
}

TEST_F(UnreadMembers, DiffOfTwoCopiesIsTheSame) {
  const std::string copy = tmp_.path() + "/copy";
  fs::copy(target_, copy, fs::copy_options::recursive);
  cmdtest::Run same =
      ravo({"diff", "--coverage-out", tmp_.path() + "/coverage.json", "--old", target_, "--new", copy});
  EXPECT_EQ(same.code, 0) << same.out << same.err;
  EXPECT_TRUE(has(same.out, "OK  Byte for byte the same as your version.\n")) << same.out;
  EXPECT_EQ(unreadIn(tmp_.path() + "/coverage.json"), unread_);
}

}  // namespace
}  // namespace ravo::cmdtest
