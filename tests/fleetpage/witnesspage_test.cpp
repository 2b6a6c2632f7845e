// The witness-folder page as text: state words and notes, the verdict box,
// the table, the naming section, escaping, and the data block read back by
// our JSON parser and by Python's json.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "cmd/fleet/views.h"
#include "cmd/report/reporthtml.h"
#include "fleetpage/pagetest.h"
#include "testutil/tempdir.h"
#include "util/jsonparse.h"

namespace ravo::cmd {
namespace {

using pagetest::count;
using pagetest::has;
using pagetest::when;

// Durations in these tests are nanosecond counts, as the gap and silence fields of FleetTarget
// are, while Time.sec counts whole seconds.
constexpr int64_t kSec = 1000000000LL, kHour = 3600 * kSec, kDay = 24 * kHour;

class WitnessPage : public pagetest::PageTest {};

// A machine with n hourly runs, the last at 2025-03-03T14:05:00+01:00.
FleetTarget machine(const std::string& tag, int n, const std::string& name = "") {
  // Run i falls n - 1 - i hours before the last, so with n = 5 the first is at 10:05 and the runs
  // are numbered 1 to 5, oldest first. Tests that need a different latest check change
  // Runs.back().
  FleetTarget m;
  m.Tag = tag;
  m.Name = name;
  const Time last = when("2025-03-03T14:05:00+01:00");
  for (int i = 0; i < n; ++i) {
    Time t = last;
    t.sec -= (n - 1 - i) * 3600;
    m.Runs.push_back(FleetRun{t, i + 1, "", 0});
  }
  // A single run has no gap to measure, so LongestGap keeps its default when n is 1.
  if (n > 1) m.LongestGap = kHour;
  // A usual interval is set from four runs up. With fewer, the page has no schedule to show and
  // prints "not enough runs".
  if (n >= 4) m.Usual = kHour;
  return m;
}

// A fixed reading time keeps the expected pages constant. It lies almost 45 hours after the last
// hourly run, yet the plain machines still count as reporting: silence is taken from the Silent
// field, not worked out from this time.
const Time kRead = when("2025-03-05T10:00:00Z");

TEST_F(WitnessPage, StatesAndNotes) {
  struct {
    const char* name;
    // Changes a healthy five-run machine in place, or replaces it altogether as "seen once" does,
    // so a case names just what differs from OK.
    std::function<void(FleetTarget&)> set;
    const char* status;
    const char* cls;
    // The full list in order. A machine can earn several notes but has one state: when restarted
    // and silent it reads "record wiped" and still carries the note on its silence second.
    std::vector<std::string> notes;
  } cases[] = {
      {"ok", [](FleetTarget&) {}, "OK", "ok", {}},
      {"restarted and silent", [](FleetTarget& m) { m.Restarted = true; m.Silent = 5 * kHour; },
       "record wiped", "alarm",
       {"run number restarted, so the record was wiped and a fresh baseline laid",
        "quiet for " + shortGap(5 * kHour) + ", having checked in about every hour before that"}},
      {"two binaries", [](FleetTarget& m) { m.Tools = {"00aa", "11bb"}; }, "binary changed", "alarm",
       {"the ravo binary changed between runs: 00aa then 11bb"}},
      {"one binary", [](FleetTarget& m) { m.Tools = {"00aa"}; }, "OK", "ok", {}},
      {"seen once", [](FleetTarget& m) { m = machine("t", 1); }, "seen once", "warn",
       {"installed and never seen again, or watched once"}},
      {"14 days", [](FleetTarget& m) { m.LongestGap = 14 * kDay; }, "long gap", "warn",
       {"went " + shortGap(14 * kDay) + " without a check at the longest"}},
      {"just under 14 days", [](FleetTarget& m) { m.LongestGap = 14 * kDay - 1; }, "OK", "ok", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no change leaks into the next. The two 14-day cases pin the
    // limit as inclusive: exactly 14 days is a long gap, one nanosecond less is OK.
    FleetTarget m = machine("t", 5);
    c.set(m);
    EXPECT_EQ(fleetStatus(m), c.status);
    EXPECT_EQ(fleetClass(m), c.cls);
    EXPECT_EQ(fleetNotes(m), c.notes);
  }
}

TEST_F(WitnessPage, VerdictBox) {
  FleetTarget flagged = machine("b", 5);
  // Flags on the latest run alone make up the sum in the box: 0 from machine a and 2 from b give
  // "2 things". Flags move the box from quiet to hold without changing its heading, while a
  // machine seen once makes it loud.
  flagged.Runs.back().N = 2;
  struct {
    const char* name;
    std::vector<FleetTarget> machines;
    std::string box;
  } cases[] = {
      {"quiet", {machine("a", 5), machine("b", 4)},
       "<div class=\"verdict quiet\">\n<h2>All reporting</h2>\n<p>Every machine is checking in on its own schedule, "
       "and none flagged anything at its last check.</p>\n</div>\n"},
      {"hold", {machine("a", 5), flagged},
       "<div class=\"verdict hold\">\n<h2>All reporting</h2>\n<p>Every machine is checking in on its own schedule. "
       "Between them they flagged 2 things at their last check. Open that machine&#39;s own report to see "
       "what.</p>\n</div>\n"},
      {"loud", {machine("a", 5), machine("b", 1), machine("c", 6)},
       "<div class=\"verdict loud\">\n<h2>Read this</h2>\n<p>1 of 3 machine needs attention. This page says whether "
       "each machine kept checking, never whether it is clean.</p>\n</div>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(has(fleetPageHTML("/w", c.machines, kRead), c.box));
  }
}

TEST_F(WitnessPage, TableFactsAndNaming) {
  FleetTarget named = machine("abc123", 5, "Office laptop");
  // This one flag feeds both the total in the facts list and the warn style of the machine's own
  // cell.
  named.Runs.back().N = 1;
  // Two runs are too few for a usual interval, and the empty name makes the tag stand in for it.
  FleetTarget few = machine("def456", 2);
  std::string page = fleetPageHTML("/srv/w", {named, few}, kRead);
  // The checks are summed over the machines, 5 + 2 = 7.
  EXPECT_TRUE(has(page, "<dt>Folder</dt><dd class=\"mono\">/srv/w</dd>\n<dt>Read</dt><dd>5 March 2025 at 10:00 UTC</dd>\n"
                        "<dt>Machines</dt><dd>2</dd>\n<dt>Checks recorded</dt><dd>7</dd>\n"
                        "<dt>Flagged at last check</dt><dd>1</dd>\n<dt>Tool</dt><dd>ravo 0.2.0</dd>\n</dl>\n"));
  EXPECT_TRUE(has(page, "<h2>Machines <span class=\"count\">2</span></h2>\n"));
  // The last check is shown at the machine's own offset, 14:05 and not 13:05 UTC, although the
  // reading time above is in UTC. The gap text goes through shortGap and htmlEscape here too, so
  // its wording is not pinned by this test.
  EXPECT_TRUE(has(page, "<tr>\n<td class=\"who\"><span class=\"name\">Office laptop</span><span class=\"tag\">abc123"
                        "</span></td>\n<td class=\"num\" data-h=\"checks\">5</td>\n<td class=\"num\" data-h=\"every\">" +
                            htmlEscape(shortGap(kHour)) +
                            "</td>\n<td class=\"num\" data-h=\"last seen\">3 Mar 14:05</td>\n"
                            "<td class=\"num warn\" data-h=\"flagged\">1</td>\n<td class=\"stat\" data-h=\"state\">"
                            "<span class=\"ok\">OK</span></td>\n</tr>\n"))
      << page;
  // Without a name the tag moves into the name span and the separate tag span is left out.
  EXPECT_TRUE(has(page, "<td class=\"who\"><span class=\"name\">def456</span></td>\n"));
  EXPECT_TRUE(has(page, "<td class=\"num dim\" data-h=\"every\">not enough runs</td>\n"));
  EXPECT_TRUE(has(page, "<td class=\"num dim\" data-h=\"flagged\">0</td>\n"));
  // A single named machine is enough to drop the section, even though def456 has no name.
  EXPECT_FALSE(has(page, "Naming these")) << "one machine has a name";

  // No names: three example lines, and a fourth ending in "..." for more.
  for (int n : {3, 5}) {
    std::vector<FleetTarget> ms;
    for (int i = 0; i < n; ++i) ms.push_back(machine("t" + std::to_string(i), 4));
    page = fleetPageHTML("/w", ms, kRead);
    std::string pre = "<pre>t0  build-agent-1\nt1  build-agent-2\nt2  build-agent-3\n";
    // With five machines the fourth line stands for the rest. The closing tag expected right after
    // it proves that t4 is not listed.
    if (n > 3) pre += "t3  ...\n";
    EXPECT_TRUE(has(page, "<h2>Naming these</h2>\n")) << n;
    EXPECT_TRUE(has(page, pre + "</pre>\n")) << page;
  }
}

TEST_F(WitnessPage, HostileNamesAndTheDataBlock) {
  // Holds each character that matters to HTML text, a quoted attribute or a script element,
  // including a closing tag that could end the data block early.
  const std::string evil = "<img src=x onerror=alert(1)>\"></script><script>&'";
  FleetTarget m = machine("abc", 5, evil);
  m.Restarted = true;
  // Three days and 2.5 seconds: the block must give 259202, so the half second is dropped, not
  // rounded up.
  m.Silent = 3 * kDay + 5 * kSec / 2;
  FleetTarget once = machine("def", 1);
  // The state stays "seen once" in spite of these flags, which appear in their own field.
  once.Runs[0].N = 3;
  once.Runs[0].Tool = "0123456789abcdef";
  const std::string page = fleetPageHTML("/w</script>", {m, once}, kRead);
  EXPECT_FALSE(has(page, "<img"));
  // The one script element allowed is the data block itself. Both the name and the folder carry a
  // closing tag, so a copy left raw in either would raise these counts.
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_TRUE(has(page, "<span class=\"name\">&lt;img src=x onerror=alert(1)&gt;&#34;&gt;&lt;/script&gt;&lt;script&gt;"
                        "&amp;&#39;</span>"));

  auto block = fleetJSONBlock("/w</script>", kRead, {m, once});
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(has(page, "<script type=\"application/json\" id=\"ravo-fleet\">\n" + *block + "\n</script>\n"));
  // Inside a script element HTML entities are not decoded, so the block uses JSON escapes for
  // angle brackets and ampersands. A JSON parser turns them back into the original characters.
  EXPECT_TRUE(has(*block, "\"name\": \"\\u003cimg src=x onerror=alert(1)\\u003e\\\"\\u003e\\u003c/script\\u003e"
                          "\\u003cscript\\u003e\\u0026'\""));
  // The page adds the newline before the closing tag, so the block must not end in one of its own.
  EXPECT_NE(block->back(), '\n');
  const std::string notes = "[\n        \"run number restarted, so the record was wiped and a fresh baseline laid\",\n"
                            "        \"quiet for " + shortGap(m.Silent) + ", having checked in about every hour"
                            " before that\"\n      ]";
  // Pins key order and indentation as well as values. The second machine has no name, usual gap or
  // silence, and those keys are left out instead of being written as empty or zero.
  EXPECT_EQ(*block, "{\n  \"format\": \"ravo-fleet\",\n  \"format_version\": 1,\n  \"tool\": \"ravo 0.2.0\",\n"
                    "  \"folder\": \"/w\\u003c/script\\u003e\",\n  \"read_at\": \"2025-03-05T10:00:00Z\",\n"
                    "  \"machines\": [\n    {\n      \"tag\": \"abc\",\n      \"name\": \"\\u003cimg src=x onerror=alert(1)"
                    "\\u003e\\\"\\u003e\\u003c/script\\u003e\\u003cscript\\u003e\\u0026'\",\n      \"checks\": 5,\n"
                    "      \"usual_gap_seconds\": 3600,\n      \"silent_for_seconds\": 259202,\n"
                    "      \"last_seen\": \"2025-03-03T14:05:00+01:00\",\n      \"last_run_number\": 5,\n"
                    "      \"flagged_at_last_check\": 0,\n      \"status\": \"record wiped\",\n      \"notes\": " +
                        notes +
                        "\n    },\n    {\n      \"tag\": \"def\",\n      \"checks\": 1,\n"
                        "      \"last_seen\": \"2025-03-03T14:05:00+01:00\",\n      \"last_run_number\": 1,\n"
                        "      \"flagged_at_last_check\": 3,\n      \"status\": \"seen once\",\n"
                        "      \"notes\": [\n        \"installed and never seen again, or watched once\"\n      ]\n"
                        "    }\n  ]\n}");

  // Python's json reads the block as the page holds it.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  testutil::TempDir dir;
  // Takes the reading time as an argument, unlike writeFleetHTML, so the file holds the same page
  // as the string above.
  ASSERT_TRUE(writeFleetHTMLAt(dir.path("w.html"), "/w</script>", {m, once}, kRead).ok());
  // The pattern stops at the first closing script tag, as a browser would. A raw one in the folder
  // or name would cut the JSON short, and a failed parse or assert gives a nonzero exit status.
  const std::string py =
      "import json,re,sys\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "b=re.search(r'<script type=\"application/json\" id=\"ravo-fleet\">\\n(.*?)\\n</script>',t,re.S).group(1)\n"
      "d=json.loads(b)\n"
      "assert d['folder']=='/w</script>',d['folder']\n"
      "assert d['machines'][0]['name']==sys.argv[2],d['machines'][0]['name']\n"
      "assert [m['status'] for m in d['machines']]==['record wiped','seen once']\n"
      "assert 'usual_gap_seconds' not in d['machines'][1]\n";
  dir.write("check.py", py);
  // The name is passed in single quotes for the shell, so its own apostrophe is written as a
  // closing quote, an escaped apostrophe and a reopening quote. Python then receives exactly the
  // string in evil.
  EXPECT_EQ(std::system(("python3 " + dir.path("check.py") + " " + dir.path("w.html") + " '" + "<img src=x onerror=alert(1)>\"></script><script>&'\\''" + "'").c_str()), 0);
}

TEST_F(WitnessPage, WriteModeAndErrors) {
  testutil::TempDir dir;
  // The umask belongs to the whole process and can strip bits from a new file's mode. Setting 022
  // makes 0644 reachable whatever the caller's umask, and the old value is put back afterwards.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(writeFleetHTML(dir.path("w.html"), "/w", {machine("a", 4)}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("w.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old);
  // The folder "gone" is never created, so the write must fail, and the error must name the path
  // asked for.
  auto st2 = writeFleetHTML(dir.path("gone/w.html"), "/w", {machine("a", 4)});
  ASSERT_FALSE(st2.ok());
  EXPECT_TRUE(has(st2.error().what(), dir.path("gone/w.html"))) << st2.error().what();
}

}  // namespace
}  // namespace ravo::cmd
