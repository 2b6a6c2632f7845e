// setup's words, parsed as every command's options are: a value after "="
// or as the next word, "-y" for --yes, and the three modes (--list,
// --status, --remove) one at a time, since each does something else.
#include "cmd/console/flags.h"
#include "cmd/setup/setup.h"

namespace ravo::cmd {

// Choices go into f, but the mode comes back as a word: list, status and remove live in locals and
// never reach SetupFlags. A value such as --every is only stored here; offerSchedule checks it.
Result<std::string> readSetupFlags(SetupFlags& f, const std::vector<std::string>& args) {
  bool list = false, status = false, remove = false, noWitness = false;
  FlagSet fs("setup");
  fs.String("where", &f.where, "", "the spot to set up, one that --list shows");
  fs.Path("path", &f.path, "", "the folder to check, instead of the spot's guess");
  fs.String("every", &f.every, "12h", "how often to check: 15m, 30m, 1h, 6h, 12h or 24h");
  fs.String("team", &f.team, "", "join a fleet with this token, - to read it from standard input");
  fs.Path("to", &f.to, "", "the folder this machine writes its fleet receipts into");
  fs.String("schedule", &f.schedule, "", "launchd, systemd, cron, schtasks, or none for no schedule");
  fs.Path("witness", &f.witness, "", "also write every receipt to this folder");
  fs.Bool("yes", &f.yes, false, "do not ask anything (also -y)");
  fs.Alias("y", "yes");
  fs.Bool("no-schedule", &f.noSchedule, false, "set the spot up without a schedule");
  fs.Bool("no-first-scan", &f.noFirstScan, false, "leave the first picture to the first scheduled run");
  fs.Bool("no-sudo", &f.noSudo, false, "keep the timer in this account");
  fs.Bool("no-witness", &noWitness, false, "stop writing receipts to a witness folder");
  fs.Bool("list", &list, false, "list the spots");
  fs.Bool("status", &status, false, "say what is installed and whether it runs");
  fs.Bool("remove", &remove, false, "take every scheduled check out");
  fs.Exclusive({"list", "status", "remove"});
  fs.Exclusive({"witness", "no-witness"});
  if (auto words = fs.TryParse(args); !words) return words.error();
  // Tells a choice about the witness folder from silence: --no-witness gives true with an empty
  // f.witness, while neither option gives false.
  f.witnessSet = fs.given("witness") || noWitness;
  // Makes --schedule=none equal to --no-schedule, so offerSchedule leaves before it would look up
  // a job runner called none.
  if (f.schedule == "none") f.noSchedule = true;
  // Exclusive has ruled out two modes together, so the order of these tests does not matter. The
  // empty word means a plain setup.
  if (list) return std::string("--list");
  if (status) return std::string("--status");
  if (remove) return std::string("--remove");
  return std::string();
}

}  // namespace ravo::cmd
