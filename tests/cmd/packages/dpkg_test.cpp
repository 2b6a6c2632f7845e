// ravo dpkg against fake dpkg databases, with debsums as the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/harness.h"
#include "cmd/packages/dpkg.h"
#include "util/hash.h"
#include "util/jsonparse.h"

namespace ravo::cmd::packages {
namespace {

namespace fs = std::filesystem;
using cmdtest::ravo;
using cmdtest::ravoUnder;
using cmdtest::TempDir;

std::string md5(const std::string& s) {
  Hasher h(HashAlgo::MD5);
  h.Update(s);
  return h.HexFinal();
}

// std::toupper is undefined for a negative char, hence the step through unsigned char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fake multi-arch packages must carry the architecture that the machine's own dpkg tools
// expect.
std::string hostArch() {
  FILE* p = ::popen("dpkg --print-architecture 2>/dev/null", "r");
  if (!p) return "amd64";
  char buf[64] = {};
  // popen succeeds even when dpkg is not installed, because it is the shell that starts; the empty
  // output then makes fgets return null and the fallback is used.
  std::string a = std::fgets(buf, sizeof buf, p) ? buf : "amd64";
  ::pclose(p);
  while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
  return a.empty() ? "amd64" : a;
}

// Findings of a --json record as "reason kind|path|package" lines.
std::set<std::string> findingsOf(const std::string& record) {
  auto v = json::Parse(record);
  // A value-returning function cannot use ASSERT, so a record that does not parse is marked as a
  // failure here and left through the early return below.
  EXPECT_TRUE(v.ok()) << record;
  std::set<std::string> out;
  if (!v) return out;
  for (const auto& f : v->get("findings")->items()) {
    std::string reason = f.get("reason")->str();
    // The kind is read from the wording of the reason: anything with neither phrase counts as
    // unread, so rewording those messages in the command changes what the tests see.
    std::string kind = has(reason, "not here") ? "missing" : has(reason, "does not match") ? "changed" : "unread";
    // The record leaves the package out for a list without a name, so the pointer may be null.
    const json::Value* pkg = f.get("package");
    out.insert(kind + "|" + f.get("path")->str() + "|" + (pkg ? pkg->str() : ""));
  }
  return out;
}

// True only when jq exits with 0. A machine without jq also gives false, so the test that calls
// this needs it installed.
bool jqReads(const std::string& text) {
  TempDir t;
  std::string file = t.write("r.json", text);
  return std::system(("jq -e . " + file + " >/dev/null 2>&1").c_str()) == 0;
}

// A root with a dpkg database in var/lib/dpkg, as dpkg-query and debsums
// read one: a status file, the md5sums lists, a .list per package and the
// info format that allows "pkg:arch" names.
struct FakeSystem {
  // Declared first because root and db are initialised from its path, and members are initialised
  // in the order they are declared.
  TempDir dir;
  std::string root, db;
  std::string arch = hostArch();
  // Grows by one paragraph per package; the whole text is written to the status file again each
  // time.
  std::string status;

  FakeSystem() : root(dir.path()), db(dir.path() + "/var/lib/dpkg") {
    dir.write("var/lib/dpkg/info/format", "1\n");
  }

  // The hash list is written just as given, so a test can put malformed lines in it, while paths
  // become the .list with a leading slash. With multiArch the files are named like
  // beta:amd64.md5sums, otherwise beta.md5sums.
  void package(const std::string& name, bool multiArch, const std::string& list,
               const std::vector<std::string>& paths) {
    status += "Package: " + name + "\nStatus: install ok installed\nVersion: 1.0\nArchitecture: " +
              (multiArch ? arch + "\nMulti-Arch: same" : std::string("all")) +
              "\nMaintainer: t <t@example.org>\nDescription: test\n\n";
    const std::string file = multiArch ? name + ":" + arch : name;
    dir.write("var/lib/dpkg/info/" + file + ".md5sums", list);
    std::string dpkgList;
    for (const auto& p : paths) dpkgList += "/" + p + "\n";
    dir.write("var/lib/dpkg/info/" + file + ".list", dpkgList);
    dir.write("var/lib/dpkg/status", status);
  }
};

// Runs the command over a database with one of each case, compares the findings with a fixed set
// and, where debsums is installed, with what debsums finds in the same root.
TEST(Dpkg, AgreesWithDebsumsOnAFakeDatabase) {
  FakeSystem s;
  s.dir.write("usr/share/alpha/ok", "ok");
  s.dir.write("usr/share/alpha/onespace", "one");
  s.dir.write("usr/share/alpha/changed", "new");
  s.dir.write("usr/share/alpha/cap", "cap");
  s.dir.write("usr/share/crlf/file", "crlf");
  s.dir.write("usr/lib/beta/lib", "beta-now");
  s.dir.write("usr/bin/tool", "delta-tool");
  s.dir.write("usr/bin/tool.gamma", "gamma-tool");
  s.package("alpha", false,
            md5("ok") + "  usr/share/alpha/ok\n" +
                md5("one") + " usr/share/alpha/onespace\n" +
                md5("old") + "  usr/share/alpha/changed\n" +
                md5("gone") + "  usr/share/alpha/missing\n" +
                upper(md5("cap")) + "  usr/share/alpha/cap\n" +
                md5("x") + " \n" +           // 33 bytes: no path
                md5("y") + "   \t\n",         // a path of white space only
            {"usr/share/alpha/ok", "usr/share/alpha/onespace", "usr/share/alpha/changed",
             "usr/share/alpha/missing", "usr/share/alpha/cap"});
  s.package("beta", true, md5("beta-was") + "  usr/lib/beta/lib\n", {"usr/lib/beta/lib"});
  s.package("crlf", false, md5("crlf") + "  usr/share/crlf/file\r\n", {"usr/share/crlf/file"});
  // delta diverts gamma's tool out of its way and puts its own there.
  s.package("delta", false, md5("delta-tool") + "  usr/bin/tool\n", {"usr/bin/tool"});
  s.package("gamma", false, md5("gamma-tool") + "  usr/bin/tool\n", {"usr/bin/tool"});
  // A diversion is three lines: the path, where it goes, and the package that diverts. Without it
  // gamma's hash would be compared with delta's bytes at usr/bin/tool and give a fourth finding.
  s.dir.write("var/lib/dpkg/diversions", "/usr/bin/tool\n/usr/bin/tool.gamma\ndelta\n");

  auto r = ravo({"dpkg", "--db", s.db, "--root", s.root, "--json"});
  ASSERT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(jqReads(r.out));
  auto record = json::Parse(r.out);
  ASSERT_TRUE(record.ok());
  int64_t checked = 0;
  ASSERT_TRUE(record->get("files_checked")->toInt64(&checked));
  // Five from alpha and one each from beta, crlf, delta and gamma; alpha's two lines without a
  // path are not counted.
  EXPECT_EQ(checked, 9);
  EXPECT_EQ(record->get("verdict")->str(), "HEADS UP");
  // The single space, the capital hash, the CRLF line and the diverted file all have to match, so
  // none of them appears among the findings.
  const std::set<std::string> ours = findingsOf(r.out);
  const std::set<std::string> want = {
      "changed|" + s.root + "/usr/share/alpha/changed|alpha",
      "missing|" + s.root + "/usr/share/alpha/missing|alpha",
      "changed|" + s.root + "/usr/lib/beta/lib|beta",
  };
  EXPECT_EQ(ours, want);

  // The peer check is left out where debsums is missing; the fixed set above still holds the
  // command to its answer.
  if (::access("/usr/bin/debsums", X_OK) == 0) {
    TempDir t;
    const std::string errFile = t.path() + "/err";
    // The findings are read from standard error, and the exit status is ignored because the
    // comparison rests on the text.
    std::system(("/usr/bin/debsums -s --root=" + s.root + " 2>" + errFile + " >/dev/null").c_str());
    std::string text = cmdtest::readFile(errFile);
    std::set<std::string> theirs;
    // Group 1 is the kind and group 3 the package; the architecture falls into group 4 and is
    // dropped, since our record says beta and not beta:amd64.
    const std::regex line("debsums: (changed|missing) file (.*) \\(from ([^ :]+)(:[^ ]+)? package\\)");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::smatch m;
      std::string l = text.substr(start, nl - start);
      // Lines of any other form are no findings and are skipped.
      if (!std::regex_match(l, m, line)) continue;
      std::string path = m[2];
      // debsums keeps the carriage return of a CRLF line in the path, so it
      // looks for a file that was never installed; dpkg writes no such name.
      if (!path.empty() && path.back() == '\r') {
        EXPECT_EQ(path, s.root + "/usr/share/crlf/file\r");
        continue;
      }
      theirs.insert(std::string(m[1]) + "|" + path + "|" + std::string(m[3]));
    }
    EXPECT_EQ(ours, theirs) << text;
  }

  // A diverted file is checked where dpkg put it. (debsums cannot say this:
  // its owner lookup of a diverted path never names the package.)
  s.dir.write("usr/bin/tool.gamma", "gamma-evil");
  r = ravo({"dpkg", "--db", s.db, "--root", s.root, "--json"});
  EXPECT_TRUE(findingsOf(r.out).count("changed|" + s.root + "/usr/bin/tool.gamma|gamma")) << r.out;

  // The screen: one line per finding, the package as title.
  r = ravo({"dpkg", "--db", s.db, "--root", s.root});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "9 files the database says it installed")) << r.out;
  // The three findings from before plus gamma's file, which was changed after the first run.
  EXPECT_TRUE(has(r.out, "HEADS UP  4 files do not match what dpkg recorded.")) << r.out;
  EXPECT_TRUE(has(r.out, "beta  ·  " + s.root + "/usr/lib/beta/lib")) << r.out;
}

TEST(Dpkg, ReadsListsAsWritten) {
  TempDir d;
  const std::string h = md5("a");
  // Five lines: a capital hash with a CRLF end, a hash with no path, a path of blanks only, a path
  // with a space inside after a single separator, and a last line without its end. The second and
  // third give no entry.
  d.write("info/zeta.md5sums", upper(h) + "  usr/z\r\n" + h + " " + "\n" + h + "  " + std::string(3, ' ') + "\n" +
                                   h + " usr/one space\n" + h + "  usr/last");
  // The package name ends at the colon of the architecture, so this list belongs to libc6.
  d.write("info/libc6:amd64.md5sums", h + "  lib/libc.so.6\n");
  d.write("info/.md5sums", h + "  nameless\n");
  // A colon in first place has no name before it, so it is kept as part of the name.
  d.write("info/:odd.md5sums", h + "  odd\n");
  d.write("info/zeta.list", "/usr/z\n");
  auto got = readDpkgMD5Sums(d.path() + "/info");
  ASSERT_TRUE(got.ok()) << got.error().what();
  std::vector<std::string> rows;
  // The hash is shortened to "h" only when it equals the lower-case one, so a capital hash left as
  // it was would show up in the row.
  for (const auto& e : *got) rows.push_back(e.Pkg + "|" + e.Path + "|" + (e.MD5 == h ? "h" : e.MD5));
  // Lists come in the byte order of their file names, "." before ":" before letters, and entries
  // in the order of their lines.
  const std::vector<std::string> want = {"|nameless|h", ":odd|odd|h", "libc6|lib/libc.so.6|h",
                                         "zeta|usr/z|h", "zeta|usr/one space|h", "zeta|usr/last|h"};
  EXPECT_EQ(rows, want);

  // The path is joined to the root and cleaned, and ".." cannot leave it; an empty root keeps the
  // path relative.
  const dpkgEntry tool{"usr/bin/tool", h, "p"};
  EXPECT_EQ(tool.on("/mnt/image"), "/mnt/image/usr/bin/tool");
  EXPECT_EQ(tool.on("/"), "/usr/bin/tool");
  EXPECT_EQ(tool.on(""), "usr/bin/tool");
  EXPECT_EQ((dpkgEntry{"../../etc/x", h, "p"}.on("/mnt/image")), "/mnt/image/etc/x");

  // No info folder gives no lists, not an error.
  auto none = readDpkgMD5Sums(d.path() + "/nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Dpkg, DiversionsSendAFileWhereDpkgPutIt) {
  TempDir d;
  // Three diversions of three lines each; a lone ":" in the third line marks a local one that
  // belongs to no package.
  d.write("db/diversions",
          "/usr/bin/tool\n/usr/bin/tool.distrib\ndelta\n"
          "/etc/x.conf\n/etc/x.conf.orig\n:\n"
          "/usr/lib/y\n/usr/lib/y.real\nmulti:amd64\n");
  auto div = readDpkgDiversions(d.path() + "/db");
  ASSERT_TRUE(div.ok()) << div.error().what();
  struct Case {
    std::string pkg, path, want;
  };
  const std::vector<Case> cases = {
      {"gamma", "usr/bin/tool", "usr/bin/tool.distrib"},  // diverted by another package
      {"delta", "usr/bin/tool", "usr/bin/tool"},          // the diverting package's own file stays
      {"gamma", "./usr/bin//tool", "usr/bin/tool.distrib"},  // matched once cleaned
      {"any", "etc/x.conf", "etc/x.conf.orig"},            // a local diversion moves every package's file
      {"multi", "usr/lib/y", "usr/lib/y"},                 // "by" names the package with its architecture
      {"other", "usr/lib/y", "usr/lib/y.real"},
      {"gamma", "usr/bin/other", "usr/bin/other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dpkgInstalledPath(dpkgEntry{c.path, md5("a"), c.pkg}, *div), c.want) << c.pkg << " " << c.path;
  }

  auto none = readDpkgDiversions(d.path() + "/nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Two of the three lines. The reader must fail here, because without the third line it cannot
  // tell whose file stays in place.
  d.write("broken/diversions", "/usr/bin/tool\n/usr/bin/tool.distrib\n");
  auto broken = readDpkgDiversions(d.path() + "/broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().what(), d.path() + "/broken/diversions is damaged: it ends in the middle of a diversion");
}

TEST(Dpkg, ALineOverTheCapEndsTheRead) {
  const std::string h = md5("a");
  struct Case {
    std::string name;
    size_t pathLen;
    bool newline;
    bool ok;
  };
  // A line may hold 65,536 bytes with its line end.
  const size_t fits = kMaxListLine - 33 - 1;
  // The 33 bytes are 32 of hash and one space, and the 1 is the line end, so the longest path is
  // 65,502 bytes. One more makes 65,537 with the line end and fails, but exactly 65,536 without it
  // and fits.
  const std::vector<Case> cases = {
      {"fits with its line end", fits, true, true},
      {"one byte over", fits + 1, true, false},
      {"a last line without an end fits one more", fits + 1, false, true},
      {"far over", 3 * kMaxListLine, true, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    // A good entry follows the long line, so a reader that merely skipped the long line would
    // succeed and be caught.
    d.write("info/p.md5sums", h + " " + std::string(c.pathLen, 'x') + (c.newline ? "\n" : "") +
                                  (c.newline ? h + "  after\n" : ""));
    auto got = readDpkgMD5Sums(d.path() + "/info");
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_TRUE(has(got.error().what(), "a line is longer than 65536 bytes")) << got.error().what();
    }
  }
}

// Each case stops with exit code 2 and one exact message, and standard output stays empty, so a
// caller of --json gets no partial record.
TEST(Dpkg, CommandFailures) {
  TempDir d;
  d.write("empty/status", "");
  d.write("noinfo/status", "");
  d.write("linked/status", "");
  d.write("real.md5sums", md5("a") + "  x\n");
  fs::create_directories(d.path() + "/linked/info");
  // The link leads to a well-formed list, so only its being a link can make the command refuse it.
  fs::create_symlink(d.path() + "/real.md5sums", d.path() + "/linked/info/p.md5sums");
  // The info folder exists but holds no md5sums list, which must read the same as noinfo, where
  // there is no info folder.
  d.write("empty/info/p.list", "");
  struct Case {
    std::string db, err;
  };
  const std::vector<Case> cases = {
      {d.path() + "/nodb", "ravo: " + d.path() + "/nodb does not look like a dpkg database: stat " + d.path() +
                               "/nodb/status: no such file or directory\n"},
      {d.path() + "/noinfo",
       "ravo: " + d.path() + "/noinfo/info holds no package hash lists, so there is nothing to check\n"},
      {d.path() + "/empty",
       "ravo: " + d.path() + "/empty/info holds no package hash lists, so there is nothing to check\n"},
      {d.path() + "/linked", "ravo: " + d.path() + "/linked/info/p.md5sums is not a plain file\n"},
  };
  for (const auto& c : cases) {
    auto r = ravo({"dpkg", "--db", c.db, "--json"});
    EXPECT_EQ(r.code, 2) << c.db;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Links inside the root must resolve as if the root were the whole file system, so that the
// machine's own files are never compared in place of the image's.
TEST(Dpkg, PathsResolveInsideTheRoot) {
  TempDir d;
  const std::string root = d.path() + "/root";
  const std::string db = d.path() + "/db";
  d.write("db/status", "");
  d.write("root/usr/bin/ls", "inside");
  d.write("root/etc/real", "real");
  fs::create_directory_symlink("/usr/bin", root + "/bin");        // absolute: the root's own /usr/bin
  fs::create_directory_symlink("../../../../../../../../etc", root + "/up");  // climbs, stays at the root
  // A link in the last place of a path is not followed but reported as no plain file, unlike the
  // folder links above.
  fs::create_symlink("/etc/passwd", root + "/etc/passwd-link");
  fs::create_directories(root + "/usr/share/dir");
  // Opening a pipe for reading waits for a writer, so the command has to see what it is before it
  // opens it, or this test would hang.
  ASSERT_EQ(::mkfifo((root + "/etc/fifo").c_str(), 0644), 0);
  const std::string h = md5("x");
  d.write("db/info/p.md5sums", md5("inside") + "  bin/ls\n" +       // through the link, inside: matches
                                   h + "  bin/sh\n" +              // the machine has /usr/bin/sh; the root has not
                                   h + "  ../../../../etc/hostname\n" +
                                   md5("real") + "  up/real\n" +   // matches root/etc/real
                                   h + "  up/passwd\n" +
                                   h + "  etc/passwd-link\n" +
                                   h + "  usr/share/dir\n" +
                                   h + "  etc/fifo\n" +
                                   h + "  usr/bin/ls/below\n");
  auto r = ravo({"dpkg", "--db", db, "--root", root, "--json"});
  ASSERT_EQ(r.code, 1) << r.err;
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> got;
  // Kept in a vector and not a set, because the order of the findings is checked too: it follows
  // the lines of the list.
  for (const auto& f : v->get("findings")->items()) got.push_back(f.get("path")->str() + " | " + f.get("reason")->str());
  const std::string missing = "dpkg says it installed this, and it is not here";
  // Seven of the nine lines: bin/ls and up/real match through their links. Paths are shown as
  // listed and not as resolved, though the climbing hostname path is cleaned to root/etc/hostname.
  const std::vector<std::string> want = {
      root + "/bin/sh | " + missing,
      root + "/etc/hostname | " + missing,
      root + "/up/passwd | " + missing,
      root + "/etc/passwd-link | it could not be read: " + root + "/etc/passwd-link is not a plain file",
      root + "/usr/share/dir | it could not be read: " + root + "/usr/share/dir is not a plain file",
      root + "/etc/fifo | it could not be read: " + root + "/etc/fifo is not a plain file",
      root + "/usr/bin/ls/below | it could not be read: lstat " + root + "/usr/bin/ls/below: not a directory",
  };
  EXPECT_EQ(got, want);

  // --root "" reads from the working folder, and names paths as given.
  cmdtest::RunOpts inRoot;
  // The run starts in the root folder, so the empty root names the same files as before.
  inRoot.cwd = root;
  r = ravo({"dpkg", "--db", db, "--root", "", "--json"}, inRoot);
  EXPECT_TRUE(has(r.out, "\"path\": \"bin/sh\"")) << r.out;
  // Its recorded hash is that of "inside". Had the absolute link led to the machine's /usr/bin/ls,
  // the hash would differ and the path would be listed.
  EXPECT_FALSE(has(r.out, "\"path\": \"bin/ls\"")) << r.out;
}

TEST(Dpkg, CleanAndSingleFindingTexts) {
  TempDir d;
  d.write("db/status", "");
  d.write("root/a", "a");
  d.write("db/info/p.md5sums", md5("a") + "  a\n");
  auto r = ravo({"dpkg", "--db", d.path() + "/db", "--root", d.path() + "/root", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\"verdict\": \"OK\"")) << r.out;
  // A run without findings writes null here and not an empty list.
  EXPECT_TRUE(has(r.out, "\"findings\": null")) << r.out;
  r = ravo({"dpkg", "--db", d.path() + "/db", "--root", d.path() + "/root"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "1 file the database says it installed")) << r.out;
  EXPECT_TRUE(has(r.out, "OK  every file matches what the operating system recorded.")) << r.out;

  // A list named ".md5sums" has no package: the path is the title.
  d.write("db/info/.md5sums", md5("b") + "  a\n");
  // Both lists now name root/a with different hashes. The entry of p still matches, so the one
  // finding comes from the nameless list.
  r = ravo({"dpkg", "--db", d.path() + "/db", "--root", d.path() + "/root"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "HEADS UP  1 file do not match what dpkg recorded.")) << r.out;
  EXPECT_TRUE(has(r.out, "\n" + d.path() + "/root/a\n           its hash does not match what dpkg recorded\n"))
      << r.out;
  r = ravo({"dpkg", "--db", d.path() + "/db", "--root", d.path() + "/root", "--json"});
  // The key is left out altogether and not written as an empty text.
  EXPECT_FALSE(has(r.out, "\"package\"")) << r.out;
}

TEST(Dpkg, AFileThisAccountCannotReadIsAFinding) {
  // Opened to other accounts in the next step, since the command may run as another user below and
  // must still reach db and root/open.
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  d.write("db/status", "");
  d.write("root/open/a", "a");
  d.write("root/locked/b", "b");
  d.write("db/info/p.md5sums", md5("a") + "  open/a\n" + md5("b") + "  locked/b\n");
  // With mode 0 nothing inside this folder can be looked up, so the lstat of b fails before any
  // reading starts.
  const std::string locked = d.path() + "/root/locked";
  ::chmod(locked.c_str(), 0);
  // As root, permission bits bind only another account.
  std::vector<std::string> starter;
  if (::geteuid() == 0) starter = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The folder's mode is put back before the checks, because ASSERT_EQ leaves the test on failure
  // and a locked folder could not be cleared by an ordinary account.
  auto r = ravoUnder(starter, {"dpkg", "--db", d.path() + "/db", "--root", d.path() + "/root", "--json"});
  ::chmod(locked.c_str(), 0755);
  ASSERT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(has(r.out, "\"reason\": \"it could not be read: lstat " + d.path() +
                             "/root/locked/b: permission denied\"")) << r.out;
  // The readable file is still checked and matches: one unreadable file becomes a finding with
  // exit code 1 and does not end the run.
  EXPECT_FALSE(has(r.out, "open/a")) << r.out;
}

}  // namespace
}  // namespace ravo::cmd::packages
