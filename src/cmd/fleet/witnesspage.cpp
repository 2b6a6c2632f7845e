// The witness-folder page: the `fleet` view of a witness folder's logs as one
// self-contained HTML file in the look of the run report page (facts, verdict
// box, a table of machines), with the same view as a JSON block for programs.
// It carries counts only: the receipt lines it is made from hold no path.
#include <array>

#include <fmt/format.h>

#include "cmd/fleet/views.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/reporthtml.h"
#include "util/buildinfo.h"
#include "util/json.h"

namespace ravo::cmd {
namespace {

// Gaps and silences are held in nanoseconds, so this both builds limits and turns them into
// seconds.
constexpr int64_t kSecond = 1000000000LL;
// Fourteen days, or 1,209,600 seconds, in nanoseconds. The LL on the first factor keeps the whole
// product in 64 bits.
constexpr int64_t kLongGap = 14LL * 24 * 3600 * kSecond;

// Indexed by month - 1, since Civil months start at 1. As string_views they can be cut to three
// letters without a copy, which lastSeenWords relies on.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// "3 March 2025 at 14:05 CET" in the time's own offset.
std::string readWords(const Time& t) {
  const Civil c = ToCivil(t);
  // Hour and minute are padded to two digits, so five past nine reads 09:05.
  return fmt::format("{} {} {} at {:02d}:{:02d} {}", c.day, kMonths[c.month - 1], c.year, c.hour, c.minute,
                     LocalZoneAbbrev(t));
}

// "3 Mar 14:05" in the offset the line was written with.
std::string lastSeenWords(const Time& t) {
  const Civil c = ToCivil(t);
  return fmt::format("{} {} {:02d}:{:02d}", c.day, kMonths[c.month - 1].substr(0, 3), c.hour, c.minute);
}

// This page's rules after the report sheet, in its colour variables. The
// report sheet sizes the first three columns for its own table; these take
// them back for the machines.
constexpr std::string_view kWitnessStyle =
    "th:nth-child(1){width:26%}th:nth-child(2){width:9%}th:nth-child(3),th:nth-child(4){width:15%}"
    "th:nth-child(5){width:10%}th:nth-child(6){width:25%}"
    "td.who{overflow-wrap:anywhere}"
    "td.num{font-variant-numeric:tabular-nums;white-space:nowrap}td.dim{color:var(--ink-3)}"
    "td.num.dim{white-space:normal}"
    ".who .name{display:block;font-weight:600}"
    ".who .tag{display:block;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.75rem;"
    "color:var(--ink-3)}"
    ".stat span{font-size:.7rem;font-weight:700;letter-spacing:.05em;text-transform:uppercase}"
    ".stat small{display:block;margin-top:.15rem;font-size:.78rem;color:var(--ink-3)}"
    ".ok{color:var(--good)}.warn{color:var(--warn)}.alarm{color:var(--bad)}"
    "td.warn{font-weight:700}"
    "pre{margin:.5rem 0;padding:.6rem .8rem;overflow:auto;border:1px solid var(--rule);border-radius:6px;"
    "background:var(--panel);font-size:.8rem}"
    "pre,code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,\"Liberation Mono\",monospace}"
    "@media (max-width:640px){td.num,td.stat{display:block}"
    "td[data-h]::before{content:attr(data-h) \": \";color:var(--ink-3);font-size:.75rem;text-transform:uppercase;"
    "letter-spacing:.04em}}";

}  // namespace

// Gives one state only, the first that holds, with the gravest first: a machine that is both quiet
// and on a changed binary reads "gone quiet", and fleetNotes still tells both. fleetPageHTML
// counts whatever is not exactly "OK" as needing attention, so changing that word changes the
// verdict.
std::string_view fleetStatus(const FleetTarget& m) {
  if (m.Restarted) return "record wiped";
  if (m.Silent > 0) return "gone quiet";
  if (m.Tools.size() >= 2) return "binary changed";
  if (m.Runs.size() == 1) return "seen once";
  if (m.LongestGap >= kLongGap) return "long gap";
  return "OK";
}

// Groups the same conditions as fleetStatus into three classes, and gives "ok" exactly when the
// status is "OK". A condition added to one belongs in the other too. The words returned are the
// class names that kWitnessStyle colours.
std::string_view fleetClass(const FleetTarget& m) {
  if (m.Restarted || m.Silent > 0 || m.Tools.size() >= 2) return "alarm";
  if (m.Runs.size() == 1 || m.LongestGap >= kLongGap) return "warn";
  return "ok";
}

// Unlike fleetStatus, these tests don't exclude each other, so a machine gets one note for each
// condition that holds and none when its status is "OK". The notes are plain text: the page
// escapes them and the JSON writer encodes them.
std::vector<std::string> fleetNotes(const FleetTarget& m) {
  std::vector<std::string> notes;
  if (m.Restarted) notes.emplace_back("run number restarted, so the record was wiped and a fresh baseline laid");
  if (m.Silent > 0) {
    notes.push_back(fmt::format("quiet for {}, having checked in about every {} before that", shortGap(m.Silent),
                                everyGap(m.Usual)));
  }
  if (m.Tools.size() >= 2) {
    std::string s = "the ravo binary changed between runs: ";
    // Joins the tools in the order they are stored: two of them read "A then B".
    for (size_t i = 0; i < m.Tools.size(); ++i) s += (i ? " then " : "") + m.Tools[i];
    notes.push_back(std::move(s));
  }
  if (m.Runs.size() == 1) notes.emplace_back("installed and never seen again, or watched once");
  if (m.LongestGap >= kLongGap) notes.push_back("went " + shortGap(m.LongestGap) + " without a check at the longest");
  return notes;
}

// Builds the same view for programs, from the same status and note functions as the table, so the
// two can't disagree. Keys for the name, the usual gap, the silence and the notes are left out
// when there is nothing to say, so a reader must treat them as optional.
Result<std::string> fleetJSONBlock(const std::string& folder, const Time& readAt,
                                   const std::vector<FleetTarget>& machines) {
  // Our writer already writes "<", ">" and "&" inside strings as \u escapes,
  // so the block can never close its script element.
  json::Writer w(2);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-fleet");
  w.Key("format_version");
  w.Int(1);
  w.Key("tool");
  w.String(std::string("ravo ") + buildinfo::Version());
  w.Key("folder");
  w.String(folder);
  w.Key("read_at");
  // The fraction of a second is set to zero while the offset is kept, so the reading time comes
  // out in whole seconds.
  w.String(FormatRFC3339(Time{readAt.sec, 0, readAt.offset}));
  w.Key("machines");
  w.BeginArray();
  for (const auto& m : machines) {
    // last() gives a default FleetRun when there are no runs, so an empty history is not an
    // out-of-range read.
    const FleetRun last = m.last();
    w.BeginObject();
    w.Key("tag");
    w.String(m.Tag);
    if (!m.Name.empty()) {
      w.Key("name");
      w.String(m.Name);
    }
    w.Key("checks");
    w.Int(static_cast<int64_t>(m.Runs.size()));
    // Tested after the division, so the key never appears with a 0: a gap of 0.9 seconds is left
    // out, and one of 90.5 seconds is written as 90.
    if (m.Usual / kSecond != 0) {
      w.Key("usual_gap_seconds");
      w.Int(m.Usual / kSecond);
    }
    if (m.Silent / kSecond != 0) {
      w.Key("silent_for_seconds");
      w.Int(m.Silent / kSecond);
    }
    w.Key("last_seen");
    // Keeps the fraction of a second, unlike read_at above.
    w.String(FormatRFC3339Nano(last.When));
    w.Key("last_run_number");
    w.Int(last.Height);
    w.Key("flagged_at_last_check");
    w.Int(last.N);
    w.Key("status");
    w.String(fleetStatus(m));
    if (auto notes = fleetNotes(m); !notes.empty()) {
      w.Key("notes");
      w.BeginArray();
      for (const auto& n : notes) w.String(n);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.take();
}

// Goes over the machines once for the totals, because the facts and the verdict stand above the
// table, and again for the rows. The text is built in one string, and values from the folder or
// its logs are escaped as they are appended.
std::string fleetPageHTML(const std::string& folder, const std::vector<FleetTarget>& machines, const Time& readAt) {
  int64_t attention = 0, runs = 0, flagged = 0;
  bool anyName = false;
  for (const auto& m : machines) {
    if (fleetStatus(m) != "OK") ++attention;
    runs += static_cast<int64_t>(m.Runs.size());
    // Adds up the latest check of each machine only, while runs counts all of them. Three checks
    // that flagged 2, 0 and 1 add 3 to runs and 1 to flagged.
    flagged += m.last().N;
    anyName = anyName || !m.Name.empty();
  }
  const std::string version = std::string("ravo ") + buildinfo::Version();

  std::string p;
  // Only a size hint to save regrowing the string: ten machines reserve 16384 + 5120 = 21504
  // bytes.
  p.reserve(16384 + machines.size() * 512);
  p += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  p += reportPolicyMeta();
  p += "\n<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  p += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
  p += "<title>Ravostead fleet</title>\n";
  p += "<style>";
  p += reportStylesheet();
  p += kWitnessStyle;
  p += "</style></head><body><div class=\"wrap\">\n";
  p += "<p class=\"doctype\">Ravostead &middot; fleet report</p>\n<h1>Machines watched</h1>\n<dl class=\"facts\">\n";
  reportFact(p, "Folder", folder, true);
  reportFact(p, "Read", readWords(readAt), false);
  reportFact(p, "Machines", std::to_string(machines.size()), false);
  reportFact(p, "Checks recorded", std::to_string(runs), false);
  reportFact(p, "Flagged at last check", std::to_string(flagged), false);
  reportFact(p, "Tool", version, false);
  p += "</dl>\n";

  // Attention outranks flags. With one machine quiet and five things flagged, the verdict is the
  // loud one and the five show only in the facts and the table; the "hold" wording needs every
  // status to be "OK".
  if (attention > 0) {
    reportVerdict(p, "loud", "Read this",
                  fmt::format("{} of {} {} attention. This page says whether each machine kept checking, never "
                              "whether it is clean.",
                              attention, machines.size(), attention == 1 ? "machine needs" : "machines need"));
  } else if (flagged < 1) {
    reportVerdict(p, "quiet", "All reporting",
                  "Every machine is checking in on its own schedule, and none flagged anything at its last check.");
  } else {
    reportVerdict(p, "hold", "All reporting",
                  fmt::format("Every machine is checking in on its own schedule. Between them they flagged {} {} at "
                              "their last check. Open that machine's own report to see what.",
                              flagged, flagged == 1 ? "thing" : "things"));
  }

  p += fmt::format("<h2>Machines <span class=\"count\">{}</span></h2>\n", machines.size());
  p += "<table>\n<thead><tr><th>machine</th><th>checks</th><th>every</th>";
  p += "<th>last seen</th><th>flagged</th><th>state</th></tr></thead>\n<tbody>\n";
  for (const auto& m : machines) {
    const FleetRun last = m.last();
    p += "<tr>\n<td class=\"who\"><span class=\"name\">";
    // The label is already the tag when a machine has no name, so the tag gets its own line below
    // only for named machines.
    appendEscaped(p, m.label());
    p += "</span>";
    if (!m.Name.empty()) {
      p += "<span class=\"tag\">";
      appendEscaped(p, m.Tag);
      p += "</span>";
    }
    p += "</td>\n";
    // The data-h text repeats the column heading. On narrow screens the style sheet stacks these
    // cells and prints it in front of the value, so it should follow any change to the table head.
    p += fmt::format("<td class=\"num\" data-h=\"checks\">{}</td>\n", m.Runs.size());
    // A usual gap of zero means no rhythm is known, and the cell says so in words instead of
    // showing a zero gap.
    if (m.Usual > 0) {
      p += "<td class=\"num\" data-h=\"every\">";
      appendEscaped(p, shortGap(m.Usual));
      p += "</td>\n";
    } else {
      p += "<td class=\"num dim\" data-h=\"every\">not enough runs</td>\n";
    }
    p += "<td class=\"num\" data-h=\"last seen\">";
    appendEscaped(p, lastSeenWords(last.When));
    p += "</td>\n";
    if (last.N > 0) {
      p += fmt::format("<td class=\"num warn\" data-h=\"flagged\">{}</td>\n", last.N);
    } else {
      p += "<td class=\"num dim\" data-h=\"flagged\">0</td>\n";
    }
    p += "<td class=\"stat\" data-h=\"state\"><span class=\"";
    // Goes in unescaped because fleetClass returns only its own three fixed words.
    p += fleetClass(m);
    p += "\">";
    appendEscaped(p, fleetStatus(m));
    p += "</span>";
    for (const auto& n : fleetNotes(m)) {
      p += "<small>";
      appendEscaped(p, n);
      p += "</small>";
    }
    p += "</td>\n</tr>\n";
  }
  p += "</tbody>\n</table>\n";

  // Shown only when no machine at all has a name; a single named one hides the whole section.
  if (!anyName) {
    p += "<h2>Naming these</h2>\n";
    p += "<p class=\"note\">Machines are named by a short hash of the folder each one watches, so nothing in this "
         "folder carries a path. To see real names here, put a <code>names.txt</code> in the folder with one line "
         "per machine:</p>\n";
    p += "<pre>";
    // Shows at most four tags. The first three get sample names, build-agent-1 to build-agent-3,
    // and the fourth ends in dots to say the list goes on. Two machines give two sample lines and
    // no dots.
    for (size_t i = 0; i < machines.size() && i < 4; ++i) {
      appendEscaped(p, machines[i].Tag);
      p += i < 3 ? fmt::format("  build-agent-{}\n", i + 1) : std::string("  ...\n");
    }
    p += "</pre>\n";
    p += "<p class=\"note\">The names are yours. ravo never writes that file and never derives a name from a "
         "path.</p>\n";
  }

  p += "<footer>\n";
  p += "<p><strong>This page carries counts, never file names.</strong> Each machine writes one line per check into "
       "this folder, and a line holds how many things that check flagged and nothing about which. To see what a "
       "machine found, open the report on that machine.</p>\n";
  p += "<p>The folder this page reads is a convenience unless the account that runs ravo cannot rewrite it. An "
       "append-only share is what makes this history evidence rather than a summary. Nothing here is a verdict "
       "about what the machines found. It is whether they kept checking, and what they said they found.</p>\n";
  p += "<p>The machine-readable form of this page is in the <code>application/json</code> block in this file's "
       "source.</p>\n";
  p += "</footer>\n";

  // If the block can't be built, the page is still returned, without its script element. The JSON
  // goes in without HTML escaping, since a browser doesn't decode entities inside a script element
  // and &quot; would break it for programs.
  if (auto block = fleetJSONBlock(folder, readAt, machines)) {
    p += "<script type=\"application/json\" id=\"ravo-fleet\">\n";
    p += *block;
    p += "\n</script>\n";
  }
  p += "</div></body></html>\n";
  return p;
}

// Takes the reading time from the caller, and that one value serves both the "Read" fact and the
// block's read_at, so they name the same moment.
Status writeFleetHTMLAt(const std::string& path, const std::string& folder, const std::vector<FleetTarget>& machines,
                        const Time& readAt) {
  return writeUXFile(path, fleetPageHTML(folder, machines, readAt), UXMode::Shared);
}

Status writeFleetHTML(const std::string& path, const std::string& folder, const std::vector<FleetTarget>& machines) {
  // Uses local time because readWords prints the time in the offset it carries.
  return writeFleetHTMLAt(path, folder, machines, Time::NowLocal());
}

}  // namespace ravo::cmd
