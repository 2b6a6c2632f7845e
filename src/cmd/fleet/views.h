// The manager's views of a fleet: the signed view in the terminal, its CSV
// export and snapshot page, the management session, the reviews of findings,
// and the older view of a witness folder with its page.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/line.h"
#include "fleet/read.h"
#include "fleet/state.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace re2 {
class RE2;
}

namespace ravo::cmd {

// `fleet` and its words.
Status fleetCmd(std::vector<std::string> args);

// What the words of `fleet` asked for: --report/--html, --export, --all,
// "manage" as the first positional word, and the folder (empty: none given).
// Parsed as every command's options are (a folder named like an option
// follows "--"); "manage" takes none of the options and one folder at most.
// Errors: ErrUsage once a refusal and the usage were printed, ErrHelp once
// "-h" or "--help" printed the usage.
struct FleetWords {
  std::string page, exportFile, folder;
  bool all = false, manage = false;
};
Result<FleetWords> fleetWords(const std::vector<std::string>& args);

// The pattern of one line of a witness folder's log, compiled once at
// start-up (a pattern that does not compile stops the program).
const re2::RE2& witnessFolderLine();

// The signed view of a published team's folder; page and exportFile empty
// for none.
Status fleetSigned(const std::string& folder, const std::string& page, const std::string& exportFile, bool all);
Status writeFleetCSV(const std::string& path, const fleet::Fleet& f);
// fleetSigned with the time the folder is read at.
Status fleetSignedAt(const std::string& folder, const std::string& page, const std::string& exportFile, bool all,
                     const Time& at);
// The pieces of the signed view: one band (its groups folded unless all), one
// same-change block, one machine block, a machine's one-line status
// (coloured when colour is on) and at most three of its findings. folder is
// the receipts folder that a group's ack or review line names with --to.
void printBand(const fleet::group& band, bool all, const std::string& folder);
void printChange(const fleet::changeGroup& g, const std::string& folder);
void printMachine(const fleet::Machine& m);
std::string machineLine(const fleet::Machine& m);
void showFindings(const fleet::Machine& m);
// One CSV cell as the export writes it: quoted when RFC 4180 needs it or it
// begins with white space or is exactly "\.", and a cell beginning with
// "=", "+", "-", "@", a tab or a carriage return is given a leading "'" and
// quoted, so no spreadsheet runs it as a formula.
std::string csvCell(std::string_view text);

// The snapshot page of a read fleet, and the text with its first character
// upper-cased.
Status writeSignedFleetHTML(const std::string& path, const fleet::Fleet& f, const std::string& folder);
std::string sentence(std::string_view text);

// The pieces of the snapshot page: one machine card, one same-change card
// (both appended to page; the card's line names folder as the view's does),
// the notes of a machine's card, and the Report button's payload of the
// listed findings (base64url of compact JSON; empty when it would pass
// 12,000 characters).
void writeMachineEl(std::string& page, const fleet::Machine& m);
void writeChangeEl(std::string& page, const fleet::changeGroup& g, const std::string& folder);
std::vector<std::string> cardNotes(const fleet::Machine& m);
std::string reportPayload(const std::vector<fleet::Finding>& listed, const fleet::Machine& m);
// The whole snapshot page as writeSignedFleetHTML writes it.
std::string signedFleetPageHTML(const fleet::Fleet& f, const std::string& folder);

// The interactive management session on a receipts folder.
Status fleetManage(const std::string& folder);

// `team review`, and the review line of one finding (empty when there is none).
Status teamReview(std::vector<std::string> args);
std::string findingReviewText(const fleet::Finding& f);

// One receipt line of a witness log.
struct FleetRun {
  Time When;
  int64_t Height = 0;
  std::string Tool;
  int64_t N = 0;
};

// One machine of the witness-folder view.
struct FleetTarget {
  std::string Tag;
  std::vector<FleetRun> Runs;
  bool Restarted = false;
  std::vector<std::string> Tools;
  int64_t LongestGap = 0;  // nanoseconds
  int64_t Usual = 0;
  int64_t Silent = 0;
  std::string Name;

  const std::string& label() const { return Name.empty() ? Tag : Name; }
  FleetRun last() const { return Runs.empty() ? FleetRun{} : Runs.back(); }
};

Result<std::vector<FleetTarget>> mergeFleet(const std::string& folder);
// mergeFleet with the time it is read at (silence is measured up to now).
Result<std::vector<FleetTarget>> mergeFleetAt(const std::string& folder, const Time& now);
std::map<std::string, std::string> fleetNames(const std::string& folder);
std::string shortGap(int64_t ns);
// shortGap as it reads after "about every": "hour" for "about an hour".
std::string everyGap(int64_t ns);

// The witness-folder page, read now or at the time given; the page's data
// block (two-space JSON, no final line feed); a machine's state word, page
// class ("ok", "warn", "alarm") and notes.
Status writeFleetHTML(const std::string& path, const std::string& folder, const std::vector<FleetTarget>& machines);
Status writeFleetHTMLAt(const std::string& path, const std::string& folder, const std::vector<FleetTarget>& machines,
                        const Time& readAt);
std::string fleetPageHTML(const std::string& folder, const std::vector<FleetTarget>& machines, const Time& readAt);
Result<std::string> fleetJSONBlock(const std::string& folder, const Time& readAt,
                                   const std::vector<FleetTarget>& machines);
std::string_view fleetStatus(const FleetTarget& m);
std::string_view fleetClass(const FleetTarget& m);
std::vector<std::string> fleetNotes(const FleetTarget& m);

}  // namespace ravo::cmd
