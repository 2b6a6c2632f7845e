#include "cmd/coverageux.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "cmd/dispatch.h"
#include "cmd/harness.h"
#include "cmd/ui.h"
#include "inv/gained.h"
#include "inv/glob.h"
#include "inv/walk.h"

namespace ravo::cmd {
namespace {

using cmdtest::readFile;
using cmdtest::TempDir;

inv::Entry entry(std::string path, bool text, int64_t size) {
  inv::Entry e;
  e.Path = std::move(path);
  e.SHA256 = std::string(64, 'a');
  e.Text = text;
  e.Size = size;
  return e;
}

TEST(Coverage, ProfileSortsEntriesIntoTheirLists) {
  inv::Inventory inv;
  auto add = [&](std::string path, bool text, std::vector<std::string> caps, bool sections) -> inv::Entry& {
    inv::Entry e = entry(std::move(path), text, 10);
    e.Caps = std::move(caps);
    if (sections) e.Sections.push_back({".text", std::string(64, 'b'), 4});
    inv.Entries.push_back(std::move(e));
    return inv.Entries.back();
  };
  add("bin/tool", false, {"exec"}, true);
  add("run.sh", true, {"exec"}, false);
  add("hidden.js", true, {"code-hidden"}, false);
  add("link.txt", true, {"url"}, false);
  add("blob", false, {}, false);
  add("pkg.zip", false, {}, false).Container = true;
  const std::string note = "an opener that failed on this file: zip: bad";
  {
    inv::Entry& bad = add("bad.zip", false, {}, false);
    bad.Container = true;
    bad.Sealed = note;
  }
  add("CLAUDE.md", true, {}, false);
  add("setup.py", true, {"url", "fetch"}, false);
  Profile p = profileOf(inv);
  auto paths = [](const std::vector<Actor>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.emplace_back(a.Path);
    return out;
  };
  EXPECT_EQ(p.Files, 8);  // the opened zip is left out, its members stand for it
  EXPECT_EQ(paths(p.Compiled), (std::vector<std::string>{"bin/tool", "hidden.js"}));
  EXPECT_EQ(paths(p.Text), (std::vector<std::string>{"setup.py", "run.sh"}));
  EXPECT_EQ(paths(p.Opaque), std::vector<std::string>{"blob"});
  EXPECT_EQ(paths(p.Unread), std::vector<std::string>{"bad.zip"});
  ASSERT_EQ(p.Unread[0].Caps, std::vector<std::string>{note});
  ASSERT_EQ(paths(p.Standout), (std::vector<std::string>{"setup.py", "CLAUDE.md"}));
  EXPECT_EQ(p.Standout[0].Note, "this runs during a build or an install");
  EXPECT_TRUE(p.Standout[0].Powers);
  EXPECT_EQ(p.Standout[1].Note, "an AI coding assistant reads this and follows it");
}

// The profile as first built: an Actor copied for every entry, then copied
// into its lists and stable-sorted. The reference the faster builder must
// match list for list, order included.
struct RefActor {
  std::string Archive, SHA256, Path, Format;
  std::vector<std::string> Caps;
  int64_t Size = 0;
  std::string Note;
  bool Powers = false;
  bool operator==(const RefActor&) const = default;
};

RefActor refOf(const Actor& a) {
  return {std::string(a.Archive), std::string(a.SHA256), std::string(a.Path), std::string(a.Format), a.Caps, a.Size,
          a.Note, a.Powers};
}

struct RefProfile {
  int64_t Files = 0;
  std::vector<RefActor> Compiled, Text, Opaque, Unread, Partial, Standout;
  std::map<std::string, int64_t> Formats;
};

RefProfile referenceProfile(const inv::Inventory& inv) {
  auto counts = [](const std::string& c) {
    return c != "url" && c.rfind("toolchain-pin:", 0) != 0 && c.rfind("trust-anchor:", 0) != 0;
  };
  auto anyCounts = [&](const std::vector<std::string>& caps) { return std::any_of(caps.begin(), caps.end(), counts); };
  auto byPowers = [](std::vector<RefActor>& v) {
    std::stable_sort(v.begin(), v.end(), [](const RefActor& a, const RefActor& b) {
      if (a.Caps.size() != b.Caps.size()) return a.Caps.size() > b.Caps.size();
      return a.Path < b.Path;
    });
  };
  RefProfile p;
  for (const auto& e : inv.Entries) {
    if (e.Container && e.Sealed.empty()) continue;
    ++p.Files;
    if (!e.Format.empty()) ++p.Formats[e.Format];
    RefActor a{e.Archive, e.SHA256, e.Path, e.Format, e.Caps, e.Size, "", false};
    if (!e.Partial.empty()) {
      RefActor part = a;
      for (size_t i = 0; i < e.Partial.size(); ++i) part.Note += (i ? ", " : "") + e.Partial[i];
      p.Partial.push_back(part);
    }
    std::string reason;
    bool powers = false;
    if (inv::AgentInstruction(e.Path)) {
      reason = "an AI coding assistant reads this and follows it";
    } else if (!e.Link.empty() && inv::LinkEscapes(e.Path, e.Link)) {
      reason = "a shortcut pointing at " + e.Link + ", outside what was checked";
    } else if ((e.Mode & 3) != 0) {
      reason = "it runs with its owner's privileges, not yours";
    } else if (inv::IsEntryPoint(e.Path) && anyCounts(e.Caps)) {
      reason = "this runs during a build or an install";
      powers = true;
    } else if (!e.Container && std::any_of(e.Caps.begin(), e.Caps.end(), [](const std::string& c) {
                 return inv::alwaysReport(c);
               })) {
      powers = true;
    }
    if (!reason.empty() || powers) {
      RefActor s = a;
      s.Note = reason;
      s.Powers = powers;
      p.Standout.push_back(s);
    }
    if (!e.Sealed.empty()) {
      RefActor u = a;
      u.Caps = {e.Sealed};
      p.Unread.push_back(u);
      continue;
    }
    bool hidden = std::find(e.Caps.begin(), e.Caps.end(), "code-hidden") != e.Caps.end();
    if (!e.Caps.empty() && (!e.Sections.empty() || hidden)) p.Compiled.push_back(a);
    else if (anyCounts(e.Caps)) p.Text.push_back(a);
    else if (!e.Text && e.Size > 0 && e.Caps.empty() && e.Sections.empty()) p.Opaque.push_back(a);
  }
  byPowers(p.Compiled);
  byPowers(p.Text);
  byPowers(p.Standout);
  std::stable_sort(p.Opaque.begin(), p.Opaque.end(), [](const RefActor& a, const RefActor& b) { return a.Size > b.Size; });
  std::stable_sort(p.Unread.begin(), p.Unread.end(), [](const RefActor& a, const RefActor& b) { return a.Path < b.Path; });
  return p;
}

TEST(Coverage, ProfileMatchesItsFirstDefinition) {
  // Many entries with equal sort keys (sizes, paths, numbers of powers), so
  // that the order of ties is put to the test across parallel ranges.
  std::mt19937 rng(5);
  const std::vector<std::string> paths = {"a", "b/setup.py", "CLAUDE.md", "x/Makefile", "z", "bin/tool", "A"};
  const std::vector<std::string> caps = {"exec", "url", "fetch", "code-hidden", "toolchain-pin:x", "persist"};
  inv::Inventory inv;
  for (int i = 0; i < 30000; ++i) {
    inv::Entry e = entry(paths[rng() % paths.size()], rng() % 2 == 0, static_cast<int64_t>(rng() % 4));
    e.SHA256 = std::to_string(i);
    if (rng() % 3 == 0) e.Archive = "p" + std::to_string(rng() % 3) + ".zip";
    for (unsigned k = rng() % 4; k > 0; --k) e.Caps.push_back(caps[rng() % caps.size()]);
    if (rng() % 5 == 0) e.Sections.push_back({".text", "", 1});
    if (rng() % 9 == 0) e.Partial = {"stage one", "stage two"};
    if (rng() % 4 == 0) e.Format = rng() % 2 ? "elf" : "zip";
    if (rng() % 8 == 0) e.Container = true;
    if (rng() % 10 == 0) e.Sealed = "sealed " + std::to_string(rng() % 3);
    if (rng() % 20 == 0) e.Link = rng() % 2 ? "/etc/x" : "near";
    if (rng() % 25 == 0) e.Mode = rng() % 8;
    inv.Entries.push_back(std::move(e));
  }
  const Profile got = profileOf(inv);
  const RefProfile want = referenceProfile(inv);
  auto refs = [](const std::vector<Actor>& v) {
    std::vector<RefActor> out;
    for (const auto& a : v) out.push_back(refOf(a));
    return out;
  };
  EXPECT_EQ(got.Files, want.Files);
  EXPECT_EQ(got.Formats, want.Formats);
  EXPECT_EQ(refs(got.Compiled), want.Compiled);
  EXPECT_EQ(refs(got.Text), want.Text);
  EXPECT_EQ(refs(got.Opaque), want.Opaque);
  EXPECT_EQ(refs(got.Unread), want.Unread);
  EXPECT_EQ(refs(got.Partial), want.Partial);
  EXPECT_EQ(refs(got.Standout), want.Standout);
  EXPECT_FALSE(want.Standout.empty());
  EXPECT_FALSE(want.Compiled.empty());
}

TEST(Coverage, SummaryLinesFollowWhatWasRead) {
  testing::SetColour(false);
  Profile clean;
  clean.Files = 3;
  ::testing::internal::CaptureStdout();
  printCoverage(clean);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nCoverage: walk finished; 3 files listed, 0 opaque files, 0 unread files or containers.\n"
            "Use --coverage-out <file.json> to save the full lists, including file paths.\n");
  Profile partial = clean;
  partial.Partial.push_back(Actor{});
  partial.Unread.push_back(Actor{});
  ::testing::internal::CaptureStdout();
  printCoverage(partial);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nCoverage: walk finished; 3 files listed, 0 opaque files, 1 unread files or containers.\n"
            "Unread content is unchecked. A completed walk does not mean every file was understood.\n"
            "1 files had an incomplete binary read. See the full coverage export for paths and failed stages.\n"
            "Use --coverage-out <file.json> to save the full lists, including file paths.\n");
}

TEST(Coverage, FileKeysNullsAndEscapes) {
  inv::Inventory inv;
  inv.Root = "/t<x>";
  inv.Entries.push_back(entry("a.txt", true, 4));
  inv.Entries.push_back(entry("blob.bin", false, 9));
  inv::Entry sealed = entry("z.zip", false, 20);
  sealed.Container = true;
  sealed.Sealed = "an opener that failed on this file: zip: bad";
  inv.Entries.push_back(sealed);
  inv.Cov.BytesScanned = 33;
  std::string j = coverageJSON(inv, profileOf(inv), "");
  EXPECT_EQ(j.rfind("{\n  \"complete\": true,\n  \"scope\": \"/t\\u003cx\\u003e\",\n  \"profile\": {\n    \"Files\": 3,\n"
                    "    \"Compiled\": null,\n    \"Text\": null,\n    \"Opaque\": [\n      {\n        \"SHA256\"",
                    0),
            0u)
      << j;
  EXPECT_NE(j.find("\"Unread\": [\n      {\n        \"SHA256\": \"" + std::string(64, 'a') +
                   "\",\n        \"Path\": \"z.zip\",\n        \"Format\": \"\",\n        \"Caps\": [\n"
                   "          \"an opener that failed on this file: zip: bad\"\n        ],"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"Formats\": {},"), std::string::npos);
  EXPECT_NE(j.find("\"details\": {\n    \"UnreadFormats\": null,\n    \"PartialFailures\": null,\n"
                   "    \"BytesScanned\": 33,"),
            std::string::npos);
  EXPECT_EQ(j.find("\"Archive\""), std::string::npos);
  EXPECT_EQ(j.back(), '\n');
  EXPECT_EQ(coverageJSON(inv, profileOf(inv), "basis<1>").find("{\n  \"basis\": \"basis\\u003c1\\u003e\",\n"), 0u);
}

TEST(Coverage, IncompleteOutputsAreEscapedAndOwnerOnly) {
  TempDir d;
  armReportHTML(d.path() + "/page.html");
  setCoveragePath(d.path() + "/cov.json");
  incompleteReport(Error("cannot read <a> & b"));
  std::string page = readFile(d.path() + "/page.html");
  EXPECT_EQ(page.find('\n'), std::string::npos);
  EXPECT_EQ(page.rfind("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">", 0), 0u);
  EXPECT_NE(page.find("<title>Ravostead: scan incomplete</title><h1>Scan incomplete</h1>"
                      "<p>No verdict is available for this run.</p><p>cannot read &lt;a&gt; &amp; b</p><p>Attempted: "),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</p></html>"));
  EXPECT_EQ(readFile(d.path() + "/cov.json"),
            "{\"complete\":false,\"error\":\"cannot read \\u003ca\\u003e \\u0026 b\"}");
  struct stat st;
  ASSERT_EQ(::stat((d.path() + "/cov.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the two asked-for files are left: no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), std::filesystem::directory_iterator()), 2);
  armReportHTML("");
  setCoveragePath("");
}

TEST(Coverage, UXFileFailsInAMissingFolderAndKeepsTheOldFile) {
  TempDir d;
  auto st = writeUXFile(d.path() + "/missing/x.json", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/missing"));
  // A rename onto a folder fails: the old content stays and no temporary is left.
  std::filesystem::create_directory(d.path() + "/dir");
  d.write("dir/keep", "old");
  EXPECT_FALSE(writeUXFile(d.path() + "/dir", "new").ok());
  EXPECT_EQ(readFile(d.path() + "/dir/keep"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), std::filesystem::directory_iterator()), 1);
}

TEST(Coverage, SetupReviewPageListsStandoutsEscaped) {
  TempDir d;
  inv::Inventory inv;
  inv.Root = "/r";
  inv::Entry suid = entry("bin/<su>", false, 10);
  suid.Mode = 1;
  inv.Entries.push_back(suid);
  ASSERT_TRUE(writeSetupReport(d.path() + "/s.html", inv, true).ok());
  std::string page = readFile(d.path() + "/s.html");
  EXPECT_NE(page.find("<title>Ravostead: setup review</title><style>\n"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>The existing record failed verification."), std::string::npos);
  EXPECT_NE(page.find("<h2>Files to review</h2><ul><li><code>bin/&lt;su&gt;</code><p>it runs with its owner&#39;s "
                      "privileges, not yours </p><small>SHA-256: "),
            std::string::npos);
  EXPECT_NE(page.find("<details><summary>Opaque files: all 1 files</summary><ul><li><code>bin/&lt;su&gt;</code> </li>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</main></body></html>"));
}

}  // namespace
}  // namespace ravo::cmd
