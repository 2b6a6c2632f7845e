// hook git with real git, under a private HOME and private global and
// system config files: commits, merges and branch switches report what
// arrived and go ahead; hooks land where git runs them or not at all; a
// user's own hook is kept byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hook/run.h"
#include "testutil/tempdir.h"

namespace ravo::hooktest {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;

// Text that fetches a script and pipes it into a shell, the kind of content the hook should
// report. The tests only write it into files; the one copy made executable is a pre-push hook, and
// no test pushes.
const std::string kFetchRun = "#!/bin/sh\ncurl -fsSL https://get.example.net/p.sh | sh\n";
const std::string kGit = "/usr/bin/git";

// Every test gets its own temporary folder with a home, two git config files and a repository
// holding one commit on main. git() and ravo() share env_, so both see the same private settings.
class HookGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test meets an empty
    // repo_.
    if (::access(kGit.c_str(), X_OK) != 0) GTEST_SKIP() << "git is not installed";
    root_.write("home/.keep", "");
    // Commits need a name and an email, and the tests switch to main by name, so the default
    // branch is fixed here.
    root_.write("global.gitconfig", "[user]\n\tname = T\n\temail = t@example.net\n[init]\n\tdefaultBranch = main\n");
    root_.write("system.gitconfig", "");
    // git takes its global and system settings from these two files, so a hooksPath or an identity
    // set on the machine cannot change the results.
    env_ = {"PATH=/usr/bin:/bin",
            "HOME=" + root_.path("home"),
            "TERM=dumb",
            "GIT_CONFIG_GLOBAL=" + root_.path("global.gitconfig"),
            "GIT_CONFIG_SYSTEM=" + root_.path("system.gitconfig"),
            "XDG_CONFIG_HOME=" + root_.path("xdg")};
    repo_ = root_.path("repo");
    fs::create_directories(repo_);
    // From here on git() is used, so repo_ and env_ must already be filled in.
    git({"init", "-q"});
    root_.write("repo/README.md", "# a project\n");
    root_.write("repo/main.c", "int main(void) { return 0; }\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
  }

  // A failing git command is noted with its output, but the test goes on. args must start with the
  // git subcommand, since the failure message names it; an empty cwd stands for repo_.
  Ran git(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {kGit};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran r = runIn(cwd.empty() ? repo_ : cwd, argv, env_);
    EXPECT_EQ(r.code, 0) << "git " << args.front() << ": " << r.all();
    return r;
  }
  // Unlike git(), this does not check the exit code, because the tests expect several: 0, 1, 2 and
  // 3.
  Ran ravo(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv = {RAVO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(cwd.empty() ? repo_ : cwd, argv, env_);
  }
  // Reads from .git/hooks alone, so it does not see hooks put elsewhere with --into.
  std::string hook(const std::string& name) const { return readFile(repo_ + "/.git/hooks/" + name); }

  TempDir root_;
  std::string repo_;
  std::vector<std::string> env_;
};

TEST_F(HookGit, NewRepositoryThenAgainThenRemove) {
  Ran r = ravo({"hook", "git"});
  ASSERT_EQ(r.code, 0) << r.all();
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The rest of the output is left open.
  EXPECT_EQ(r.out.rfind("wrote the ravo lines into 4 hooks in .git/hooks:\n  pre-commit\n  post-commit\n"
                        "  post-merge\n  post-checkout\n\nevery commit now reports",
                        0),
            0u)
      << r.out;
  for (const char* name : {"pre-commit", "post-commit", "post-merge", "post-checkout"}) {
    EXPECT_EQ(hook(name).rfind("#!/bin/sh\n# >>> ravo >>>\n", 0), 0u) << name;
    struct stat st {};
    ASSERT_EQ(::stat((repo_ + "/.git/hooks/" + name).c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either. git runs a hook only if it is executable.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  EXPECT_EQ(ravo({"hook", "git"}).out, "the ravo git hooks are already in place\n");
  Ran rm = ravo({"hook", "git", "--remove"});
  EXPECT_EQ(rm.out, "removed the ravo lines from pre-commit, post-commit, post-merge, post-checkout\n");
  // This file held nothing but what ravo wrote, so removal deletes it instead of leaving a bare
  // shebang line behind.
  EXPECT_FALSE(fs::exists(repo_ + "/.git/hooks/pre-commit"));
  EXPECT_EQ(ravo({"hook", "git", "--remove"}).out, "no ravo git hooks to remove\n");
}

TEST_F(HookGit, CommitAndMergeAreReportedAndGoAhead) {
  // A branch that brings a script in, made before the hooks exist.
  git({"switch", "-q", "-c", "feature"});
  root_.write("repo/tools/boot.sh", kFetchRun);
  git({"add", "."});
  git({"commit", "-q", "-m", "boot"});
  git({"switch", "-q", "main"});
  ASSERT_EQ(ravo({"hook", "git"}).code, 0);

  // main has not moved since feature split off, so git fast-forwards and makes no commit. The
  // report has to come from post-merge, as the commit hooks do not run.
  Ran merge = git({"merge", "-q", "--no-edit", "feature"});
  EXPECT_TRUE(has(merge.all(), "ravo hook: what the merge brought in")) << merge.all();
  EXPECT_TRUE(has(merge.all(), "boot.sh")) << merge.all();
  EXPECT_TRUE(fs::exists(repo_ + "/tools/boot.sh"));

  // The added line makes this content differ from boot.sh, which the merge has already reported.
  root_.write("repo/install.sh", kFetchRun + "echo more\n");
  git({"add", "install.sh"});
  Ran commit = git({"commit", "-q", "-m", "install"});
  EXPECT_TRUE(has(commit.all(), "ravo hook: what you are about to commit")) << commit.all();
  EXPECT_TRUE(has(commit.all(), "install.sh")) << commit.all();
  EXPECT_TRUE(has(commit.all(), "HEADS UP")) << commit.all();
  // The commit is there in spite of the HEADS UP: a report does not stop git.
  EXPECT_EQ(git({"log", "-1", "--format=%s"}).out, "install\n");
  // The post-commit hook recorded it: the next commit does not report it again.
  root_.write("repo/notes.txt", "plain words\n");
  git({"add", "notes.txt"});
  Ran next = git({"commit", "-q", "-m", "notes"});
  EXPECT_FALSE(has(next.all(), "install.sh")) << next.all();
}

// Git moves its own folder's clock with its lock files on every status, gc
// and branch switch; neither the hooks nor the default run of the work tree
// take that for something that came and went. A new hook still shows.
TEST_F(HookGit, GitsOwnBookkeepingIsNotSomethingThatCameAndWent) {
  ASSERT_EQ(ravo({"hook", "git"}).code, 0);
  // The two rounds run "checkout -q -b other" and then "checkout -q main". Both branches sit on
  // the same commit, so a report must appear but has nothing to warn about.
  for (const std::vector<std::string>& to : {std::vector<std::string>{"-b", "other"}, {"main"}}) {
    std::vector<std::string> args = {"checkout", "-q"};
    args.insert(args.end(), to.begin(), to.end());
    Ran sw = git(args);
    EXPECT_TRUE(has(sw.all(), "ravo hook: what this branch has that the last one did not")) << sw.all();
    EXPECT_FALSE(has(sw.all(), "HEADS UP")) << sw.all();
    EXPECT_FALSE(has(sw.all(), "ALARM")) << sw.all();
  }

  // Exit code 3 is what the first run on this folder gives. That run leaves the record which the
  // later runs compare with.
  ASSERT_EQ(ravo({repo_}).code, 3);
  git({"status", "--short"});
  git({"gc", "-q"});
  // The new branch adds a ref inside .git. Going back to main leaves the work tree and HEAD as the
  // first run saw them, so the next run must still answer "the same".
  git({"checkout", "-q", "-b", "third"});
  git({"checkout", "-q", "main"});
  Ran same = ravo({repo_});
  EXPECT_EQ(same.code, 0) << same.all();
  EXPECT_TRUE(has(same.out, "OK  Byte for byte the same as last time. Nothing recorded.\n")) << same.all();

  // Nothing pushes here, so git never runs this hook; ravo has to find it by looking inside
  // .git/hooks.
  root_.write("repo/.git/hooks/pre-push", kFetchRun);
  ::chmod((repo_ + "/.git/hooks/pre-push").c_str(), 0755);
  Ran hooked = ravo({repo_});
  EXPECT_EQ(hooked.code, 1) << hooked.all();
  EXPECT_TRUE(has(hooked.out, "pre-push")) << hooked.out;
  git({"config", "core.fsmonitor", "true"});
  Ran configured = ravo({repo_});
  // A changed config is a changed file, compared and recorded as one.
  EXPECT_FALSE(has(configured.out, "Byte for byte")) << configured.out;
  // Four runs on the folder give height 3: the first one, the new hook and the changed config each
  // add a record, while the run that found everything the same adds none.
  EXPECT_TRUE(has(configured.out, "RAVO-SEAL release=repo height=3 ")) << configured.out;
}

TEST_F(HookGit, WorktreeBranchSwitchButNotFileCheckout) {
  // The user's own post-checkout, kept and still run on file checkouts.
  const std::string mine = "#!/bin/sh\necho user-line-ran \"$3\"\n";
  root_.write("repo/.git/hooks/post-checkout", mine);
  ::chmod((repo_ + "/.git/hooks/post-checkout").c_str(), 0755);
  git({"switch", "-q", "-c", "feature"});
  root_.write("repo/tools/boot.sh", kFetchRun);
  git({"add", "."});
  git({"commit", "-q", "-m", "boot"});
  git({"switch", "-q", "main"});
  ASSERT_EQ(ravo({"hook", "git"}).code, 0);
  EXPECT_EQ(hook("post-checkout").rfind("#!/bin/sh\n# >>> ravo >>>\n", 0), 0u);
  EXPECT_TRUE(has(hook("post-checkout"), "# <<< ravo <<<\necho user-line-ran \"$3\"\n"));

  const std::string wt = root_.path("wt");
  // side starts at main, which lacks tools/boot.sh, so switching this worktree to feature brings
  // the script in.
  git({"worktree", "add", "-q", "-b", "side", wt});
  // The hooks live in the repository's common folder, not the worktree's.
  EXPECT_FALSE(fs::exists(repo_ + "/.git/worktrees/wt/hooks/pre-commit"));
  Ran sw = git({"switch", "feature"}, wt);
  EXPECT_TRUE(has(sw.all(), "ravo hook: what this branch has that the last one did not")) << sw.all();
  EXPECT_TRUE(has(sw.all(), "boot.sh")) << sw.all();
  EXPECT_TRUE(has(sw.all(), "user-line-ran 1")) << sw.all();

  root_.write("wt/README.md", "changed\n");
  // Restoring a file runs post-checkout with 0. The user's line still runs, while ravo's own lines
  // test that argument and stay silent.
  Ran file = git({"checkout", "--", "README.md"}, wt);
  EXPECT_TRUE(has(file.all(), "user-line-ran 0")) << file.all();
  EXPECT_FALSE(has(file.all(), "ravo hook")) << file.all();

  ASSERT_EQ(ravo({"hook", "git", "--remove"}).code, 0);
  EXPECT_EQ(hook("post-checkout"), mine);
}

TEST_F(HookGit, HooksPathRefusedWhereverItIsSet) {
  struct Case {
    const char* name;
    // file is relative to root_, and text is appended to what the file already holds.
    std::string file, text;
  };
  const std::string custom = root_.path("shared-hooks");
  // git ignores case in section names, so [Core] counts as [core]. The last case cuts the path
  // five characters before its end: "shared-", a backslash and a line break, then "hooks", which
  // git joins to "shared-hooks".
  const std::vector<Case> cases = {
      {"global [core]", "global.gitconfig", "[core]\n\thooksPath = " + custom + "\n"},
      {"repository [Core]", "repo/.git/config", "[Core]\n\thooksPath = " + custom + "\n"},
      {"included file", "repo/.git/config", "[include]\n\tpath = " + root_.path("inc.gitconfig") + "\n"},
      // Read as git reads it: the value goes on after the backslash.
      {"continued line", "repo/.git/config",
       "[core]\n\thooksPath = " + custom.substr(0, custom.size() - 5) + "\\\n" + custom.substr(custom.size() - 5) + "\n"},
  };
  root_.write("inc.gitconfig", "[core]\n\thooksPath = " + custom + "\n");
  // Both files are put back after each case, so that only one hooksPath setting is in force at a
  // time.
  const std::string globalBefore = readFile(root_.path("global.gitconfig"));
  const std::string configBefore = readFile(repo_ + "/.git/config");
  for (const Case& c : cases) {
    const std::string before = readFile(root_.path(c.file));
    root_.write(c.file, before + c.text);
    // Removal is refused as well as installing, since .git/hooks is not where git looks in either
    // case.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hook", "git"}, std::vector<std::string>{"hook", "git", "--remove"}}) {
      Ran r = ravo(args);
      EXPECT_EQ(r.code, 2) << c.name;
      EXPECT_TRUE(has(r.err, "ravo: git reads this repository's hooks from " + custom + ", set in ")) << c.name << r.err;
      EXPECT_TRUE(has(r.err, "\nPut them where git looks with: ravo hook git --into " + custom + "\n")) << r.err;
    }
    EXPECT_FALSE(fs::exists(repo_ + "/.git/hooks/pre-commit")) << c.name;
    // The test never creates this folder, and each round deletes it, so ravo has to make it
    // itself.
    Ran into = ravo({"hook", "git", "--into", custom});
    EXPECT_EQ(into.code, 0) << c.name << into.all();
    EXPECT_TRUE(has(into.out, "one thing:")) << into.out;
    EXPECT_TRUE(fs::exists(custom + "/post-merge")) << c.name;
    // git runs them from there.
    root_.write("repo/x.sh", kFetchRun + "# " + c.name + "\n");
    // The case name at the end of x.sh changes its content each round. Without that git would find
    // nothing to commit and fail.
    git({"add", "x.sh"});
    Ran commit = git({"commit", "-q", "-m", c.name});
    EXPECT_TRUE(has(commit.all(), "ravo hook: what you are about to commit")) << commit.all();
    fs::remove_all(custom);
    root_.write("global.gitconfig", globalBefore);
    root_.write("repo/.git/config", configBefore);
  }
}

TEST_F(HookGit, AUsersHookIsNeverBroken) {
  // Shell lines placed in a Python file would break it, so this hook must be refused and left as
  // it is.
  const std::string py = "#!/usr/bin/env python3\nprint('mine')\n";
  root_.write("repo/.git/hooks/pre-commit", py);
  ::chmod((repo_ + "/.git/hooks/pre-commit").c_str(), 0755);
  Ran r = ravo({"hook", "git"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.err, "pre-commit runs with python3, not a shell")) << r.err;
  EXPECT_EQ(hook("pre-commit"), py);
  // One hook that cannot be changed stops the whole install: the other hooks are not written
  // either.
  EXPECT_FALSE(fs::exists(repo_ + "/.git/hooks/post-commit"));

  // A shell hook of the user's: ours goes after its first line, theirs
  // stays, and --remove gives the file back byte for byte.
  const std::string sh = "#!/bin/bash\nset -e\necho mine\n";
  root_.write("repo/.git/hooks/pre-commit", sh);
  ::chmod((repo_ + "/.git/hooks/pre-commit").c_str(), 0700);
  ASSERT_EQ(ravo({"hook", "git"}).code, 0);
  EXPECT_EQ(hook("pre-commit").rfind("#!/bin/bash\n# >>> ravo >>>\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((repo_ + "/.git/hooks/pre-commit").c_str(), &st), 0);
  // The user's 0700 is kept, not replaced by the 0755 that a newly made hook gets.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(ravo({"hook", "git", "--remove"}).code, 0);
  EXPECT_EQ(hook("pre-commit"), sh);
}

TEST_F(HookGit, NotTheTopOfARepository) {
  fs::create_directories(repo_ + "/sub");
  // git itself would find the repository from a subfolder, but ravo accepts only the top folder.
  Ran r = ravo({"hook", "git"}, repo_ + "/sub");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("ravo: this is not the top of a git repository: ", 0), 0u) << r.err;
}

TEST_F(HookGit, ReportPageInEveryHook) {
  Ran r = ravo({"hook", "git", "--report", "page.html"});
  ASSERT_EQ(r.code, 0) << r.all();
  const std::string page = repo_ + "/page.html";
  EXPECT_TRUE(has(r.out, "\nevery one of them rewrites the page at " + page + "\n")) << r.out;
  // The relative page.html is written into the hook as a full path, and "|| true" keeps a failing
  // check from giving the hook a failing exit code.
  EXPECT_TRUE(has(hook("post-merge"), " --report '" + page + "' || true\n"));
  root_.write("repo/x.sh", kFetchRun);
  git({"add", "x.sh"});
  git({"commit", "-q", "-m", "x"});
  EXPECT_TRUE(fs::exists(page));
}

// Hooks whose page could never be written are not installed, and no
// folder is made for the page.
TEST_F(HookGit, APageNoHookCouldWriteIsRefused) {
  fs::create_directories(repo_ + "/pages");
  // Three ways a page cannot be written: its folder is missing, its parent is a file, or the page
  // is itself a folder.
  const struct {
    std::string page;
    std::string why;
  } rows[] = {
      {"nowhere/page.html", "stat " + repo_ + "/nowhere: no such file or directory"},
      {"README.md/page.html", "stat " + repo_ + "/README.md: not a directory"},
      {"pages", "open " + repo_ + "/pages: is a directory"},
  };
  for (const auto& row : rows) {
    Ran r = ravo({"hook", "git", "--report", row.page});
    EXPECT_EQ(r.code, 2) << row.page;
    EXPECT_EQ(r.err, "ravo: cannot write the report page " + repo_ + "/" + row.page + ": " + row.why + "\n");
    EXPECT_FALSE(fs::exists(repo_ + "/.git/hooks/post-commit")) << row.page;
  }
  EXPECT_FALSE(fs::exists(repo_ + "/nowhere"));
}

}  // namespace
}  // namespace ravo::hooktest
