// The default run, `ravo <path> [name]`: compares a target with its own last
// inventory and says, once, what changed and what nothing explains. The road:
// the record folder's lock, the history and its integrity notes, the outside
// witnesses of a deleted or rewritten record, the walk, the deny rules, the
// header and scan line, then the comparison and report when files differ, one
// verdict line when every file is the same, or the first look when there is
// no history; then remembering the run, stamping the answer and the receipts.
//
// Exit codes: 0 nothing new, 1 something to look at (or a record problem),
// 2 an error, 3 a first look, 4 another run holds the record's lock, 5 a deny
// rule was broken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/decide/decide.h"
#include "inv/inventory.h"
#include "store/history.h"
#include "store/record.h"
#include "util/result.h"

namespace ravo::cmd {


// The road for one target and display name (may be empty): the exit code, or
// the error that ends it (printed by the caller with exit code 2).
Result<int> look(const std::string& path, const std::string& name);
Result<int> lookOnce(const std::string& path, const std::string& name);

// The default run under --sarif: the whole road with its screen output
// discarded, then one log of the run's decision. finalCode turns the road's
// exit code into the process's (the --gate rule); the log carries that code.
// An error of the road prints no log and is returned.
Result<int> lookSARIF(const std::string& path, const std::string& name, const std::function<int(int)>& finalCode);

// What the last road of this process leaves for a machine-readable log of
// it. With keepDecision on, the road keeps an empty decision right after its
// walk and the real one when it compares. A road that stopped before walking
// leaves no decision, the label and sentence of its verdict line instead.
struct RoadOutcome {
  bool keepDecision = false;
  std::optional<Decision> decision;
  std::string label;
  std::string sentence;
  std::string target;      // the target as resolved at the road's door
  bool untested = false;   // a lost record stopped the road before any deny rule was tested
};
RoadOutcome& lastRoad();

// The inventory this process walked last, or nullptr (read by the receipts).
const inv::Inventory* currentInventory();
// Makes inv the current inventory (a command that walks outside the road,
// like diff); gives the kept inventory.
const inv::Inventory& keepCurrentInventory(inv::Inventory inv);

// "files scanned: %d" and the " (%d Added, %d Removed)" suffix, the files
// counted by the verdict's own path keys (compare::PathDelta).
std::string scanLine(const inv::Inventory& cur, const inv::Inventory& prev);

// Remembers cur as the first run of a new chain in the record folder dir
// (with its seal, named release) and stamps the answer with its receipts:
// the baseline that `accept` lays.
Status rememberBaseline(store::History& hist, const inv::Inventory& cur, const std::string& release,
                        const std::string& dir, bool beside);

// Takes the record folder's lock, waiting up to 30 seconds while another
// process holds it. At a terminal, says once on standard error, before the
// wait, that it waits for another check of this folder and for how long.
[[nodiscard]] store::Held holdRecord(const std::string& dir);

// An error when the record folder dir of path cannot be written and is not
// the machine's (which may be read-only for this account by design).
Status recordWritable(const std::string& path, const std::string& dir);

// Whether the previous run's record no longer matches the record digest kept
// in its own seal.
Result<bool> recordEdited(const store::History& h, const store::Run& last, const inv::Inventory& prev);

// "5 Mar 2026" for a time, in local time.
std::string dayText(const Time& t);

}  // namespace ravo::cmd
