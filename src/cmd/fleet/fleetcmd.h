// The fleet's command words: `team` (init, token, list, ack, retire) for the
// manager, `enroll` for a watched machine, and the default run's receipt
// (noteFleet). The commands parse their options, call the fleet library and
// print; nothing here reads or writes a fleet file itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/read.h"
#include "util/result.h"

namespace ravo::cmd {

struct Decision;

Status teamCmd(std::vector<std::string> args);
Status enrollCmd(std::vector<std::string> args);

// `team token` with its option words. From the management session, whose
// invitations cannot be limited to one machine, the closing hint at --once is
// left out.
enum class TokenAsker { Command, Session };
Status teamToken(const std::vector<std::string>& args, TokenAsker asker = TokenAsker::Command);

// The receipts folder of a fleet command: --to trimmed, else this machine's
// enrolment folder, else the witness folder; "no folder to work in. Pass --to".
Result<std::string> teamDest(std::string_view to);
// The machine id a typed word names in a read fleet.
Result<std::string> resolveMachine(const fleet::Fleet& f, std::string_view word);
// USER, USERNAME or LOGNAME, else "the manager".
std::string whoAmI();
// The machine word of ack/retire and the remaining option words.
struct BareSplit {
  std::string machine;
  std::vector<std::string> rest;
};
BareSplit firstBare(const std::vector<std::string>& words);
// The watch cadence of an enrolment interval: "1h", "6h", "12h" or "24h".
std::string shortEvery(int64_t everyNs);
// The state label of a freshly enrolled machine.
std::string enrolState(std::string_view receipts, std::string_view id);

// Seams the schedule component fills at start-up: starting a watch, and
// whether any schedule is installed (none until then).
using WatchFunc = Status (*)(std::vector<std::string> args);
using AnyScheduleFunc = bool (*)();
void setWatchCmd(WatchFunc f);
void setAnySchedule(AnyScheduleFunc f);

// Files body as this machine's receipt; a failure prints "NOT REPORTED" and
// its reason, and the run goes on.
void reportFleet(const fleet::RunBody& body);
// The default run's receipt of target with its decision (none for a first
// look or an accepted baseline), on an enrolled machine only.
void noteFleet(const std::string& target, const Decision* d);

}  // namespace ravo::cmd
