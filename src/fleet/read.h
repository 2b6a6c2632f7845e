// Reading and verifying a fleet folder at a given time: the published team,
// the manager's signed lines, the reviews and every machine log. Each log is
// verified line by line against the machine's own key, its sequence and its
// chain; whatever does not add up becomes a sentence in the machine's Broken
// list rather than stopping the read. Also the writer of the manager's ack and
// revoke lines (ManageAt).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet.h"
#include "fleet/line.h"
#include "fleet/review.h"
#include "fleet/team.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

// Longest line of a machine log and of the manager's file, line feed included.
inline constexpr size_t kMaxMachineLine = 8 * 1024 * 1024;
inline constexpr size_t kMaxManagerLine = 1024 * 1024;

struct ScopeRun {
  Time When;
  RunBody Run;
};

struct Machine {
  std::string ID, Name;
  Time Enrolled;
  bool Invited = false, InviteKnown = false;
  // Enrolled with an issued single-use token that another machine used too;
  // Invited is then false for every machine that used it.
  bool TokenReused = false;
  int64_t Every = 0;  // ns
  Time LastSeen;
  int64_t Runs = 0;
  int64_t Silent = 0;  // ns, set only when dark
  bool Dark = false;
  std::vector<Finding> Gained, Setup;
  std::vector<ScopeRun> Scopes;
  std::vector<std::string> Incomplete;
  std::vector<Finding> Denied;
  std::string Verdict, Watched;
  std::vector<std::string> Tools;
  bool Retired = false;
  std::string RetiredBy;
  Time RetiredAt;
  bool AfterDeath = false;
  bool Acked = false;
  std::string AckedBy;
  Time AckedAt;
  std::vector<std::string> Broken;

  // The join token of the accepted enrolment when it was invited, and that
  // line's time: single-use tokens are settled across machines.
  std::string inviteToken;
  Time inviteWhen;
};

struct Fleet {
  Reviews reviews;
  TeamPublic Team;
  std::vector<Machine> Machines;
  int64_t Enrolled = 0, Reporting = 0, Dark = 0, Gained = 0;
  Time Read;
};

using TokenList = std::optional<std::vector<Token>>;

// Reads the fleet of a receipts folder at time at. tokens, when given, decides
// whether machines were invited.
Result<Fleet> Read(std::string_view receipts, const TokenList& tokens, const Time& at);

// One machine log (the file's name is its machine id and ".jsonl"); nullopt
// when it yields no machine.
std::optional<Machine> readMachine(const std::string& path, std::string_view teamID, const TokenList& tokens,
                                   const Time& at);

// Marks a machine dark when it has been silent too long at time at.
void settle(Machine& m, const Time& at);

// A signature text over bytes under a public key.
bool verify(std::string_view pub, std::string_view msg, std::string_view sigText);

// "the fleet folder changed since it was read, so nothing was written"
const Error& ErrFolderChanged();

// Appends one signed manager line ("ack" or "revoke") to manager.jsonl.
Status ManageAt(std::string_view receipts, const Team& team, std::string_view kind, std::string_view target,
                std::string_view by, std::string_view note, int64_t about, const Fingerprint* expect);

}  // namespace ravo::fleet
