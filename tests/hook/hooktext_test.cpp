// The texts the hooks read and write: npm script steps, package.json as it
// is written back, git config lines, hook blocks, and the folders git names.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "cmd/hook/hook.h"
#include "testutil/tempdir.h"

namespace ravo::cmd {
namespace {

using testutil::TempDir;

// The path carries its single quotes because that is how the commands are written into
// package.json. kSnap and kCheck stop before the flags, which stripNpmHook has to recognise by
// itself.
const std::string kTool = "'/opt/ravo/bin/ravo'";
const std::string kSnap = kTool + " hook snapshot";
const std::string kCheck = kTool + " hook check";

// A step goes only if it is wholly ours: the command, known flags, and perhaps "|| true" or braces
// around it. Its "&&" goes with it, so "a && ours || true && b" becomes "a && b". Anything else
// leaves the script unchanged, even a budget that cannot be read as a duration.
TEST(StripNpmHook, Table) {
  struct Case {
    const char* name;
    std::string script, command, want;
  };
  const std::vector<Case> cases = {
      {"alone", kSnap + " --budget none || true", kSnap, ""},
      {"alone without tail", kSnap + " --budget 45m", kSnap, ""},
      {"check with record", kCheck + " --budget 45m0s --record || true", kCheck, ""},
      {"after another step, braced", "node a.js && { " + kSnap + " --budget none || true; }", kSnap, "node a.js"},
      {"after another step, plain", "node a.js && " + kSnap + " --budget none", kSnap, "node a.js"},
      {"before another step", kSnap + " --budget none || true && node a.js", kSnap, "node a.js"},
      {"in the middle", "a && " + kSnap + " || true && b", kSnap, "a && b"},
      {"twice", kSnap + " && x && " + kSnap, kSnap, "x"},
      {"older form", "node a.js && ravo hook snapshot", "ravo hook snapshot", "node a.js"},
      {"budget that is no duration stays", kSnap + " --budget soon", kSnap, kSnap + " --budget soon"},
      {"empty budget stays", kSnap + " --budget ", kSnap, kSnap + " --budget "},
      {"inside another step stays", "echo " + kSnap, kSnap, "echo " + kSnap},
      {"followed by more words stays", kSnap + " --budget none extra", kSnap, kSnap + " --budget none extra"},
      {"followed by another operator stays", kSnap + " ; rm x", kSnap, kSnap + " ; rm x"},
      {"brace never closed stays", "a && { " + kSnap + " || true", kSnap, "a && { " + kSnap + " || true"},
      {"a longer command is not ours", kCheck + "er", kCheck, kCheck + "er"},
      {"empty text", "", kSnap, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripNpmHook(c.script, c.command), c.want) << c.name;
}

// Whatever joinNpmHook adds, stripNpmHook must take out again, both for an empty script and for
// one that already has an "&&" in it.
TEST(StripNpmHook, UndoesJoin) {
  for (const std::string& user : {std::string(), std::string("node prepare.js"), std::string("a && b")}) {
    const std::string step = kCheck + " --budget none --record || true";
    EXPECT_EQ(stripNpmHook(joinNpmHook(user, step), kCheck), user) << user;
  }
}

TEST(NpmScripts, Commands) {
  // A single quote in the path has to survive the shell: the quoting closes, an escaped quote
  // follows, and the quoting opens again. Only the check after the install carries --record.
  auto s = npmScriptsFor("/opt/it's/ravo", "45m0s");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Name, "preinstall");
  EXPECT_EQ(s[0].Body, "'/opt/it'\\''s/ravo' hook snapshot --budget 45m0s || true");
  EXPECT_EQ(s[1].Name, "postinstall");
  EXPECT_EQ(s[1].Body, "'/opt/it'\\''s/ravo' hook check --budget 45m0s --record || true");
}

TEST(EncodePackageJSON, Reencodes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Keys come out sorted at every level. Numbers pass through a double, so 12345678901234567890
  // loses its last digits and ends in 7000. 1e20 is written in full but 1e21 with an exponent;
  // likewise 0.000001 in full but 1e-7 with one.
  const std::vector<Case> cases = {
      {"key order", R"({"version":"1.0.0","name":"x","scripts":{}})",
       "{\n  \"name\": \"x\",\n  \"scripts\": {},\n  \"version\": \"1.0.0\"\n}\n"},
      {"repeated key keeps the last", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}\n"},
      {"numbers", R"({"n":[1.0,1e21,1e-7,0.000001,-0,12345678901234567890,1.5E3]})",
       "{\n  \"n\": [\n    1,\n    1e+21,\n    1e-7,\n    0.000001,\n    -0,\n    12345678901234567000,\n    1500\n  ]\n}\n"},
      {"fractions", R"({"n":[0.1,123.456,1e20,-2.5e-3,5e-324]})",
       "{\n  \"n\": [\n    0.1,\n    123.456,\n    100000000000000000000,\n    -0.0025,\n    5e-324\n  ]\n}\n"},
      {"escapes", R"({"h":"<a>&\u2028"})", "{\n  \"h\": \"\\u003ca\\u003e\\u0026\\u2028\"\n}\n"},
      // A byte that is not UTF-8 reads as U+FFFD, written as that character,
      // so what is written reads back to itself.
      {"not UTF-8", "{\"s\":\"a\xc8&\",\"\xff\":1}", "{\n  \"s\": \"a\xef\xbf\xbd\\u0026\",\n  \"\xef\xbf\xbd\": 1\n}\n"},
      {"nested order", R"({"z":{"b":[],"a":null},"y":true})",
       "{\n  \"y\": true,\n  \"z\": {\n    \"a\": null,\n    \"b\": []\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    auto got = encodePackageJSON(c.in, nullptr);
    // This has to be an ASSERT, because the next line reads the value and there is none after an
    // error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The top level must be an object, so an array and null are refused. 1e400 is too large for a
  // double, and text after the closing brace is an error too.
  for (const char* bad : {"[1]", "null", "{\"n\":1e400}", "{", "{\"a\":1} x"})
    EXPECT_FALSE(encodePackageJSON(bad, nullptr)) << bad;
}

TEST(EncodePackageJSON, DeepNestingDoesNotRecurse) {
  // nest(3) gives {"d":[[[]]]}, so the depth is n arrays plus the object around them.
  auto nest = [](size_t n) { return "{\"d\":" + std::string(n, '[') + std::string(n, ']') + "}"; };
  auto got = encodePackageJSON(nest(2000), nullptr);
  ASSERT_TRUE(got) << got.error().what();
  // 2000 opening and 2000 closing brackets make 4000 characters, so a shorter result would have
  // lost levels.
  EXPECT_GT(got->size(), 2000u * 2);
  // Deeper than JSON readers go: refused before it is read level by level.
  EXPECT_FALSE(encodePackageJSON(nest(10000), nullptr));
  // About a million levels must come back as an ordinary error, without using up the stack.
  EXPECT_FALSE(encodePackageJSON(nest(1 << 20), nullptr));
}

TEST(HookBlock, InsertAndStripRestoreTheFile) {
  const std::vector<std::string> lines = {"# a comment", "echo ours || true"};
  // The two marker lines are how stripBlock finds the block again, so insertBlock and stripBlock
  // must agree on them exactly.
  const std::string block = "# >>> ravo >>>\n# a comment\necho ours || true\n# <<< ravo <<<\n";
  struct Case {
    const char* name;
    std::string user, placed;
  };
  // The block goes after a shebang, which must stay the first line to have effect, or at the top
  // if there is none. It keeps plain line feeds even where the user's lines end in CRLF.
  const std::vector<Case> cases = {
      {"shebang", "#!/bin/sh\necho mine\n", "#!/bin/sh\n" + block + "echo mine\n"},
      {"no shebang", "echo mine\n", block + "echo mine\n"},
      {"no final line break", "#!/bin/bash\necho mine", "#!/bin/bash\n" + block + "echo mine"},
      {"empty", "", block},
      {"crlf user lines", "#!/bin/sh\r\nexit 0\r\n", "#!/bin/sh\r\n" + block + "exit 0\r\n"},
  };
  for (const Case& c : cases) {
    std::string placed = insertBlock(c.user, lines);
    EXPECT_EQ(placed, c.placed) << c.name;
    // Stripping must return the user's text to the byte, including a missing final line break.
    auto [back, found] = stripBlock(placed);
    EXPECT_TRUE(found) << c.name;
    EXPECT_EQ(back, c.user) << c.name;
  }
  // A shebang line with no line break gets one before the block.
  EXPECT_EQ(insertBlock("#!/bin/sh", lines), "#!/bin/sh\n" + block);
  // No block, or a begin marker without its end: the text unchanged.
  for (const std::string& t : {std::string("#!/bin/sh\n"), std::string("# >>> ravo >>>\necho\n")}) {
    auto [back, found] = stripBlock(t);
    EXPECT_FALSE(found);
    EXPECT_EQ(back, t);
  }
  // Only the first block goes.
  auto [once, found] = stripBlock(block + "x\n" + block);
  EXPECT_TRUE(found);
  EXPECT_EQ(once, "x\n" + block);
}

TEST(GitHooks, Lines) {
  auto hooks = gitHooks("/opt/ra'vo", "/tmp/page.html");
  ASSERT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hooks[0].Name, "pre-commit");
  // The command is the last line of the body. The pre-commit check has no --record while the
  // post-commit one does, so content is not recorded before the commit is made.
  EXPECT_EQ(hooks[0].Body.back(),
            "'/opt/ra'\\''vo' hook check --budget none --dir . --label 'what you are about to commit' --report "
            "'/tmp/page.html' || true");
  EXPECT_EQ(hooks[1].Body.back(),
            "'/opt/ra'\\''vo' hook check --budget none --dir . --label 'what the commit left behind' --record "
            "--report '/tmp/page.html' || true");
  EXPECT_EQ(hooks[3].Name, "post-checkout");
  // The guard lets only branch switches through, as git passes 1 for those. "|| true" stands
  // inside the if, so a failed check does not become the hook's exit code.
  EXPECT_EQ(hooks[3].Body.back().substr(0, 31), "if [ \"$3\" = \"1\" ]; then '/opt/r");
  EXPECT_EQ(hooks[3].Body.back().substr(hooks[3].Body.back().size() - 12), " || true; fi");
}

// Runs f in folder dir, then goes back.
template <class F>
void inFolder(const std::string& dir, F f) {
  // gitDir and hookKey work from the current folder, which belongs to the whole process, so it has
  // to be restored for later tests. A failed ASSERT inside f leaves only f, and the way back still
  // runs.
  char back[4096];
  ASSERT_NE(::getcwd(back, sizeof back), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  f();
  ASSERT_EQ(::chdir(back), 0);
}

TEST(GitDir, Table) {
  TempDir t;
  inFolder(t.path(), [] {
    auto none = gitDir();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().what().rfind("this is not the top of a git repository: ", 0), 0u) << none.error().what();
  });
  ::mkdir(t.path("plain").c_str(), 0755);
  ::mkdir(t.path("plain/.git").c_str(), 0755);
  inFolder(t.path("plain"), [] { EXPECT_EQ(*gitDir(), ".git"); });

  // A linked worktree has a .git file in place of a folder. The path in it is relative to the
  // folder holding that file.
  t.write("linked/.git", "gitdir: ../real/.git/worktrees/linked\n");
  ::mkdir(t.path("real").c_str(), 0755);
  std::string wt = t.path("real/.git/worktrees/linked");
  std::filesystem::create_directories(wt);
  t.write("real/.git/worktrees/linked/commondir", "../..\n");
  inFolder(t.path("linked"), [&] {
    auto g = gitDir();
    ASSERT_TRUE(g) << g.error().what();
    EXPECT_EQ(*g, "../real/.git/worktrees/linked");
    // commondir says "../..", counted from the worktree's own git folder: two levels up from
    // ../real/.git/worktrees/linked is ../real/.git. The repository's config is looked for there.
    EXPECT_EQ(gitCommonDir(*g), "../real/.git");
    EXPECT_EQ(gitConfigFiles(*g).back().file, "../real/.git/config");
  });

  t.write("notgit/.git", "something else\n");
  inFolder(t.path("notgit"), [] { EXPECT_EQ(gitDir().error().what(), ".git is a file and does not name a git folder"); });
  // The blanks around the path are not part of it, as the message below shows.
  t.write("dangling/.git", "gitdir:   /nowhere/at/all  \n");
  inFolder(t.path("dangling"),
           [] { EXPECT_EQ(gitDir().error().what(), ".git points at /nowhere/at/all, which is not there"); });
}

TEST(HookFileRefusal, UsersHooksAreNeverBroken) {
  TempDir t;
  struct Case {
    // The name also serves as the file name, which the symlink check after the loop relies on.
    const char* name;
    std::string text;
    int mode;
    bool refused;
  };
  // What counts is the interpreter, looked up behind env and its flags. A file without a shebang
  // passes as shell. A hook that is not executable is refused, since git would not run it.
  const std::vector<Case> cases = {
      {"sh", "#!/bin/sh\necho\n", 0755, false},
      {"bash through env", "#!/usr/bin/env bash\necho\n", 0755, false},
      {"env with a flag", "#!/usr/bin/env -S bash -e\necho\n", 0755, false},
      {"no shebang", "echo\n", 0755, false},
      {"python", "#!/usr/bin/env python3\nprint(1)\n", 0755, true},
      {"perl", "#!/usr/bin/perl -w\nprint 1;\n", 0755, true},
      {"not executable", "#!/bin/sh\necho\n", 0644, true},
  };
  for (const Case& c : cases) {
    std::string p = t.path(c.name);
    t.write(c.name, c.text);
    ::chmod(p.c_str(), static_cast<mode_t>(c.mode));
    auto why = hookFileRefusal(p, false);
    EXPECT_EQ(why.has_value(), c.refused) << c.name << ": " << why.value_or("");
    // Taking our block out never needs the file to run.
    EXPECT_FALSE(hookFileRefusal(p, true)) << c.name;
  }
  // The target is the "sh" file from the table, which was accepted, so the refusal here is due to
  // the link itself.
  ASSERT_EQ(::symlink("sh", t.path("link").c_str()), 0);
  EXPECT_TRUE(hookFileRefusal(t.path("link"), false));
  // A hook that does not exist yet is no reason to refuse, as there is nothing of the user's to
  // break.
  EXPECT_FALSE(hookFileRefusal(t.path("missing"), false));
}

TEST(HookReportRel, Table) {
  EXPECT_EQ(hookReportRel("/a/b", "/a/b/r.html"), "r.html");
  // Paths are cleaned before they are compared, so "/a/b/../b/sub" counts as "/a/b/sub".
  EXPECT_EQ(hookReportRel("/a/b", "/a/b/../b/sub/r.html"), "sub/r.html");
  // "/a/bc" begins with the same letters as "/a/b" but is not inside it. An empty result covers
  // this, the folder itself and no page at all.
  EXPECT_EQ(hookReportRel("/a/b", "/a/bc/r.html"), "");
  EXPECT_EQ(hookReportRel("/a/b", "/a/b"), "");
  EXPECT_EQ(hookReportRel("/a/b", ""), "");
  EXPECT_EQ(hookReportRel("/", "/r.html"), "r.html");
}

TEST(HookKey, DependsOnWorkingFolderAndCleanedDir) {
  TempDir a, b;
  std::string ka, ka2, kb;
  inFolder(a.path(), [&] {
    // Both spellings name the same folder and must give one key, while the same name under another
    // working folder gives a different one.
    ka = *hookKey("node_modules");
    ka2 = *hookKey("./node_modules//");
  });
  inFolder(b.path(), [&] { kb = *hookKey("node_modules"); });
  EXPECT_EQ(ka.size(), 12u);
  EXPECT_EQ(ka, ka2);
  EXPECT_NE(ka, kb);
}

}  // namespace
}  // namespace ravo::cmd
