// The seal chain commands driven as a release pipeline would: record, seal
// into the release, verify, compare, audit of the folder and of archives of
// it made by tar and zip; then the ways a ledger or a download goes wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/harness.h"
#include "cmd/sealcmd.h"
#include "store/seal.h"
#include "util/jsonparse.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class Seals : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("src/main.c", "int main(void) { return 0; }\n");
    tmp_.write("rel/bin/tool.sh", "#!/bin/sh\necho tool\n", 0755);
    tmp_.write("rel/README", "the release\n");
    tmp_.write("rel/lib/data.txt", "data\n");
    ledger_ = tmp_.path() + "/ledger";
  }
  std::string p(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  // Records a folder as an inventory file.
  std::string recordOf(const std::string& rel, const std::string& name) {
    const std::string out = p(name);
    cmdtest::Run r = ravo({"record", "--step", name, "--dir", p(rel), "--unpack", "--out", out});
    EXPECT_EQ(r.code, 0) << r.err;
    return out;
  }
  cmdtest::Run sealRelease(const std::string& release, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"seal",    "--release", release, "--target", recordOf("rel", "out.json"),
                                     "--cause", recordOf("src", "src.json"), "--ledger", ledger_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ravo(args);
  }
  TempDir tmp_;
  std::string ledger_;
};

TEST_F(Seals, ARecordedReleaseSealsVerifiesAndAuditsInEveryPackaging) {
  cmdtest::Run first = sealRelease("1.0", {"--into", p("rel")});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "seal written into " + p("rel") + ", so every download carries a copy\n")) << first.out;
  EXPECT_TRUE(has(first.out, "RAVO-SEAL release=1.0 height=1 id=")) << first.out;
  EXPECT_TRUE(has(first.out, " prev=none files=3\n")) << first.out;
  EXPECT_TRUE(has(first.out, "first seal in " + ledger_ + ". Keep a copy somewhere you do not control.\n"));
  EXPECT_TRUE(fs::exists(ledger_ + "/000001-1.0.json"));
  ASSERT_TRUE(fs::exists(p("rel/.ravo/seal.json")));

  cmdtest::Run verified = ravo({"verify", "--ledger", ledger_});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "ok  chain of 1 seals is intact, 1.0 to 1.0\n");

  ASSERT_EQ(sh("tar -C " + tmp_.path() + " -czf " + p("rel.tgz") + " rel"), 0);
  ASSERT_EQ(sh("cd " + p("rel") + " && zip -qr " + p("rel.zip") + " ."), 0);
  for (const std::string& artifact : {p("rel"), p("rel.tgz"), p("rel.zip")}) {
    cmdtest::Run a = ravo({"audit", "--artifact", artifact});
    EXPECT_EQ(a.code, 0) << artifact << "\n" << a.out << a.err;
    EXPECT_EQ(a.out,
              "ok  1.0 matches the seal shipped with it\n"
              "    keep this seal. Next release, pass --ledger to check the chain too.\n")
        << artifact;
    cmdtest::Run withLedger = ravo({"audit", "--artifact", artifact, "--ledger", ledger_});
    EXPECT_EQ(withLedger.code, 0) << withLedger.out << withLedger.err;
    EXPECT_EQ(withLedger.out, "ok  1.0 matches its seal, and the seal follows the 1 you kept\n");
  }

  // The next release, same inputs, another output: filed under its safe
  // name, linked to the first; compare alarms.
  tmp_.write("rel/README", "the release, changed\n");
  cmdtest::Run second = sealRelease("2.0 beta/rc1");
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "seal 2 written, linked to 1.0\n")) << second.out;
  const std::string secondSeal = ledger_ + "/000002-2.0-beta-rc1.json";
  ASSERT_TRUE(fs::exists(secondSeal));
  cmdtest::Run cmp = ravo({"compare", "--seal", secondSeal, "--previous", ledger_ + "/000001-1.0.json"});
  EXPECT_EQ(cmp.code, 1) << cmp.out << cmp.err;
  EXPECT_EQ(cmp.out,
            "ALARM  1.0 to 2.0 beta/rc1\n\n  <build output>\n    the output changed while every input stayed the same\n\n");
  cmdtest::Run chain = ravo({"verify", ledger_ + "/000001-1.0.json", secondSeal});
  EXPECT_EQ(chain.code, 0) << chain.out << chain.err;
  EXPECT_EQ(chain.out, "ok  chain of 2 seals is intact, 1.0 to 2.0 beta/rc1\n");

  // Inputs that changed too: output and inputs moved together.
  tmp_.write("src/main.c", "int main(void) { return 1; }\n");
  cmdtest::Run third = sealRelease("3.0");
  ASSERT_EQ(third.code, 0) << third.err;
  cmdtest::Run moved = ravo({"compare", "--seal", ledger_ + "/000003-3.0.json", "--previous", secondSeal});
  EXPECT_EQ(moved.code, 0) << moved.out << moved.err;
  EXPECT_EQ(moved.out, "ok  2.0 beta/rc1 to 3.0: inputs and output moved together\n");

  // One changed byte in the shipped folder (the seal file itself aside).
  tmp_.write("rel/lib/data.txt", "dava\n");
  cmdtest::Run changed = ravo({"audit", "--artifact", p("rel")});
  EXPECT_EQ(changed.code, 1) << changed.out << changed.err;
  EXPECT_EQ(changed.out, "ALARM  1.0\n\n  1.0\n    the files that arrived do not match the seal shipped with them\n\n");
}

TEST_F(Seals, RefusalsAndBrokenLedgers) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  } rows[] = {
      {"seal without a cause", {"seal", "--release", "1", "--target", "t.json", "--ledger", "l"}, 2,
       "ravo: seal needs --release, --target and at least one --cause\n"},
      {"seal without a ledger", {"seal", "--release", "1", "--target", "t.json", "--cause", "c.json"}, 2,
       "ravo: seal needs --ledger, the folder that holds your seals\n"},
      {"compare with one seal", {"compare", "--seal", "a.json"}, 2, "ravo: compare needs --seal and --previous\n"},
      {"verify with one file", {"verify", "a.json"}, 2,
       "ravo: verify needs --ledger, or two or more seal files oldest first\n"},
      {"verify of an empty ledger", {"verify", "--ledger", "/nonexistent-ledger"}, 2,
       "ravo: /nonexistent-ledger holds no seals\n"},
      {"audit without an artifact", {"audit"}, 2, "ravo: audit needs --artifact\n"},
  };
  for (const auto& r : rows) {
    cmdtest::Run run = ravo(r.args);
    EXPECT_EQ(run.code, r.code) << r.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, r.err) << r.name;
  }

  // Heights 1, 2 and 4: the next seal refuses to extend the ledger.
  for (const char* release : {"a", "b", "c", "d"}) ASSERT_EQ(sealRelease(release).code, 0);
  const std::string third = ledger_ + "/000003-c.json";
  const std::string kept = tmp_.path() + "/third.json";
  fs::rename(third, kept);
  cmdtest::Run broken = sealRelease("e");
  EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
  EXPECT_EQ(broken.out,
            "ALARM  the seal history is not intact\n\n  d\n    this ledger holds 3 seals, but the newest claims to be "
            "number 4, so 1 seal is missing\n\n");
  EXPECT_FALSE(fs::exists(ledger_ + "/000005-e.json"));
  // Two seal files that do not begin the chain.
  cmdtest::Run tail = ravo({"verify", ledger_ + "/000002-b.json", kept});
  EXPECT_EQ(tail.code, 1) << tail.out;
  EXPECT_TRUE(has(tail.out, "this ledger holds 2 seals, but the newest claims to be number 3, so 1 seal is missing"));
  fs::rename(kept, third);

  // An edited seal.
  const std::string second = ledger_ + "/000002-b.json";
  std::string text = readFile(second);
  text.replace(text.find("\"files\": 3"), 10, "\"files\": 4");
  tmp_.write("ledger/000002-b.json", text);
  cmdtest::Run edited = ravo({"verify", "--ledger", ledger_});
  EXPECT_EQ(edited.code, 1) << edited.out;
  EXPECT_EQ(edited.out,
            "ALARM  the seal history was rewritten\n\n  b\n    seal contents do not match its own id, someone edited "
            "this receipt\n\n");
}

TEST_F(Seals, DownloadsWithoutASoundSeal) {
  cmdtest::Run none = ravo({"audit", "--artifact", p("rel")});
  EXPECT_EQ(none.code, 1) << none.out << none.err;
  EXPECT_EQ(none.out, "no seal shipped with " + p("rel") + ", so there is nothing to check it against\n");

  tmp_.write("bad/.ravo/seal.json", "{not json");
  tmp_.write("bad/file.txt", "x\n");
  ASSERT_EQ(sh("tar -C " + p("bad") + " -czf " + p("bad.tgz") + " ."), 0);
  cmdtest::Run bad = ravo({"audit", "--artifact", p("bad.tgz")});
  EXPECT_EQ(bad.code, 2) << bad.out << bad.err;
  EXPECT_TRUE(has(bad.err, "ravo: the seal inside " + p("bad.tgz") + " is not readable: ")) << bad.err;

  // A shipped seal is downloaded data: a release name holding ESC reaches
  // the terminal escaped.
  cmdtest::Run esc = sealRelease("evil\x1b[2Jname", {"--into", p("rel")});
  ASSERT_EQ(esc.code, 0) << esc.err;
  EXPECT_FALSE(has(esc.out, "\x1b")) << esc.out;
  EXPECT_TRUE(has(esc.out, "RAVO-SEAL release=evil\\x1b[2Jname height=1")) << esc.out;
  EXPECT_TRUE(fs::exists(ledger_ + "/000001-evil--2Jname.json"));
  tmp_.write("rel/README", "swapped\n");
  cmdtest::Run audited = ravo({"audit", "--artifact", p("rel")});
  EXPECT_EQ(audited.code, 1);
  EXPECT_FALSE(has(audited.out, "\x1b")) << audited.out;
  EXPECT_TRUE(has(audited.out, "ALARM  evil\\x1b[2Jname\n")) << audited.out;
}

// "--out -" gives standard output to the seal alone, so "> seal.json" keeps
// a seal; every line of the command goes to standard error then.
TEST_F(Seals, ASealOnStandardOutputStandsAlone) {
  cmdtest::Run r = sealRelease("1.0", {"--out", "-", "--into", p("rel")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto decoded = store::DecodeSeal(r.out);
  ASSERT_TRUE(decoded.ok()) << r.out;
  EXPECT_EQ(store::EncodeSeal(*decoded), r.out);
  EXPECT_TRUE(json::Parse(r.out).ok()) << r.out;
  EXPECT_EQ(r.out, readFile(p("rel/.ravo/seal.json")));
  // Nothing went into the ledger, and the last line says so.
  EXPECT_EQ(r.err, "seal written into " + p("rel") + ", so every download carries a copy\n" +
                       "RAVO-SEAL release=1.0 height=1 id=" + decoded->ID + " prev=none files=3\n" +
                       "first seal written to standard output; nothing was written to " + ledger_ +
                       ". Keep a copy somewhere you do not control.\n");
  EXPECT_FALSE(fs::exists(ledger_));

  // A ledger that is not intact: the alarm on standard error, nothing on
  // standard output that could pass for a seal.
  std::string edited = r.out;
  edited.replace(edited.find("\"files\": 3"), 10, "\"files\": 4");
  tmp_.write("ledger/000001-1.0.json", edited);
  cmdtest::Run broken = sealRelease("2.0", {"--out", "-"});
  EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(has(broken.err, "ALARM  the seal history is not intact\n\n")) << broken.err;
}

// A seal sent elsewhere with --out leaves the ledger as it was, and the
// closing line names where it went instead of claiming the ledger holds it.
TEST_F(Seals, ASealWrittenOutsideTheLedgerSaysSo) {
  ASSERT_EQ(sealRelease("1.0").code, 0);
  cmdtest::Run away = sealRelease("2.0", {"--out", p("elsewhere.json")});
  ASSERT_EQ(away.code, 0) << away.err;
  EXPECT_TRUE(has(away.out, "\nseal 2 written to " + p("elsewhere.json") + ", linked to 1.0; nothing was written to " +
                               ledger_ + "\n"))
      << away.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(ledger_), fs::directory_iterator()), 1);
  // Named into the ledger folder itself, it is filed there.
  cmdtest::Run inside = sealRelease("2.0", {"--out", ledger_ + "/mine.json"});
  ASSERT_EQ(inside.code, 0) << inside.err;
  EXPECT_TRUE(has(inside.out, "\nseal 2 written, linked to 1.0\n")) << inside.out;
}

// compare reads two files it did not make: each must be a seal with its
// digests, and one nobody edited, before the two are compared.
TEST_F(Seals, CompareTrustsNoSealItCannotCheck) {
  ASSERT_EQ(sealRelease("1.0").code, 0);
  tmp_.write("rel/README", "the release, changed\n");
  ASSERT_EQ(sealRelease("2.0").code, 0);
  const std::string first = ledger_ + "/000001-1.0.json", second = ledger_ + "/000002-2.0.json";
  auto sealed = store::LoadSeal(second);
  ASSERT_TRUE(sealed.ok());

  // Inputs edited so the output seems to have moved with them.
  store::Seal edited = *sealed;
  edited.Inputs = std::string(64, 'a');
  // No digests at all, with an id that matches.
  store::Seal hollow;
  hollow.Release = "2.0";
  hollow.Height = 2;
  hollow.ID = hollow.computeID();
  tmp_.write("edited.json", store::EncodeSeal(edited));
  tmp_.write("hollow.json", store::EncodeSeal(hollow));
  tmp_.write("empty.json", "{}");
  const std::string refusal = " is not a release seal: its inputs, output and id must each be 64 hex digits\n";
  struct Row {
    const char* name;
    std::string seal, previous;
    int code;
    std::string out, err;
  } rows[] = {
      {"an empty object as this seal", p("empty.json"), first, 2, "", "ravo: " + p("empty.json") + refusal},
      {"an empty object as the previous one", second, p("empty.json"), 2, "", "ravo: " + p("empty.json") + refusal},
      {"a seal without digests", p("hollow.json"), first, 2, "", "ravo: " + p("hollow.json") + refusal},
      {"edited inputs", p("edited.json"), first, 1,
       "ALARM  1.0 to 2.0\n\n  2.0\n    seal contents do not match its own id, someone edited this receipt\n\n", ""},
      {"the untouched seals", second, first, 1,
       "ALARM  1.0 to 2.0\n\n  <build output>\n    the output changed while every input stayed the same\n\n", ""},
  };
  for (const auto& r : rows) {
    cmdtest::Run run = ravo({"compare", "--seal", r.seal, "--previous", r.previous});
    EXPECT_EQ(run.code, r.code) << r.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.out, r.out) << r.name;
    EXPECT_EQ(run.err, r.err) << r.name;
  }
}

TEST(SafeName, ReplacesEachCharacterOnce) {
  struct Row {
    std::string in, out;
  } rows[] = {{"2.0 beta/rc1", "2.0-beta-rc1"},
              {"v1_2-3", "v1_2-3"},
              {"caf\xc3\xa9", "caf-"},
              {"a\xff\xfe" "b", "a--b"},
              {"\xe2\x82\xac" "5", "-5"},
              {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(cmd::safeName(r.in), r.out) << r.in;
  EXPECT_EQ(cmd::orNone(""), "none");
  EXPECT_EQ(cmd::orNone("abc"), "abc");
}

}  // namespace
}  // namespace ravo::cmdtest
