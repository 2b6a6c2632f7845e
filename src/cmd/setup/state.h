// Setup's fleet step and the setup state: how far the last install got.
//
// setup-state.json, two-space indent and a final line feed, keys in order:
//   when (RFC 3339 UTC with fractional seconds), target, every (each left out
//   when empty), fleet {done, why}, schedule {done, why} (why left out when
//   empty), retry (left out when empty).
// It lies in the machine folder when that can be made and the file opened for
// appending, else in the per-user folder; with neither (no home folder) it is
// neither written nor read, so it never lands in the working folder. The
// retry line names the join token only as "<token>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/setup/setup.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::cmd {

struct SetupStep {
  bool done = false;
  std::string why;  // the error that stopped the step; empty: never ran, or done
};

struct SetupState {
  Time when;
  std::string target;
  std::string every;
  SetupStep fleet;
  SetupStep schedule;
  std::string retry;

  bool complete() const { return fleet.done && schedule.done; }
};

// The fleet question, asked without --yes while no token is given: may fill
// f.team (read without echo at a terminal) and f.to.
void askFleet(SetupFlags& f);
// Joins the fleet through the enroll command in this process; no error when
// no token was given.
Status applyFleet(const SetupFlags& f);

// Where a save puts the state now, making the machine folder and an empty
// state file there to learn whether it can; "" when there is no usable place.
std::string setupStatePath();
// Sets when to now and writes the state whole.
Status saveSetupState(SetupState& s);
// The state, when a file reads and decodes; looking for it writes nothing.
std::optional<SetupState> loadSetupState();
// "Last install" or "Last install did not finish" with its rows; nothing
// without a state.
void printSetupState();

std::string encodeSetupState(const SetupState& s);
std::optional<SetupState> decodeSetupState(std::string_view text);

}  // namespace ravo::cmd
