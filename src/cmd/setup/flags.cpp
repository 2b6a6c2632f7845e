// setup's words. Read by exact text: only the two-dash forms and "-y" exist,
// a value comes only after "=" in the same word (so "--where" alone, or a
// bare folder, is refused), yes-or-no options take no value, and "-h" is not
// special.
#include <fmt/format.h>

#include <string_view>

#include "cmd/setup/setup.h"
#include "util/utf8.h"

namespace ravo::cmd {

Result<std::string> readSetupFlags(SetupFlags& f, const std::vector<std::string>& args) {
  struct Valued {
    std::string_view prefix;
    std::string SetupFlags::*field;
  };
  static const Valued kValued[] = {
      {"--where=", &SetupFlags::where},       {"--path=", &SetupFlags::path},
      {"--every=", &SetupFlags::every},       {"--team=", &SetupFlags::team},
      {"--to=", &SetupFlags::to},             {"--schedule=", &SetupFlags::schedule},
      {"--witness=", &SetupFlags::witness},
  };
  std::string mode;
  for (const std::string& a : args) {
    bool taken = false;
    for (const auto& v : kValued) {
      if (a.rfind(v.prefix, 0) == 0) {
        f.*(v.field) = a.substr(v.prefix.size());
        if (v.field == &SetupFlags::witness) f.witnessSet = true;
        taken = true;
        break;
      }
    }
    if (taken) continue;
    if (a == "--yes" || a == "-y") {
      f.yes = true;
    } else if (a == "--no-schedule") {
      f.noSchedule = true;
    } else if (a == "--no-first-scan") {
      f.noFirstScan = true;
    } else if (a == "--no-sudo") {
      f.noSudo = true;
    } else if (a == "--no-witness") {
      f.witness.clear();
      f.witnessSet = true;
    } else if (a == "--list" || a == "--status" || a == "--remove") {
      mode = a;
    } else {
      return Error(fmt::format("unknown option {} for setup", utf8::Quoted(a)));
    }
  }
  if (f.schedule == "none") f.noSchedule = true;
  return mode;
}

}  // namespace ravo::cmd
