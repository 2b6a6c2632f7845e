// The fleet's command word `team` (init, token, list, ack, retire) for the
// manager and the helpers the fleet commands share. The commands parse their options, call the fleet library and
// print; nothing here reads or writes a fleet file itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/read.h"
#include "util/result.h"

namespace ravo::cmd {

Status teamCmd(std::vector<std::string> args);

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

}  // namespace ravo::cmd
