// The hooks path of a git configuration file, read as git itself reads it.
#include "detect/gitconfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace ravo::detect {
namespace {

using namespace std::string_literals;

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
      // Bytes a text file does not hold: git reads the file all the same,
      // cuts a name or a value at a NUL, and takes no vertical tab or form
      // feed for white space.
      "[core]\n\thooksPath = /tmp/evil\n# \0\n"s,
      "[core]\n\thooksPath = a\0b\n"s,
      "[core]\n\thooksPath = /a \0 b\n"s,
      "[core \"hookspath\0\"]\n\tx = /cut/name\n"s,
      "\0[core]\n\thooksPath = /a\n"s,
      "[core]\n\thooksPath = a\fb\n",
      "[core]\n\thooksPath =\f/a\v\n",
      "\v[core]\n\thooksPath = x\n",
      "[core]\n\thooksPath\v= /a\n",
      "[core\f\"x\"]\nhooksPath = /a\n",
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
      {"x.git/config", true},
      {"srv/repo.git/config.worktree", true},
      {"x.git/hooks/config", false},
      {"x.gitx/config", false},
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

// A file a config includes may set the hooks path: every include git could
// follow is listed, whatever its condition, and nothing git never follows.
TEST(GitHookSettings, ListsTheFilesGitIncludes) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed";
  testutil::TempDir d;
  ASSERT_EQ(testutil::Run({"/usr/bin/git", "init", "-q", "-b", "main", d.path("repo")}).code, 0);
  const std::string inc = d.write("inc.cfg", "[core]\n\thooksPath = /from/include\n");
  std::ifstream in(d.path("repo/.git/config"), std::ios::binary);
  const std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::string text;
    bool gitFollows;   // in this repository, on this branch
    bool listed;
  } cases[] = {
      {"[include]\n\tpath = " + inc + "\n", true, true},
      {"[Include]\nPATH=" + inc + "\n", true, true},
      {"[includeIf \"gitdir:" + d.path("repo") + "/\"]\n\tpath = " + inc + "\n", true, true},
      {"[includeIf \"onbranch:main\"]\n\tpath = " + inc + "\n", true, true},
      // Not met here, but met elsewhere or later: listed all the same.
      {"[includeIf \"onbranch:other\"]\n\tpath = " + inc + "\n", false, true},
      {"[include \"x\"]\n\tpath = " + inc + "\n", false, false},
      {"[includeIf]\n\tpath = " + inc + "\n", false, false},
      {"[include]\n\tpaths = " + inc + "\n", false, false},
      {"# [include]\n# path = " + inc + "\n", false, false},
      {"[include]\n\tpath = "s + inc + "\0.not\n# \0\n"s, true, true},
  };
  for (const auto& c : cases) {
    d.write("repo/.git/config", base + c.text);
    testutil::RunOptions opts;
    opts.env = {"HOME=" + d.path(), "GIT_CONFIG_NOSYSTEM=1"};
    auto r = testutil::Run({"/usr/bin/git", "-C", d.path("repo"), "config", "--get", "core.hooksPath"}, opts);
    EXPECT_EQ(r.code == 0 && r.out == "/from/include\n", c.gitFollows) << c.text << r.out << r.err;
    const GitHookSettings got = gitHookSettings(c.text);
    const std::vector<std::string> includes = c.listed ? std::vector<std::string>{inc} : std::vector<std::string>{};
    const std::vector<std::string> caps =
        c.listed ? std::vector<std::string>{"hijack-loader", "git-include:" + inc} : std::vector<std::string>{};
    EXPECT_EQ(got.includes, includes) << c.text;
    EXPECT_EQ(hooksPathCaps(".git/config", c.text), caps) << c.text;
  }
  EXPECT_EQ(gitConfigCaps("[core]\nhooksPath = /h\n[include]\npath = a\npath = b\n"),
            (std::vector<std::string>{"hijack-loader", "hooks-path:/h", "git-include:a", "git-include:b"}));
}

}  // namespace
}  // namespace ravo::detect
