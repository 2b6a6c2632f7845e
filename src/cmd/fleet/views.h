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
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::cmd {

// `fleet` and its words.
Status fleetCmd(std::vector<std::string> args);

// The signed view of a published team's folder; page and exportFile empty
// for none.
Status fleetSigned(const std::string& folder, const std::string& page, const std::string& exportFile, bool all);
Status writeFleetCSV(const std::string& path, const fleet::Fleet& f);

// The snapshot page of a read fleet, and the text with its first character
// upper-cased.
Status writeSignedFleetHTML(const std::string& path, const fleet::Fleet& f, const std::string& folder);
std::string sentence(std::string_view text);

// The interactive management session on a receipts folder.
Status fleetManage(const std::string& folder);

// `team review`, the review line of one finding (empty when there is none),
// and the receipt of a default run that did not finish.
Status teamReview(std::vector<std::string> args);
std::string findingReviewText(const fleet::Finding& f);
void noteIncompleteFleet(const std::string& target);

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
std::map<std::string, std::string> fleetNames(const std::string& folder);
std::string shortGap(int64_t ns);

// The witness-folder page.
Status writeFleetHTML(const std::string& path, const std::string& folder, const std::vector<FleetTarget>& machines);

}  // namespace ravo::cmd
