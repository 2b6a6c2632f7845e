// Setup's schedule offer: from a chosen spot to a running scheduled check,
// with the setup state recording the fleet and schedule steps.
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/prompts.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/report/coverageux.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/toolpath.h"
#include "cmd/setup/escalate.h"
#include "cmd/setup/picture.h"
#include "cmd/setup/setup.h"
#include "cmd/setup/state.h"
#include "store/record.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

using Paint = std::string (*)(std::string_view);

// The pad is counted on the plain word, before it is coloured, so the texts line up nine
// characters in: "reads" gets 4 spaces, "lives in" gets 1. A word of nine letters or more still
// gets one space.
std::string reach(Paint colour, std::string_view word, std::string_view text) {
  const size_t pad = word.size() < 9 ? 9 - word.size() : 1;
  return colour(word) + std::string(pad, ' ') + std::string(text);
}

std::string livesIn(const std::string& kind, bool root) {
  if (kind == "cron")
    return root ? "/etc/cron.d, because you started this as root. Every other job is left alone"
                : "your own crontab. Every other line in it is left alone";
  if (kind == "launchd")
    return root ? "/Library/LaunchDaemons, because you started this as root" : "your own Library folder, not a system one";
  if (kind == "systemd")
    return root ? "/etc/systemd/system, because you started this as root" : "your own config folder, not a system one";
  if (kind == "schtasks")
    return store::OwnsMachine() ? "Task Scheduler, owned by the machine rather than your account"
                                : "Task Scheduler under your account";
  return "";
}

void waitLine(const std::string& reason) {
  out("\n  " + amber("WAIT") + "  " + reason + "\n");
}

std::string wrapped(std::string_view text, size_t width, size_t indent) {
  const std::string pad(indent, ' ');
  return pad + wrap(text, width, pad) + "\n";
}

// Points the run's report page and coverage file somewhere for one first
// picture, and puts them back afterwards.
class RunOutputs {
 public:
  RunOutputs() : report_(reportPath()), coverage_(coveragePath()) {}
  ~RunOutputs() {
    armReportHTML(report_);
    setCoveragePath(coverage_);
  }
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

 private:
  std::string report_, coverage_;
};

}  // namespace

std::vector<std::string> reachLines(const std::string& kind, const std::string& folder) {
  const bool root = isRoot();
  std::vector<std::string> lines;
  lines.push_back(reach(green, "reads", screenSafe(folder) + ", and nothing else on this machine"));
  lines.push_back(reach(green, "writes", "four plain text files, all listed after you say yes"));
  lines.push_back(reach(green, "runs as",
                        root ? "root, because you started this as root"
                             : "you, " + screenSafe(username()) + ". It never asks for admin"));
  if (std::string where = livesIn(kind, root); !where.empty()) lines.push_back(reach(green, "lives in", where));
  lines.push_back(reach(red, "never", "opens a network connection, or reads a credential"));
  lines.push_back(reach(red, "never", "runs anything it finds in the folder it is watching"));
  lines.push_back(dim("ravo setup --remove deletes all of it"));
  return lines;
}

std::vector<std::string> planLines(const SetupFlags& f) {
  if (f.team.empty()) return {};
  return {"Join the fleet and write this machine's receipts to " + screenSafe(quote(f.to)) + "."};
}

// Adds folders only for darwin with /Applications as the chosen folder. With home /Users/x the
// result has five entries: /Applications, the three system folders and
// /Users/x/Library/LaunchAgents. With home empty or /var/root it has four. System and home are
// arguments, so the result does not depend on the machine it runs on.
std::vector<std::string> endpointScope(const std::string& system, const std::string& folder, const std::string& home) {
  std::vector<std::string> scope{folder};
  // Used only for the comparison: "/Applications/" and "/Applications/." both match, while scope
  // keeps the folder as it was given. The size test stops the loop from emptying a plain "/".
  std::string clean = std::filesystem::path(folder).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (system == "darwin" && clean == "/Applications") {
    scope.insert(scope.end(), {"/Library/LaunchAgents", "/Library/LaunchDaemons", "/Library/PrivilegedHelperTools"});
    if (!home.empty() && home != "/var/root") scope.push_back((std::filesystem::path(home) / "Library" / "LaunchAgents").string());
  }
  return scope;
}

std::vector<std::string> setupScope(const std::string& key, const std::string& folder) {
  if (key != "endpoint") return {folder};
  std::string home = store::HomeDir();
  // Under sudo the home found above may be root's, so the account that called sudo is looked up
  // and its home used instead. A name with no account leaves the first answer in place.
  if (const char* su = std::getenv("SUDO_USER"); su && *su)
    if (struct passwd* pw = ::getpwnam(su); pw && pw->pw_dir) home = pw->pw_dir;
#ifdef __APPLE__
  const std::string system = "darwin";
#else
  const std::string system = "linux";
#endif
  return endpointScope(system, folder, home);
}

std::vector<std::string> describeScope(std::vector<std::string> scope) {
  std::string text = "\nWatch scope:\n";
  for (const std::string& f : scope) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) {
      text += "  " + screenSafe(f) + "\n";
    } else {
      // errno is read straight after the failed stat, before another call can change it. The
      // folder stays in the scope, since describeScope only reports and returns what it was given.
      const std::string why = Error::Sys(errno, "stat", f).what();
      text += "  " + screenSafe(f) + " (unavailable: " + screenSafe(why) +
              "). Scheduled scans will retry and report incomplete until it is readable.\n";
    }
  }
  out(text);
  return scope;
}

// A time-out leaves the schedule in place and usable, so offerSchedule reports it but does not
// fail on it.
bool setupFailedOn(const Error& err) { return !Is(err, walk::ErrRanOut()); }

// The folder, runner, interval and executable are settled before the install question. After a
// yes, either the sudo child does the rest, or this process applies the fleet step, schedules the
// chosen folder, schedules the further ones and takes the first pictures, in that order. askFleet
// may change f, so the plan, the re-run and the retry line are built after it. Declining returns
// Ok, so the caller sees an error only for a failure.
Status offerSchedule(const std::string& workdir, const Spot& spot, SetupFlags& f) {
  if (f.noSchedule) return Ok();
  if (!f.yes && !attended()) {
    out("  " + bold("No schedule installed") + "\n");
    out(wrapped("Nothing is reading the questions, so nothing was written. To install it unattended, add --yes and, "
                "if you do not want the folder guessed, --path.",
                72, 2) +
        "\n");
    out("    ravo setup --where=" + std::string(spot.key) + " --path=<folder> --every=12h --yes\n\n");
    return Ok();
  }

  // The folder.
  std::string folder = f.path;
  if (folder.empty()) {
    folder = spot.guess(workdir).folder;
    if (!f.yes) folder = askLine("Which folder should it watch?", folder).first;
  }
  // A scheduled job does not start in the folder this command was typed in, so a relative path has
  // to be resolved now.
  auto abs = store::Absolute(folder);
  if (!abs) return abs.error();
  folder = *abs;
  // The chosen folder must exist now, unlike the further folders of the scope, which describeScope
  // only marks as unavailable.
  if (struct stat st {}; ::stat(folder.c_str(), &st) != 0)
    return Error::Wrap(fmt::format("cannot read {}, so there is nothing to watch", folder),
                       Error::Sys(errno, "stat", folder));

  // The job runner, the fleet question, the interval and the executable.
  if (!f.yes) askFleet(f);
  auto runner = findSchedKind(f.schedule);
  if (!runner) return runner.error();
  const std::string kind = runner->name;
  // Checked before the question and before goMachineWide, so a bad key never reaches the sudo
  // child. The message is built from intervals(), so a new interval shows up in it by itself.
  if (!everySeconds(f.every)) {
    std::string keys;
    for (const auto& i : intervals()) keys += (keys.empty() ? "" : ", ") + std::string(i.key);
    return Error("--every takes one of " + keys);
  }
  auto tool = toolPath();
  if (!tool) return tool.error();

  // Both warnings about the executable are printed with --yes too, but then they do not stop the
  // install. Without it the default answer is no, which ends setup with Ok and nothing scheduled.
  if (auto reason = unstableTool(*tool)) {
    waitLine(screenSafe(*reason));
    out(wrapped("A schedule that points at a folder like that stops working the day the folder is cleared, and it "
                "stops quietly. Move ravo somewhere permanent first, then run this again.",
                68, 8));
    out("        " + dim("on this machine that means /usr/local/bin/ravo") + "\n\n");
    if (!f.yes && !confirm("Install it anyway? (y/N)", false)) return Ok();
  }
  if (Replaceable r = selfWritable(); r.yes) {
    waitLine("this copy of ravo can be replaced by this account");
    out("        " + dim(screenSafe(r.reason)) + "\n");
    out(wrapped("Whatever you are watching this folder for can swap the program for one that always says OK, and "
                "the schedule will run that instead. Put ravo where only an administrator can write, then run this "
                "again.",
                68, 8));
    out("        " + dim(screenSafe(fixHint())) + "\n\n");
    if (!f.yes && !confirm("Install it anyway? (y/N)", false)) return Ok();
  }

  // What it will do, and one question.
  const std::vector<std::string> scope = describeScope(setupScope(std::string(spot.key), folder));
  if (walkBudget() > 0)
    out(fmt::format("  Time limit per folder: {}. A folder that does not finish in that time gives no verdict.\n",
                    budgetWords(walkBudget())));
  out("  The schedule does not establish complete coverage until its first scan finishes.\n");
  out("\n  " + bold("What this will do") + "\n");
  out(wrapped("Check " + screenSafe(folder) + " " + everyWords(f.every) + ", using " + runner->shown + ".", 72, 2));
  for (const std::string& line : planLines(f)) out("  " + line + "\n");
  out("\n  " + bold("What it can touch") + "\n");
  for (const std::string& line : reachLines(kind, folder)) out("    " + line + "\n");
  if (!f.yes && !confirm("Install it? (Y/n)", true)) {
    out("\n  " + dim("nothing written") + "\n\n");
    return Ok();
  }

  Escalated up = goMachineWide(std::string(spot.key), folder, kind, f);
  // The error is tested first: a failed re-run has done set as well, and testing done first would
  // return Ok for it.
  if (!up.err) return up.err;
  if (up.done) return Ok();

  // In this process: the fleet step, then the schedule, each recorded.
  SetupState state;
  state.target = folder;
  state.every = f.every;
  // Set before the first save, so each saved state, failed or not, carries the command to try
  // again.
  state.retry = retryLine(std::string(spot.key), folder, kind, f);
  // The fleet step comes before the schedule, so when it fails setup ends with no schedule
  // installed and the reason saved.
  if (Status st = applyFleet(f); !st) {
    state.fleet.why = st.error().what();
    (void)saveSetupState(state);
    return st;
  }
  // Saved before the install starts, so a failure below still shows the fleet step as done.
  state.fleet.done = true;
  (void)saveSetupState(state);

  store::KeepMachineRecord();
  auto loc = store::Locate(folder);
  if (!loc) return loc.error();
  auto rec = installSchedule(kind, folder, loc->Dir, f.every, f.report);
  if (!rec) {
    store::DropUnused(loc->Dir, loc->Beside);  // Locate made it for this install
    state.schedule.why = rec.error().what();
    (void)saveSetupState(state);
    return rec.error();
  }
  state.schedule.done = true;
  (void)saveSetupState(state);

  out("\n  " + green("SCHEDULED") + "  " + screenSafe(folder) + " is scheduled " + everyWords(f.every) + "\n");
  if (!rec->watch.empty()) out("        " + dim("it also runs the moment a file lands anywhere in that folder") + "\n");
  out("\n  " + bold("What it wrote") + "\n");
  for (const std::string& line : wroteLines(*rec)) out("    " + screenSafe(line) + "\n");
  out("\n  " + bold("How to check on it") + "\n");
  out("    ravo setup --status     what is scheduled, and when it last ran\n");
  out("    ravo setup --remove     take it all back out\n");
  out("    ravo " + screenSafe(quote(folder)) + "    ask right now\n\n");
  // Only a systemd job of the user's own gets the advice on lingering; a machine-wide one is not
  // tied to a login.
  if (rec->kind == "systemd" && !rec->system) {
    out("  " + bold("If you log out of this machine") + "\n");
    out(wrapped("This job belongs to you, so it stops when you log out and starts again when you log back in. That is "
                "the right answer on a laptop.",
                72, 2));
    out(wrapped("On a server you never sit at, keep it running with: loginctl enable-linger " + screenSafe(username()) +
                    " . That is one command, once, and it is yours to run rather than ours.",
                72, 2) +
        "\n");
  }

  // Starts at 1 because scope[0] is the chosen folder, installed above. For a spot other than
  // endpoint the loop has nothing to do.
  for (size_t i = 1; i < scope.size(); ++i) {
    auto more = store::Locate(scope[i]);
    if (!more) return more.error();
    auto s = installScheduleScope(kind, scope[i], more->Dir, f.every, true, "");
    if (!s) {
      // The same clean-up as for the chosen folder. The return skips the remaining folders and the
      // first pictures, while schedules installed earlier stay.
      store::DropUnused(more->Dir, more->Beside);
      return Error::Wrap(fmt::format("schedule for {} failed", scope[i]), s.error());
    }
    for (const std::string& line : wroteLines(*s)) out("    " + screenSafe(line) + "\n");
  }

  if (f.noFirstScan) {
    out("\n  " + bold("The first picture waits for the first scheduled run") + "\n");
    out("  " + dim("until it exists there is nothing to compare against") + "\n");
    return Ok();
  }
  // Keeps the first real failure while the loop goes on, so a failed look does not cost the next
  // folder its turn. If the first folder times out and the second cannot be read, the second's
  // error is returned; time-outs alone give Ok.
  std::optional<Error> failed;
  for (const std::string& target : scope) {
    auto where = store::Locate(target);
    if (!where) return where.error();
    // Made anew for each target, so its destructor puts the paths back before the next one.
    // Otherwise a folder whose record does not load would write to the previous folder's files.
    RunOutputs keep;
    if (auto s = loadSched(where->Dir)) {
      armReportHTML(s->report);
      setCoveragePath(where->Dir + "/coverage.json");
    }
    if (Status st = firstPicture(target); !st) {
      incompleteReport(st.error());
      if (!failed && setupFailedOn(st.error())) failed = st.error();
    }
  }
  if (failed) return *failed;
  return Ok();
}

}  // namespace ravo::cmd
