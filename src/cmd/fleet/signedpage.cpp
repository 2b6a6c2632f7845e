// The fleet snapshot page: one self-contained HTML file of a read fleet, its
// machines as cards in their state bands, same-change groups folded into one
// card, with a search field, a filter, a cards or list view and a theme. It
// holds no key and cannot act on the fleet. When a report form is published,
// a card with findings carries a Report button whose payload (base64url of
// compact JSON) travels only in the fragment of the form's address, opened on
// a click with no opener; none is yet, so no card has the button.
//
// Every text from the fleet is escaped for its place and every attribute
// value is double-quoted. The page's policy lets only its own two scripts run
// (by their SHA-256) and loads nothing, so a name that slipped through as
// markup could still neither run nor fetch.
#include <utf8proc.h>

#include <array>

#include <fmt/format.h>

#include "cmd/console/ui.h"
#include "cmd/fleet/views.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/reporthtml.h"
#include "cmd/schedule/shquote.h"
#include "fleet/crypto.h"
#include "fleet/state.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ravo::cmd {
namespace {

using fleet::Finding;
using fleet::Machine;

// The maker's report form; the payload follows "#r=" in the fragment, which a
// browser never sends to the server. No form is published and nothing sets
// one, so this stays empty and the page carries no Report button: a button
// that opened a placeholder host could never work.
constexpr std::string_view kReportForm = "";
// Limits the encoded length, not the JSON. In reportPayload, 9000 bytes of JSON give (36000+2)/3 =
// 12000 characters, which still passes; 9001 bytes give 12002 and the payload is dropped.
constexpr size_t kMaxPayload = 12000;

// Indexed by month minus one, so the order matters. month3 cuts these names by bytes, which works
// because each is plain ASCII and at least three letters long.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// Takes a month from 1 to 12; the index is not checked, so any other value reads outside the
// table. Month 9 takes entry 8, "September", and gives "Sep". The view points into the constant
// table and stays valid.
std::string_view month3(int m) { return kMonths[m - 1].substr(0, 3); }

// The page shows local time.
std::string longWhen(const Time& t) {
  const Civil c = ToCivil(t.Local());
  // Only hour and minute are padded to two digits, so nine hours and five minutes read 09:05 while
  // day 7 stays a single digit. The shorter forms below keep the same rule.
  return fmt::format("{} {} {}, {:02d}:{:02d}", c.day, kMonths[c.month - 1], c.year, c.hour, c.minute);
}
std::string dayMonth(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return fmt::format("{} {}", c.day, month3(c.month));
}
std::string dayMonthTime(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return fmt::format("{} {} {:02d}:{:02d}", c.day, month3(c.month), c.hour, c.minute);
}
std::string dayMonthYearTime(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return fmt::format("{} {} {} {:02d}:{:02d}", c.day, month3(c.month), c.year, c.hour, c.minute);
}
std::string dayMonthYear(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return fmt::format("{} {} {}", c.day, month3(c.month), c.year);
}

// Unicode simple lower case; a byte that is not UTF-8 becomes U+FFFD.
std::string lower(std::string_view s) {
  // The result can differ in length from the input, because a lower-case character may take more
  // or fewer bytes; the reserve is a starting size, not a bound.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    // Decoding starts at i and reports in n how many bytes it used. The loop moves on by exactly
    // that much, so a multi-byte character is mapped as a whole and never byte by byte.
    const uint32_t r = utf8::DecodeRune(s.substr(i), &n);
    utf8::AppendRune(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
  return out;
}

// The ID stands in when a machine has no name, so a card heading, a list of quiet machines and a
// report payload have the same fallback.
std::string displayName(const Machine& m) { return m.Name.empty() ? m.ID : m.Name; }

// Returns a reference and copies nothing: either the finding's own list, valid only as long as the
// finding, or one shared empty list. Callers can loop over the result without testing whether
// powers is set.
const std::vector<std::string>& powersOf(const Finding& f) {
  static const std::vector<std::string> none;
  return f.powers ? *f.powers : none;
}

// The separator goes between parts only. Empty parts are kept, so callers that build visible text
// leave them out beforehand, as the meta line in writeMachineEl does.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Denied then gained findings; else the setup findings.
std::vector<Finding> listedFindings(const Machine& m) {
  std::vector<Finding> out = m.Denied;
  out.insert(out.end(), m.Gained.begin(), m.Gained.end());
  // Setup findings are a fallback, not an addition: a machine with one gained and four setup
  // findings lists just the one. The list holds copies, so it doesn't depend on the machine
  // afterwards.
  if (out.empty()) out = m.Setup;
  return out;
}

// Gives single cards and group cards the same searchable finding text: path, app, part and each
// power. An empty app or part only adds an extra space to the joined text.
void addFindingSearch(std::vector<std::string>& pieces, const std::vector<Finding>& listed) {
  for (const auto& f : listed) {
    pieces.push_back(f.path);
    pieces.push_back(f.app);
    pieces.push_back(f.part);
    for (const auto& p : powersOf(f)) pieces.push_back(p);
  }
}

// Writes a whole attribute with its leading space, so it must be called while the card's opening
// tag is still open. The text is lowered here because bodyScript lowers what the reader types and
// then looks for a plain substring.
void appendSearch(std::string& page, const std::vector<std::string>& pieces) {
  page += " data-s=\"";
  // Lowering comes before escaping, so it works on the real characters and not on entities. The
  // browser undoes the escaping when the script reads the attribute.
  appendEscaped(page, lower(joined(pieces, " ")));
  page += "\"";
}

// The first match decides, so the order of the tests is the ranking. A retired machine is "off"
// whatever else is true of it, and one that is dark with no runs is "bad", not "warn".
// writeMachineEl also derives data-loud from this class, so a change here moves cards in or out of
// the "Needs you" filter.
std::string_view stateClass(const Machine& m) {
  if (m.Retired) return "off";
  if (m.Dark || !m.Gained.empty() || !m.Denied.empty() || !m.Broken.empty()) return "bad";
  if (m.Runs == 0 || !m.Incomplete.empty()) return "warn";
  // One setup finding without a review, or with a verdict other than "cleared", is enough for
  // "warn". Three cleared findings and one unreviewed still give "warn".
  for (const auto& f : m.Setup) {
    if (!f.review || f.review->verdict != "cleared") return "warn";
  }
  // With no setup findings the loop above has nothing to judge, so a verdict of "first look" is
  // caught here instead of falling through to "good".
  if (m.Setup.empty() && m.Verdict == "first look") return "warn";
  return "good";
}

void writeFindings(std::string& page, const std::vector<Finding>& listed) {
  if (listed.empty()) return;
  page += "<ul class=\"fd\">\n";
  for (const auto& f : listed) {
    std::string title = f.path;
    // App "Editor" with part "Helper" gives "Editor (Helper)"; an empty part, or one equal to the
    // app, gives just "Editor". With no app the path set above stays the title.
    if (!f.app.empty()) title = f.part.empty() || f.part == f.app ? f.app : f.app + " (" + f.part + ")";
    page += "<li><span class=\"hd2\"><b>";
    appendEscaped(page, title);
    page += "</b><em>";
    appendEscaped(page, joined(powersOf(f), ", "));
    page += "</em></span>\n";
    // The review line is written only when there is text for it, so a finding without one leaves
    // no empty paragraph.
    if (auto review = findingReviewText(f); !review.empty()) {
      page += "<p class=\"nt\">";
      appendEscaped(page, review);
      page += "</p>";
    }
    // The path gets its own line only under an app title. Without an app the title already is the
    // path and would appear twice.
    if (!f.app.empty()) {
      page += "<code>";
      appendEscaped(page, f.path);
      page += "</code>\n";
    }
    page += "</li>\n";
  }
  page += "</ul>\n";
}

void writeReportButton(std::string& page, const std::vector<Finding>& listed, const Machine& m) {
  // While kReportForm is empty this returns before any payload is built. reportHandler tests the
  // same constant, so the button and its click handler appear or stay away together.
  if (kReportForm.empty() || listed.empty()) return;
  // An empty payload means the record went over kMaxPayload. The card then has no button, rather
  // than one that sends a shortened record.
  const std::string payload = reportPayload(listed, m);
  if (payload.empty()) return;
  // base64url only: nothing in it needs escaping, and the script checks it again.
  page += "<p class=\"act\"><button type=\"button\" class=\"send\" data-r=\"";
  page += payload;
  page += "\">Report this to Ravostead</button></p>\n";
}

// Written by hand from the page's design. It names no font file, image or
// other sheet. [hidden] wins over every display rule so the filter can hide
// cards and bands whatever their layout.
constexpr std::string_view kDarkColours =
    "--bg:#0f1115;--card:#171a21;--ink:#e6e8ec;--mut:#98a2b3;--line:#2b303b;--line-2:#475467;"
    "--bad:#f97066;--warn:#fdb022;--good:#47cd89;--off:#667085;";

// Colours are variables set in three places: light as the default, dark when data-theme says so,
// and dark when the system asks for it. The rules after them name only the variables, apart from
// the print border, so a new colour belongs in the light block and in kDarkColours.
std::string pageStyle() {
  std::string s;
  s += ":root{--bg:#f6f7f9;--card:#fff;--ink:#101828;--mut:#667085;--line:#e4e7ec;--line-2:#98a2b3;"
       "--bad:#b42318;--warn:#b54708;--good:#067647;--off:#98a2b3;color-scheme:light}";
  s += ":root[data-theme=\"dark\"]{";
  s += kDarkColours;
  s += "color-scheme:dark}";
  // Follows the system's dark setting until a theme is chosen. The :not part lets a stored "light"
  // win on a dark system, and it works before bodyScript has run.
  s += "@media (prefers-color-scheme:dark){:root:not([data-theme=\"light\"]){";
  s += kDarkColours;
  s += "color-scheme:dark}}";
  // The classes m, band and n are also what bodyScript selects by, and st takes the words returned
  // by stateClass. Renaming one here means renaming it in the markup writers and the script too.
  s += "[hidden]{display:none!important}"
       "*{box-sizing:border-box}"
       "html{background:var(--bg);-webkit-text-size-adjust:100%;text-size-adjust:100%}"
       "body{max-width:1180px;margin:0 auto;padding:0 24px 64px;background:var(--bg);color:var(--ink);"
       "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
       "header{padding-top:28px}"
       "h1{margin:0 0 4px;font-size:22px;font-weight:600;overflow-wrap:anywhere}"
       ".where{margin:2px 0;font-size:13px;color:var(--mut);overflow-wrap:anywhere}"
       ".lead{margin:14px 0 6px;font-size:17px}.lead.bad{color:var(--bad)}.lead.good{color:var(--good)}"
       "code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,\"Liberation Mono\",monospace;font-size:.92em}"
       ".bar{display:flex;flex-wrap:wrap;align-items:center;gap:10px 18px;margin:16px 0 8px}"
       "#q{flex:1 1 260px;max-width:420px;padding:7px 11px;border:1px solid var(--line);border-radius:8px;"
       "background:var(--card);color:var(--ink);font:inherit}"
       "#q:hover,#q:focus{border-color:var(--line-2);outline:none}"
       ".switches{display:flex;flex-wrap:wrap;gap:6px 18px;margin:0;font-size:13px;color:var(--mut)}"
       ".grp{white-space:nowrap}.grp i{margin:0 6px;font-style:normal;color:var(--line-2)}"
       ".switches button{padding:2px 0;border:0;background:none;color:var(--mut);font:inherit;cursor:pointer}"
       ".switches button[aria-pressed=\"true\"]{color:var(--ink);font-weight:600}"
       ".switches button:hover{color:var(--ink)}"
       ".band{margin-top:30px}"
       ".band h2{margin:0 0 4px;font-size:12.5px;font-weight:600;letter-spacing:.07em;text-transform:uppercase;"
       "color:var(--mut)}"
       ".band h2 .n{margin-left:4px;font-weight:400;opacity:.7}"
       ".why{margin:0 0 8px;font-size:13px;color:var(--mut)}"
       ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(340px,100%),1fr));gap:10px;"
       "align-items:start}"
       ".m{min-width:0;padding:15px 17px;border:1px solid var(--line);border-radius:12px;background:var(--card)}"
       ".hd{display:flex;justify-content:space-between;align-items:baseline;gap:10px}"
       ".hd h3{margin:0;min-width:0;font-size:15.5px;font-weight:600;overflow-wrap:anywhere}"
       ".st{flex:none;font-size:12.5px;font-weight:600}"
       ".st.bad{color:var(--bad)}.st.warn{color:var(--warn)}.st.good{color:var(--good)}.st.off{color:var(--off)}"
       ".mt{margin:4px 0 0;font-size:13px;color:var(--mut);overflow-wrap:anywhere}"
       ".fd{margin:10px 0 0;padding:0;list-style:none;border-top:1px solid var(--line)}"
       ".fd li{padding:8px 0;border-bottom:1px solid var(--line)}"
       ".hd2{display:flex;justify-content:space-between;align-items:baseline;gap:10px}"
       ".hd2 b{min-width:0;overflow-wrap:anywhere}"
       ".hd2 em{flex:none;font-size:12.5px;font-style:normal;color:var(--mut);white-space:nowrap}"
       ".fd code{display:block;margin-top:2px;font-size:11.5px;color:var(--mut);word-break:break-all}"
       ".nt{margin:6px 0 0;font-size:12.5px;color:var(--warn);overflow-wrap:anywhere}"
       ".act{margin:10px 0 0}"
       ".send{padding:3px 10px;border:1px solid var(--line);border-radius:6px;background:none;color:var(--mut);"
       "font:inherit;font-size:12.5px;cursor:pointer}"
       ".send:hover{border-color:var(--line-2);color:var(--ink)}"
       "details{margin-top:8px;font-size:12.5px;color:var(--mut)}summary{cursor:pointer}"
       "details h4{margin:6px 0 2px;font-size:12.5px;color:var(--ink);overflow-wrap:anywhere}"
       "details ul{margin:0;padding-left:18px;overflow-wrap:anywhere}"
       ".empty{margin-top:30px;color:var(--mut)}"
       "footer{margin-top:44px;padding-top:14px;border-top:1px solid var(--line);font-size:12.5px;"
       "color:var(--mut)}"
       ":root[data-view=\"list\"] .grid{grid-template-columns:minmax(0,1fr);gap:0}"
       ":root[data-view=\"list\"] .m{padding:10px 2px;border:0;border-bottom:1px solid var(--line);"
       "border-radius:0;background:none}"
       ":root[data-view=\"list\"] .hd h3{font-size:14px}"
       ":root[data-view=\"list\"] .fd{border-top:0}"
       "@media (min-width:760px){"
       ":root[data-view=\"list\"] .hd{display:grid;grid-template-columns:minmax(0,15rem) minmax(0,1fr);"
       "justify-content:start}"
       ":root[data-view=\"list\"] .mt,:root[data-view=\"list\"] .fd,:root[data-view=\"list\"] .act,"
       ":root[data-view=\"list\"] .nt,:root[data-view=\"list\"] details{margin-left:calc(15rem + 12px)}"
       ":root[data-view=\"list\"] .fd .nt{margin-left:0}}"
       "@media print{.bar{display:none}body{max-width:none}.m{break-inside:avoid;border-color:#ccc}}";
  return s;
}

// Before the page is drawn: the theme and view stored last time (only the
// words this page writes; local storage is shared by every local file).
constexpr std::string_view kHeadScript =
    "try{var s=window.localStorage,r=document.documentElement,t=s.getItem(\"ravo-theme\"),"
    "v=s.getItem(\"ravo-view\");if(t===\"dark\"||t===\"light\")r.setAttribute(\"data-theme\",t);"
    "if(v===\"cards\"||v===\"list\")r.setAttribute(\"data-view\",v)}catch(e){}";

// The Report button's click: the form with the card's payload, no opener.
// Nothing while no form is published.
std::string reportHandler() {
  // An empty string leaves no trace in the script, since bodyScript puts this text in at a single
  // placeholder.
  if (kReportForm.empty()) return {};
  // Doubled braces come out of the formatter as single ones. The form address lands inside a
  // double-quoted script string without escaping, so it must hold no quote, backslash or line
  // break. One listener on the document serves all buttons, and a payload with any character
  // outside base64url is ignored.
  return fmt::format(
      "d.addEventListener(\"click\",function(e){{\n"
      "  var b=e.target&&e.target.closest?e.target.closest(\"button.send\"):null;if(!b)return;\n"
      "  var r=b.getAttribute(\"data-r\")||\"\";if(!/^[A-Za-z0-9_-]+$/.test(r))return;\n"
      "  window.open(\"{}#r=\"+r,\"_blank\",\"noopener,noreferrer\");\n"
      "}});\n",
      kReportForm);
}

// Builds the script that runs the filter, view and theme. It goes through the formatter, so each
// literal brace is doubled and the one single pair takes the report handler. The scope starts at
// "need", so quiet cards are hidden on opening. Typing switches it to "all": with five cards, two
// of them loud, the page opens on two and a search covers five. Clearing the field doesn't switch
// back; only the "Needs you" button does. setView and setTheme store a choice only after a click,
// so the start-up calls save nothing.
std::string bodyScript() {
  return fmt::format(
      "(function(){{\n"
      "\"use strict\";\n"
      "var d=document,root=d.documentElement,q=d.getElementById(\"q\"),scope=\"need\";\n"
      "var cards=Array.prototype.slice.call(d.querySelectorAll(\".m\"));\n"
      "var bands=Array.prototype.slice.call(d.querySelectorAll(\".band\"));\n"
      "function press(id,on){{var b=d.getElementById(id);if(b)b.setAttribute(\"aria-pressed\",on?\"true\":\"false\");}}\n"
      "function store(k,v){{try{{window.localStorage.setItem(k,v);}}catch(e){{}}}}\n"
      "function apply(){{\n"
      "  var t=q.value.trim().toLowerCase(),shown=0;\n"
      "  cards.forEach(function(c){{\n"
      "    var ok=(scope===\"all\"||c.getAttribute(\"data-loud\")===\"1\")&&"
      "(t===\"\"||(c.getAttribute(\"data-s\")||\"\").indexOf(t)>=0);\n"
      "    c.hidden=!ok;if(ok)shown++;\n"
      "  }});\n"
      "  bands.forEach(function(b){{\n"
      "    var n=0;b.querySelectorAll(\".m\").forEach(function(c){{if(!c.hidden)n++;}});\n"
      "    b.hidden=n===0;var c=b.querySelector(\".n\");if(c)c.textContent=String(n);\n"
      "  }});\n"
      "  d.getElementById(\"empty\").hidden=shown!==0;\n"
      "  press(\"fneed\",scope===\"need\");press(\"fall\",scope===\"all\");\n"
      "}}\n"
      "function setView(v,keep){{root.setAttribute(\"data-view\",v);press(\"vcards\",v===\"cards\");"
      "press(\"vlist\",v===\"list\");if(keep)store(\"ravo-view\",v);}}\n"
      "function setTheme(t,keep){{root.setAttribute(\"data-theme\",t);"
      "d.getElementById(\"theme\").textContent=t===\"dark\"?\"Light\":\"Dark\";if(keep)store(\"ravo-theme\",t);}}\n"
      "d.getElementById(\"fneed\").addEventListener(\"click\",function(){{scope=\"need\";apply();}});\n"
      "d.getElementById(\"fall\").addEventListener(\"click\",function(){{scope=\"all\";apply();}});\n"
      "q.addEventListener(\"input\",function(){{if(q.value.trim()!==\"\")scope=\"all\";apply();}});\n"
      "d.getElementById(\"vcards\").addEventListener(\"click\",function(){{setView(\"cards\",true);}});\n"
      "d.getElementById(\"vlist\").addEventListener(\"click\",function(){{setView(\"list\",true);}});\n"
      "d.getElementById(\"theme\").addEventListener(\"click\",function(){{"
      "setTheme(root.getAttribute(\"data-theme\")===\"dark\"?\"light\":\"dark\",true);}});\n"
      "{}"
      "setView(root.getAttribute(\"data-view\")===\"list\"?\"list\":\"cards\",false);\n"
      "var t0=root.getAttribute(\"data-theme\");\n"
      "if(t0!==\"dark\"&&t0!==\"light\")t0=window.matchMedia&&"
      "window.matchMedia(\"(prefers-color-scheme: dark)\").matches?\"dark\":\"light\";\n"
      "setTheme(t0,false);\n"
      "apply();\n"
      "}})();\n",
      reportHandler());
}

// A script source for the policy: "'sha256-" and the base64 digest "'".
std::string scriptHash(std::string_view script) {
  // A browser hashes the exact text between the script tags, so what is passed here must be byte
  // for byte what the page carries. One extra line break inside the tags would stop that script
  // from running. The policy takes standard base64, not the URL form used for payloads.
  Hasher h;
  h.Update(script);
  return "'sha256-" + fleet::B64Std(h.Final()) + "'";
}

}  // namespace

// Raises the first character only and copies the rest unchanged, so "went quiet" becomes "Went
// quiet" and capitals further on survive. The first character is decoded whole, which keeps a
// multi-byte letter intact.
std::string sentence(std::string_view text) {
  if (text.empty()) return {};
  size_t n = 0;
  const uint32_t r = utf8::DecodeRune(text, &n);
  std::string out;
  out.reserve(text.size());
  // The upper-case letter may have another byte length than the original, so the rest is taken
  // from n, the length read, not from the length written.
  utf8::AppendRune(out, static_cast<uint32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
  out.append(text.substr(n));
  return out;
}

// Returns plain text in a fixed order: one note per scope, then invitation, binary, retirement,
// acknowledgement and broken records. Nothing is escaped here; writeMachineEl and writeChangeEl
// escape each note as they write it, and the former also feeds the notes to its search text.
std::vector<std::string> cardNotes(const Machine& m) {
  std::vector<std::string> notes;
  for (const auto& s : m.Scopes) {
    std::string n = s.Run.watched + ": " + s.Run.verdict + ", checked " + dayMonthYearTime(s.When);
    // Three cases are kept apart: no coverage record at all, a finished scan with its counts, and
    // a scan that didn't finish. Only the finished one shows numbers, so partial counts are not
    // read as a result.
    if (!s.Run.coverage) {
      n += ". This receipt has no coverage counts";
    } else if (s.Run.coverage->complete) {
      const auto& c = *s.Run.coverage;
      n += ". " + (c.basis.empty() ? std::string("Walk finished") : c.basis);
      // With no basis and counts of 2, 0 and 1 the note ends "Walk finished: 2 opaque, 0 unread, 1
      // incomplete binary reads". Zeros are written out as well.
      n += fmt::format(": {} opaque, {} unread, {} incomplete binary reads", c.opaque, c.unread, c.partial);
    } else {
      n += ". Scan incomplete; no verdict";
    }
    notes.push_back(std::move(n));
  }
  // Says nothing unless InviteKnown is set, because without it a missing invitation proves
  // nothing. Retired machines are left out too. TokenReused only picks the wording.
  if (m.InviteKnown && !m.Invited && !m.Retired)
    notes.emplace_back(m.TokenReused ? "It wrote here with a single-use token that was used twice."
                                     : "It wrote here without a token you issued.");
  if (m.Tools.size() > 1) notes.emplace_back("The ravo binary on it changed between runs.");
  // A retirement without a recorded name still gets a full sentence, "Retired by the manager."
  if (m.Retired) notes.push_back("Retired by " + (m.RetiredBy.empty() ? std::string("the manager") : m.RetiredBy) + ".");
  if (m.Retired && m.AfterDeath) notes.emplace_back("A receipt arrived from it after it was retired.");
  if (m.Acked) notes.push_back("Seen by " + m.AckedBy + " on " + dayMonthYear(m.AckedAt) + ".");
  notes.insert(notes.end(), m.Broken.begin(), m.Broken.end());
  return notes;
}

// Returns the encoded record, or an empty string when it is too large; callers must treat empty as
// "no button". Format, version, machine, findings and each finding's path are always present,
// while the other keys are left out when they have no value, so a reader of the record must accept
// their absence.
std::string reportPayload(const std::vector<Finding>& listed, const Machine& m) {
  json::Writer w(0);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-finding");
  w.Key("version");
  w.Int(1);
  w.Key("machine");
  w.String(displayName(m));
  if (!m.Watched.empty()) {
    w.Key("watched");
    w.String(m.Watched);
  }
  if (auto label = fleet::stateOf(m).Label; !label.empty()) {
    w.Key("state");
    w.String(label);
  }
  if (!m.Tools.empty()) {
    w.Key("tool");
    w.String(m.Tools.front());
  }
  w.Key("findings");
  w.BeginArray();
  for (const auto& f : listed) {
    w.BeginObject();
    // Skips key and value together. Writing the key first and then finding the value empty would
    // leave a key with nothing after it.
    auto text = [&](std::string_view key, const std::string& v) {
      if (v.empty()) return;
      w.Key(key);
      w.String(v);
    };
    text("app", f.app);
    text("app_path", f.appPath);
    text("part", f.part);
    w.Key("path");
    // Written directly and not through the helper, so every finding has a path key even if the
    // path is empty.
    w.String(f.path);
    auto list = [&](std::string_view key, const std::vector<std::string>& v) {
      if (v.empty()) return;
      w.Key(key);
      w.BeginArray();
      for (const auto& s : v) w.String(s);
      w.EndArray();
    };
    list("capabilities", powersOf(f));
    // Derived from the same powers as the line above. If there are none, both lists are left out.
    list("means", meanings(powersOf(f)));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Unpadded base64 of n bytes is (4n+2)/3 characters: a record too large for
  // the limit is never encoded.
  if ((w.str().size() * 4 + 2) / 3 > kMaxPayload) return {};
  return fleet::B64RawURL(w.str());
}

// Everything is worked out before the first tag is written, because the search text sits in the
// opening tag but includes the label, findings and notes that appear further down the card.
void writeMachineEl(std::string& page, const Machine& m) {
  const std::string name = displayName(m);
  const std::string_view label = fleet::stateOf(m).Label;
  const std::string_view cls = stateClass(m);
  const std::vector<Finding> listed = listedFindings(m);
  const std::vector<std::string> notes = cardNotes(m);

  std::vector<std::string> search = {name, m.ID, std::string(label), m.Watched};
  addFindingSearch(search, listed);
  search.insert(search.end(), notes.begin(), notes.end());

  page += "<article class=\"m\" data-loud=\"";
  // "1" keeps the card in the "Needs you" filter that the page opens with; "good" and "off" cards
  // wait for "Everything" or a search.
  page += cls == "bad" || cls == "warn" ? "1" : "0";
  page += "\"";
  appendSearch(page, search);
  page += ">\n<div class=\"hd\"><h3>";
  appendEscaped(page, name);
  page += "</h3><span class=\"st ";
  page += cls;
  page += "\">";
  appendEscaped(page, label);
  page += "</span></div>\n";

  std::vector<std::string> meta;
  if (!m.Watched.empty()) meta.push_back(m.Watched);
  // A machine that never reported has no last-seen time to show, so its enrolment day takes that
  // place, and only if one is recorded.
  if (m.Runs == 0) {
    if (!m.Enrolled.IsZero()) meta.push_back("enrolled " + dayMonth(m.Enrolled));
  } else {
    meta.push_back("last seen " + dayMonthTime(m.LastSeen));
  }
  // The check-in interval is shown where it explains something: how long the silence is measured
  // against, or when a first check is due. A machine that reports on time leaves it out.
  if (m.Dark || m.Runs == 0) meta.push_back("checks in every " + fleet::roughly(m.Every));
  if (!meta.empty()) {
    page += "<p class=\"mt\">";
    // Joined first and escaped once as a whole, so a watched folder with markup characters in its
    // name shows as text.
    appendEscaped(page, joined(meta, " · "));
    page += "</p>\n";
  }

  writeFindings(page, listed);
  for (const auto& n : notes) {
    page += "<p class=\"nt\">";
    appendEscaped(page, n);
    page += "</p>\n";
  }
  writeReportButton(page, listed, m);
  page += "</article>\n";
}

// Writes one card for several machines. The first one supplies the findings, label and colour for
// all, so the group must hold machines with the same change; whatever differs between them is
// written per machine further down.
void writeChangeEl(std::string& page, const fleet::changeGroup& g, const std::string& folder) {
  // Has to come before the call to front, which is undefined on an empty list.
  if (g.Machines.empty()) return;
  const Machine& first = *g.Machines.front();
  const std::vector<Finding> listed = listedFindings(first);
  const std::string_view label = fleet::stateOf(first).Label;
  const size_t count = g.Machines.size();

  std::vector<std::string> search = {std::string(label), g.ID};
  // Each member's name, ID and folder go into the search text, so looking for any one of them
  // brings up the shared card.
  for (const Machine* m : g.Machines) {
    search.push_back(m->Name);
    search.push_back(m->ID);
    search.push_back(m->Watched);
  }
  addFindingSearch(search, listed);

  // Group cards are loud without consulting stateClass. The group ID is the same one that the
  // command at the foot of the card takes after --same.
  page += "<article class=\"m\" data-loud=\"1\" data-same=\"";
  appendEscaped(page, g.ID);
  page += "\"";
  appendSearch(page, search);
  // Decides two things: the colour here and the command below. A gained or denied finding is a
  // change to acknowledge; otherwise the group shares setup findings, which are reviewed one file
  // at a time.
  const bool changed = !first.Gained.empty() || !first.Denied.empty();
  page += fmt::format(">\n<div class=\"hd\"><h3>{} {}</h3><span class=\"st {}\">", count,
                      count == 1 ? "machine" : "machines", changed ? "bad" : "warn");
  appendEscaped(page, label);
  page += "</span></div>\n<p class=\"mt\">";
  appendEscaped(page, g.sameLine());
  page += "</p>\n";

  writeFindings(page, listed);

  // Silence and incomplete scans belong to single machines and not to the shared change, so they
  // are counted across the whole group instead of being read from the first member.
  std::vector<std::string> dark;
  size_t incomplete = 0;
  for (const Machine* m : g.Machines) {
    if (m->Dark) dark.push_back(displayName(*m));
    if (!m->Incomplete.empty()) ++incomplete;
  }
  if (!dark.empty()) {
    page += fmt::format("<p class=\"nt\">{} of them also went quiet past their own window: ", dark.size());
    appendEscaped(page, joined(dark, ", "));
    page += "</p>\n";
  }
  if (incomplete > 0) {
    page += fmt::format(
        "<p class=\"nt\">{} machines also have an incomplete scan. No verdict is available for those folders.</p>",
        incomplete);
  }
  // Coverage differs from machine to machine, so every member's own notes are listed here, folded
  // away to keep the card short.
  page += fmt::format("<details><summary>{} machines and their coverage</summary>", count);
  for (const Machine* m : g.Machines) {
    page += "<h4>";
    appendEscaped(page, displayName(*m));
    page += "</h4><ul>";
    for (const auto& n : cardNotes(*m)) {
      page += "<li>";
      appendEscaped(page, n);
      page += "</li>";
    }
    page += "</ul>";
  }
  page += "</details>";
  // The same lines as the terminal view's, with the folder they work on.
  const std::string to = " --to " + quoteIfNeeded(folder);
  if (changed) {
    page += "<p class=\"nt\">Acknowledge this run: <code>ravo team ack --same ";
    appendEscaped(page, g.ID + to);
    page += "</code></p>";
  } else {
    page += "<p class=\"nt\">Review one file: <code>ravo team review --same ";
    appendEscaped(page, g.ID + to);
    // The placeholders are written as entities already and are appended raw; sent through
    // appendEscaped they would show the entity text.
    page += " --file &lt;path&gt; --verdict &lt;cleared-or-confirmed&gt; --by &lt;name&gt; --note "
            "&lt;reason&gt;</code></p>";
  }
  writeReportButton(page, listed, first);
  page += "</article>\n";
}

std::string signedFleetPageHTML(const fleet::Fleet& f, const std::string& folder) {
  // Built once and used twice, for the hash in the policy and for the script at the end of the
  // page. Both must come from this one string or the browser refuses to run it.
  const std::string body = bodyScript();
  const std::vector<fleet::group> bandList = fleet::bands(f);
  const std::string teamName = f.Team.name;

  std::string p;
  // Only a starting capacity: ten machines reserve 32768 + 10240 = 43008 bytes, and the string
  // grows past that if it has to.
  p.reserve(32768 + f.Machines.size() * 1024);
  p += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The policy stands ahead of both scripts because a policy in a meta element doesn't cover what
  // comes before it. Scripts are admitted by hash, while the inline style sheet needs
  // 'unsafe-inline'.
  p += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
       "script-src ";
  p += scriptHash(kHeadScript);
  p += " ";
  p += scriptHash(body);
  p += "; base-uri 'none'; form-action 'none'\">\n";
  p += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  p += "<title>Ravostead fleet — ";
  appendEscaped(p, teamName);
  p += "</title>\n<script>";
  // Runs in the head, before the body exists, so a stored theme or view is in place at the first
  // paint. It touches only the root element for that reason.
  p += kHeadScript;
  p += "</script>\n<style>";
  p += pageStyle();
  p += "</style>\n</head>\n<body>\n";

  p += "<header>\n<h1>";
  appendEscaped(p, teamName);
  p += "</h1>\n<p class=\"where\">";
  appendEscaped(p, folder);
  p += " &middot; read ";
  appendEscaped(p, longWhen(f.Read));
  p += "</p>\n";

  // Added up from the loud bands themselves, so the headline number agrees with the bands listed
  // below it.
  int64_t loud = 0;
  for (const auto& b : bandList)
    if (b.Loud) loud += static_cast<int64_t>(b.Machines.size());
  if (f.Enrolled > 0 && loud > 0) {
    // Noun and verb follow different numbers: "1 of 5 machines needs you", "2 of 5 machines need
    // you", "1 of 1 machine needs you".
    p += fmt::format("<p class=\"lead bad\">{} of {} {} {} you.</p>\n", loud, f.Enrolled,
                     f.Enrolled == 1 ? "machine" : "machines", loud == 1 ? "needs" : "need");
  } else if (f.Enrolled > 0) {
    p += fmt::format(
        "<p class=\"lead good\">Nothing needs you. All {} machines checked in inside their own window.</p>\n",
        f.Enrolled);
  } else {
    p += "<p class=\"lead\">No machines enrolled yet.</p><p>Open Fleet management and choose Add machines to "
         "create an invitation.</p>\n";
  }
  // The session works on a folder, so its line names this one.
  std::string manage = "ravo fleet manage ";
  // The command is escaped as it is built, and both places that use it, here and in the footer,
  // append it raw. Escaping it again would show entities in the folder name.
  appendEscaped(manage, quoteIfNeeded(folder));
  p += "<p class=\"where\">Saved snapshot. It does not update when this file is reopened. Use the local Fleet "
       "management session to refresh, review findings, add machines, or retire a machine. Open it with "
       "<code>" + manage + "</code>.</p>";

  // The script looks up these ids, and the "empty" paragraph, without checking that they exist; a
  // missing one would stop it partway. The theme button has no text here because setTheme fills in
  // the name of the other theme.
  p += "<div class=\"bar\"><input id=\"q\" type=\"search\" placeholder=\"Search machines, paths, capabilities\" "
       "autocomplete=\"off\" aria-label=\"Search machines, paths and capabilities\">\n"
       "<p class=\"switches\"><span class=\"grp\"><button type=\"button\" id=\"fneed\">Needs you</button><i>·</i>"
       "<button type=\"button\" id=\"fall\">Everything</button></span>"
       "<span class=\"grp\"><button type=\"button\" id=\"vcards\">Cards</button><i>·</i>"
       "<button type=\"button\" id=\"vlist\">List</button></span>"
       "<span class=\"grp\"><button type=\"button\" id=\"theme\"></button></span></p></div>\n</header>\n";

  for (const auto& b : bandList) {
    // A band without machines gets no heading at all, so the script never has to hide one that was
    // empty from the start.
    if (b.Machines.empty()) continue;
    p += "<section class=\"band\" data-band=\"";
    appendEscaped(p, b.Title);
    p += "\">\n<h2>";
    appendEscaped(p, sentence(b.Title));
    p += fmt::format(" <span class=\"n\">{}</span></h2>\n", b.Machines.size());
    if (!b.Why.empty()) {
      p += "<p class=\"why\">";
      appendEscaped(p, b.Why);
      p += "</p>\n";
    }
    p += "<div class=\"grid\">\n";
    // groupChanges works on a list of machines, and its groups point at machines instead of
    // holding them. These copies therefore have to stay alive and unchanged until the loop below
    // is done.
    std::vector<Machine> machines;
    machines.reserve(b.Machines.size());
    for (const Machine* m : b.Machines) machines.push_back(*m);
    for (const auto& g : fleet::groupChanges(machines)) {
      // A group of one is an ordinary card, with its state line and notes in the open; only two or
      // more machines are folded into a shared one.
      if (g.Machines.size() == 1) {
        writeMachineEl(p, *g.Machines.front());
      } else {
        writeChangeEl(p, g, folder);
      }
    }
    p += "</div>\n</section>\n";
  }
  // Starts hidden, and cards and bands start visible, so with scripts turned off the page still
  // shows the whole fleet, only without filtering.
  p += "<p id=\"empty\" class=\"empty\" hidden>No machine matches that.</p>\n";

  p += "<footer>\n<p><b>This is a snapshot, taken ";
  appendEscaped(p, longWhen(f.Read));
  p += ".</b> It does not change after it is saved, and\nnothing on it can act on the fleet. Run <code>" + manage +
       "</code> on the\ncomputer that manages this fleet to acknowledge, review or retire a machine.\nThis "
       "file holds no key and can be sent to anybody you would show the list to.</p>\n<p>Every line behind this "
       "page is signed by the machine that wrote it. An edited\nline fails its signature and a deleted one leaves "
       "a gap in that machine's own\ncount, and both are named above. This page says the guard is alive and "
       "found\nwhat it found. It never says the estate is safe.</p>\n</footer>\n";
  p += "<script>";
  // Placed after the markup because the script collects cards and bands as soon as it runs.
  // Nothing may be added between the tags and this text, since the hash covers all of it.
  p += body;
  p += "</script>\n</body>\n</html>\n";
  return p;
}

// Builds the whole page in memory before writing. The status from the write goes back to the
// caller, and fleetSignedAt stops on a failure before it reports the page as written or starts the
// export.
Status writeSignedFleetHTML(const std::string& path, const fleet::Fleet& f, const std::string& folder) {
  return writeUXFile(path, signedFleetPageHTML(f, folder), UXMode::Shared);
}

}  // namespace ravo::cmd
