// The fleet's CSV export: cells quoted and neutralised for spreadsheets,
// the whole file of a small fleet, and `ravo fleet F --export` read back by
// Python's csv module, including names and paths chosen to break it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/fleet/views.h"
#include "fleet/read.h"
#include "fleetview.h"

namespace ravo::fleetview {
namespace {

// Two rules meet here. Commas, quotes, line breaks and leading spaces force quoting, with inner
// quotes doubled. A first character of =, +, -, @, tab or carriage return also gets an apostrophe,
// which goes inside the quotes. Position matters: "a=b" passes unchanged.
TEST(CsvCell, QuotingAndFormulas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rin", "\"cr\rin\""},
      {" lead", "\" lead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"=1+1", "\"'=1+1\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"=\"a\",b", "\"'=\"\"a\"\",b\""},
      {"a=b", "a=b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cmd::csvCell(in), want) << in;
}

fleet::Finding finding(const std::string& path, const std::string& sha, std::vector<std::string> powers,
                       const std::string& app = "") {
  fleet::Finding f;
  f.path = path;
  f.sha256 = sha;
  f.powers = std::move(powers);
  f.app = app;
  return f;
}

// Takes its own copy, so the caller's finding keeps its count. The expected text comes from the
// same function the export relies on, so these tests pin where the review text goes, not its
// wording.
std::string reviewOf(fleet::Finding f, int64_t same) {
  f.sameBytes = same;
  return cmd::findingReviewText(f);
}

TEST(FleetCSV, WholeFileOfASmallFleet) {
  testutil::TempDir dir;
  const std::string sha = std::string(64, 'a');
  fleet::Fleet f;
  fleet::Machine a;
  a.ID = "a-01";
  a.Name = "alpha";
  a.Every = 24 * kHr;
  a.Runs = 2;
  // Written as 2026-03-01T08:00:00Z: the two-hour offset is taken off and the half second dropped.
  a.LastSeen = *ParseRFC3339("2026-03-01T10:00:00.5+02:00");
  a.Watched = "/srv; /opt";
  // The comma in the first path forces quotes round the whole findings cell. The second finding
  // has no app, so the software cell is just "Tool".
  a.Gained = {finding("/srv/x,y", sha, {"exec", "fetch"}, "Tool"), finding("/srv/z", "", {"url"})};
  a.Gained[0].sameBytes = 2;
  a.InviteKnown = true;
  a.Invited = true;
  a.Acked = true;
  a.AckedBy = "ann";
  // Copied with its gains intact, so a and b fall into one change and their rows must carry the
  // same id.
  fleet::Machine b = a;
  b.ID = "b-01";
  b.Name = "";
  // Invited is still true from the copy, but the cell reads "unknown" because InviteKnown decides
  // first.
  b.InviteKnown = false;
  b.Acked = false;
  b.AckedBy = "";
  // Damage to the log goes to the notes, joined by "; ", and leaves the state and the covered
  // column as they are for a.
  b.Broken = {"line 3 was written twice", "lines 5 to 6 are missing"};
  fleet::Machine c;
  c.ID = "c-01";
  c.Name = " spaced";
  c.Every = 90 * kMin;
  // Dark with no runs gives "never checked in" and an empty last_seen. The 50 hours of silence are
  // written as "2 days", and the leading space in the name forces quotes.
  c.Dark = true;
  c.Silent = 50 * kHr;
  c.InviteKnown = true;
  fleet::Machine d;
  d.ID = "d-01";
  d.Name = "old";
  d.Every = 24 * kHr;
  d.Retired = true;
  d.RetiredBy = "bob";
  f.Machines = {a, b, c, d};
  // Machines a and b hold the only gains, so the first group is theirs. Its id is computed here
  // and not written out, with just the length of eight checked.
  const std::string id = fleet::groupChanges(f.Machines)[0].ID;
  ASSERT_EQ(id.size(), 8u);

  ASSERT_TRUE(cmd::writeFleetCSV(dir.path("f.csv"), f).ok());
  const std::string findings = "/srv/x,y (exec fetch) " + reviewOf(a.Gained[0], 2) + "; /srv/z (url) " +
                               reviewOf(a.Gained[1], 0);
  const std::string expect =
      "machine,id,covered,state,state_key,change,last_seen,checks_every,quiet_for,watching,receipts,invited,"
      "acknowledged,acknowledged_by,software,findings,notes\n"
      "alpha,a-01,yes,gained a capability,gained," + id + ",2026-03-01T08:00:00Z,24h0m0s,,/srv; /opt,2,yes,yes,ann,"
      "Tool,\"" + findings + "\",\n"
      ",b-01,yes,gained a capability,gained," + id + ",2026-03-01T08:00:00Z,24h0m0s,,/srv; /opt,2,unknown,no,,"
      "Tool,\"" + findings + "\",line 3 was written twice; lines 5 to 6 are missing\n"
      "\" spaced\",c-01,no,never checked in,never_checked_in,,,1h30m0s,2 days,,0,no,no,,,,\n"
      "old,d-01,retired,retired,retired,,,24h0m0s,,,0,unknown,no,,,,\n";
  EXPECT_EQ(testutil::readFile(dir.path("f.csv")), expect);

  // An empty fleet is the header alone; an existing file is emptied first.
  ASSERT_TRUE(cmd::writeFleetCSV(dir.path("f.csv"), fleet::Fleet{}).ok());
  // The expected text up to and including its first newline is the header row.
  EXPECT_EQ(testutil::readFile(dir.path("f.csv")), expect.substr(0, expect.find('\n') + 1));
}

TEST(FleetCSV, RefusesWhatItCannotWrite) {
  testutil::TempDir dir;
  // A dangling link: if the writer followed it, the target would be created, which the lstat below
  // would notice.
  ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(), dir.path("link.csv").c_str()), 0);
  auto st = cmd::writeFleetCSV(dir.path("link.csv"), fleet::Fleet{});
  ASSERT_FALSE(st.ok());
  struct stat s {};
  EXPECT_NE(::lstat(dir.path("elsewhere").c_str(), &s), 0) << "the link was followed";
  st = cmd::writeFleetCSV(dir.path("no/such/folder.csv"), fleet::Fleet{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "open " + dir.path("no/such/folder.csv") + ": no such file or directory");
}

// Reads two hex digits per byte, so "6162" gives "ab". An empty string gives an empty field, and
// an odd last digit is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The rows Python's csv module reads from a file, each field as it came back.
std::vector<std::vector<std::string>> pythonRows(const std::string& file) {
  // Each field is printed as hex, so line breaks and spaces inside it cannot be confused with the
  // separators read back below. The script uses only single quotes because the shell gets it in
  // double quotes. Opening with newline='' leaves line endings to the csv module.
  const std::string script =
      "import csv,sys\n"
      "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
      "    print(' '.join(['#'] + [f.encode('utf-8').hex() for f in row]))\n";
  FILE* p = ::popen(("python3 -c \"" + script + "\" '" + file + "'").c_str(), "r");
  std::vector<std::vector<std::string>> rows;
  if (!p) return rows;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields;
    // Skips the "# " that starts each printed row.
    size_t at = 2;
    // The <= keeps an empty last field: for "# 61 " the second pass starts at 5, the line's
    // length, and adds "". A row without fields prints a bare "#", which the length check turns
    // into an empty list.
    while (at <= line.size() && line.size() > 1) {
      size_t sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      fields.push_back(unhex(line.substr(at, sp - at)));
      at = sp + 1;
    }
    rows.push_back(fields);
  }
  ::pclose(p);
  return rows;
}

TEST(FleetExport, HostileNamesAndPathsComeBackNeutralisedAndWhole) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  testutil::TempDir dir;
  const std::string receipts = dir.path("shared");
  SignedFleet sf(receipts);
  struct Hostile {
    std::string name, path;
  };
  const std::vector<Hostile> hostile = {
      {"=HYPERLINK(\"http://x.example\",\"y\")", "=cmd|' /C calc'!A0"},
      {"+1+1", "/srv/a,b"},
      {"-2+3", "/srv/say \"hi\""},
      {"@SUM(A1)", "/srv/two\nlines"},
      {"\tTabbed", "\t/srv/tab"},
      {"comma, name", "+/srv/plus"},
      {"quote \"q\"", "-/srv/minus"},
      {"line\nfeed", "@/srv/at"},
  };
  for (size_t i = 0; i < hostile.size(); ++i) {
    fleet::Endpoint ep = sf.machine(fmt::format("m{:02d}", i), hostile[i].name);
    sf.enrol(ep, ago(3 * kHr));
    fleet::RunBody b = SignedFleet::body("/srv", "gained");
    // The hash is the number i + 1 padded to 64 digits, different for each machine, so no two
    // findings share their bytes. The hostile name doubles as the app to reach the software column
    // too.
    b.gained = {finding(hostile[i].path, fmt::format("{:064x}", i + 1), {"exec"}, hostile[i].name)};
    sf.run(ep, ago(kHr), b);
  }
  const std::string file = dir.path("fleet.csv");
  Ran r = ravo({"fleet", "--export", file, receipts});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  export written to " + file + "\n"), std::string::npos) << r.out;

  // The expected value after CSV parsing: the quotes are gone but the apostrophe remains part of
  // the field, so "+1+1" comes back as "'+1+1".
  auto neutral = [](const std::string& s) {
    return !s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos ? "'" + s : s;
  };
  auto rows = pythonRows(file);
  // One row per machine plus the header, so line breaks within names and paths have not split a
  // row.
  ASSERT_EQ(rows.size(), hostile.size() + 1);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 17u);
  EXPECT_EQ(rows[0][0], "machine");
  EXPECT_EQ(rows[0][16], "notes");
  for (size_t i = 0; i < hostile.size(); ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 17u);
    fleet::Finding f = finding(hostile[i].path, fmt::format("{:064x}", i + 1), {"exec"});
    EXPECT_EQ(row[0], neutral(hostile[i].name)) << i;
    EXPECT_EQ(row[1], fmt::format("m{:02d}", i));
    EXPECT_EQ(row[4], "gained");
    // Counts the single run; the enrolment line is not included.
    EXPECT_EQ(row[10], "1");
    EXPECT_EQ(row[11], "unknown");
    EXPECT_EQ(row[14], neutral(hostile[i].name)) << i;
    // The path opens the cell, so its first character decides: "=cmd" gains an apostrophe, while
    // "/srv/a,b" comes back as it was. The count of 1 means no other copy of the same bytes.
    EXPECT_EQ(row[15], neutral(hostile[i].path + " (exec) " + reviewOf(f, 1))) << i;
  }
}

TEST(FleetExport, AFullDiskEndsWithExitTwo) {
  struct stat st {};
  // On Linux this device opens normally and fails writes with "no space left on device", which
  // brings about a full disk without filling one.
  if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  testutil::TempDir dir;
  const std::string receipts = dir.path("shared");
  SignedFleet sf(receipts);
  sf.quietMachine("web-01", "web-01", ago(3 * kHr), {ago(kHr)});
  Ran r = ravo({"fleet", receipts, "--export", "/dev/full"});
  EXPECT_EQ(r.code, 2);
  // The terminal report is out before the export fails.
  EXPECT_NE(r.out.find("1 enrolled"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("export written"), std::string::npos) << r.out;
  // The whole of standard error is compared, so the failure is reported once and nothing else is
  // printed there.
  EXPECT_EQ(r.err, "ravo: write /dev/full: no space left on device\n");
}

}  // namespace
}  // namespace ravo::fleetview
