/*
 * Offers to hand an install to an administrator by running this same program again under sudo.
 * weigh decides, without printing, whether the offer can be made; escalate turns that into the
 * question, builds the child's arguments with sudoArgs and runs them at the terminal.
 * goMachineWide rebuilds setup's command line and then goes through escalate. An Escalated left at
 * its defaults tells the caller to install in its own process, so a declined or impossible offer
 * is no error.
 */
#include "cmd/setup/escalate.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/prompts.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/toolpath.h"
#include "util/process.h"
#include "witness/witness.h"

namespace ravo::cmd {
namespace {

constexpr std::string_view kTeamArg = "--team=";

// Whether the offer is made, and when only the executable's place stands in
// its way, why root's job would refuse it.
struct Offer {
  // Filled even when the place of the executable is refused, so canEscalate can return a path
  // beside false.
  std::string tool;
  bool made = false;
  std::string toolRefused;
};

Offer weigh(const SetupFlags& f) {
  Offer o;
  // This and the two tests below leave toolRefused empty, so escalate falls back without a word.
  // The child runs as root and with --yes, and either one keeps it from making the offer again.
  if (f.yes || f.noSudo || isRoot() || !attended()) return o;
  if (!systemCmd("sudo")) return o;
  auto tool = toolPath();
  if (!tool) return o;
  o.tool = *tool;
  if (Status ok = outOfOthersReach(*tool, true); !ok) {
    // selfWritable names the plainer cause when this account is it.
    Replaceable r = selfWritable();
    o.toolRefused = r.yes ? r.reason : ok.error().what();
    return o;
  }
  o.made = true;
  return o;
}

void sayToolRefused(const std::string& why) {
  out("\n  " + amber("WAIT") + "  no machine-wide timer: a job of root's would not run this copy of ravo\n");
  out("        " + screenSafe(why) + "\n");
  out("        " + dim("move it somewhere only an administrator can write: " + screenSafe(fixHint())) + "\n\n");
}

}  // namespace

std::pair<std::string, bool> canEscalate(const SetupFlags& f) {
  Offer o = weigh(f);
  return {o.tool, o.made};
}

Status machineWideTool() {
  if (!isRoot()) return Ok();
  auto tool = toolPath();
  if (!tool) return Error::Wrap("cannot find where this program lives", tool.error());
  return outOfOthersReach(*tool, true);
}

// With args {setup, --team=abc} and an empty witnessDir, argv becomes the tool, setup, --team=-,
// --yes and the budget, and token holds abc. A literal --team=- is copied as it stands and leaves
// token untouched, which keeps a value the caller put there before.
std::vector<std::string> sudoArgs(const std::string& tool, const std::vector<std::string>& args, int64_t budget,
                                  const std::string& witnessDir, std::optional<std::string>* token) {
  std::vector<std::string> argv{tool};
  for (const std::string& a : args) {
    // A join token is a secret: it travels on standard input, never on a
    // command line that other accounts and sudo's log can read.
    if (a.rfind(kTeamArg, 0) == 0 && a != "--team=-") {
      if (token) *token = a.substr(kTeamArg.size());
      argv.push_back("--team=-");
      continue;
    }
    argv.push_back(a);
  }
  argv.push_back("--yes");
  argv.push_back("--budget=" + budgetWords(budget));
  // Only setup takes a witness folder; watch would refuse the option.
  if (!witnessDir.empty() && !args.empty() && args.front() == "setup") argv.push_back("--witness=" + witnessDir);
  return argv;
}

std::string shownSudoLine(const std::vector<std::string>& argv) {
  std::string line = "sudo";
  for (const std::string& a : argv) line += " " + (a.rfind(kTeamArg, 0) == 0 ? std::string("--team=<token>") : a);
  return line;
}

Escalated escalate(const std::vector<std::string>& args, const SetupFlags& f) {
  Offer o = weigh(f);
  if (!o.made) {
    if (!o.toolRefused.empty()) sayToolRefused(o.toolRefused);
    return {};
  }
  out("\n  " + bold("Who owns the timer") + "\n");
  out("  " +
      wrap("Installed for you, the timer lives in your own account, and anything running as you can delete it. "
           "ravo then stops checking and says nothing, which looks the same as a machine with nothing wrong.",
           72, "  ") +
      "\n");
  out("  " +
      wrap("Installed for the whole machine, it takes an administrator to remove. That needs your password once, "
           "now, and nothing afterwards.",
           72, "  ") +
      "\n");
  // No is an answer, not a failure: done stays false and the caller goes on to install for this
  // account.
  if (!confirm("Install it for the whole machine? (Y/n)", true)) {
    out("\n  " + dim("keeping it in your account. Anything running as you can delete it.") + "\n");
    return {};
  }

  std::optional<std::string> token;
  // goMachineWide has already put --team=- in place of the token, so sudoArgs finds none to move
  // and the value comes from here. A token still in args replaces it.
  if (!f.team.empty()) token = f.team;
  std::vector<std::string> argv = sudoArgs(o.tool, args, walkBudget(), witness::ExternalDir(), &token);
  out("\n  " + dim(screenSafe(shownSudoLine(argv))) + "\n");

  auto sudo = systemCmd("sudo");
  if (!sudo) {
    out("\n  " + amber("WAIT") + "  this machine has no sudo ravo will run\n\n");
    return {};
  }
  // Only a re-run that reads the token from its input gets it there.
  std::optional<std::string> input;
  for (const std::string& a : argv)
    if (a == "--team=-" && token) input = *token + "\n";
  RunResult r = RunAttached(*sudo, argv, input);
  if (r.started && r.exitCode == 0) return {true, Ok()};

  out("\n  " + red("STOPPED") + "  that did not go through, so nothing is scheduled\n");
  out("        " + dim("run it yourself, or answer no next time to keep the timer in your account") + "\n\n");
  Error why = !r.started             ? Error(r.output)
              : r.exitCode < 0       ? Error("it ended on a signal")
                                     : Error(fmt::format("exit status {}", r.exitCode));
  // done is set although the child failed, so the caller stops with the error instead of adding a
  // timer to this account after the person chose the whole machine.
  return {true, Error::Wrap("the machine-wide install did not finish", why)};
}

// key, folder and kind are the values offerSchedule has settled, not the raw ones in f, so the
// child repeats the answers and guesses nothing.
Escalated goMachineWide(const std::string& key, const std::string& folder, const std::string& kind,
                        const SetupFlags& f) {
  std::vector<std::string> args{"setup", "--where=" + key, "--path=" + folder, "--every=" + f.every,
                                "--schedule=" + kind};
  if (f.noFirstScan) args.push_back("--no-first-scan");
  if (!f.team.empty()) {
    args.push_back("--team=-");
    args.push_back("--to=" + f.to);
  }
  return escalate(args, f);
}

// An empty variable counts as unset.
std::string username() {
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "<your user>";
}

// offerSchedule stores this line in the setup state, so it carries a placeholder for the token;
// the person has to put the real one back before running it.
std::string retryLine(const std::string& key, const std::string& folder, const std::string& kind,
                      const SetupFlags& f) {
  std::string line = "ravo setup --where=" + key + " --path=" + quote(folder) + " --every=" + f.every +
                     " --schedule=" + kind;
  if (!f.team.empty()) line += " --team=<token> --to=" + quote(f.to);
  return line + " --yes";
}

}  // namespace ravo::cmd
