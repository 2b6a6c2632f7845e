// `ravo rpm` end to end over databases sqlite3 makes from hand-built headers:
// findings and counts, the screen's caps, the refused formats, and reads
// kept inside --root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/packages/plainfile.h"
#include "rpmdb/blob.h"
#include "rpmdb/peer.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"
#include "util/hash.h"
#include "util/jsonparse.h"

namespace ravo {
namespace {

using rpmtest::Blob;
using rpmtest::q;
using rpmtest::sh;
namespace fs = std::filesystem;

// Runs the built ravo program against small databases and compares its exit code, output and error
// text. The data takes one path: pkg or Blob makes a header, hex turns it into an SQL literal,
// makeDb lets sqlite3 store it, and ravoRpm starts the command on the folder. Exit code 0 means
// nothing was found to differ, 1 that there are findings and 2 that the check could not be done.
// The last two tests leave the database out and call the path functions directly, since there the
// exact resolution of links and ".." matters.
constexpr const char* kSqlite = "/usr/bin/sqlite3";

using Run = testutil::ChildOutput;

// ravo rpm with args, in this test's environment; as the account when given.
Run ravoRpm(const std::vector<std::string>& args, std::optional<testutil::Account> as = std::nullopt) {
  // The subcommand goes first, so callers pass only what follows "ravo rpm".
  std::vector<std::string> all = {"rpm"};
  all.insert(all.end(), args.begin(), args.end());
  testutil::RunOptions o;
  o.inheritEnv = true;
  o.as = as;
  return testutil::RunRavo(all, o);
}

// Writes bytes as an SQLite blob literal, so NULs and quotes in a header need no escaping. The
// cast matters where char is signed: 0x8e would otherwise be formatted as a negative number. The
// bytes 8e 01 become X'8E01'.
std::string hex(const std::string& bytes) {
  std::string out = "X'";
  for (char c : bytes) out += fmt::format("{:02X}", static_cast<uint8_t>(c));
  return out + "'";
}

// Recorded digests are computed from the same text a test writes to disk, so changing a file's
// content needs no pasted constant to be changed with it.
std::string digest(HashAlgo a, const std::string& content) {
  Hasher h(a);
  h.Update(content);
  return h.HexFinal();
}

// The digest is stored as given and need not belong to any content; a file meant to be missing can
// carry any text that is not empty.
struct RecFile {
  std::string path;    // recorded path
  std::string digest;  // recorded digest
};

// A package header: each file in its own folder entry, regular mode.
std::string pkg(const std::string& name, const std::vector<RecFile>& files, int64_t algo = 8) {
  Blob b;
  // Leaving the tag out, in place of storing an empty string, is how a test gets a package without
  // a name.
  if (!name.empty()) b.strs(1000, {name}, 6);
  b.strs(1001, {"1.0"}, 6).strs(1002, {"1"}, 6);
  if (files.empty()) return b.str();
  std::vector<std::string> base, dirs, digests;
  std::vector<int64_t> idx, modes;
  for (const auto& f : files) {
    // Splits after the last slash, so "/usr/bin/same" gives the folder "/usr/bin/" and the name
    // "same". The folder keeps its slash because folder and name are simply joined again. Without
    // a slash, npos + 1 wraps to 0: the folder is empty and the whole text is the name.
    const auto cut = f.path.rfind('/');
    dirs.push_back(f.path.substr(0, cut + 1));
    base.push_back(f.path.substr(cut + 1));
    // The size is taken before the push, so file n points at folder entry n. Folders may repeat in
    // the list, which keeps the lists equally long.
    idx.push_back(static_cast<int64_t>(idx.size()));
    digests.push_back(f.digest);
    modes.push_back(0x81a4);
  }
  b.strs(1117, base).strs(1118, dirs).i32(1116, idx).strs(1035, digests).i16(1030, modes);
  // For algorithm 1 the tag is left out, so an MD5 package also exercises the reader's fallback to
  // 1.
  if (algo != 1) b.i32(5011, {algo});
  return b.str();
}

// rpmdb.sqlite in dir with one row per value (SQL literals).
void makeDb(const std::string& dir, const std::vector<std::string>& values) {
  fs::create_directories(dir);
  // Row numbers follow the order of values, and the expected reports below rely on packages coming
  // back in that order. The table is made without IF NOT EXISTS, so dir must not hold a database
  // yet. One transaction around the inserts saves a commit for each row.
  std::string sql = "CREATE TABLE Packages (hnum INTEGER PRIMARY KEY AUTOINCREMENT, blob BLOB);\nBEGIN;\n";
  for (const auto& v : values) sql += "INSERT INTO Packages(blob) VALUES (" + v + ");\n";
  sql += "COMMIT;\n";
  testutil::TempDir t;
  // The SQL goes through a file and not the command line, where long hex literals could exceed the
  // argument limit.
  t.write("in.sql", sql);
  // The ASSERT macros need a function that returns void, which is why makeDb hands nothing back.
  ASSERT_EQ(sh(fmt::format("{} {} < {}", kSqlite, q(dir + "/rpmdb.sqlite"), q(t.path("in.sql")))).code, 0);
}

class RpmCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  }
  // gtest makes a new fixture object for each test, so paths such as "db" and "root" do not clash
  // between tests.
  testutil::TempDir t_;
};

TEST_F(RpmCommand, FindingsAndCountsInTheRecord) {
  const std::string root = t_.path("root"), db = t_.path("db");
  t_.write("root/usr/bin/same", "same\n");
  t_.write("root/usr/bin/changed", "changed now\n");
  t_.write("root/usr/bin/target", "t\n");
  fs::create_symlink("target", root + "/usr/bin/link");
  fs::create_directories(root + "/usr/share/dir");
  const std::string sha = digest(HashAlgo::SHA256, "same\n");
  std::string upper = digest(HashAlgo::SHA512, "same\n");
  // Recorded digests may be upper case, and the "upper" package must still match. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The totals below come from these seven rows. Listed files are 5 + 1 + 2 + 1 = 9; the file in
  // "nodigests" is not counted. Three were read to the end: same and changed from "tools", and
  // same from "upper". The 11 byte row loses its 8 byte intro, so the message speaks of 3 bytes.
  // The row 42 is a number and not a blob. The last package has no name but a usable list, so it
  // yields a finding and is not among those not read.
  makeDb(db, {
                 hex(pkg("tools",
                         {{"/usr/bin/same", sha},
                          {"/usr/bin/changed", digest(HashAlgo::SHA256, "changed\n")},
                          {"/usr/bin/gone", sha},
                          {"/usr/bin/link", sha},
                          {"/usr/share/dir", sha}})),
                 hex(pkg("upper", {{"/usr/bin/same", upper}}, 10)),
                 hex(pkg("odd", {{"/usr/bin/same", sha}, {"/usr/bin/nothere", sha}}, 3)),
                 hex(std::string("\x8e\xad\xe8\x01\0\0\0\0\0\0\0", 11)),
                 hex(Blob().strs(1000, {"nodigests"}, 6).strs(1117, {"a"}).strs(1118, {"/"}).i32(1116, {0}).str()),
                 "42",
                 hex(pkg("", {{"/usr/bin/gone", sha}})),
             });
  auto r = ravoRpm({"--db", db, "--root", root, "--json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // Braces are doubled for fmt; {0} is the database folder and {1} the root. Findings come in
  // database order and then in file order. Both files of "odd" get the algorithm message, even the
  // one that does not exist, so the algorithm is judged before the disk is consulted.
  const std::string want = fmt::format(R"({{
  "format": "ravo-rpm",
  "format_version": 1,
  "target": "{0}",
  "database_format": "sqlite",
  "packages": 7,
  "files_listed": 9,
  "files_checked": 3,
  "files_skipped": 0,
  "packages_not_read": [
    "an unnamed package: a header is 3 bytes, too short to hold its own counts",
    "nodigests: it records no hashes for its files",
    "an unnamed package: its row in the database holds no header"
  ],
  "verdict": "HEADS UP",
  "exit_code": 1,
  "findings": [
    {{
      "path": "{1}/usr/bin/changed",
      "package": "tools",
      "reason": "its hash does not match what rpm recorded"
    }},
    {{
      "path": "{1}/usr/bin/gone",
      "package": "tools",
      "reason": "rpm says it installed this, and it is not here"
    }},
    {{
      "path": "{1}/usr/bin/link",
      "package": "tools",
      "reason": "it could not be read: {1}/usr/bin/link is not a plain file"
    }},
    {{
      "path": "{1}/usr/share/dir",
      "package": "tools",
      "reason": "it could not be read: {1}/usr/share/dir is not a plain file"
    }},
    {{
      "path": "{1}/usr/bin/same",
      "package": "odd",
      "reason": "it could not be read: the database recorded hash algorithm 3, which this build cannot make"
    }},
    {{
      "path": "{1}/usr/bin/nothere",
      "package": "odd",
      "reason": "it could not be read: the database recorded hash algorithm 3, which this build cannot make"
    }},
    {{
      "path": "{1}/usr/bin/gone",
      "package": "an unnamed package",
      "reason": "rpm says it installed this, and it is not here"
    }}
  ]
}}
)",
                                       db, root);
  // Comparing the whole text also pins the order of the keys, the indentation and the final
  // newline, which a parsed comparison would miss.
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(json::Parse(r.out).ok());

  // The screen: counts, the packages not read, the verdict and the items.
  auto s = ravoRpm({"--db", db, "--root", root});
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.out.find("       7 packages, 9 files listed, 3 read\n\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("  3 packages could not be read, so nothing in them was checked\n"
                       "    an unnamed package: a header is 3 bytes, too short to hold its own counts\n"),
            std::string::npos)
      << s.out;
  // Counts findings and not distinct files: /usr/bin/gone is in there twice, once for each package
  // that lists it.
  EXPECT_NE(s.out.find("7 files do not match what rpm recorded."), std::string::npos) << s.out;
}

TEST_F(RpmCommand, CleanRunAndStaleNote) {
  const std::string root = t_.path("root"), db = t_.path("db");
  t_.write("root/a", "a\n");
  makeDb(db, {hex(pkg("one", {{"/a", digest(HashAlgo::MD5, "a\n")}}, 1))});
  auto r = ravoRpm({"--db", db, "--root", root});
  EXPECT_EQ(r.code, 0) << r.err;
  // One package and one file must be written in the singular.
  EXPECT_EQ(r.out, fmt::format("  rpm  {}\n       1 package, 1 file listed, 1 read\n\n"
                               "OK  every file it could read matches what the operating system recorded.\n\n",
                               db));
  // A log file beside the database is enough to bring up the note. It is a remark only: the exit
  // code stays 0.
  t_.write("db/rpmdb.sqlite-wal", "x");
  auto j = ravoRpm({"--db", db, "--root", root, "--json"});
  EXPECT_EQ(j.code, 0);
  auto doc = json::Parse(j.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->get("stale")->str(),
            "the database has a write-ahead log that has not been folded back in, so this read may be behind what "
            "rpm has recorded");
  // The two lists differ when empty: "findings" is present and null, while "packages_not_read" is
  // left out, so get returns nullptr.
  EXPECT_TRUE(doc->get("findings")->isNull());
  EXPECT_EQ(doc->get("packages_not_read"), nullptr);
  auto s = ravoRpm({"--db", db, "--root", root});
  EXPECT_NE(s.out.find("  one thing: the database has a write-ahead log that has not been folded back in,\n"
                       "  so this read may be behind what rpm has recorded\n\n"),
            std::string::npos)
      << s.out;
}

TEST_F(RpmCommand, ScreenCapsButRecordHoldsAll) {
  const std::string db = t_.path("db");
  std::vector<std::string> rows;
  // Each of these lists one file and no folder numbers, which makes it unreadable. The name
  // carries a terminal control sequence to show that names from the database are escaped before
  // they reach the screen.
  for (int i = 0; i < 11; ++i) rows.push_back(hex(Blob().strs(1000, {fmt::format("bad{}\x1b[2J", i)}, 6)
                                                      .strs(1117, {"a"}).str()));
  std::vector<RecFile> missing;
  // One more than the 200 findings the screen shows. The digest "00" is never compared, because
  // the files do not exist.
  for (int i = 0; i < 201; ++i) missing.push_back({fmt::format("/nothing/f{}", i), "00"});
  rows.push_back(hex(pkg("many", missing)));
  makeDb(db, rows);
  auto s = ravoRpm({"--db", db, "--root", t_.path()});
  EXPECT_EQ(s.code, 1);
  EXPECT_NE(s.out.find("  11 packages could not be read"), std::string::npos);
  // Ten packages are shown, bad0 to bad9, and the eleventh is only counted. The doubled backslash
  // looks for the escaped form as visible text.
  EXPECT_NE(s.out.find("    bad9\\x1b[2J: it lists 1 files and 0 folder numbers\n    and 1 more\n\n"), std::string::npos)
      << s.out;
  EXPECT_EQ(s.out.find("bad10"), std::string::npos);
  EXPECT_EQ(s.out.find('\x1b'), std::string::npos);
  size_t items = 0;
  // Stepping at by one moves past the start of the last match, so find goes on to the next one and
  // does not return the same place for ever.
  for (size_t at = 0; (at = s.out.find("rpm says it installed this", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 200u);
  EXPECT_NE(s.out.find("/nothing/f199"), std::string::npos);
  EXPECT_EQ(s.out.find("/nothing/f200"), std::string::npos);
  // The first and last "and 1 more" must be at different places, which shows that both lists,
  // packages and findings, end with their own count.
  EXPECT_NE(s.out.find("    and 1 more\n\n"), s.out.rfind("    and 1 more\n"));
  auto j = ravoRpm({"--db", db, "--root", t_.path(), "--json"});
  auto doc = json::Parse(j.out);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->get("packages_not_read")->items().size(), 11u);
  EXPECT_EQ(doc->get("findings")->items().size(), 201u);
}

TEST_F(RpmCommand, DatabasesItCannotRead) {
  struct Case {
    std::string name;
    // The order in which a database is looked for shows in the cases with two names: rpmdb.sqlite
    // wins over Packages, and Packages.db wins over Packages. An entry counts as rpmdb.sqlite only
    // if it is not a folder.
    std::vector<std::string> files;  // made empty in the folder ("dir/" a folder)
    std::string err;                 // after "ravo: " and the folder
  };
  const std::vector<Case> cases = {
      {"bdb", {"Packages"},
       " holds rpm's bdb database, and this build reads the sqlite one.\nNothing was checked, which is not the same as "
       "nothing being wrong.\nRun 'rpm -Va' for now, or 'rpm --rebuilddb' on a machine you can move to sqlite\n"},
      {"ndb", {"Packages.db", "Packages"},
       " holds rpm's ndb database, and this build reads the sqlite one.\nNothing was checked, which is not the same as "
       "nothing being wrong.\nRun 'rpm -Va' for now, or 'rpm --rebuilddb' on a machine you can move to sqlite\n"},
      {"sqlite folder", {"rpmdb.sqlite/", "Packages.db"},
       " holds rpm's ndb database, and this build reads the sqlite one.\nNothing was checked, which is not the same as "
       "nothing being wrong.\nRun 'rpm -Va' for now, or 'rpm --rebuilddb' on a machine you can move to sqlite\n"},
      {"none", {}, " holds no rpm database: no rpmdb.sqlite, no Packages.db and no Packages\n"},
      {"not sqlite", {"rpmdb.sqlite", "Packages"}, "/rpmdb.sqlite: this is not a SQLite file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t_.path(c.name);
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      // The trailing slash is the mark for a folder; other names become empty files. An empty
      // rpmdb.sqlite is still chosen, and then refused as not being SQLite.
      if (f.back() == '/') {
        fs::create_directories(dir + "/" + f);
      } else {
        t_.write(c.name + "/" + f, "");
      }
    }
    auto r = ravoRpm({"--db", dir});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // The message begins with the folder itself, so the expected text can only be put together
    // here.
    EXPECT_EQ(r.err, "ravo: " + dir + c.err);
  }
  // A sound database without rows is an error and not a clean result, since no file was compared.
  makeDb(t_.path("empty"), {});
  auto r = ravoRpm({"--db", t_.path("empty")});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "ravo: this database lists no packages, so there is nothing to check\n");
  // A link named rpmdb.sqlite counts as the database.
  fs::create_directories(t_.path("linked"));
  fs::create_symlink(t_.path("empty/rpmdb.sqlite"), t_.path("linked/rpmdb.sqlite"));
  EXPECT_EQ(ravoRpm({"--db", t_.path("linked")}).err,
            "ravo: this database lists no packages, so there is nothing to check\n");
}

TEST_F(RpmCommand, ReadsStayInsideTheRoot) {
  const std::string root = t_.path("root"), db = t_.path("db"), outside = t_.path("outside");
  const std::string content = "outside\n";
  // The recorded digest matches this file on purpose. If a read left the root, it would find
  // matching content and report nothing, so the three "not here" findings below prove that none
  // did.
  t_.write("outside/tool", content);
  const std::string sha = digest(HashAlgo::SHA256, content);
  fs::create_directories(root + "/usr");
  // An absolute link, a climbing link and a climbing recorded path all point
  // at the real outside/tool; inside the root none of them leads there.
  fs::create_symlink(outside, root + "/opt");
  // More ".." than the path has folders, so outside a root this climbs to "/" and then down into
  // the outside folder.
  fs::create_symlink("../../../../../../../../.." + outside, root + "/usr/up");
  makeDb(db, {hex(pkg("p", {{"/opt/tool", sha}, {"/usr/up/tool", sha}, {"/../../../../../../.." + outside + "/tool", sha}}))});
  auto r = ravoRpm({"--db", db, "--root", root, "--json"});
  EXPECT_EQ(r.code, 1);
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const auto& findings = doc->get("findings")->items();
  ASSERT_EQ(findings.size(), 3u);
  for (const auto& f : findings) EXPECT_EQ(f.get("reason")->str(), "rpm says it installed this, and it is not here");
  // The path shown is where the file was looked for, inside the root.
  EXPECT_EQ(findings[2].get("path")->str(), root + outside + "/tool");

  // With the root left at "/" the recorded path is used as it stands.
  makeDb(t_.path("db2"), {hex(pkg("p", {{outside + "/tool", sha}}))});
  // Without --root the same outside file is found at its real place and matches, so the exit code
  // is 0.
  auto plain = ravoRpm({"--db", t_.path("db2"), "--json"});
  EXPECT_EQ(plain.code, 0) << plain.out;

  // A root that does not exist is an error with code 2; otherwise each recorded file would be
  // reported as missing.
  auto missingRoot = ravoRpm({"--db", db, "--root", t_.path("no-such-root")});
  EXPECT_EQ(missingRoot.code, 2);
  EXPECT_NE(missingRoot.err.find("the --root folder cannot be used"), std::string::npos);
}

TEST_F(RpmCommand, UnreadableFilesAreSkippedNotFound) {
  // Only root can start the command as another account, and root itself could read the file
  // whatever its mode.
  if (::geteuid() != 0 || !rpmtest::have("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const std::string root = t_.path("root"), db = t_.path("db");
  t_.write("root/secret", "s\n");
  ::chmod(t_.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/secret").c_str(), 0600);
  makeDb(db, {hex(pkg("p", {{"/secret", digest(HashAlgo::SHA256, "s\n")}}))});
  ::chmod(db.c_str(), 0755);
  ::chmod((db + "/rpmdb.sqlite").c_str(), 0644);
  // 65534 is the usual number of the nobody account. The file has mode 0600 and belongs to root,
  // so this account can see it but not open it.
  auto r = ravoRpm({"--db", db, "--root", root}, testutil::Account{65534, 65534});
  // The built program may lie in a folder that nobody cannot enter. That says nothing about the
  // command, so the test is skipped; 126 is the shell's code for a program it found but could not
  // run.
  if (r.err.find("Permission denied") != std::string::npos || r.code == 126) GTEST_SKIP() << "ravo not reachable as nobody";
  // A file that may not be read is neither a match nor a finding. It leaves the exit code at 0 and
  // shows up as a note.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  1 file this account cannot read, so it was not checked. Run it as root to include it.\n\n"),
            std::string::npos)
      << r.out;
}


TEST(RpmOnRoot, PlacesRecordedPaths) {
  struct Case {
    const char* root;
    const char* recorded;
    const char* want;
  };
  // Only text is handled here, nothing is looked up on disk. With a real root, repeated slashes
  // and "." are removed and ".." cannot climb above the root, so "img" with "/../../etc/passwd"
  // gives "img/etc/passwd".
  const Case cases[] = {
      {"/", "/usr//bin/../tool", "/usr//bin/../tool"},  // the root "/" leaves the path as recorded
      {"", "/usr/bin/tool", "/usr/bin/tool"},
      {"/mnt/sysimage", "/usr/bin/tool", "/mnt/sysimage/usr/bin/tool"},
      {"/mnt/sysimage/", "usr//bin/./tool", "/mnt/sysimage/usr/bin/tool"},
      {"img", "/../../etc/passwd", "img/etc/passwd"},  // ".." stops at the root, as the open does
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::packages::onRoot(c.root, c.recorded), c.want) << c.root << " " << c.recorded;
}


// The same resolution with openat2 and by hand: what each recorded path
// reads, or the error it gives, inside a root full of links.
TEST(PackageFileRoot, ResolvesInsideTheRootWithAndWithoutOpenat2) {
  testutil::TempDir t;
  const std::string root = t.path("root"), outside = t.path("outside");
  // The content tells which file was reached: "outside" appears in no expected result, so reading
  // it would fail the case.
  t.write("outside/tool", "outside\n");
  t.write("root/usr/lib/real/tool", "inside\n");
  // Repeats the outside path below the root. An absolute or climbing link is resolved from the
  // root and therefore ends here.
  t.write("root" + outside + "/tool", "inside too\n");
  fs::create_symlink(outside, root + "/abs");                         // absolute: starts again at the root
  fs::create_symlink("../../../../../../../../.." + outside, root + "/usr/up");  // climbs, stops at the root
  fs::create_symlink("lib/real", root + "/usr/rel");                  // relative, inside
  fs::create_symlink("/usr/rel/../real", root + "/usr/lib/hop");      // ".." after a followed link
  fs::create_symlink("tool", root + "/usr/lib/real/last");            // the last component is never followed
  fs::create_symlink("loop", root + "/loop");
  fs::create_directories(root + "/dir");
  struct Case {
    std::string recorded;
    std::string want;  // the content, or the start of the error
  };
  // The ".." in a recorded path is resolved as text: /usr/rel/../real/tool becomes /usr/real/tool,
  // which does not exist. In a link's target it follows the real folders: hop goes through
  // /usr/rel to /usr/lib/real, up to /usr/lib and down to real, so the file is found.
  const std::vector<Case> cases = {
      {"/usr/lib/real/tool", "inside\n"},
      {"/abs/tool", "inside too\n"},
      {"/usr/up/tool", "inside too\n"},
      {"/../../../../../../.." + outside + "/tool", "inside too\n"},
      {"/usr/rel/tool", "inside\n"},
      {"/usr/rel/../real/tool", "lstat SHOWN: no such file or directory"},  // ".." is taken as the shown path has it
      {"/usr/lib/hop/tool", "inside\n"},
      {"/usr/lib/real/last", "SHOWN is not a plain file"},
      {"/dir", "SHOWN is not a plain file"},
      {"/usr/lib/real/tool/x", "lstat SHOWN: not a directory"},
      {"/nothing", "lstat SHOWN: no such file or directory"},
      {"/loop/x", "lstat SHOWN: too many levels of symbolic links"},
  };
  for (bool byHand : {false, true}) {
    // Set before Open, so that opening the root and the lookups after it run under the same
    // choice. Both ways must give the same text, errors included.
    cmd::packages::testing::ResolveByHand(byHand);
    auto dir = cmd::packages::FileRoot::Open(root);
    ASSERT_TRUE(dir.ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} by hand {}", c.recorded, byHand));
      // "SHOWN" is the name to use in messages and plays no part in the lookup, which is why the
      // expected errors contain it and not the path.
      auto f = dir->openPlain(c.recorded, "SHOWN");
      std::string got;
      if (f) {
        // 64 bytes are more than any of the contents, so one read is enough; the string is then
        // cut to the number of bytes read.
        got.resize(64);
        auto n = f->ReadAt(got.data(), got.size(), 0);
        ASSERT_TRUE(n.ok());
        got.resize(*n);
      }
      EXPECT_EQ(f ? got : f.error().what(), c.want);
    }
  }
  // The switch outlives this test, so it is put back for tests that run later in the same process.
  cmd::packages::testing::ResolveByHand(false);
}

}  // namespace
}  // namespace ravo
