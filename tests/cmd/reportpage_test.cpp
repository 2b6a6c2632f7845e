// The HTML report page: escaping of every text taken from data, the page's
// sections for each kind of decision, the data block, and the one write
// through a temporary file and a rename.
#include "cmd/report/reportpage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "cmd/harness.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/report.h"
#include "cmd/report/reporthtml.h"
#include "util/jsonparse.h"

namespace ravo::cmd {
namespace {

using cmdtest::readFile;
using cmdtest::TempDir;
using inv::Entry;
using inv::Inventory;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Entry file(const std::string& path, const std::string& sha, std::vector<std::string> caps = {}) {
  Entry e;
  e.Path = path;
  e.SHA256 = sha;
  e.Size = 10;
  e.Text = true;
  e.Caps = std::move(caps);
  return e;
}

Inventory invOf(std::vector<Entry> entries) {
  Inventory v;
  v.Root = "/nonexistent-root";
  v.Entries = std::move(entries);
  return v;
}

std::string page(const Decision& d, const std::string& name = "app", const std::string& fingerprint = "0123456789abcdef") {
  return buildReportHTML(d, "/srv/app", name, Time::FromUnixNanos(1'700'000'000'000'000'000), fingerprint, "0.2.0");
}

// The text between the data block's tags.
std::string dataBlock(const std::string& html) {
  const std::string open = "<script type=\"application/json\" id=\"ravo-report\">\n";
  auto a = html.find(open);
  auto b = html.find("\n</script>\n", a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return html.substr(a + open.size(), b - a - open.size());
}

TEST(ReportHTML, EscapesEveryDataText) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"a\"b'c&.sh", "a&#34;b&#39;c&amp;.sh"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      // A byte that is not UTF-8 shows as itself, never as U+FFFD, which
      // a real U+FFFD shows as.
      {"bad\xffname", "bad\\xffname"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"real\xef\xbf\xbd", "real\xef\xbf\xbd"},
      {"gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},         // right-to-left override shown, not obeyed
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\u202a\\u2066\\u2069\\u200e\\u200f\\u061c"},
      // Controls shown, so that two names that differ in one are never shown alike.
      {"new\nline.sh", "new\\x0aline.sh"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("\0\t\r\x7f", 4), "\\x00\\x09\\x0d\\x7f"},
      {"nel\xc2\x85" "csi\xc2\x9b", "nel\\x85csi\\x9b"},  // C1 controls too
      {"caf\xc3\xa9 \xef\xbf\xbd \xe2\x80\x94", "caf\xc3\xa9 \xef\xbf\xbd \xe2\x80\x94"},  // valid text unchanged
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(htmlEscape(r.in), r.out) << r.in;
}

// A newline or an ESC in a file name is shown escaped on every page of a run,
// so "new\nline.sh" never reads as "new line.sh" and an ESC never vanishes.
TEST(ReportHTML, ControlsInNamesShowEscapedOnEveryPage) {
  TempDir tmp;
  const std::function<std::string(const std::string&)> pages[] = {
      // The report page: the row of a loud file, the target fact, the title.
      [](const std::string& name) {
        return page(decide(invOf({file(name, "9", {"exec"})}), invOf({file("other", "1")})), name);
      },
      // The incomplete-scan page: an error that names a file.
      [&](const std::string& name) {
        armReportHTML(tmp.path() + "/incomplete.html");
        setCoveragePath("");  // the page alone
        incompleteReport(Error("cannot read " + name));
        armReportHTML("");
        return readFile(tmp.path() + "/incomplete.html");
      },
      // The setup review page: its scope and a file to review.
      [&](const std::string& name) {
        Inventory v = invOf({file(name, "9")});
        v.Root = "/srv/" + name;
        v.Entries[0].Text = false;
        v.Entries[0].Mode = 1;
        EXPECT_TRUE(writeSetupReport(tmp.path() + "/setup.html", v, false).ok());
        return readFile(tmp.path() + "/setup.html");
      },
  };
  struct Name {
    std::string raw, shown;
  } names[] = {{"new\nline.sh", "new\\x0aline.sh"}, {"esc\x1b[8mhid.sh", "esc\\x1b[8mhid.sh"}};
  for (size_t i = 0; i < std::size(pages); ++i) {
    for (const auto& n : names) {
      const std::string html = pages[i](n.raw);
      EXPECT_TRUE(has(html, n.shown)) << "page " << i << "\n" << html;
      EXPECT_FALSE(has(html, n.raw)) << "page " << i;
      EXPECT_EQ(html.find('\x1b'), std::string::npos) << "page " << i;
    }
  }
}

TEST(ReportHTML, FactAndVerdictPieces) {
  std::string p;
  reportFact(p, "Target", "/a<b>", true);
  reportFact(p, "Files now", "3", false);
  EXPECT_EQ(p, "<dt>Target</dt><dd class=\"mono\">/a&lt;b&gt;</dd>\n<dt>Files now</dt><dd>3</dd>\n");
  p.clear();
  reportVerdict(p, "loud", "Heads up", "1 file can now do \"things\".");
  EXPECT_EQ(p, "<div class=\"verdict loud\">\n<h2>Heads up</h2>\n<p>1 file can now do &#34;things&#34;.</p>\n</div>\n");
  // The sheet loads nothing and stays on one line, so every page can carry it.
  const std::string_view sheet = reportStylesheet();
  EXPECT_EQ(sheet.find("@import"), std::string_view::npos);
  EXPECT_EQ(sheet.find("url("), std::string_view::npos);
  EXPECT_EQ(sheet.find('\n'), std::string_view::npos);
  EXPECT_EQ(count(std::string(sheet), "{"), count(std::string(sheet), "}"));
}

TEST(ReportPage, QuietComparisons) {
  // Nothing changed at all: the quiet box and no lists.
  Decision same;
  same.curFiles = same.prevFiles = 1;
  std::string h = page(same);
  EXPECT_TRUE(has(h, "<div class=\"verdict quiet\">\n<h2>No new capability</h2>\n"
                     "<p>Nothing here can do anything it could not do before.</p>\n</div>\n"));
  EXPECT_FALSE(has(h, "<table>"));
  EXPECT_FALSE(has(h, "Checked and quiet"));

  // A quiet change and a deleted file: the two quiet lists.
  Decision d = decide(invOf({file("a.txt", "9"), file("c.txt", "3")}),
                      invOf({file("a.txt", "1"), file("b.txt", "2"), file("c.txt", "3")}));
  ASSERT_FALSE(d.Loud());
  h = page(d);
  EXPECT_TRUE(has(h, "<h2>Checked and quiet</h2>\n<details><summary>1 file changed and can do nothing new</summary>\n"
                     "<ul>\n<li>a.txt</li>\n</ul>\n</details>\n"
                     "<details><summary>1 file was deleted, and it is ordinary release cleanup</summary>\n"
                     "<ul>\n<li>b.txt</li>\n</ul>\n</details>\n"))
      << h;
  auto record = json::Parse(dataBlock(h));
  ASSERT_TRUE(record) << h;
  EXPECT_EQ(record->get("verdict")->str(), "OK");
  EXPECT_EQ(record->get("target")->str(), "app");
  EXPECT_EQ(count(h, "<script"), 1u);
}

TEST(ReportPage, DeletedProtectiveFilesAreNumberedFirst) {
  Decision d = decide(invOf({file("run.sh", "9", {"exec", "fetch"})}),
                      invOf({file("run.sh", "1"), file("release.tar.gz.sig", "2")}));
  ASSERT_EQ(d.GoneLoud.size(), 1u);
  ASSERT_EQ(d.LookHere.size(), 1u);
  std::string h = page(d);
  EXPECT_TRUE(has(h, "<h2>What to read <span class=\"count\">2</span></h2>\n<table>\n"));
  EXPECT_TRUE(has(h, "<tr>\n<td class=\"n\">1</td>\n<td class=\"sev\"><span class=\"sev-tag sev-high\">high</span></td>\n"
                     "<td class=\"file\"><span class=\"path\">release.tar.gz.sig</span><span class=\"state\">deleted</span>"
                     "</td>\n<td class=\"what\"><p>It proved the release was untampered.</p></td>\n</tr>\n"))
      << h;
  auto second = h.find("<td class=\"n\">2</td>");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(h.find("release.tar.gz.sig"), second);
  EXPECT_TRUE(has(h.substr(second), "<span class=\"path\">run.sh</span><span class=\"state\">changed</span>"
                                    "<span class=\"hash\">9</span>"))
      << h;
  EXPECT_TRUE(has(h, "<div class=\"verdict loud\">\n<h2>Heads up</h2>\n"));
}

TEST(ReportPage, RowLineVariants) {
  struct Row {
    std::vector<std::string> lines;
    std::string cell;
  } rows[] = {
      {{}, "<td class=\"what\"><p>&mdash;</p></td>"},
      {{"It <fetches>."}, "<td class=\"what\"><p>It &lt;fetches&gt;.</p></td>"},
      {{"one", "  ", "two"}, "<td class=\"what\"><ul><li>one</li><li>two</li></ul></td>"},
  };
  for (const auto& r : rows) {
    std::string h;
    ReportRow row;
    row.n = 7;
    row.rank = "medium";
    row.path = "p";
    row.lines = r.lines;
    reportRow(h, row);
    EXPECT_TRUE(has(h, r.cell)) << h;
    EXPECT_FALSE(has(h, "class=\"state\"")) << h;
  }
  // The rank is one of three fixed words: it can never carry markup.
  std::string h;
  ReportRow odd;
  odd.rank = "x\" onclick=\"y";
  odd.path = "p";
  odd.state = "new file";
  odd.inside = "pkg<1>.tar :: data.tar";
  odd.owner = "<script>x</script> 1.0";
  reportRow(h, odd);
  EXPECT_TRUE(has(h, "<span class=\"sev-tag sev-low\">low</span>")) << h;
  EXPECT_TRUE(has(h, "<span class=\"owner\">&lt;script&gt;x&lt;/script&gt; 1.0</span><span class=\"path\">p</span>"
                     "<span class=\"state\">new file &middot; inside <span class=\"name\">pkg&lt;1&gt;.tar :: data.tar</span></span>"))
      << h;
}

TEST(ReportPage, StateFromTheFirstReasonLine) {
  // "NEW FILE. git runs this...": the label word is the state, the rest of
  // the line the first line of the cell, the other reasons after it.
  Decision d = decide(invOf({file("a.sh", "1"), file(".git/hooks/pre-commit", "2", {"exec"})}),
                      invOf({file("a.sh", "1")}));
  ASSERT_EQ(d.LookHere.size(), 1u);
  const std::vector<std::string> all = reasons(d, d.LookHere[0]);
  ASSERT_EQ(all.at(0), "NEW FILE. git runs this on every commit, merge or checkout.");
  ReportState st = reportState(d, d.LookHere[0]);
  EXPECT_EQ(st.state, "new file");
  ASSERT_EQ(st.lines.size(), all.size());
  EXPECT_EQ(st.lines[0], "git runs this on every commit, merge or checkout.");
  EXPECT_EQ(st.lines[1], all[1]);

  // "CHANGED." alone: the state without its full stop, the other lines as they are.
  Decision changed = decide(invOf({file("a.sh", "9", {"exec"})}), invOf({file("a.sh", "1")}));
  ASSERT_EQ(changed.LookHere.size(), 1u);
  st = reportState(changed, changed.LookHere[0]);
  EXPECT_EQ(st.state, "changed");
  const std::vector<std::string> rest = reasons(changed, changed.LookHere[0]);
  EXPECT_EQ(st.lines, std::vector<std::string>(rest.begin() + 1, rest.end()));

  // A first line with no ". ": the whole line without its full stop.
  Decision image;
  compare::Finding settings;
  settings.Entry.Path = "(image)/settings";
  image.LookHere.push_back(settings);
  EXPECT_EQ(reportState(image, settings).state, "what this image runs on start-up");
}

TEST(ReportPage, MembersShowTheirArchive) {
  Entry member = file("lib/run.js", "7", {"exec"});
  member.Archive = "vendor/pkg.tgz";
  Entry quiet = file("docs/x.md", "8");
  quiet.Archive = "vendor/pkg.tgz";
  Entry quietOld = quiet;
  quietOld.SHA256 = "1";
  Decision d = decide(invOf({member, quiet}), invOf({quietOld}));
  ASSERT_EQ(d.LookHere.size(), 1u);
  std::string h = page(d);
  EXPECT_TRUE(has(h, "<span class=\"path\">lib/run.js</span><span class=\"state\">new file &middot; inside "
                     "<span class=\"name\">vendor/pkg.tgz</span></span>"))
      << h;
  ASSERT_EQ(d.Quiet.size(), 1u);
  EXPECT_EQ(pathsOf(d, d.Quiet), std::vector<std::string>{"docs/x.md  (inside vendor/pkg.tgz)"});
}

TEST(ReportPage, ListsCapAtFiveHundred) {
  std::vector<std::string> items;
  for (int i = 0; i < 501; ++i) items.push_back("f" + std::to_string(i));
  std::string h;
  reportList(h, "501 files changed and can do nothing new", items);
  EXPECT_EQ(count(h, "<li>"), 501u);
  EXPECT_TRUE(has(h, "<li>f499</li>\n<li>and 1 more, not listed</li>\n</ul>\n</details>\n"));
  EXPECT_FALSE(has(h, "f500"));
  h.clear();
  items.resize(500);
  reportList(h, "s", items);
  EXPECT_FALSE(has(h, "more, not listed"));
}

TEST(ReportPage, ChurnCameAndUnreadSections) {
  Decision d;
  d.Churn = {{".", 2, false}, {"bin", 1, true}};
  journal::Gone g;
  g.Dir = ".";
  g.Name = "x<y>";
  g.When = Time::FromUnixNanos(1'700'000'000'000'000'000);
  d.Came = {g};
  compare::Finding packed;
  packed.Entry = file("dist/app.min.js", "5");
  d.CouldNotRead = {packed};
  std::string h = page(d);
  EXPECT_TRUE(has(h, "<li>(top level)</li>\n<li>bin  \u2014 clock set back afterwards</li>\n")) << h;
  EXPECT_TRUE(has(h, "<h2>Arrived and went again <span class=\"count\">1</span></h2>\n")) << h;
  EXPECT_TRUE(has(h, "<li>x&lt;y&gt;  \u2014 gone ")) << h;
  EXPECT_TRUE(has(h, "<h2>Nobody could read these <span class=\"count\">1</span></h2>\n")) << h;
  EXPECT_TRUE(has(h, "<details><summary>changed and unreadable</summary>\n<ul>\n<li>dist/app.min.js</li>")) << h;
  // Churn makes the comparison loud; the unread files alone would hold it.
  EXPECT_TRUE(has(h, "<div class=\"verdict loud\">")) << h;
  d.Churn.clear();
  d.Came.clear();
  EXPECT_TRUE(has(page(d), "<div class=\"verdict hold\">\n<h2>Could not read</h2>\n<p>1 changed file is packed into one "
                           "line, so nothing here saw what changed. This is not a pass and not an alarm.</p>"));
  d.Tampered = true;
  EXPECT_TRUE(has(page(d), "<h2>Read this first</h2>"));
}

TEST(ReportPage, HeadFactsAndDataBlock) {
  setenv("TZ", "UTC", 1);
  tzset();
  Entry hostile = file("<img src=x onerror=alert(1)>.sh", "6", {"exec"});
  Decision d = decide(invOf({hostile}), invOf({file("other", "1")}));
  std::string h = page(d, "a\"b</title><script>");
  EXPECT_EQ(h.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
                    "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
                    "<title>Ravostead report: a&#34;b&lt;/title&gt;&lt;script&gt;</title>\n<style>",
                    0),
            0u)
      << h.substr(0, 600);
  EXPECT_TRUE(has(h, "<dt>Checked</dt><dd>14 November 2023 at 22:13 UTC</dd>\n")) << h;
  EXPECT_TRUE(has(h, "<dt>Tool</dt><dd>ravo 0.2.0</dd>\n<dt>Tool fingerprint</dt><dd class=\"mono\">0123456789abcdef</dd>\n"));
  EXPECT_FALSE(has(page(d, "app", ""), "Tool fingerprint"));
  EXPECT_EQ(count(h, "<script"), 1u);
  EXPECT_FALSE(has(h, "<img"));
  EXPECT_TRUE(h.ends_with("\n</script>\n</div></body></html>\n"));

  // The block is the diff record with the label as target, and holds no "<".
  const std::string block = dataBlock(h);
  EXPECT_EQ(block.find_first_of("<>"), std::string::npos);
  EXPECT_EQ(block + "\n", encodeDiffJSON(buildDiffJSON(d, "a\"b</title><script>")));
  auto record = json::Parse(block);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->get("findings")->items().at(0).get("path")->str(), "<img src=x onerror=alert(1)>.sh");
  unsetenv("TZ");
  tzset();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReportPage, WrittenWholeThroughARename) {
  TempDir tmp;
  Decision d;
  const mode_t mask = ::umask(027);
  const std::string fresh = tmp.path() + "/fresh.html";
  ASSERT_TRUE(writeReportHTML(fresh, d, "/srv/app", "", Time::Now(), "", "0.2.0").ok());
  EXPECT_EQ(modeOf(fresh), 0640u);
  EXPECT_TRUE(has(readFile(fresh), "<title>Ravostead report: app</title>"));
  ::umask(mask);

  // An existing page keeps its mode.
  const std::string kept = tmp.write("kept.html", "old", 0600);
  ASSERT_TRUE(writeReportHTML(kept, d, "/srv/app", "", Time::Now(), "", "0.2.0").ok());
  EXPECT_EQ(modeOf(kept), 0600u);

  // A link planted at the page path is replaced; the file it named is untouched.
  const std::string victim = tmp.write("victim", "precious", 0644);
  const std::string link = tmp.path() + "/linked.html";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writeReportHTML(link, d, "/srv/app", "", Time::Now(), "", "0.2.0").ok());
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
  EXPECT_EQ(modeOf(link), 0644u & ~mask);
  // Nothing but the pages and the victim: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 4);
}

TEST(ReportPage, AFailedWriteIsPrintedAndNothingElse) {
  TempDir tmp;
  Decision d;
  armReportHTML(tmp.path() + "/missing/page.html");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const Status failed = writeReportPage(&d, store::TargetOrGiven(tmp.path()), "", true);
  const Status nothing = writeReportPage(nullptr, store::TargetOrGiven(tmp.path()), "", true);  // no decision: nothing at all
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  armReportHTML("");
  // The caller gets the failure the line named, to end its run with.
  ASSERT_FALSE(failed);
  EXPECT_EQ("ravo: " + failed.error().what() + "\n", err);
  EXPECT_TRUE(nothing);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("ravo: the report page could not be written: ", 0), 0u) << err;
  EXPECT_EQ(count(err, "\n"), 1u) << err;
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/missing"));
}

}  // namespace
}  // namespace ravo::cmd
