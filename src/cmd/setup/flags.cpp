// setup's words. Read by exact text: only the two-dash forms and "-y" exist,
// a value comes only after "=" in the same word (so "--where" alone, or a
// bare folder, is refused), yes-or-no options take no value, and "-h" or
// "--help" shows the usage. The usage's option list is made from the same
// tables, so it spells every option as it is read.
#include <fmt/format.h>

#include <string_view>

#include "cmd/console/flags.h"
#include "cmd/setup/setup.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

struct Valued {
  std::string_view prefix;
  std::string SetupFlags::*field;
  std::string_view value;  // the placeholder the usage shows
  std::string_view help;
};
constexpr Valued kValued[] = {
    {"--where=", &SetupFlags::where, "<spot>", "the spot to set up, one that --list shows"},
    {"--path=", &SetupFlags::path, "<dir>", "the folder to check, instead of the spot's guess"},
    {"--every=", &SetupFlags::every, "<interval>", "how often to check: 15m, 30m, 1h, 6h, 12h or 24h (default 12h)"},
    {"--team=", &SetupFlags::team, "<token>", "join a fleet with this token, - to read it from standard input"},
    {"--to=", &SetupFlags::to, "<dir>", "the folder this machine writes its fleet receipts into"},
    {"--schedule=", &SetupFlags::schedule, "<runner>", "launchd, systemd, cron, schtasks, or none for no schedule"},
    {"--witness=", &SetupFlags::witness, "<dir>", "also write every receipt to this folder"},
};

// A yes-or-no word sets its field; the mode words (no field) become the mode.
struct Word {
  std::string_view word;
  bool SetupFlags::*field;
  std::string_view help;
};
constexpr Word kWords[] = {
    {"--yes", &SetupFlags::yes, "do not ask anything (also -y)"},
    {"--no-schedule", &SetupFlags::noSchedule, "set the spot up without a schedule"},
    {"--no-first-scan", &SetupFlags::noFirstScan, "leave the first picture to the first scheduled run"},
    {"--no-sudo", &SetupFlags::noSudo, "keep the timer in this account"},
    {"--no-witness", &SetupFlags::witnessSet, "stop writing receipts to a witness folder"},
    {"--list", nullptr, "list the spots"},
    {"--status", nullptr, "say what is installed and whether it runs"},
    {"--remove", nullptr, "take every scheduled check out"},
};

std::string setupOptions() {
  std::string s = "Options:\n";
  for (const Valued& v : kValued) s += fmt::format("  {}{}\n      {}\n", v.prefix, v.value, v.help);
  for (const Word& w : kWords) s += fmt::format("  {}\n      {}\n", w.word, w.help);
  return s;
}

}  // namespace

Result<std::string> readSetupFlags(SetupFlags& f, const std::vector<std::string>& args) {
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
    const std::string_view word = a == "-y" ? "--yes" : std::string_view(a);
    for (const auto& w : kWords) {
      if (word != w.word) continue;
      if (w.field == nullptr) mode = a;
      else f.*(w.field) = true;
      if (w.field == &SetupFlags::witnessSet) f.witness.clear();
      taken = true;
      break;
    }
    if (taken) continue;
    if (isHelpWord(a)) return showUsage("setup", setupOptions());
    return Error(fmt::format("unknown option {} for setup", utf8::Quoted(a)));
  }
  if (f.schedule == "none") f.noSchedule = true;
  return mode;
}

}  // namespace ravo::cmd
