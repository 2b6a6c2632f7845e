// Machine states, bands, same-change groups and spans in words.
#include "fleet/review.h"
#include "fleet/state.h"
#include "fleettest.h"
#include "util/hash.h"

namespace ravo::fleet {
namespace {

// The hash and capabilities come first here because the tests vary them most, while Finding itself
// starts with the path.
Finding finding(const std::string& sha, std::vector<std::string> powers, const std::string& path = "p",
                const std::string& app = "") {
  return Finding{path, std::move(powers), sha, app, "", "", "", 0, nullptr};
}

std::shared_ptr<const Review> review(const char* verdict) {
  auto r = std::make_shared<Review>();
  r->verdict = verdict;
  return r;
}

// Many rows set a weaker condition beside the expected one, so the table also fixes the
// precedence: retired over gained, denied over dark, gained over broken, broken over dark.
TEST(State, StateOfTable) {
  Finding cleared = finding("a", {"exec"});
  cleared.review = review("cleared");
  Finding confirmed = finding("b", {"exec"});
  confirmed.review = review("confirmed");
  // The two dark rows differ in Runs: with none the machine never checked in. Setup findings let a
  // machine count as monitored once all of them are cleared; a confirmed or unreviewed one among
  // them still needs review.
  struct {
    const char* name;
    std::function<void(Machine&)> set;
    const char* key;
  } cases[] = {
      {"retired wins over gained", [](Machine& m) { m.Retired = true; m.Gained = {finding("a", {"x"})}; }, "retired"},
      {"dark with denied", [](Machine& m) { m.Dark = true; m.Runs = 2; m.Denied = {finding("a", {"x"})}; }, "denied"},
      {"gained", [](Machine& m) { m.Gained = {finding("a", {"x"})}; m.Broken = {"x"}; }, "gained"},
      {"broken", [](Machine& m) { m.Broken = {"x"}; m.Dark = true; }, "broken"},
      {"dark", [](Machine& m) { m.Dark = true; m.Runs = 1; }, "dark"},
      {"dark without runs", [](Machine& m) { m.Dark = true; }, "never_checked_in"},
      {"incomplete", [](Machine& m) { m.Incomplete = {"/a"}; m.Runs = 1; }, "coverage_incomplete"},
      {"all setup cleared", [&](Machine& m) { m.Setup = {cleared}; m.Runs = 1; }, "monitoring"},
      {"a confirmed one", [&](Machine& m) { m.Setup = {cleared, confirmed}; m.Runs = 1; }, "needs_review"},
      {"an unreviewed one", [&](Machine& m) { m.Setup = {cleared, finding("c", {"x"})}; m.Runs = 1; }, "needs_review"},
      {"first look, no setup", [](Machine& m) { m.Verdict = "first look"; m.Runs = 1; }, "needs_review"},
      {"runs", [](Machine& m) { m.Runs = 1; m.Verdict = "quiet"; }, "monitoring"},
      {"nothing yet", [](Machine&) {}, "installed"},
  };
  for (const auto& c : cases) {
    Machine m;
    c.set(m);
    EXPECT_EQ(stateOf(m).Key, c.key) << c.name;
  }
}

TEST(State, BandsInOrderWithTheDarkSentence) {
  Fleet empty;
  auto b = bands(empty);
  // An empty fleet still gets all ten bands, so a band can be addressed by its position, as the
  // checks below do with 3 for dark and 5 for installed.
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[3].Title, "went dark");
  EXPECT_EQ(b[3].Why, "");
  EXPECT_EQ(b[5].Title, "installed, no receipt yet");
  EXPECT_EQ(b[6].Why, "The walk did not finish. No verdict for these folders.");
  EXPECT_FALSE(b[8].Loud);
  Fleet f;
  Machine denied;
  denied.ID = "d";
  denied.Dark = true;
  denied.Denied = {finding("a", {"x"})};
  // The copy keeps Dark set, so both machines are dark as well as having findings.
  Machine gained = denied;
  gained.ID = "g";
  gained.Denied.clear();
  gained.Gained = {finding("a", {"x"})};
  Machine fresh;
  fresh.ID = "i";
  f.Machines = {denied, gained, fresh};
  b = bands(f);
  // Both dark machines sit in the bands of their findings. The dark band does not repeat them but
  // says how many there are, here 2.
  EXPECT_EQ(b[3].Why, "2 more went dark too, listed above under what they found.");
  ASSERT_EQ(b[0].Machines.size(), 1u);
  EXPECT_EQ(b[0].Machines[0]->ID, "d");
  ASSERT_EQ(b[5].Machines.size(), 1u);
  EXPECT_EQ(b[5].Machines[0]->ID, "i");
}

TEST(State, GroupsKeysAndLookup) {
  const std::string sha(64, 'e');
  auto machine = [](const char* id, const char* name) {
    Machine m;
    m.ID = id;
    m.Name = name;
    return m;
  };
  Machine a = machine("a", "alpha"), b = machine("b", ""), c = machine("c", "gamma"), d = machine("d", "delta"),
          e = machine("e", "eps"), none = machine("n", "none");
  // a and b list the same capabilities in different order. They must share a group, so the key is
  // built from a sorted copy.
  a.Gained = {finding(sha, {"fetch", "exec"})};
  b.Gained = {finding(sha, {"exec", "fetch"})};
  b.Setup = {finding("x", {"exec"})};  // keyed by its gained findings only
  // The same file and capabilities as a and b, but found at setup. The key starts with "setup"
  // instead of "change", which keeps c in a group of its own.
  c.Setup = {finding(sha, {"exec", "fetch"})};
  // Without a hash, d and e can be matched by path and app alone, so their group is not exact.
  d.Gained = {finding("", {"exec"}, "/opt/x", "App")};
  e.Gained = {finding("", {"exec"}, "/opt/x", "App")};
  std::vector<Machine> ms = {a, none, b, c, d, e, machine("n2", "")};
  auto groups = groupChanges(ms);
  // Groups follow first appearance: a with b, none, c, d with e, n2. The two machines without
  // findings are not merged, although both have an empty key.
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0].Machines.size(), 2u);
  EXPECT_TRUE(groups[0].Exact);
  EXPECT_EQ(groups[0].Key, Sha256Hex("change:h:" + sha + "|exec,fetch"));
  EXPECT_EQ(groups[0].ID, groups[0].Key.substr(0, 8));
  EXPECT_EQ(groups[1].Key, "") << "a machine without findings stands alone";
  EXPECT_EQ(groups[2].Key, Sha256Hex("setup:h:" + sha + "|exec,fetch"));
  EXPECT_FALSE(groups[3].Exact);
  EXPECT_EQ(groups[3].Machines.size(), 2u);
  EXPECT_EQ(groups[0].sameLine(), "2 machines found the same file and the same capabilities");
  EXPECT_EQ(groups[2].sameLine(), "1 machine hold existing software with the same file and the same capabilities");
  EXPECT_EQ(groups[3].sameLine(), "2 machines found the same path and the same capabilities, matched by name");
  EXPECT_EQ(groups[0].names(1), "alpha and 1 more");
  // b has no name, so its id stands in.
  EXPECT_EQ(groups[0].names(5), "alpha, b");
  EXPECT_EQ(a.Gained[0].powers->front(), "fetch") << "the finding's own list is not reordered";

  Fleet f;
  f.Machines = ms;
  // Typed text is trimmed, ignores case and may be any prefix of a key. An empty entry finds
  // nothing, although it would be a prefix of every key.
  struct {
    std::string typed;
    std::string key;
  } finds[] = {
      {"  " + groups[0].ID + " ", groups[0].Key},
      {[&] { std::string u = groups[2].Key.substr(0, 3); for (auto& ch : u) ch = static_cast<char>(std::toupper(ch)); return u; }(),
       [&] {
         // Three hex digits may also begin an earlier group's key, so the expected key is worked
         // out as the first match in group order.
         for (const auto& g : groups)
           if (!g.Key.empty() && g.Key.compare(0, 3, groups[2].Key.substr(0, 3)) == 0) return g.Key;
         return std::string();
       }()},
      {groups[3].Key, groups[3].Key},
      {"", ""},
      {"zz", ""},
  };
  for (const auto& c : finds) {
    auto g = findGroup(f, c.typed);
    EXPECT_EQ(g ? g->Key : std::string(), c.key) << c.typed;
  }
}

// Spans are cut down, not rounded: 59 minutes 59 seconds stays 59 minutes, and 71 hours is 2 days.
// Hours run up to 47 and days begin at 48 hours. Zero and negative spans are no time, while 30
// seconds is 0 minutes.
TEST(State, Roughly) {
  const int64_t m = 60LL * 1000000000LL;
  struct {
    int64_t ns;
    const char* text;
  } cases[] = {{0, "no time"},          {-5, "no time"},        {59 * m + 59 * 1000000000LL, "59 minutes"},
               {30 * 1000000000LL, "0 minutes"}, {m, "1 minute"}, {60 * m, "1 hour"},
               {47 * kHour + 59 * m, "47 hours"}, {48 * kHour, "2 days"}, {71 * kHour, "2 days"}};
  for (const auto& c : cases) EXPECT_EQ(roughly(c.ns), c.text);
}

}  // namespace
}  // namespace ravo::fleet
