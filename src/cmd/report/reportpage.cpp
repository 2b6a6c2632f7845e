/*
 * Turns a Decision into one self-contained HTML page: facts, coverage, a single verdict, the table
 * of loud files, folded lists of the other groups, and the same result as JSON in a data block.
 * reportPieces writes the sections in page order into Pieces, while table rows are rendered in
 * parallel and slotted in as they are. buildReportHTML joins the pieces into one string;
 * writeReportHTML hands views of them to the file writer instead. writeReportPage is the outermost
 * step, which supplies path, time and fingerprint and prints a failure. The Decision is only read,
 * so the row threads can share it.
 */
#include "cmd/report/reportpage.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/report.h"
#include "cmd/report/reporthtml.h"
#include "compare/reconcile.h"
#include "store/record.h"
#include "util/ascii.h"
#include "util/buildinfo.h"
#include "util/parallel.h"
#include "util/paths.h"

namespace ravo::cmd {
namespace {

// Rows built on one thread at least; the owner lookups read the disk.
constexpr size_t kRowsPerRange = 2048;

// ASCII white space only; a no-break space, for example, counts as text and is not trimmed.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// Once one non-blank character is found, the search from the end must find one too, so the length
// cannot wrap. For two blanks, ab and one blank, b is 2, the last hit is 3 and the length is 2.
std::string trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// The container a member came from, as a path on disk (its first label part).
std::string containerOf(const std::string& archive) {
  // Labels of nested containers are cut at the first separator, because only the outermost one is
  // a file on disk: a.zip :: b.jar gives a.zip. A label without a separator is returned whole.
  auto cut = archive.find(" :: ");
  return cut == std::string::npos ? archive : archive.substr(0, cut);
}

// "15 December 2026 at 10:32 CET".
std::string checkedText(const Time& t) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // The time is taken as given, without a conversion like the one in goneText, so the caller has
  // to pass local time, as writeReportPage does. The remainder keeps the month index inside the
  // table for months from 1 up: 12 gives 11.
  const Civil c = ToCivil(t);
  return fmt::format("{} {} {:04d} at {:02d}:{:02d} {}", c.day, kMonths[(c.month - 1) % 12], c.year, c.hour,
                     c.minute, LocalZoneAbbrev(t));
}

// "15:04 on 2 Jan" in local time.
std::string goneText(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = ToCivil(t.Local());
  return fmt::format("{:02d}:{:02d} on {} {}", c.hour, c.minute, c.day, kMonths[(c.month - 1) % 12]);
}

// The file exists only in the old copy, so the owner lookup and the shortened path both use the
// previous root. The hash and container stay empty, which makes reportRow leave them out, and
// tableRows fills in the number.
ReportRow goneRow(const Decision& d, const compare::Gone& g) {
  ReportRow row;
  row.rank = "high";
  const installedThing owner = ownerOf(underRoot(d.rootPrev, g.Path), d.rootPrev);
  if (owner.known()) row.owner = owner.ownerLabel();
  row.path = compare::StripRoot(g.Path, d.dispRootPrev);
  row.state = "deleted";
  // A path that is both a scheduled job and an integrity artifact is described as the artifact.
  // The second sentence is also the fallback for an entry that is neither, so a new kind of entry
  // in GoneLoud needs a sentence of its own.
  const bool job = inv::IsScheduledJob(g.Entry.Path) && !inv::IsIntegrityArtifact(g.Entry.Path);
  row.lines.push_back(job ? "A job that ran on a schedule is no longer here." : "It proved the release was untampered.");
  return row;
}

ReportRow loudRow(const Decision& d, const compare::Finding& f) {
  const inv::Entry& e = f.Entry;
  ReportRow row;
  row.rank = loudness(d, f);
  // A member is owned through its container, as the printed report owns it.
  const installedThing owner = ownerOf(d.onDisk(e.Archive.empty() ? e.Path : containerOf(e.Archive)), d.root);
  if (owner.known()) row.owner = owner.ownerLabel();
  row.path = compare::StripRoot(e.Path, d.dispRoot);
  ReportState st = reportState(d, f);
  row.state = std::move(st.state);
  row.lines = std::move(st.lines);
  row.inside = e.Archive;
  // Sixteen characters are shown, the same length as the tool fingerprint. A shorter or empty hash
  // is taken as it is, and an empty one gets no line in the row.
  row.hash = e.SHA256.substr(0, 16);
  return row;
}

// The rows of the table, GoneLoud first, numbered together from 1. Each range
// of rows is made on its own thread, as its own piece of the page, in order.
std::vector<std::string> tableRows(const Decision& d) {
  const size_t gone = d.GoneLoud.size();
  const size_t total = gone + d.LookHere.size();
  // The slots are made before the threads start, so no thread ever resizes the vector, and each
  // range writes only its own. With 5000 rows, 5000 / 2048 + 1 gives 3 slots; a slot that no range
  // fills stays an empty string and adds nothing to the page.
  std::vector<std::string> parts(total / kRowsPerRange + 1);
  ForRanges(
      total, kRowsPerRange,
      [&](size_t part, size_t begin, size_t end) {
        // The loop does not name this object; it has to stay alive around the loop, so the
        // declaration belongs above it and inside the range.
        const ManifestMemo manifests;  // rows of one project share its manifests
        std::string& text = parts[part];
        // A guess at the bytes per row to save reallocations; longer rows simply grow the string.
        text.reserve((end - begin) * 600);
        for (size_t i = begin; i < end; ++i) {
          // One index runs over both lists. With two gone files, i = 0 and 1 come from GoneLoud
          // and i = 2 is LookHere[0].
          ReportRow row = i < gone ? goneRow(d, d.GoneLoud[i]) : loudRow(d, d.LookHere[i - gone]);
          // Numbered from the overall index, not from the range, so the numbers are right
          // whichever thread finishes first.
          row.n = static_cast<int64_t>(i + 1);
          reportRow(text, row);
        }
      },
      parts.size());
  return parts;
}

// The data block's text in the parts the encoder hands over, without the
// final line feed; "<" and ">" as \u003c and \u003e.
std::vector<std::string> jsonBlockParts(const Decision& d, const std::string& label) {
  std::vector<std::string> parts;
  encodeDiffJSON(buildDiffJSON(d, label), [&](std::string part) {
    // The writer already escapes both; kept so the block can never be closed.
    for (size_t at = part.find_first_of("<>"); at != std::string::npos; at = part.find_first_of("<>", at)) {
      // In JSON these two characters can stand only inside strings, where the escape means the
      // same character to a parser. The replacement contains neither of them, so the search can go
      // on from the same place without looping.
      part.replace(at, 1, part[at] == '<' ? "\\u003c" : "\\u003e");
    }
    parts.push_back(std::move(part));
  });
  // back() must not be called on an empty vector or string, hence the two checks first. The page
  // puts its own line feed before the closing script tag.
  if (!parts.empty() && !parts.back().empty() && parts.back().back() == '\n') parts.back().pop_back();
  return parts;
}

// The page as consecutive pieces: large sections stay the pieces they were
// made in, so a page of many rows is never copied whole before it is written.
class Pieces {
 public:
  // parts_ must never be empty, or back() has nothing to refer to. The reference is good only
  // until the next add, which may move the strings.
  std::string& text() { return parts_.back(); }
  void add(std::vector<std::string> more) {
    for (auto& p : more) parts_.push_back(std::move(p));
    // Opens a fresh piece, so text written after the added parts lands behind them and not at the
    // end of the last one.
    parts_.emplace_back();
  }
  // Leaves the object without a usable piece, so neither text nor add may follow.
  std::vector<std::string> take() { return std::move(parts_); }

 private:
  // Starts with one empty string, so text works before the first add.
  std::vector<std::string> parts_ = std::vector<std::string>(1);
};

std::vector<std::string> reportPieces(const Decision& d, const std::string& absTarget, const std::string& name,
                                      const Time& checked, const std::string& fingerprint,
                                      std::string_view version) {
  const std::string label = name.empty() ? std::string(lastElement(absTarget, "/")) : name;
  Pieces pieces;
  // A pointer and not a reference, because it has to be set anew after every pieces.add.
  std::string* page = &pieces.text();
  page->reserve(16384);

  *page += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  *page += reportPolicyMeta();
  *page += "\n<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
          "<meta name=\"robots\" content=\"noindex, nofollow\">\n<title>Ravostead report: ";
  appendEscaped(*page, label);
  *page += "</title>\n<style>";
  *page += reportStylesheet();
  *page += "</style></head><body><div class=\"wrap\">\n"
          "<p class=\"doctype\">Ravostead &middot; scan report</p>\n<h1>";
  appendEscaped(*page, label);
  *page += "</h1>\n";

  *page += "<dl class=\"facts\">\n";
  reportFact(*page, "Target", absTarget, true);
  reportFact(*page, "Checked", checkedText(checked), false);
  reportFact(*page, "Files now", std::to_string(d.curFiles), false);
  reportFact(*page, "Files before", std::to_string(d.prevFiles), false);
  reportFact(*page, "Tool", "ravo " + std::string(version), false);
  if (!fingerprint.empty()) reportFact(*page, "Tool fingerprint", fingerprint, true);
  *page += "</dl>\n";

  *page += coverageHTML(d.CoverageBasis, d.Coverage);

  // The first case that holds is the only verdict shown. A wrong record comes first because every
  // comparison below rests on it: with three loud files as well, the page still opens with this
  // panel and the three appear in the table. The quiet verdict needs all three tests to fail.
  if (d.Tampered) {
    reportVerdict(*page, "hold", "Read this first",
                  "The record this run compared against was itself wrong. Nothing below is a clean bill of health.");
  } else if (d.Loud()) {
    // headline returns a clause without its full stop, so it is added here.
    reportVerdict(*page, "loud", "Heads up", headline(d) + ".");
  } else if (!d.CouldNotRead.empty()) {
    const auto n = static_cast<int64_t>(d.CouldNotRead.size());
    // With n = 1 this reads "1 changed file is packed into one line", with 3 "3 changed files are
    // packed into one line".
    reportVerdict(*page, "hold", "Could not read",
                  fmt::format("{} changed {} packed into one line, so nothing here saw what changed. This is not a "
                              "pass and not an alarm.",
                              n, plural(n, "file is", "files are")));
  } else {
    reportVerdict(*page, "quiet", "No new capability", "Nothing here can do anything it could not do before.");
  }

  if (!d.LookHere.empty() || !d.GoneLoud.empty()) {
    *page += fmt::format("<h2>What to read <span class=\"count\">{}</span></h2>\n",
                        d.LookHere.size() + d.GoneLoud.size());
    *page += "<table>\n<thead><tr><th></th><th>rank</th><th>file</th><th>what changed</th></tr></thead>\n<tbody>\n";
    // The current piece ends with the opening tbody tag, the rows follow as their own pieces, and
    // the closing tags go into the piece that add opens.
    pieces.add(tableRows(d));
    // Without this the old pointer would dangle if the vector had moved its strings, or would put
    // the closing tags ahead of the rows.
    page = &pieces.text();
    *page += "</tbody>\n</table>\n";
  }

  if (!d.CouldNotRead.empty()) {
    *page += fmt::format("<h2>Nobody could read these <span class=\"count\">{}</span></h2>\n", d.CouldNotRead.size());
    *page += "<p class=\"note\">Packed into one line, so a byte scan cannot say what moved. Pin each one once you "
            "have vetted it.</p>\n";
    reportList(*page, "changed and unreadable", pathsOf(d, d.CouldNotRead));
  }

  if (!d.Churn.empty()) {
    *page += fmt::format("<h2>Something came and went <span class=\"count\">{}</span></h2>\n", d.Churn.size());
    *page += "<p class=\"note\">A file was added to these folders and taken away again between the two checks. "
            "Nothing kept a copy, so nothing here can name it. Software that runs once and deletes itself looks "
            "exactly like this.</p>\n";
    std::vector<std::string> dirs;
    dirs.reserve(d.Churn.size());
    for (const auto& c : d.Churn) {
      // The folder "." is the root of the checked tree itself and gets words instead of a lone
      // dot. The text is still raw here; reportList escapes it.
      dirs.push_back((c.Dir == "." ? std::string("(top level)") : c.Dir) +
                     (c.PutBack ? "  \u2014 clock set back afterwards" : ""));
    }
    reportList(*page, "folders", dirs);
  }

  if (!d.Came.empty()) {
    *page += fmt::format("<h2>Arrived and went again <span class=\"count\">{}</span></h2>\n", d.Came.size());
    *page += "<p class=\"note\">The disk keeps its own list of what was created and deleted, and these are in it. "
            "Nothing kept a copy, so nothing here can say what was in them.</p>\n";
    std::vector<std::string> files;
    files.reserve(d.Came.size());
    for (const auto& c : d.Came) {
      // A file at the top level shows its bare name, not one with "./" in front. Dir lib and Name
      // a.js give lib/a.js, and the next line adds when it went.
      std::string item = c.Dir.empty() || c.Dir == "." ? c.Name : c.Dir + "/" + c.Name;
      files.push_back(item + "  \u2014 gone " + goneText(c.When));
    }
    reportList(*page, "files", files);
  }

  if (!d.Quiet.empty() || !d.Gone.empty()) {
    *page += "<h2>Checked and quiet</h2>\n";
    // The heading appears when either group has files, so each list needs its own test; otherwise
    // a summary could announce 0 files.
    if (!d.Quiet.empty()) {
      const auto n = static_cast<int64_t>(d.Quiet.size());
      reportList(*page, fmt::format("{} {} changed and can do nothing new", n, plural(n, "file", "files")),
                 pathsOf(d, d.Quiet));
    }
    if (!d.Gone.empty()) {
      const auto n = static_cast<int64_t>(d.Gone.size());
      // One file reads "1 file was deleted, and it is ordinary release cleanup"; two read "2 files
      // were deleted, and they are ordinary release cleanup".
      reportList(*page,
                 fmt::format("{} {} deleted, and {} ordinary release cleanup", n, plural(n, "file was", "files were"),
                             plural(n, "it is", "they are")),
                 goneNames(d, d.Gone));
    }
  }

  *page += "<footer>\n"
          "<p><strong>This page holds your own file paths.</strong> It was written on the machine that was checked "
          "and sent nowhere. Read it before you forward it.</p>\n"
          "<p>Ravostead compares this copy against your own trusted copy and names what changed. It never runs the "
          "code it reads, it uses no list of known-bad software, and it gives no score. The rank says how much "
          "attention a line earns, never how bad it is: an honest release that adds a download adapter ranks high "
          "too. A file nothing could read is unchecked, never clean.</p>\n"
          "<p>The machine-readable form of this report is in the <code>application/json</code> block in this file's "
          "source, and is the same record <code>ravo diff --json</code> prints.</p>\n"
          "</footer>\n";

  *page += "<script type=\"application/json\" id=\"ravo-report\">\n";
  pieces.add(jsonBlockParts(d, label));
  page = &pieces.text();
  *page += "\n</script>\n</div></body></html>\n";
  return pieces.take();
}

}  // namespace

std::string buildReportHTML(const Decision& d, const std::string& absTarget, const std::string& name,
                            const Time& checked, const std::string& fingerprint, std::string_view version) {
  std::string page;
  // Copies every piece into one string, the cost that writeReportHTML avoids by passing views.
  for (const auto& part : reportPieces(d, absTarget, name, checked, fingerprint, version)) page += part;
  return page;
}

// Joins the same parts that the page embeds, so for the same label both carry the same text.
Result<std::string> reportJSONBlock(const Decision& d, const std::string& label) {
  std::string text;
  for (const auto& part : jsonBlockParts(d, label)) text += part;
  return text;
}

ReportState reportState(const Decision& d, const compare::Finding& f) {
  std::vector<std::string> all = reasons(d, f);
  ReportState st;
  if (all.empty()) {
    st.state = "changed";
    return st;
  }
  const std::string& first = all.front();
  // Splits the label word from its sentence at the first full stop followed by a blank: "NEW FILE.
  // It opens a socket." gives the state "new file" and one line. Later sentences stay together in
  // that line. "CHANGED." alone has no blank after its stop, so it takes the other branch and
  // becomes "changed" with no line.
  if (auto cut = first.find(". "); cut != std::string::npos) {
    st.state = asciiLower(first.substr(0, cut));
    st.lines.push_back(trimmed(std::string_view(first).substr(cut + 2)));
  } else {
    std::string whole = first;
    if (!whole.empty() && whole.back() == '.') whole.pop_back();
    st.state = asciiLower(std::move(whole));
  }
  // Starts at 1 because the first reason is already used up. The list is a local copy, so its
  // strings can be moved out.
  for (size_t i = 1; i < all.size(); ++i) st.lines.push_back(std::move(all[i]));
  return st;
}

void reportRow(std::string& page, const ReportRow& row) {
  page += fmt::format("<tr>\n<td class=\"n\">{}</td>\n", row.n);
  // The rank is one of three fixed words; anything else is shown as "low".
  const std::string_view rank = row.rank == "high" || row.rank == "medium" ? row.rank : "low";
  // Written without escaping, because rank can only be high, medium or low at this point; it also
  // picks the colour class.
  page += "<td class=\"sev\"><span class=\"sev-tag sev-";
  page += rank;
  page += "\">";
  page += rank;
  page += "</span></td>\n<td class=\"file\">";
  if (!row.owner.empty()) {
    page += "<span class=\"owner\">";
    appendEscaped(page, row.owner);
    page += "</span>";
  }
  // The path has to follow the owner directly: the style sheet shrinks and greys a path only when
  // it is the very next element after an owner.
  page += "<span class=\"path\">";
  appendEscaped(page, row.path);
  page += "</span>";
  if (!row.state.empty()) {
    page += "<span class=\"state\">";
    appendEscaped(page, row.state);
    // The container label is part of the state line, so a row without a state shows no container
    // either.
    if (!row.inside.empty()) {
      // The label is a name: it keeps its case in the upper-cased state line.
      page += " &middot; inside <span class=\"name\">";
      appendEscaped(page, row.inside);
      page += "</span>";
    }
    page += "</span>";
  }
  if (!row.hash.empty()) {
    page += "<span class=\"hash\">";
    appendEscaped(page, row.hash);
    page += "</span>";
  }
  page += "</td>\n<td class=\"what\">";
  // No lines give a dash so the cell is not blank, one line a paragraph, and several a list. Blank
  // lines are dropped only in the list form.
  if (row.lines.empty()) {
    page += "<p>&mdash;</p>";
  } else if (row.lines.size() == 1) {
    page += "<p>";
    appendEscaped(page, row.lines.front());
    page += "</p>";
  } else {
    page += "<ul>";
    for (const auto& line : row.lines) {
      if (trimmed(line).empty()) continue;
      page += "<li>";
      appendEscaped(page, line);
      page += "</li>";
    }
    page += "</ul>";
  }
  page += "</td>\n</tr>\n";
}

void reportList(std::string& page, std::string_view summary, const std::vector<std::string>& items) {
  page += "<details><summary>";
  appendEscaped(page, summary);
  page += "</summary>\n<ul>\n";
  // shown is never larger than the list, so the count of unlisted items below cannot wrap. A list
  // of exactly the maximum is shown whole, without the closing "more" item.
  const size_t shown = std::min(items.size(), kReportListMax);
  for (size_t i = 0; i < shown; ++i) {
    page += "<li>";
    appendEscaped(page, items[i]);
    page += "</li>\n";
  }
  if (items.size() > kReportListMax) page += fmt::format("<li>and {} more, not listed</li>\n", items.size() - shown);
  page += "</ul>\n</details>\n";
}

std::vector<std::string> pathsOf(const Decision& d, const std::vector<compare::Finding>& findings) {
  std::vector<std::string> out;
  out.reserve(findings.size());
  for (const auto& f : findings) {
    std::string p = compare::StripRoot(f.Entry.Path, d.dispRoot);
    // A member of a container reads like a.js  (inside lib.zip), so equal member paths from two
    // containers can be told apart.
    if (!f.Entry.Archive.empty()) p += "  (inside " + f.Entry.Archive + ")";
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> goneNames(const Decision& d, const std::vector<compare::Gone>& gone) {
  std::vector<std::string> out;
  out.reserve(gone.size());
  // Gone files carry paths of the old copy, so the old display root is stripped, not the current
  // one as in pathsOf.
  for (const auto& g : gone) out.push_back(compare::StripRoot(g.Path, d.dispRootPrev));
  return out;
}

Status writeReportHTML(const std::string& pagePath, const Decision& d, const std::string& absTarget,
                       const std::string& name, const Time& checked, const std::string& fingerprint,
                       std::string_view version) {
  const std::vector<std::string> pieces = reportPieces(d, absTarget, name, checked, fingerprint, version);
  // The views point into pieces, which therefore has to stay alive and unchanged until the write
  // returns.
  return writeUXFile(pagePath, std::vector<std::string_view>(pieces.begin(), pieces.end()), UXMode::Shared);
}

Status writeReportPage(const Decision* d, const store::Target& target, const std::string& name, bool announce) {
  // Having no decision is not an error: no page is written and the caller sees success.
  if (!d) return Ok();
  std::string fingerprint = selfID();
  // Cuts only a longer value, since resize would pad a shorter one with zero bytes. An empty
  // fingerprint stays empty and its row is left out of the facts.
  if (fingerprint.size() > 16) fingerprint.resize(16);
  const std::string& page = reportPath();
  Status st = writeReportHTML(page, *d, target.Abs, name, Time::NowLocal(), fingerprint, buildinfo::Version());
  if (!st) {
    Error failed = Error::Wrap("the report page could not be written", st.error());
    // Standard output is buffered, so it is flushed first to keep the error line behind what was
    // already printed. The message is printed whether or not announce is set, and the error is
    // returned as well, so a caller that prints it too would show it twice.
    std::fflush(stdout);
    std::fprintf(stderr, "ravo: %s\n", failed.what().c_str());
    return failed;
  }
  // The path goes to a terminal here and not into HTML, so it passes through screenSafe instead of
  // the HTML escaping.
  if (announce) out("  " + dim("report written to " + screenSafe(page)) + "\n\n");
  return Ok();
}

}  // namespace ravo::cmd
