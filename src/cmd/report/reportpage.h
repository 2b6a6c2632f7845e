// The HTML report page of one comparison, for a person who was not at the
// terminal: the verdict, the loud files with their owners, ranks and reasons,
// the lists of what nothing could read, what came and went and what was
// quiet, the coverage of the walk, a footer on what the tool does and does not
// claim, and the diff record as a JSON data block for programs.
//
// The page is self-contained and inert: one embedded style sheet, no script
// code, nothing loaded from the network or the disk, and a
// Content-Security-Policy meta that forbids every load. Every text taken from
// data is escaped (reporthtml.h); the data block writes "<", ">", "&", U+2028
// and U+2029 as \u escapes, so no name can close it. The page is written whole
// through a temporary file and a rename (writeUXFile, UXMode::Shared).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/decide/decide.h"
#include "store/record.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::cmd {

// Items shown in one collapsible list; the rest are counted.
inline constexpr size_t kReportListMax = 500;

// Writes the page of d to the process-wide report page path: target is the
// run's target, resolved once, name the display name (may be empty). Nothing without a
// decision. A failure is printed ("ravo: the report page could not be
// written: %v") and returned as that error, so the caller decides what it
// does to the exit code; with announce, success prints "  report written to
// PATH" (dim) and an empty line. Ok when written or when there was nothing
// to write.
Status writeReportPage(const Decision* d, const store::Target& target, const std::string& name, bool announce);

// Builds the page of d and writes it to pagePath. absTarget is the absolute
// target, name the display name (empty: the last element of absTarget),
// fingerprint may be empty (its fact is then left out). Returns the write's
// error.
Status writeReportHTML(const std::string& pagePath, const Decision& d, const std::string& absTarget,
                       const std::string& name, const Time& checked, const std::string& fingerprint,
                       std::string_view version);

// The page's text, as writeReportHTML writes it.
std::string buildReportHTML(const Decision& d, const std::string& absTarget, const std::string& name,
                            const Time& checked, const std::string& fingerprint, std::string_view version);

// The diff record of d with label as its target, two-space indented, without
// a final line feed, "<" and ">" as \u003c and \u003e.
Result<std::string> reportJSONBlock(const Decision& d, const std::string& label);

// The state word and the lines of the "what changed" cell of a loud finding.
struct ReportState {
  std::string state;
  std::vector<std::string> lines;
};
ReportState reportState(const Decision& d, const compare::Finding& f);

// One row of the findings table. inside (an archive label) follows the state
// after " &middot; inside ", in a span of its own that keeps its case; every
// field is escaped.
struct ReportRow {
  int64_t n = 0;
  std::string_view rank;  // "high", "medium" or "low"
  std::string owner;
  std::string path;
  std::string state;
  std::string inside;
  std::string hash;
  std::vector<std::string> lines;
};
void reportRow(std::string& page, const ReportRow& row);

// A collapsible list: at most kReportListMax items, then "and N more, not listed".
void reportList(std::string& page, std::string_view summary, const std::vector<std::string>& items);

// Each finding's path without d.dispRoot and "/", with "  (inside LABEL)"
// for a member.
std::vector<std::string> pathsOf(const Decision& d, const std::vector<compare::Finding>& findings);

// Each gone file's path without d.dispRootPrev and "/".
std::vector<std::string> goneNames(const Decision& d, const std::vector<compare::Gone>& gone);

}  // namespace ravo::cmd
