// Both fleet pages in headless Chromium (tests/fleetpage/pages_browser.py,
// run by Debian's own python3, which has python3-selenium):
// hostile names run nothing, the scripts work when clicked through Selenium,
// nothing is loaded, and the data block reads back. Skipped when Chromium,
// its driver or python3-selenium is missing.
//
// With RAVO_FLEET_PAGES_OUT set to a folder, the pages and screenshots of
// them are left there for a person to look at.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/fleet/views.h"
#include "fleetpage/pagetest.h"
#include "testutil/tempdir.h"
#include "util/json.h"

namespace ravo::cmd {
namespace {

using pagetest::finding;
using pagetest::when;

class PagesBrowser : public pagetest::PageTest {};

// Each would set the mark the browser check looks for, if it ever ran.
const std::vector<std::string> kHostile = {
    "<img src=x onerror=\"document.documentElement.setAttribute('data-pwned','1')\">",
    "\"><script>window.pwned=1</script>",
    "</script><script>document.title='pwned'</script>",
};

fleet::Machine machine(const std::string& id, const std::string& name) {
  fleet::Machine m;
  m.ID = id;
  m.Name = name;
  m.Runs = 4;
  m.Verdict = "quiet";
  m.LastSeen = when("2025-03-05T14:07:00Z");
  m.Every = fleet::kHour;
  return m;
}

TEST_F(PagesBrowser, HostileNamesClicksAndDataBlock) {
  const int have = std::system(
      "command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1 && "
      "/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1");
  if (have != 0) GTEST_SKIP() << "chromium, chromedriver or python3-selenium is not installed";
  testutil::TempDir dir;

  // The snapshot page: hostile machines with findings, a quiet one, a retired
  // one and two that found the same change.
  fleet::Fleet f;
  f.Team.name = kHostile[2];
  f.Read = when("2025-03-05T14:07:00Z");
  for (size_t i = 0; i < kHostile.size(); ++i) {
    fleet::Machine m = machine("h" + std::to_string(i), kHostile[i]);
    m.Watched = kHostile[(i + 1) % kHostile.size()];
    m.Gained = {finding(kHostile[i], {"exec", "fetch"}, kHostile[(i + 2) % kHostile.size()])};
    m.Broken = {kHostile[i]};
    f.Machines.push_back(m);
  }
  f.Machines.push_back(machine("q", "quiet-box"));
  fleet::Machine retired = machine("r", "retired-box");
  retired.Retired = true;
  f.Machines.push_back(retired);
  for (const char* id : {"s1", "s2"}) {
    fleet::Machine m = machine(id, id);
    m.Setup = {finding("/usr/bin/same", {"exec"}, "", "", std::string(64, 'a'))};
    f.Machines.push_back(m);
  }
  f.Enrolled = 6;
  ASSERT_TRUE(writeSignedFleetHTML(dir.path("fleet.html"), f, kHostile[0]).ok());

  // The witness-folder page with the hostile texts as names.
  std::vector<FleetTarget> targets;
  for (size_t i = 0; i < kHostile.size(); ++i) {
    FleetTarget t;
    t.Tag = "abc" + std::to_string(i);
    t.Name = kHostile[i];
    for (int h = 1; h <= 2; ++h) t.Runs.push_back(FleetRun{when("2025-03-0" + std::to_string(h) + "T10:00:00Z"), h, "", 1});
    targets.push_back(t);
  }
  const Time read = when("2025-03-05T14:07:00Z");
  ASSERT_TRUE(writeFleetHTMLAt(dir.path("witness.html"), kHostile[1], targets, read).ok());
  dir.write("witness.json", *fleetJSONBlock(kHostile[1], read, targets));

  const char* out = std::getenv("RAVO_FLEET_PAGES_OUT");
  json::Writer spec;
  spec.BeginObject();
  spec.Key("signed");
  spec.String(dir.path("fleet.html"));
  spec.Key("witness");
  spec.String(dir.path("witness.html"));
  spec.Key("witness_json");
  spec.String(dir.path("witness.json"));
  spec.Key("names");
  spec.BeginArray();
  for (const auto& h : kHostile) spec.String(h);
  spec.EndArray();
  spec.Key("retired");
  spec.String("retired-box");
  spec.Key("search");
  spec.String("QUIET-b");
  spec.Key("search_finds");
  spec.String("quiet-box");
  spec.Key("buttons");
  spec.Int(0);  // no report form is published
  spec.Key("shots");
  spec.String(out ? out : "");
  spec.EndObject();
  dir.write("spec.json", spec.str());

  const std::string script = std::string(RAVO_SOURCE_DIR) + "/tests/fleetpage/pages_browser.py";
  const int rc = std::system(("/usr/bin/python3 " + script + " " + dir.path("spec.json")).c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "a browser tool is missing";
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  if (out) {
    for (const char* p : {"fleet.html", "witness.html"})
      std::filesystem::copy_file(dir.path(p), std::string(out) + "/" + p,
                                 std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace ravo::cmd
