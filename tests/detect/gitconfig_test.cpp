// The hooks path of a git configuration file, read as git itself reads it.
#include "detect/gitconfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace ravo::detect {
namespace {

// What git makes of core.hooksPath in a file holding text: the value, or
// nothing when unset; "(refused)" when git refuses the file.
std::string gitSays(const testutil::TempDir& d, const std::string& text) {
  const std::string f = d.write("config", text);
  testutil::RunOptions opts;
  opts.env = {"HOME=" + d.path(), "GIT_CONFIG_NOSYSTEM=1"};
  auto r = testutil::Run({"/usr/bin/git", "config", "--file", f, "--get", "core.hooksPath"}, opts);
  if (r.code == 1) return "(unset)";
  if (r.code != 0) return "(refused)";
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string weSay(const std::string& text) {
  auto v = gitHooksPath(text);
  return v ? *v : "(unset)";
}

TEST(GitHooksPath, ReadsAsGitDoes) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  const std::vector<std::string> texts = {
      "[core]\n\thooksPath = /srv/hooks\n",
      "[core]\n\tbare = false\n",
      "[Core]\nHOOKSPATH=/a\n",
      "[core] hooksPath = /on/the/header/line\n",
      "[core]\nhooksPath = /first\n[user]\nname = x\n[core]\nhooksPath = /last\n",
      "[core]\nhooksPath = \"/with space\" ; a note\n",
      "[core]\nhooksPath = /a # not this\n",
      "[core]\nhooksPath = \"/a # kept\"\n",
      "[core]\nhooksPath = /a   b\t\tc  \n",
      "[core]\nhooksPath = /con\\\ntinued\n",
      "[core]\nhooksPath = \"/q\\\"uote\\\\d\"\n",
      "[core]\r\n\thooksPath = /crlf\r\n",
      "\xEF\xBB\xBF[core]\nhooksPath = /bom\n",
      "[core]\nhooksPath = /no/line/feed",
      "[core]\n; hooksPath = /commented\n# hooksPath = /too\n",
      "[user]\nhooksPath = /other/section\n",
      "[core \"sub\"]\nhooksPath = /subsection\n",
      "[core.sub]\nhooksPath = /old/subsection\n",
      "[core]\nhooksPathX = /longer\nxhooksPath = /y\n",
      "[core]\n\thooksPath =\n",
      "[core]\nhooksPath = /a\n[core]\nhooksPath = \"\"\n",
      "[core]\nhooksPath\n",
      "x = 1\n[core]\nhooksPath = /after/a/variable/of/no/section\n",
      // Where git refuses the file, it runs no hook at all; what came before
      // is kept here (see below).
      "[core]\nhooksPath = \"/unterminated\n",
      "[core\nhooksPath = /a\n",
      "[core]\nhooksPath = /a\\q\n",
      "[core]\nhooks Path = /a\n",
  };
  testutil::TempDir d;
  for (const auto& t : texts) {
    const std::string git = gitSays(d, t);
    if (git == "(refused)") {
      EXPECT_EQ(weSay(t), "(unset)") << t;
      continue;
    }
    EXPECT_EQ(weSay(t), git) << t;
  }
}

TEST(GitHooksPath, KeepsWhatCameBeforeAFaultGitRefuses) {
  // git refuses the whole file; the setting before the fault is still shown,
  // never hidden behind a broken line.
  EXPECT_EQ(weSay("[core]\nhooksPath = /set\n[broken\n"), "/set");
  EXPECT_EQ(weSay("[core]\nhooksPath = /set\nhooksPath = \"/open\n"), "/set");
}

TEST(GitHooksPath, OnlyInTheFilesGitReadsSettingsFrom) {
  struct Case {
    const char* path;
    bool config;
  } cases[] = {
      {".git/config", true},
      {".git/config.worktree", true},
      {".git/modules/lib/config.worktree", true},
      {"vendor/clone/.git/config", true},
      {".git/modules/libs/lib/config", true},
      {"a/.git/modules/x/modules/y/config", true},
      {".gitconfig", true},
      {"home/u/.gitconfig", true},
      {"home/u/.config/git/config", true},
      {"etc/gitconfig", true},
      {"gitconfig", false},
      {"config", false},
      {"src/config", false},
      {".git/hooks/config", false},
      {"x.git/config", false},
      {"repo/.git/config.bak", false},
      {".gitconfig/x", false},
  };
  const std::string text = "[core]\n\thooksPath = /elsewhere\n";
  for (const auto& c : cases) {
    EXPECT_EQ(isGitConfig(c.path), c.config) << c.path;
    const std::vector<std::string> want =
        c.config ? std::vector<std::string>{"hijack-loader", "hooks-path:/elsewhere"} : std::vector<std::string>{};
    EXPECT_EQ(hooksPathCaps(c.path, text), want) << c.path;
  }
  EXPECT_TRUE(hooksPathCaps(".git/config", "[core]\n\tbare = false\n").empty());
}

}  // namespace
}  // namespace ravo::detect
