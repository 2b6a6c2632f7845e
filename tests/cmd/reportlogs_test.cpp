// The diff record and the SARIF log built from decisions of small
// inventories: which results a loud file gives, at which level, named and
// placed how, and what the record says about files nothing could read.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/decide/decide.h"
#include "cmd/decide/policy.h"
#include "cmd/diff.h"
#include "cmd/harness.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/sarif.h"
#include "cmd/road/look.h"
#include "containers/member.h"
#include "util/jsonparse.h"

namespace ravo::cmd {
namespace {

using inv::Entry;
using inv::Inventory;

// Builds a small readable text entry. The sha is a short made-up label: a test marks a file as
// changed by giving the same path a different one.
Entry file(const std::string& path, const std::string& sha, std::vector<std::string> caps = {},
           std::vector<std::string> dests = {}) {
  Entry e;
  e.Path = path;
  e.SHA256 = sha;
  e.Size = 10;
  e.Text = true;
  e.Caps = std::move(caps);
  e.Dests = std::move(dests);
  return e;
}

// The root does not exist on disk, so results cannot depend on files of the machine that runs the
// test.
Inventory invOf(std::vector<Entry> entries) {
  Inventory v;
  v.Root = "/nonexistent-ravo-root";
  v.Entries = std::move(entries);
  return v;
}

// Every file of the old side, plus a filler so neither side is one file.
std::vector<Entry> base() { return {file("README.md", "r"), file("lib/a.js", "a")}; }

// The current side comes first and the older side second, the same order decide takes them.
// Swapping them would turn added files into deleted ones.
Decision decideOf(std::vector<Entry> now, std::vector<Entry> before) {
  return decide(invOf(std::move(now)), invOf(std::move(before)));
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value. A failed parse
// is therefore reported here and an empty value is handed back.
json::Value parsed(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The result refers into the log, so the caller must keep the parsed value in a variable while it
// is used.
const json::Value& run0(const json::Value& log) { return log.get("runs")->items().at(0); }

// Keeps the order and the repeats of the results, so comparisons against this list also fix the
// order in which the log emits them.
std::vector<std::string> ruleIds(const sarifLog& log) {
  std::vector<std::string> ids;
  for (const auto& r : log.results) ids.push_back(r.ruleId);
  return ids;
}

// Backslashes become slashes and a leading "./" goes. A colon is escaped in the first segment of a
// relative path, where it would read as a URI scheme: "a:b/x" changes but "x/a:b" does not. Bytes
// outside ASCII are escaped one by one, so the two bytes of an accented letter give two escapes.
TEST(SarifURI, EncodesAsAURIPath) {
  struct Row {
    std::string path, uri;
  } rows[] = {
      {"dir/a b.txt", "dir/a%20b.txt"},
      {"notes#1.md", "notes%231.md"},
      {"100%.txt", "100%25.txt"},
      {"caf\xc3\xa9/x", "caf%C3%A9/x"},
      {"bin\\tool.exe", "bin/tool.exe"},
      {"a:b/x", "a%3Ab/x"},
      {"c:\\x\\y", "c%3A/x/y"},
      {"x/a:b", "x/a:b"},
      {"/abs/a:b", "/abs/a:b"},
      {"./run.sh", "run.sh"},
      {"q?x=1", "q%3Fx=1"},
      {"keep-_.~$&+,;=@", "keep-_.~$&+,;=@"},
      {"\x01\xff", "%01%FF"},
  };
  for (const auto& r : rows) EXPECT_EQ(sarifURI(r.path), r.uri) << r.path;
}

TEST(SarifLog, AnEmptyDecisionStillCarriesEveryRule) {
  Decision d;
  const std::string text = encodeSARIF(buildSARIF(d, "app"));
  json::Value log = parsed(text);
  EXPECT_EQ(log.get("version")->str(), "2.1.0");
  const json::Value& run = run0(log);
  const auto& rules = run.get("tool")->get("driver")->get("rules")->items();
  ASSERT_EQ(rules.size(), 18u);
  EXPECT_EQ(rules[0].get("id")->str(), "ravo/gained-capability");
  EXPECT_EQ(rules[17].get("id")->str(), "ravo/came-and-went");
  EXPECT_EQ(rules[17].get("defaultConfiguration")->get("level")->str(), "warning");
  EXPECT_TRUE(run.get("results")->isArray());
  EXPECT_TRUE(run.get("results")->items().empty());
  const json::Value& inv0 = run.get("invocations")->items().at(0);
  EXPECT_TRUE(inv0.get("executionSuccessful")->boolean());
  // With nothing to notify the key is left out altogether, rather than written as an empty list.
  EXPECT_EQ(inv0.get("toolExecutionNotifications"), nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : run.get("properties")->members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filesBefore", "filesNow", "target", "verdict"}));
  EXPECT_EQ(run.get("properties")->get("verdict")->str(), "OK");
  EXPECT_EQ(run.get("automationDetails")->get("id")->str(), "ravo/diff/");
  // Results refer to rules by index as well as by id, so the lookup has to agree with the position
  // in the emitted list.
  for (int i = 0; i < 18; ++i) EXPECT_EQ(sarifAt(rules[static_cast<size_t>(i)].get("id")->str()), i);
}

TEST(SarifLog, AFileThatGainedPowersAndAHostGivesTwoResultsAtOnePlace) {
  auto now = base();
  // Index 1 is lib/a.js in base(). A new sha, two capabilities and a host on an existing path make
  // one loud file with two separate things to report.
  now[1] = file("lib/a.js", "a2", {"exec", "fetch"}, {"evil.example"});
  Decision d = decideOf(now, base());
  ASSERT_EQ(d.LookHere.size(), 1u);
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/gained-capability", "ravo/new-destination"}));
  const auto& gained = log.results[0];
  const auto& dest = log.results[1];
  EXPECT_EQ(gained.level, "error");
  EXPECT_EQ(gained.ruleIndex, 0);
  // Joined to the side's root: from a working folder outside it, a file: URI.
  EXPECT_EQ(gained.uri, "file:///nonexistent-ravo-root/lib/a.js");
  EXPECT_EQ(dest.uri, gained.uri);
  // Both results describe the same bytes, so they share the fingerprint, which is the sha of the
  // current side.
  EXPECT_EQ(dest.fingerprints, gained.fingerprints);
  EXPECT_EQ(gained.fingerprints.at("ravoContent/v1"), "a2");
  EXPECT_EQ(dest.message, "lib/a.js: it now talks to evil.example. It did not before.");
  // Properties hold a variant. std::get throws when the stored type is another one, so these lines
  // check the type as well as the value.
  EXPECT_EQ(std::get<std::vector<std::string>>(gained.properties.at("capabilitiesGained")),
            (std::vector<std::string>{"exec", "fetch"}));
  // The path was there before under another sha, so this is a changed file and not a new one.
  EXPECT_EQ(std::get<bool>(gained.properties.at("newFile")), false);
  EXPECT_EQ(log.invocation.exitCode, 1);
  EXPECT_EQ(log.verdict, "HEADS UP");
}

// One capability of this kind gives medium and a warning, the pair exec and fetch gives high and
// an error. The hook gains no capability, so its row has an empty level and skips the rule check.
TEST(Loudness, RanksByWhatTheFileGained) {
  struct Row {
    const char* name;
    Entry now;
    std::string loudness, gainedLevel;
  } rows[] = {
      {"a git hook that changed", file(".git/hooks/pre-commit", "h2"), "low", ""},
      {"gained fetch", file("lib/a.js", "a2", {"fetch"}), "medium", "warning"},
      {"gained exec and fetch", file("lib/a.js", "a2", {"exec", "fetch"}), "high", "error"},
  };
  for (const auto& r : rows) {
    auto before = base();
    // The hook is on both sides in every row, so replacing one entry leaves exactly one difference
    // and one finding.
    before.push_back(file(".git/hooks/pre-commit", "h1"));
    auto now = before;
    for (auto& e : now)
      if (e.Path == r.now.Path) e = r.now;
    Decision d = decideOf(now, before);
    ASSERT_EQ(d.LookHere.size(), 1u) << r.name;
    EXPECT_EQ(loudness(d, d.LookHere[0]), r.loudness) << r.name;
    sarifLog log = buildSARIF(d, "app");
    ASSERT_FALSE(log.results.empty()) << r.name;
    if (!r.gainedLevel.empty()) {
      EXPECT_EQ(log.results[0].ruleId, "ravo/gained-capability") << r.name;
      EXPECT_EQ(log.results[0].level, r.gainedLevel) << r.name;
    }
  }
  // The same bytes with the setuid bit: high, and its own rule.
  auto before = base();
  // The sha stays equal on both sides and only the mode differs. Bit 1 is setuid, as the sentences
  // expected for new files further down show.
  before[1].Mode = 4;
  auto now = base();
  now[1].Mode = 1 | 4;
  Decision d = decideOf(now, before);
  ASSERT_EQ(d.LookHere.size(), 1u);
  EXPECT_EQ(loudness(d, d.LookHere[0]), "high");
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/permission-gained"}));
  EXPECT_EQ(log.results[0].level, "error");
  EXPECT_EQ(log.results[0].message.rfind("lib/a.js: its bytes are the same, but ", 0), 0u) << log.results[0].message;
}

TEST(SarifLog, CatchAllResultsCarryTheScreensSentences) {
  // An opaque blob that changed: unreadable, at warning.
  auto before = base();
  Entry blob = file("data/blob.bin", "b1");
  // Not text and without parsed sections: that is what makes the entry count as unreadable bytes.
  blob.Text = false;
  blob.Size = 4096;
  before.push_back(blob);
  auto now = before;
  now.back().SHA256 = "b2";
  Decision d = decideOf(now, before);
  ASSERT_EQ(d.LookHere.size(), 1u);
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/unreadable"}));
  EXPECT_EQ(log.results[0].level, "warning");
  EXPECT_EQ(log.results[0].message, "data/blob.bin: These bytes are unreadable. Nothing inside was checked.");
  DiffRecord rec = buildDiffJSON(d, "app");
  ASSERT_EQ(rec.Findings.size(), 1u);
  // The record holds the bare sentence, while the log's message puts the path in front of it.
  EXPECT_EQ(rec.Findings[0].Reasons,
            (std::vector<std::string>{"These bytes are unreadable. Nothing inside was checked."}));

  // A loud file no named rule describes: "changed", at its loudness level.
  Decision c = d;
  // The finding is edited in a copy of the decision. Marked as text it no longer counts as
  // unreadable, and the recorded .text section supplies the sentence for the fallback rule.
  c.LookHere[0].Entry.Text = true;
  c.sections[compare::keyOf(c.LookHere[0].Entry)] = {".text"};
  sarifLog changed = buildSARIF(c, "app");
  ASSERT_EQ(ruleIds(changed), (std::vector<std::string>{"ravo/changed"}));
  EXPECT_EQ(changed.results[0].level, "note");
  EXPECT_EQ(changed.results[0].message, "data/blob.bin: The change is in its compiled code, not only its data.");
}

// The first line says what is true of the file: a program that was read and
// named no power is not "unreadable", bytes nothing parsed are, and a note
// that itself says what was checked is its own sentence, said once. The
// record and the log carry the same sentence; content not read stays an
// "unreadable" result.
TEST(SarifLog, TheFirstLineSaysWhatWasRead) {
  // The sections flag decides between the two outcomes: with a parsed section the program counts
  // as read, without one its bytes count as unreadable.
  auto program = [](const std::string& path, bool sections) {
    Entry e = file(path, "p2");
    e.Text = false;
    e.Size = 4096;
    if (sections) e.Sections = {{".text", "s-p2", 100}};
    return e;
  };
  auto withCaps = [](Entry e, std::vector<std::string> caps) {
    e.Caps = std::move(caps);
    return e;
  };
  // The note goes into Sealed on an otherwise ordinary text file, so the expected sentence can
  // come from nowhere but the note.
  auto notRead = [](const std::string& note) {
    Entry e = file("lib/a.js", "a2");
    e.Sealed = note;
    return e;
  };
  // A note that already speaks of checking becomes the sentence itself, with a capital first
  // letter and a full stop added. The last row's note does not, so it is placed behind "Nothing
  // inside was checked: ".
  struct Row {
    const char* name;
    Entry now;
    std::string reason, rule, level;
  } rows[] = {
      {"a new program read, naming no power", program("bin/tool", true),
       "A new program. It was read, and nothing in it names a capability.", "ravo/changed", "note"},
      {"a new program read, naming only a web address", withCaps(program("bin/tool", true), {"url"}),
       "A new program. It was read, and it contains a web address.", "ravo/changed", "note"},
      {"new bytes nothing parsed", program("bin/tool", false), "These bytes are unreadable. Nothing inside was checked.",
       "ravo/unreadable", "warning"},
      {"a note that says what was not checked",
       notRead("a gzip stream this run did not unpack, so nothing in it was checked"),
       "A gzip stream this run did not unpack, so nothing in it was checked.", "ravo/unreadable", "warning"},
      {"a cut member", notRead("it is larger than this build reads in one member, so only the first part was checked"),
       "It is larger than this build reads in one member, so only the first part was checked.", "ravo/unreadable",
       "warning"},
      {"the rest not checked", notRead("it holds more files than this build reads, so the rest was not checked"),
       "It holds more files than this build reads, so the rest was not checked.", "ravo/unreadable", "warning"},
      {"a member that would not open",
       notRead("this member could not be opened, so nothing in it was checked: unexpected end of file"),
       "This member could not be opened, so nothing in it was checked: unexpected end of file.", "ravo/unreadable",
       "warning"},
      {"a note that says nothing of checking", notRead("binary plist exceeds the reader limit"),
       "Nothing inside was checked: binary plist exceeds the reader limit.", "ravo/unreadable", "warning"},
  };
  for (const auto& r : rows) {
    auto now = base();
    // An entry for lib/a.js replaces the old one and counts as a change. Another path is appended
    // and counts as new. Either way there is one finding.
    if (r.now.Path == "lib/a.js") now[1] = r.now;
    else now.push_back(r.now);
    Decision d = decideOf(now, base());
    ASSERT_EQ(d.LookHere.size(), 1u) << r.name;
    DiffRecord rec = buildDiffJSON(d, "app");
    ASSERT_FALSE(rec.Findings[0].Reasons.empty()) << r.name;
    EXPECT_EQ(rec.Findings[0].Reasons[0], r.reason) << r.name;
    sarifLog log = buildSARIF(d, "app");
    ASSERT_EQ(ruleIds(log), std::vector<std::string>{r.rule}) << r.name;
    EXPECT_EQ(log.results[0].level, r.level) << r.name;
    EXPECT_EQ(log.results[0].message, r.now.Path + ": " + r.reason) << r.name;
  }
}

// A compressed file cut part way: its content stops with it and says only
// that (its cut bytes unreadable at most), so the record, the log and the
// screen's count hold one finding, the stream's. Content that tells more
// than its stop is the one finding, and says the same stop.
TEST(SarifLog, ADamagedStreamIsOneFinding) {
  // Stream and content end in the same reason. That shared ending is what makes the content's stop
  // a repeat of the stream's.
  const std::string why = ": gzip: unexpected end of data";
  auto stream = [&] {
    Entry e = file("setup.sh", "s2");
    e.Text = false;
    e.Sealed = "a gzip stream that could not be read to its end, so the rest was not checked" + why;
    return e;
  };
  // The content is a member whose archive is the stream itself. "setup" is setup.sh without its
  // ending, which is the name that ties the unpacked content to its stream.
  auto content = [&](const std::string& path, std::vector<std::string> caps) {
    Entry e = file(path, "c2", std::move(caps));
    e.Archive = "setup.sh";
    e.Sealed = containers::kMemberFailedNote + why;
    return e;
  };
  auto opaque = [](Entry e) {
    e.Text = false;
    return e;
  };
  // A repeat collapses into the stream's finding. If the content names a power, the content is
  // kept and the stream dropped. "other" is not the stream's own content, so both stay, and a
  // stream that was read whole has no stop to share, so both stay there too.
  struct Row {
    const char* name;
    Entry stream, content;
    std::vector<std::string> findings;
  } rows[] = {
      {"content that only stopped", stream(), content("setup", {}), {"setup.sh"}},
      {"content whose cut bytes are unreadable", stream(), opaque(content("setup", {})), {"setup.sh"}},
      {"content that names a power", stream(), content("setup", {"shell-pipe"}), {"setup"}},
      {"another member of it", stream(), content("other", {}), {"setup.sh", "other"}},
      {"a stream read whole", file("setup.sh", "s2", {"exec"}), content("setup", {}), {"setup.sh", "setup"}},
  };
  for (auto& r : rows) {
    auto now = base();
    now.push_back(r.stream);
    now.push_back(r.content);
    auto before = base();
    // The older side has the stream under another sha and no content entry, so the stream is a
    // change and its member is new.
    before.push_back(file("setup.sh", "s1"));
    const Decision d = decideOf(now, before);
    // Compared as sets, since the order of the findings is not what this test is about. The sizes
    // below make sure that the log and the decision hold no extra ones.
    std::set<std::string> want(r.findings.begin(), r.findings.end()), shown;
    for (const auto& f : buildDiffJSON(d, "app").Findings) shown.insert(f.Path);
    EXPECT_EQ(shown, want) << r.name;
    EXPECT_EQ(buildSARIF(d, "app").results.size(), want.size()) << r.name;
    EXPECT_EQ(d.LookHere.size(), want.size()) << r.name;
  }
}

// A file that arrives with the setuid or setgid bit says so, and ranks as a
// bit an existing file gained: high, and an error of its own rule.
TEST(SarifLog, ANewFileWithThePrivilegeBits) {
  // Bit 1 gives the owner sentence and bit 2 the group sentence. With both set there are two
  // reasons in the record and two results in the log, owner first.
  struct Row {
    uint32_t mode;
    std::vector<std::string> lines;
  } rows[] = {
      {1 | 4, {"It runs as its owner whoever starts it (setuid)."}},
      {2 | 4, {"It runs as its group whoever starts it (setgid)."}},
      {1 | 2 | 4,
       {"It runs as its owner whoever starts it (setuid).", "It runs as its group whoever starts it (setgid)."}},
  };
  for (const auto& r : rows) {
    auto now = base();
    Entry tool = file("bin/helper", "h1");
    tool.Mode = r.mode;
    now.push_back(tool);
    Decision d = decideOf(now, base());
    ASSERT_EQ(d.LookHere.size(), 1u) << r.mode;
    EXPECT_EQ(loudness(d, d.LookHere[0]), "high");
    DiffRecord rec = buildDiffJSON(d, "app");
    EXPECT_EQ(rec.Findings[0].Reasons, r.lines) << r.mode;
    sarifLog log = buildSARIF(d, "app");
    ASSERT_EQ(log.results.size(), r.lines.size());
    for (size_t i = 0; i < r.lines.size(); ++i) {
      EXPECT_EQ(log.results[i].ruleId, "ravo/permission-gained");
      EXPECT_EQ(log.results[i].level, "error");
      std::string want = r.lines[i];
      // In the log the sentence follows the path and a colon, so it starts in lower case. The
      // record keeps the capital.
      want[0] = 'i';
      EXPECT_EQ(log.results[i].message, "bin/helper: " + want);
    }
  }
  // Without either bit a new plain text file stays quiet.
  auto now = base();
  Entry plain = file("bin/helper", "h1");
  plain.Mode = 4;
  now.push_back(plain);
  EXPECT_TRUE(decideOf(now, base()).LookHere.empty());
}

// A member is placed at its container's path on disk; where no part of the
// label is a file there (this root does not exist), the label up to its
// first " :: " (a nested label names no file). The whole label stays in the
// properties and the message.
TEST(SarifLog, AMemberIsPlacedAtItsArchive) {
  struct Row {
    std::string label, uri;
  } rows[] = {
      {"vendor/lib.zip", "file:///nonexistent-ravo-root/vendor/lib.zip"},
      {"pkg/curl.deb :: data.tar.xz", "file:///nonexistent-ravo-root/pkg/curl.deb"},
      {"saved image.tar :: layer.tar :: app.tgz", "file:///nonexistent-ravo-root/saved%20image.tar"},
  };
  for (const auto& row : rows) {
    auto before = base();
    Entry member = file("pkg/index.js", "m1");
    member.Archive = row.label;
    before.push_back(member);
    auto now = before;
    now.back() = file("pkg/index.js", "m2", {"shell-pipe"});
    // The line above replaced the whole entry, so the archive has to be set again. Without it the
    // member would compare as a different, loose file.
    now.back().Archive = row.label;
    Decision d = decideOf(now, before);
    ASSERT_EQ(d.LookHere.size(), 1u);
    // The same member packed into one line and unread.
    compare::Finding packed;
    packed.Entry = file("dist/app.min.js", "p2");
    packed.Entry.Archive = row.label;
    d.CouldNotRead.push_back(packed);
    sarifLog log = buildSARIF(d, "app");
    ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/gained-capability", "ravo/unreadable"})) << row.label;
    for (const auto& r : log.results) {
      EXPECT_EQ(r.uri, row.uri) << r.ruleId;
      // The URI stops at the outer container, so the full label is kept here to tell nested
      // archives apart.
      EXPECT_EQ(std::get<std::string>(r.properties.at("archive")), row.label) << r.ruleId;
      EXPECT_TRUE(r.message.find(" (inside " + row.label + "): ") != std::string::npos) << r.message;
    }
    EXPECT_EQ(std::get<std::string>(log.results[0].properties.at("member")), "pkg/index.js");
    EXPECT_EQ(std::get<std::string>(log.results[1].properties.at("member")), "dist/app.min.js");
    // (The label may start with the container's owner.)
    EXPECT_TRUE(log.results[0].message.find("pkg/index.js (inside " + row.label + "): It now ") != std::string::npos)
        << log.results[0].message;
  }
}

// The decision is filled in by hand, without decide, so that each kind of result can be present at
// once. The log lists loud files first, then deleted protections, the shrinkage, the churned
// folders and last the files that came and went.
TEST(SarifLog, ResultsBeyondTheFiles) {
  Decision d;
  d.prevFiles = 40;
  d.curFiles = 10;
  d.Shrank = true;
  // "." is the top folder. A churned top folder gets no URI, while a file in it is named without
  // the dot: "." and "dropper" give "dropper", "tmp" and "x.sh" give "tmp/x.sh".
  d.Churn = {{".", 3, false}, {"etc/cron.d", 1, false}};
  d.Came = {{".", "dropper", {}}, {"tmp", "x.sh", {}}};
  // The key pairs an empty archive with the path and must match the finding added below. The
  // stored text gets its capital and full stop when the message is built.
  d.settings[{"", "(image)/settings"}] = {"the start-up command is now /bin/sh -c evil"};
  compare::Finding img;
  img.Entry = file("(image)/settings", "s2");
  d.LookHere.push_back(img);
  d.known.insert(compare::CompareKey(d.curRoot, img.Entry));
  compare::Gone gone;
  gone.Path = "SHA256SUMS";
  gone.Entry = file("SHA256SUMS", "g");
  d.GoneLoud.push_back(gone);
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/image-settings-changed", "ravo/protection-deleted",
                                                     "ravo/removal-not-update", "ravo/came-and-went",
                                                     "ravo/came-and-went", "ravo/came-and-went",
                                                     "ravo/came-and-went"}));
  EXPECT_EQ(log.results[0].message, "(image)/settings: The start-up command is now /bin/sh -c evil.");
  EXPECT_EQ(log.results[1].message, "SHA256SUMS: gone. It proved the release was untampered.");
  // 40 files before and 10 now make 30 gone. The statement concerns the whole tree, so the result
  // has no place.
  EXPECT_EQ(log.results[2].message, "30 of 40 files are gone. This is a removal, not an update.");
  EXPECT_TRUE(log.results[2].uri.empty());
  EXPECT_TRUE(log.results[3].uri.empty());  // the top folder is no place
  EXPECT_EQ(log.results[4].uri, "etc/cron.d");
  EXPECT_EQ(log.results[5].uri, "dropper");
  EXPECT_EQ(log.results[5].message.rfind("dropper: it arrived and went again", 0), 0u);
  EXPECT_EQ(log.results[6].uri, "tmp/x.sh");
}

TEST(DiffRecord, IdenticalSidesAndWhatTheScreenAlsoShows) {
  Decision same;
  same.prevFiles = 3;
  same.curFiles = 3;
  // Compared byte for byte, including key order, indentation and the final line break. An empty
  // findings list is written as null, not as [].
  EXPECT_EQ(encodeDiffJSON(buildDiffJSON(same, "app")),
            "{\n  \"format\": \"ravo-diff\",\n  \"format_version\": 1,\n  \"target\": \"app\",\n"
            "  \"files_now\": 3,\n  \"files_before\": 3,\n  \"verdict\": \"OK\",\n  \"exit_code\": 0,\n"
            "  \"findings\": null\n}\n");

  // A record problem and a packed file nobody read: on the screen, so in
  // the record and the log; the verdict and exit code stay the comparison's.
  Decision d = same;
  // The flag appears as record_problem in the record and as one notification in the log. It adds
  // no result and does not mark the run as failed.
  d.Tampered = true;
  compare::Finding packed;
  packed.Entry = file("dist/app.min.js", "p2", {"fetch"});
  packed.Entry.Archive = "app.tgz";
  d.CouldNotRead.push_back(packed);
  json::Value rec = parsed(encodeDiffJSON(buildDiffJSON(d, "app")));
  EXPECT_EQ(rec.get("verdict")->str(), "OK");
  EXPECT_TRUE(rec.get("record_problem")->boolean());
  ASSERT_EQ(rec.get("could_not_read")->items().size(), 1u);
  EXPECT_EQ(rec.get("could_not_read")->items()[0].get("path")->str(), "dist/app.min.js");
  EXPECT_EQ(rec.get("could_not_read")->items()[0].get("archive")->str(), "app.tgz");
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/unreadable"}));
  EXPECT_EQ(log.results[0].level, "warning");
  // No root was given to this decision, so the archive stays a relative path. The tests that go
  // through decideOf get a file: URI instead.
  EXPECT_EQ(log.results[0].uri, "app.tgz");
  ASSERT_EQ(log.invocation.notifications.size(), 1u);
  EXPECT_TRUE(log.invocation.executionSuccessful);
}

// The file is on the older side alone, so it counts as deleted. The reason depends on the path,
// and one such deletion is enough to raise the verdict and the exit code to 1.
TEST(DiffRecord, GoneFilesThatProtectedTheRelease) {
  struct Row {
    std::string path, why;
  } rows[] = {{"SHA256SUMS", "It proved the release was untampered"},
              {"etc/cron.d/backup", "A job that ran on a schedule is no longer here"}};
  for (const auto& r : rows) {
    auto before = base();
    before.push_back(file(r.path, "g"));
    Decision d = decideOf(base(), before);
    DiffRecord rec = buildDiffJSON(d, "app");
    ASSERT_EQ(rec.DeletedLoud.size(), 1u) << r.path;
    EXPECT_EQ(rec.DeletedLoud[0].Why, r.why);
    EXPECT_EQ(rec.Verdict, "HEADS UP");
    EXPECT_EQ(rec.ExitCode, 1);
  }
}

// The policy and its hits are state of the process, not of the decision. It has to be parsed,
// armed and then run over an inventory before the record and the log are built, which pick up the
// hits by themselves.
TEST(DiffRecord, DenyHitsSetExitCodeFiveAndBecomeResults) {
  auto p = parsePolicy({"exec"});
  ASSERT_TRUE(p);
  armPolicy(std::move(*p));
  Entry member = file("bin/run.sh", "x", {"exec"});
  member.Archive = "/nonexistent-ravo-root/tools.zip";
  // The readme has no capabilities, so the member with exec is the one hit.
  runPolicy(invOf({file("/nonexistent-ravo-root/README.md", "r"), member}));
  Decision d;
  d.prevFiles = d.curFiles = 2;
  DiffRecord rec = buildDiffJSON(d, "app");
  // The comparison itself found nothing, so the verdict stays OK. The denied capability still sets
  // the exit code to 5, which a caller must read separately from the verdict.
  EXPECT_EQ(rec.Verdict, "OK");
  EXPECT_EQ(rec.ExitCode, 5);
  ASSERT_EQ(rec.Denied.size(), 1u);
  sarifLog log = buildSARIF(d, "app");
  ASSERT_EQ(ruleIds(log), (std::vector<std::string>{"ravo/denied-capability"}));
  // Located at the archive on disk; the member's path names no file there.
  EXPECT_EQ(log.results[0].uri, "/nonexistent-ravo-root/tools.zip");
  EXPECT_EQ(std::get<std::string>(log.results[0].properties.at("member")), "bin/run.sh");
  EXPECT_EQ(std::get<std::string>(log.results[0].properties.at("archive")), rec.Denied[0].Archive);
  EXPECT_EQ(std::get<std::string>(log.results[0].properties.at("capability")), "exec");
  EXPECT_EQ(log.results[0].message, "bin/run.sh: holds exec, which this run was told must never ship here (inside " +
                                        rec.Denied[0].Archive + ").");
  EXPECT_EQ(log.invocation.exitCode, 5);
  // Leave no hits behind for other tests of this process.
  runPolicy(invOf({}));
  EXPECT_TRUE(runHits().empty());
}

}  // namespace
}  // namespace ravo::cmd

namespace ravo::cmd {
namespace {

// diff's update side is what the process looked at: later readers of the
// current inventory (the fleet receipt) see it, as they see the road's walk.
TEST(DiffCommand, TheUpdateSideBecomesTheCurrentInventory) {
  // Two saved inventories are enough for the command, so neither root has to exist. The folder
  // holds just the two inventory files.
  cmdtest::TempDir tmp;
  Inventory before = invOf({file("a.txt", "a1"), file("b.txt", "b1")});
  Inventory after = before;
  // The copy gets a root and a third file of its own, so the checks at the end can tell the update
  // side from the older one.
  after.Root = "/nonexistent-ravo-update";
  after.Entries.push_back(file("c.txt", "c1"));
  const std::string oldFile = tmp.path() + "/old.inv", newFile = tmp.path() + "/new.inv";
  ASSERT_TRUE(before.Write(oldFile));
  ASSERT_TRUE(after.Write(newFile));

  ::testing::internal::CaptureStdout();
  // Standard output must parse as one JSON value, so with --json the command may not print other
  // text around it.
  Status st = diffCmd({"--old-inventory", oldFile, "--new-inventory", newFile, "--json"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_TRUE(json::Parse(out)) << out;
  const inv::Inventory* cur = currentInventory();
  // The pointer is checked first with ASSERT, because the lines after it read through it.
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->Root, "/nonexistent-ravo-update");
  // Three entries mean the update side. The older inventory has two.
  EXPECT_EQ(cur->Entries.size(), 3u);
}

}  // namespace
}  // namespace ravo::cmd
