/*
 * Follows deny rules from the command line to the exit code. takeDenyFlags gathers rule texts from
 * flags and files, parsePolicy splits and validates them, and check matches the resulting rules
 * against inventory entries. The last test uses the state shared by the whole process: armPolicy
 * sets the rules, runPolicy applies them and keeps its hits and unread count, and policyCode,
 * runHits and runUnread answer from that latest run. Arming must therefore come before running,
 * and that test clears the state when it ends.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/console/ui.h"
#include "cmd/decide/policy.h"

namespace ravo::cmd {
namespace {

std::string tempFile(const std::string& content) {
  // A writable array, because mkstemp replaces the X characters in place with a unique name and
  // creates the file.
  char tmpl[] = "/tmp/ravo-policy-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  // The stream is a temporary that closes at the end of this statement, so the content is on disk
  // before the path is returned. Callers unlink the file themselves.
  std::ofstream(tmpl) << content;
  return tmpl;
}

// Asking for the list with "LIST", "?" or "help" also comes back as an error, whose text is the
// list. A comma separates rules even after a colon, so "exec:a,b" is read as "exec:a" and "b", and
// "b" is refused.
TEST(Policy, ParseErrorsAsWritten) {
  struct Case {
    std::vector<std::string> texts;
    std::string error;  // a prefix of the whole text
  } cases[] = {
      {{":bin/**"}, "--deny \":bin/**\" names no capability"},
      {{"exec:"}, "--deny \"exec:\" ends at the colon, so it names no path. Drop the colon to deny exec everywhere"},
      {{"LIST"}, "the capabilities you can deny are:\n  auth-bypass\n  blockchain-c2\n"},
      {{"?"}, "the capabilities you can deny are:\n  auth-bypass"},
      {{"exce"}, "\"exce\" is not a capability ravo reads.\nDid you mean exec?\nThe full list: auth-bypass, "},
      {{"zzzzzzzzzz"}, "\"zzzzzzzzzz\" is not a capability ravo reads.\nThe capabilities are: auth-bypass, "},
      {{"exec:a,b"}, "\"b\" is not a capability ravo reads."},
      {{"--sarif"}, "\"--sarif\" is not a capability ravo reads."},
      {{","}, "the deny rules name no capability, so nothing would be denied."},
  };
  for (const auto& c : cases) {
    auto p = parsePolicy(c.texts);
    ASSERT_FALSE(p) << c.texts[0];
    EXPECT_EQ(p.error().what().substr(0, c.error.size()), c.error) << c.texts[0];
  }
  auto list = parsePolicy({"help"});
  EXPECT_NE(list.error().what().find("\n  websocket"), std::string::npos);
}

TEST(Policy, ParseKeepsFirstOfEqualRules) {
  auto p = parsePolicy({"  EXEC ", "exec,exec", "Exec", "exec:bin/**", "exec: bin/**", "exec:BIN/**", "toolchain-downgrade"});
  ASSERT_TRUE(p) << p.error().what();
  std::vector<std::string> forms;
  for (const auto& r : p->Rules) forms.push_back(r.String());
  EXPECT_EQ(forms, (std::vector<std::string>{"exec", "exec:bin/**", "exec:BIN/**", "toolchain-downgrade"}));
  // Raw keeps the first spelling as typed, without its outer spaces, while String() gives the
  // lowered form.
  EXPECT_EQ(p->Rules[0].Raw, "EXEC");
}

TEST(Policy, TakeDenyFlags) {
  std::string file = tempFile("# team rules\n\n  shell-pipe  \nexec:bin/**, fetch\n#x\n");
  // A bare --deny takes the next argument whatever it looks like, so "--sarif" becomes a rule text
  // that parsePolicy later refuses. The "--" stays in rest but does not end the search:
  // --deny=mining after it is still taken.
  auto t = takeDenyFlags({"--deny", "--sarif", "dir", "--deny-from=" + file, "--", "--deny=mining", "name"});
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_EQ(t->rest, (std::vector<std::string>{"dir", "--", "name"}));
  // Lines from the file land where --deny-from stood. A line with a comma stays one text here,
  // since parsePolicy does the splitting.
  EXPECT_EQ(t->rules, (std::vector<std::string>{"--sarif", "shell-pipe", "exec:bin/**, fetch", "mining"}));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"x", "--deny"}, "--deny needs a capability, like --deny network-shell"},
      {{"--deny="}, "--deny needs a capability, like --deny network-shell"},
      {{"--deny-from="}, "--deny-from needs a file to read"},
      {{"--deny-from"}, "--deny-from needs a file to read"},
      {{"--deny-from", "/no/such/file"}, "cannot read the deny-list at /no/such/file: "},
  };
  for (const auto& c : cases) {
    auto r = takeDenyFlags(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what().substr(0, c.error.size()), c.error);
  }
  std::string empty = tempFile("\n  \n# only comments\n");
  auto e = loadPolicyFile(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what(),
            empty + " holds no rules, so nothing would be denied. An empty deny-list is almost always a mistake");
  // A line of commas is neither blank nor a comment, so it passes the check for an empty file and
  // only parsePolicy can refuse it.
  std::string commas = tempFile(",,\n");
  auto c = takeDenyFlags({"--deny-from", commas});
  ASSERT_TRUE(c);
  EXPECT_FALSE(parsePolicy(c->rules));  // parses to no rule: refused
  unlink(file.c_str());
  unlink(empty.c_str());
  unlink(commas.c_str());
}

inv::Entry entry(std::string path, std::vector<std::string> caps, std::string archive = "") {
  inv::Entry e;
  e.Path = std::move(path);
  e.Caps = std::move(caps);
  e.Archive = std::move(archive);
  return e;
}

TEST(Policy, CheckStripsTheCommonRootAndMatchesGlobs) {
  inv::Inventory inv;
  inv.Entries = {entry("pkg/bin/tool", {"exec"}), entry("pkg/run.sh", {"exec", "fetch"}),
                 entry("pkg/lib/x.sh", {"exec"}), entry("pkg/a.zip", {}), entry("inner.sh", {"exec"}, "pkg/a.zip")};
  auto p = parsePolicy({"exec:bin/**", "exec:PKG/BIN/**", "exec:*.sh", "fetch:**/*.sh", "mining"});
  ASSERT_TRUE(p);
  auto hits = p->check(inv, "pkg");
  std::vector<std::string> got;
  for (const auto& h : hits) got.push_back(h.Rule.String() + " " + h.Path + " " + h.Archive);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "exec:bin/** bin/tool ", "exec:PKG/BIN/** bin/tool ", "exec:*.sh inner.sh pkg/a.zip",
                     "exec:*.sh run.sh ", "fetch:**/*.sh run.sh "}));
}

TEST(Policy, PrintAndExitCode) {
  cmd::testing::SetColour(false);
  auto p = parsePolicy({"exec", "exec:bin/**"});
  ASSERT_TRUE(p);
  inv::Inventory inv;
  for (int i = 0; i < 25; ++i) inv.Entries.push_back(entry("bin/f" + std::to_string(100 + i), {"exec"}));
  inv.Entries.push_back(entry("evil\x1b[2J", {"exec"}, "x.tgz"));  // no folder: the common root is bin
  EXPECT_EQ(policyCode(0), 0);
  armPolicy(*p);
  auto hits = runPolicy(inv);
  // The 25 files under bin match both rules and the last entry matches only exec: 25 * 2 + 1 = 51.
  ASSERT_EQ(hits.size(), 51u);
  ::testing::internal::CaptureStdout();
  printPolicy(hits, *p, 2);  // with hits, files not read in full go unsaid
  std::string text = ::testing::internal::GetCapturedStdout();
  // The heading counts distinct files, 26, and not the 51 hits. rfind from position 0 checks that
  // the text starts this way.
  EXPECT_EQ(text.rfind("  YOUR RULE  26 files hold a capability you said must never ship here.\n\n    exec\n", 0), 0u);
  EXPECT_NE(text.find("      f100  [exec:bin/**]\n"), std::string::npos);
  // Twenty hits are printed and the rest are summed up: 51 - 20 = 31.
  EXPECT_NE(text.find("      and 31 more\n"), std::string::npos);
  EXPECT_NE(text.find("this is your rule, not a ravo verdict. ravo ships no list of bad capabilities.\n\n"),
            std::string::npos);
  // Colour is off, so an escape byte could only come from the file name holding one; it must not
  // reach the terminal.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // Hits raise 0, 1 and 3 to 5, while 2, 4 and 5 pass through unchanged.
  for (int code : {0, 1, 3}) EXPECT_EQ(policyCode(code), 5);
  for (int code : {2, 4, 5}) EXPECT_EQ(policyCode(code), code);

  // "Nothing" is said with the files that were not read in full, if any.
  for (auto [unread, said] : {std::pair<int64_t, std::string>{0, ""},
                              {1, ", but 1 file was not read in full"},
                              {3, ", but 3 files were not read in full"}}) {
    ::testing::internal::CaptureStdout();
    printPolicy({}, *p, unread);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "  your deny-list (exec, exec:bin/**) matched nothing here" + said + "\n\n");
  }
  // Still the count from the last runPolicy; the numbers handed to printPolicy above do not alter
  // it.
  EXPECT_EQ(runUnread(), 0);
  inv.Entries.push_back(entry("data.gz", {}));
  // A non-empty Sealed is enough to count the entry as unread, even though it has no capabilities
  // and matches no rule.
  inv.Entries.back().Sealed = "a gzip stream this run did not unpack, so nothing in it was checked";
  runPolicy(inv);
  EXPECT_EQ(runUnread(), 1);
  // Leave no hits behind for other tests of this process: the reports built
  // later would carry them as denied files.
  runPolicy(inv::Inventory{});
  EXPECT_TRUE(runHits().empty());
  armPolicy(policy{});
}

}  // namespace
}  // namespace ravo::cmd
