// The guided setup: its options, the table of spots, and the helpers that
// setup, watch and the machine-wide re-run share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// The options of one setup run; watch fills the same record for the
// machine-wide offer.
struct SetupFlags {
  std::string where;
  std::string path;
  std::string every = "12h";
  std::string schedule;  // empty: the platform's first job runner
  bool yes = false;
  bool noSchedule = false;
  bool noFirstScan = false;
  bool noSudo = false;
  std::string witness;
  bool witnessSet = false;
  std::string report;  // only watch fills it
  std::string team;    // a join token: never printed, logged or put on a command line
  std::string to;
};

// `setup` and its words.
Status setupCmd(std::vector<std::string> args);

// text between double quotes when it holds a space or a tab, else unchanged.
inline std::string quote(std::string_view text) {
  if (text.find_first_of(" \t") == std::string_view::npos) return std::string(text);
  return "\"" + std::string(text) + "\"";
}

}  // namespace ravo::cmd
