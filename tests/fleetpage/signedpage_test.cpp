// The fleet snapshot page as text: the lead sentence, the cards and their
// classes, the same-change card, the notes, escaping of every text from the
// fleet, the report payload and its 12,000-character limit, and the write.
// The browser's view of the same page is in pages_browser_test.cpp.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "cmd/console/ui.h"
#include "cmd/fleet/views.h"
#include "cmd/report/reporthtml.h"
#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/fleet.h"
#include "fleet/fleettest.h"
#include "fleet/review.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "fleetpage/pagetest.h"
#include "testutil/tempdir.h"

namespace ravo::cmd {
namespace {

using fleet::Finding;
using fleet::Machine;
using pagetest::count;
using pagetest::finding;
using pagetest::has;
using pagetest::when;

// Builds fleets in memory, renders them to strings and looks for exact pieces of HTML, so a change
// in wording, class or attribute order shows up here. Two helpers make a fleet that needs nobody,
// and a test then sets just the fields it is about. Another helper cuts one card out of the page,
// so that text from a different card cannot satisfy a check. The fixture sets UTC because the
// pages print local time. The last test takes the long way instead: it publishes a team, enrols
// and reports through the fleet library, reads the folder back and renders the result.
class SignedPage : public pagetest::PageTest {};

// The baseline that tests alter: it was last seen at the very moment fleetOf uses as the read
// time, so it is not late for its one-hour window. Without a name, the card is titled with the ID.
Machine quiet(const std::string& id, const std::string& name = "") {
  Machine m;
  m.ID = id;
  m.Name = name;
  m.Runs = 3;
  m.Verdict = "quiet";
  m.LastSeen = when("2025-03-05T14:07:00Z");
  m.Enrolled = when("2025-03-01T09:00:00Z");
  m.Every = fleet::kHour;
  return m;
}

// Enrolled leaves retired machines out, so a fleet of one retired machine has 0 enrolled and gets
// the "No machines enrolled yet" lead. The count has to come before the move, which empties ms.
fleet::Fleet fleetOf(std::vector<Machine> ms) {
  fleet::Fleet f;
  f.Team.name = "Ops";
  f.Read = when("2025-03-05T14:07:00Z");
  for (const auto& m : ms)
    if (!m.Retired) ++f.Enrolled;
  f.Machines = std::move(ms);
  return f;
}

// The text between the opening of the first element holding marker and its
// end tag.
std::string card(const std::string& page, const std::string& marker) {
  // Searches back from the marker for the opening tag and forward for the end tag, so the marker
  // must lie inside a card. The result starts with "<article", which lets attributes be checked
  // too. A marker that is not on the page gives an empty string, and the caller's check then
  // fails.
  size_t at = page.find(marker);
  if (at == std::string::npos) return {};
  size_t start = page.rfind("<article", at);
  size_t end = page.find("</article>", at);
  return page.substr(start, end - start);
}

TEST_F(SignedPage, LeadSentence) {
  Machine gained = quiet("g");
  gained.Gained = {finding("/opt/a", {"exec"})};
  Machine retired = quiet("r");
  retired.Retired = true;
  std::vector<Machine> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(quiet("m" + std::to_string(i)));
  // Different paths keep the three findings from counting as one shared change.
  for (int i = 0; i < 3; ++i) twelve[i].Gained = {finding("/opt/x" + std::to_string(i), {"exec"})};
  struct {
    const char* name;
    std::vector<Machine> machines;
    const char* lead;
    // Sections expected on the page, one for each state that occurs. Twelve machines with three
    // gained give 2: the gained band and the quiet one.
    size_t bands;
  } cases[] = {
      {"no machine", {}, "<p class=\"lead\">No machines enrolled yet.</p><p>Open Fleet management and choose Add "
                         "machines to create an invitation.</p>\n", 0},
      {"all retired", {retired}, "<p class=\"lead\">No machines enrolled yet.</p>", 1},
      {"one needs you", {gained}, "<p class=\"lead bad\">1 of 1 machine needs you.</p>\n", 1},
      {"three of twelve", twelve, "<p class=\"lead bad\">3 of 12 machines need you.</p>\n", 2},
      {"quiet", {quiet("q")},
       "<p class=\"lead good\">Nothing needs you. All 1 machines checked in inside their own window.</p>\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = signedFleetPageHTML(fleetOf(c.machines), "/srv/fleet");
    EXPECT_TRUE(has(page, c.lead)) << page;
    EXPECT_TRUE(has(page, "<input id=\"q\" type=\"search\""));
    EXPECT_TRUE(has(page, "<p id=\"empty\" class=\"empty\" hidden>No machine matches that.</p>\n"));
    EXPECT_TRUE(has(page, "<footer>\n<p><b>This is a snapshot, taken 5 March 2025, 14:07.</b>"));
    EXPECT_TRUE(has(page, "<p class=\"where\">/srv/fleet &middot; read 5 March 2025, 14:07</p>\n"));
    EXPECT_EQ(count(page, "<section class=\"band\""), c.bands);
  }
  // The retired band still holds the retired card, off and not loud.
  const std::string page = signedFleetPageHTML(fleetOf({retired}), "/f");
  // The lead counts no enrolled machine here, yet the card must not vanish with it.
  EXPECT_TRUE(has(page, "<section class=\"band\" data-band=\"retired\">\n<h2>Retired <span class=\"n\">1</span></h2>"));
  EXPECT_TRUE(has(card(page, "<h3>r</h3>"), "<article class=\"m\" data-loud=\"0\""));
  EXPECT_TRUE(has(card(page, "<h3>r</h3>"), "<span class=\"st off\">retired</span>"));
}

// Starts from the same quiet machine for each row and changes only what the row names. The rows
// also fix which state wins when two apply: a machine both retired and dark is shown as off, and
// one that is dark with no runs is bad, not the warn of a fresh install.
TEST_F(SignedPage, MachineCardClassesAndMeta) {
  auto cleared = std::make_shared<fleet::Review>();
  cleared->verdict = "cleared";
  Finding reviewed = finding("/usr/bin/tool", {"exec"});
  // The review on the finding is what turns a setup machine from warn to good; compare the
  // unreviewed row. The table's lambda holds this variable by reference, so it must stay in scope
  // while the rows run.
  reviewed.review = cleared;
  struct {
    const char* name;
    std::function<void(Machine&)> set;
    const char* cls;
    // Null means the row does not check the line of details.
    const char* meta;
  } cases[] = {
      {"monitoring", [](Machine&) {}, "good", "/srv · last seen 5 Mar 14:07"},
      {"installed", [](Machine& m) { m.Runs = 0; }, "warn", "/srv · enrolled 1 Mar · checks in every 1 hour"},
      {"never checked in", [](Machine& m) { m.Runs = 0; m.Dark = true; }, "bad",
       "/srv · enrolled 1 Mar · checks in every 1 hour"},
      {"dark", [](Machine& m) { m.Dark = true; }, "bad", "/srv · last seen 5 Mar 14:07 · checks in every 1 hour"},
      {"broken", [](Machine& m) { m.Broken = {"line 3 was written twice"}; }, "bad", nullptr},
      {"incomplete", [](Machine& m) { m.Incomplete = {"/srv"}; }, "warn", nullptr},
      {"first look", [](Machine& m) { m.Verdict = "first look"; }, "warn", nullptr},
      {"setup cleared", [&](Machine& m) { m.Setup = {reviewed}; }, "good", nullptr},
      {"setup unreviewed", [](Machine& m) { m.Setup = {finding("/usr/bin/x", {"exec"})}; }, "warn", nullptr},
      {"retired and dark", [](Machine& m) { m.Retired = true; m.Dark = true; }, "off", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = quiet("id-1", "web");
    m.Watched = "/srv";
    c.set(m);
    std::string el;
    writeMachineEl(el, m);
    // Loud follows from the class: bad and warn call for attention, good and off do not.
    const bool loud = std::string(c.cls) == "bad" || std::string(c.cls) == "warn";
    EXPECT_TRUE(has(el, std::string("<article class=\"m\" data-loud=\"") + (loud ? "1" : "0") + "\" data-s=\"web id-1 "));
    // The label is taken from stateOf and not written out, so this checks that card and state
    // agree, whatever the wording is.
    EXPECT_TRUE(has(el, std::string("<div class=\"hd\"><h3>web</h3><span class=\"st ") + c.cls + "\">" +
                            htmlEscape(fleet::stateOf(m).Label) + "</span></div>\n"))
        << el;
    if (c.meta) {
      EXPECT_TRUE(has(el, std::string("<p class=\"mt\">") + c.meta + "</p>\n")) << el;
    }
  }
}

TEST_F(SignedPage, FindingTitlesAndSearchText) {
  // The capital Ü shows that lower-casing for the search reaches beyond ASCII. In the search text
  // an unset piece still takes its blank: the script in /tmp has no application and no part, so
  // three blanks stand between its path and its capability.
  Machine m = quiet("id-1", "Web Ünit");
  // When the part equals the application, the title is "App" alone; a different part is added in
  // brackets, as in "App (Helper)". Without an application the path itself is the title and is not
  // repeated below, so three findings give two code elements.
  Finding same = finding("/opt/App/bin/app", {"exec", "fetch"}, "App", "App");
  Finding part = finding("/opt/App/lib/helper", {"exec"}, "App", "Helper");
  Finding bare = finding("/tmp/Run.sh", {"shell-pipe"});
  m.Gained = {same, part};
  m.Denied = {bare};
  std::string el;
  writeMachineEl(el, m);
  // Denied first, then gained; a path only under an application.
  const size_t d = el.find("<b>/tmp/Run.sh</b>"), a = el.find("<b>App</b><em>exec, fetch</em>"),
               p = el.find("<b>App (Helper)</b><em>exec</em>");
  // The positions must be found before they are compared: npos is the largest value, so a missing
  // later title would pass the less-than checks.
  ASSERT_NE(d, std::string::npos) << el;
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(p, std::string::npos);
  EXPECT_LT(d, a);
  EXPECT_LT(a, p);
  EXPECT_EQ(count(el, "<code>"), 2u);
  EXPECT_FALSE(has(el, "<code>/tmp/Run.sh</code>"));
  EXPECT_TRUE(has(el, "<code>/opt/App/bin/app</code>\n"));
  // Lower-cased search text with every piece, blanks kept between empty ones.
  EXPECT_TRUE(has(el, "data-s=\"web ünit id-1 a rule you set was broken  /tmp/run.sh   shell-pipe "
                      "/opt/app/bin/app app app exec fetch /opt/app/lib/helper app helper exec\""))
      << el;
}

TEST_F(SignedPage, CardNotesInOrder) {
  Machine m = quiet("id-1");
  // The other three runs are copies of this one with a single matter changed, so a difference
  // between their notes comes from that change alone.
  fleet::ScopeRun done{when("2025-03-05T14:07:00Z"), {}};
  done.Run.watched = "/srv";
  done.Run.verdict = "quiet";
  // No basis, a finished walk, then 1 opaque, 2 unread and 3 partial. The note reads "Walk
  // finished" followed by those three counts.
  done.Run.coverage = fleet::ScanCoverage{"", true, 1, 2, 3};
  fleet::ScopeRun based = done;
  based.Run.watched = "/home";
  // A basis takes the place of the words "Walk finished", and the counts stay.
  based.Run.coverage->basis = "Budget spent";
  fleet::ScopeRun cut = done;
  // With an unfinished walk the note drops the counts, though they are still set, and gives no
  // verdict on coverage.
  cut.Run.coverage->complete = false;
  fleet::ScopeRun old = done;
  old.Run.coverage.reset();
  m.Scopes = {done, based, cut, old};
  m.InviteKnown = true;
  // Two different tools in the machine's record are what produce the note about a changed binary.
  m.Tools = {"aaaa", "bbbb"};
  m.Acked = true;
  m.AckedBy = "sam";
  m.AckedAt = when("2025-03-06T08:00:00Z");
  m.Broken = {"line 3 was written twice"};
  EXPECT_EQ(cardNotes(m), (std::vector<std::string>{
                              "/srv: quiet, checked 5 Mar 2025 14:07. Walk finished: 1 opaque, 2 unread, 3 incomplete "
                              "binary reads",
                              "/home: quiet, checked 5 Mar 2025 14:07. Budget spent: 1 opaque, 2 unread, 3 incomplete "
                              "binary reads",
                              "/srv: quiet, checked 5 Mar 2025 14:07. Scan incomplete; no verdict",
                              "/srv: quiet, checked 5 Mar 2025 14:07. This receipt has no coverage counts",
                              "It wrote here without a token you issued.",
                              "The ravo binary on it changed between runs.",
                              "Seen by sam on 6 Mar 2025.",
                              "line 3 was written twice",
                          }));
  // Index 4 is the first note after the four folders. The text about a token used twice replaces
  // the one about a missing token and does not join it.
  m.TokenReused = true;
  EXPECT_EQ(cardNotes(m)[4], "It wrote here with a single-use token that was used twice.");
  Machine r = quiet("id-2");
  r.Retired = true;
  // Set here as on the first machine, but a retired card shows no token note.
  r.InviteKnown = true;
  r.AfterDeath = true;
  EXPECT_EQ(cardNotes(r), (std::vector<std::string>{"Retired by the manager.",
                                                    "A receipt arrived from it after it was retired."}));
  // A recorded name replaces the words "the manager", and clearing AfterDeath removes the second
  // note.
  r.RetiredBy = "kim";
  r.AfterDeath = false;
  EXPECT_EQ(cardNotes(r), std::vector<std::string>{"Retired by kim."});
}

TEST_F(SignedPage, SameChangeCard) {
  const std::string sha(64, 'c');
  Machine a = quiet("a", "alpha"), b = quiet("b"), c = quiet("c", "gamma"), solo = quiet("s", "solo");
  // Same path, capability and hash make these three one change. The further troubles given to b
  // and c below do not split the group; they become notes on the shared card.
  for (Machine* m : {&a, &b, &c}) m->Gained = {finding("/opt/x", {"exec"}, "", "", sha)};
  b.Dark = true;
  c.Incomplete = {"/srv"};
  // Lands in the same band but outside the group, so the band counts four machines while the page
  // has two cards.
  solo.Gained = {finding("/opt/other", {"exec"})};
  // A folder whose name needs quoting, so its line pastes as shown.
  const std::string page = signedFleetPageHTML(fleetOf({a, b, c, solo}), "/srv/it's here");
  // One band of four machines, shown as one group card and one machine card.
  EXPECT_TRUE(has(page, "<h2>Gained a capability <span class=\"n\">4</span></h2>")) << page;
  EXPECT_EQ(count(page, "<article "), 2u);
  const std::string el = card(page, "data-same=");
  // Worked out without the solo machine, so the match also shows that a group's ID does not depend
  // on other machines in the fleet.
  const std::string id = fleet::groupChanges(fleetOf({a, b, c}).Machines).front().ID;
  // Machine b has no name and the empty piece keeps its blank, which is part of why three blanks
  // stand before b in the search text.
  EXPECT_TRUE(has(el, "<article class=\"m\" data-loud=\"1\" data-same=\"" + id + "\" data-s=\"gained a capability " +
                          id + " alpha a   b  gamma c  /opt/x   exec\""))
      << el;
  EXPECT_TRUE(has(el, "<h3>3 machines</h3><span class=\"st bad\">gained a capability</span>"));
  EXPECT_TRUE(has(el, "<p class=\"mt\">3 machines found the same file and the same capabilities</p>\n"));
  EXPECT_TRUE(has(el, "<p class=\"nt\">1 of them also went quiet past their own window: b</p>\n"));
  EXPECT_TRUE(has(el, "<p class=\"nt\">1 machines also have an incomplete scan. No verdict is available for those "
                      "folders.</p><details><summary>3 machines and their coverage</summary><h4>alpha</h4><ul></ul>"
                      "<h4>b</h4><ul></ul><h4>gamma</h4><ul></ul></details>"));
  // The folder is quoted for the shell first and escaped for HTML after that. The quote in it's
  // closes the string, adds an escaped quote and opens it again, and then each of those quotes is
  // written as &#39;.
  EXPECT_TRUE(has(el, "<p class=\"nt\">Acknowledge this run: <code>ravo team ack --same " + id +
                          " --to &#39;/srv/it&#39;\\&#39;&#39;s here&#39;</code></p>"))
      << el;
  // The note and the footer name the folder the session is opened on.
  EXPECT_EQ(count(page, "<code>ravo fleet manage &#39;/srv/it&#39;\\&#39;&#39;s here&#39;</code>"), 2u);

  // Setup findings only: the review line, amber.
  Machine s1 = quiet("s1"), s2 = quiet("s2");
  // With setup findings alone the card asks for a review in place of an acknowledgement. Its
  // placeholders in angle brackets must be escaped, or the browser would take them for tags.
  s1.Setup = s2.Setup = {finding("/usr/bin/x", {"exec"}, "", "", sha)};
  const std::string setup = card(signedFleetPageHTML(fleetOf({s1, s2}), "/srv/our fleet"), "data-same=");
  EXPECT_TRUE(has(setup, "<span class=\"st warn\">needs review</span>"));
  EXPECT_TRUE(has(setup, " --to &#39;/srv/our fleet&#39; --file &lt;path&gt; --verdict &lt;cleared-or-confirmed&gt; "
                         "--by &lt;name&gt; --note &lt;reason&gt;</code></p>"))
      << setup;
}

TEST_F(SignedPage, HostileTextsStayText) {
  // Holds the five characters HTML gives meaning to, and tries to close an attribute and a tag on
  // the way. It is used for the ID, names, folder, capability, note, tool and team, so one place
  // that prints it raw is enough to fail.
  const std::string evil = "<img src=x onerror=document.title='pwned'>\"><script>alert(1)</script>&'";
  Machine m = quiet(evil, evil);
  m.Watched = evil;
  m.Gained = {finding(evil, {evil}, evil, evil)};
  m.Broken = {evil};
  m.Tools = {evil};
  fleet::Fleet f = fleetOf({m, quiet("b", evil)});
  f.Team.name = evil;
  const std::string page = signedFleetPageHTML(f, evil);
  // The word onerror may remain as plain text; it is the bare quote after it that must be gone.
  // The last piece catches an ampersand that was not escaped.
  for (const char* raw : {"<img", "\"><script", "<script>alert", "onerror=document.title='", "&'"}) {
    EXPECT_FALSE(has(page, raw)) << raw;
  }
  EXPECT_TRUE(has(page, "&lt;img src=x onerror=document.title=&#39;pwned&#39;&gt;&#34;&gt;&lt;script&gt;alert(1)"
                        "&lt;/script&gt;&amp;&#39;"));
  // Exactly the page's own two scripts.
  EXPECT_EQ(count(page, "<script"), 2u);
  EXPECT_EQ(count(page, "</script>"), 2u);
  EXPECT_TRUE(has(page, "<title>Ravostead fleet — &lt;img"));
}

TEST_F(SignedPage, PayloadDecodesToItsRecord) {
  Machine m = quiet("id-1", "web<1>");
  m.Watched = "/srv";
  // Two tools are on record, and the payload carries the first.
  m.Tools = {"1111", "2222"};
  Finding f = finding("/opt/a&b", {"fetch", "shell-pipe"}, "App", "Part");
  f.appPath = "/opt";
  // The second finding has only a path. Its record must then hold that single key, with empty
  // fields left out and not written as empty values.
  m.Gained = {f, finding("/x", {})};
  const std::string payload = reportPayload(m.Gained, m);
  const auto json = fleet::UnB64RawURL(payload);
  ASSERT_TRUE(json.has_value()) << payload;
  // The explanations come from meanings, so their wording can change without breaking this test.
  // They are joined here without JSON escaping, which works only while they hold no character that
  // needs it.
  std::string means;
  for (const auto& s : meanings({"fetch", "shell-pipe"})) means += (means.empty() ? "\"" : ",\"") + s + "\"";
  EXPECT_EQ(*json, "{\"format\":\"ravo-finding\",\"version\":1,\"machine\":\"web\\u003c1\\u003e\",\"watched\":\"/srv\","
                   "\"state\":\"gained a capability\",\"tool\":\"1111\",\"findings\":[{\"app\":\"App\",\"app_path\":"
                   "\"/opt\",\"part\":\"Part\",\"path\":\"/opt/a\\u0026b\",\"capabilities\":[\"fetch\",\"shell-pipe\"],"
                   "\"means\":[" + means + "]},{\"path\":\"/x\"}]}");
  // The URL alphabet of base64, with no plus, slash or padding sign.
  EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

// No report form is published, so no card carries a Report button and the
// page's script opens nothing: a button would lead to a placeholder host.
TEST_F(SignedPage, NoReportButtonWithoutAReportForm) {
  Machine a = quiet("a"), b = quiet("b"), solo = quiet("s");
  a.Gained = b.Gained = {finding("/opt/x", {"exec"}, "", "", std::string(64, 'c'))};
  solo.Denied = {finding("/opt/y", {"fetch"})};
  Machine setup = quiet("setup");
  setup.Setup = {finding("/usr/bin/z", {"exec"})};
  const std::string page = signedFleetPageHTML(fleetOf({a, b, solo, setup}), "/f");
  // Both kinds of card must be on the page first, otherwise the checks for absent text would pass
  // on a page with no findings.
  ASSERT_TRUE(has(page, "data-same=")) << "a same-change card";
  ASSERT_TRUE(has(page, "<b>/opt/y</b>")) << "a machine card with findings";
  for (const char* gone : {"class=\"send\"", "class=\"act\"", "Report this to Ravostead", "data-r=", "window.open",
                           "ravostead.example"})
    EXPECT_FALSE(has(page, gone)) << gone;
}

TEST_F(SignedPage, PayloadLimit) {
  // Unpadded base64 never has a length of 4k+1, so 12,000 and 12,002 are the
  // lengths either side of the limit.
  Machine m = quiet("id-1");
  // Writes into the m outside the lambda, so m keeps the path of the last call. The card check at
  // the end relies on that.
  auto withPath = [&](size_t n) {
    m.Gained = {finding(std::string(n, 'p'), {})};
    return reportPayload(m.Gained, m);
  };
  // 9,000 bytes of JSON make 12,000 characters.
  const size_t n = 9000 - fleet::UnB64RawURL(withPath(0))->size();
  ASSERT_EQ(withPath(n).size(), 12000u);
  // One more byte gives 9,001, which encodes to 12,002 characters. Over the limit the payload is
  // empty and not cut short, since a cut one would not decode to a whole record.
  EXPECT_EQ(withPath(n + 1), "");
  std::string el;
  writeMachineEl(el, m);
  EXPECT_TRUE(has(el, "<b>" + std::string(n + 1, 'p') + "</b>")) << "the card stays whole";
}

// A newline or an ESC in a machine's name, path or team is shown escaped on
// both fleet pages, never as a blank or an empty box.
TEST_F(SignedPage, ControlsInNamesShowEscapedOnBothPages) {
  // Both pages are wrapped in one signature so the same names go through each. The text is placed
  // in a path or folder as well as in names, because the checks below search the whole page for
  // the raw form.
  const std::function<std::string(const std::string&)> pages[] = {
      [](const std::string& text) {
        Machine m = quiet("id-1", text);
        m.Gained = {finding("/opt/" + text, {"exec"})};
        fleet::Fleet f = fleetOf({m});
        f.Team.name = text;
        return signedFleetPageHTML(f, "/f");
      },
      [](const std::string& text) {
        FleetTarget t;
        t.Tag = "abc";
        t.Name = text;
        t.Runs = {FleetRun{when("2025-03-03T14:05:00Z"), 1, "", 0}};
        return fleetPageHTML("/w/" + text, {t}, when("2025-03-05T10:00:00Z"));
      },
  };
  struct Name {
    std::string raw, shown;
  } names[] = {{"build\nagent", "build\\x0aagent"}, {"esc\x1b[8mbox", "esc\\x1b[8mbox"}};
  for (size_t i = 0; i < std::size(pages); ++i) {
    for (const auto& n : names) {
      const std::string html = pages[i](n.raw);
      // Either form will do, because the snapshot shows the text as its heading and the witness
      // page as a target's name.
      EXPECT_TRUE(has(html, "<h1>" + n.shown) || has(html, "<span class=\"name\">" + n.shown)) << "page " << i;
      EXPECT_FALSE(has(html, n.raw)) << "page " << i;
      EXPECT_EQ(html.find('\x1b'), std::string::npos) << "page " << i;
    }
  }
}

// Characters are UTF-8, not bytes: the two-byte é becomes É, while a digit stays as it is. A byte
// that is not valid UTF-8 comes out as the replacement character, EF BF BD. That literal is split
// before the a because the hex escape would otherwise take it in.
TEST(Sentence, UpperCasesTheFirstCharacter) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"went dark", "Went dark"}, {"élan", "Élan"}, {"1 thing", "1 thing"}, {"\xff" "a", "\xef\xbf\xbd" "a"}};
  for (const auto& c : cases) EXPECT_EQ(sentence(c.in), c.out) << c.in;
}

TEST_F(SignedPage, WriteKeepsModeAndReportsErrors) {
  testutil::TempDir dir;
  const std::string path = dir.path("fleet.html");
  // With this mask a new file gets mode 0644 whatever the caller's setting was. The mask belongs
  // to the whole process, so the old one is put back afterwards.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(writeSignedFleetHTML(path, fleetOf({quiet("a")}), "/f").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(writeSignedFleetHTML(path, fleetOf({}), "/f").ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The second write replaces the contents but must keep the tighter mode the owner set, and not
  // go back to 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Shows that the second write took place, so the unchanged mode is not just that of an untouched
  // file.
  EXPECT_TRUE(has(testutil::readFile(path), "No machines enrolled yet."));
  ::umask(old);
  EXPECT_FALSE(writeSignedFleetHTML(dir.path("missing/fleet.html"), fleetOf({}), "/f").ok());
}

// A fleet made by the fleet library and read back: two machines that gained
// the same file share one card, a third that only enrolled waits in its band.
class SignedPageFromFolder : public fleet::testenv::FleetTest {};

TEST_F(SignedPageFromFolder, ReadFleet) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  fleet::testing::SetNewKey(fleet::testenv::countedKey);
  fleet::testenv::setClock("2026-03-01T10:00:00Z");
  const fleet::Team team = *fleet::TeamFromSeed(std::string(32, '\x01'), "Ops <team>", fleet::testenv::fixedNow());
  const std::string receipts = path("r");
  ASSERT_TRUE(fleet::PublishTeam(receipts, team).ok());
  const std::string token = "a1b2c3d4e5f6." + fleet::B64RawURL(std::string(32, 's'));
  // Plays several machines on one host, one after the other, all with the same token.
  auto enrol = [&](const std::string& id, bool run) {
    // An earlier call may have left the clock at 11:00, so it is set back before enrolling.
    fleet::testenv::clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
    ASSERT_TRUE(fleet::Enroll(token, receipts, id, fleet::Duration{fleet::kHour}, id).ok());
    if (run) {
      fleet::testenv::clock() = *ParseRFC3339("2026-03-01T11:00:00Z");
      fleet::RunBody body;
      body.watched = "/srv";
      body.verdict = "gained";
      body.tool = "abcd";
      body.gained = {finding("/srv/<b>run.sh", {"exec"}, "", "", std::string(64, 'e'))};
      ASSERT_TRUE(fleet::Report(body).ok());
    }
    // Removes the enrolment kept on this host, so that the next call enrols as a new machine.
    for (const auto& p : fleet::EndpointPaths()) ::unlink(p.c_str());
  };
  enrol("web-01", true);
  enrol("web-02", true);
  enrol("db-01", false);
  // Half an hour after the two reports, so both are inside their one-hour window. The third
  // machine enrolled 90 minutes earlier and has sent nothing, yet it is shown as installed.
  auto f = fleet::Read(receipts, std::nullopt, *ParseRFC3339("2026-03-01T11:30:00Z"));
  ASSERT_TRUE(f.ok()) << f.error().what();
  ASSERT_EQ(f->Machines.size(), 3u);
  const std::string page = signedFleetPageHTML(*f, receipts);
  EXPECT_TRUE(has(page, "<h1>Ops &lt;team&gt;</h1>"));
  // The machine still waiting for its first receipt counts too, which makes it three and not two.
  EXPECT_TRUE(has(page, "<p class=\"lead bad\">3 of 3 machines need you.</p>")) << page;
  EXPECT_EQ(count(page, "data-same="), 1u);
  EXPECT_TRUE(has(page, "<h3>2 machines</h3>"));
  EXPECT_TRUE(has(page, "<b>/srv/&lt;b&gt;run.sh</b><em>exec</em>"));
  EXPECT_TRUE(has(page, "<h3>db-01</h3><span class=\"st warn\">installed, no receipt yet</span>"));
  EXPECT_TRUE(has(page, "enrolled 1 Mar · checks in every 1 hour"));
}

}  // namespace
}  // namespace ravo::cmd
