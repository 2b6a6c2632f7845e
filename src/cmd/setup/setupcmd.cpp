// `setup`: the options, the witness folder, the list of spots, the status of
// the installed schedules, their removal, and the road from a spot's page to
// the schedule offer.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/road/look.h"
#include "cmd/schedule/health.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/installed.h"
#include "cmd/setup/setup.h"
#include "cmd/setup/state.h"
#include "store/history.h"
#include "store/record.h"
#include "util/utf8.h"
#include "witness/witness.h"

namespace ravo::cmd {
namespace {

// The longest join token read from standard input.
constexpr size_t kMaxTokenLine = 4096;

// Text with nothing but blanks gives an empty string. Once b is found there is also a last
// non-blank character, so e needs no check of its own: "  ab \n" has b = 2 and e = 3, and two
// characters are kept.
std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// When getcwd fails, for instance because the folder was deleted or its path outgrows the buffer,
// "." stands in, so the guesses still resolve against the current folder.
std::string workingFolder() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

// "--team=-": the token comes on standard input (the machine-wide re-run
// hands it over through a pipe, so it never stands on a command line).
Status tokenFromInput(SetupFlags& f) {
  // Any other value, the empty one included, passes through and leaves standard input unread for
  // the prompts that may follow.
  if (f.team != "-") return Ok();
  InputLine l = readLine();
  // The length is measured before trimming, so surrounding blanks count: 4096 characters pass,
  // 4097 are refused.
  if (l.text.size() > kMaxTokenLine) return Error("the join token on standard input is too long");
  f.team = trimSpace(l.text);
  if (f.team.empty()) return Error("--team=- found no join token on standard input");
  return Ok();
}

// Called only when the witness option was given, so an empty folder here means the copies were
// turned off, not that nothing was said about them.
void witnessNote(const SetupFlags& f) {
  if (!f.witness.empty()) {
    out("\n  " + green("COPIES") + "  every receipt will also be written to\n");
    out("          " + screenSafe(f.witness) + "\n");
    out("          " + dim("one place to collect them, and it makes the check instant") + "\n\n");
  } else {
    out("\n  " + dim("off-machine copies switched off") + "\n\n");
  }
}

// The first column is the key that --where accepts and findSpot matches.
void listSpots() {
  std::string text;
  for (const Spot& s : spots())
    text += fmt::format("  {:<14} {:<52} {}\n", s.key, s.title, dim(s.schedulable ? "  " : "no schedule"));
  out(text);
}

void witnessRow(std::string_view label, std::string_view value) {
  out(fmt::format("    {:<14} {}\n", label, value));
}
void schedRow(std::string_view label, std::string_view value) {
  out(fmt::format("      {:<14} {}\n", label, value));
}

// The last check's value: the date, red and "overdue" past twice the
// interval (counted in whole seconds), or "never".
std::string lastAnswerValue(const Sched& s, bool& problem) {
  // LastScheduled has the first word; lastRun is asked only when it has no time to give.
  std::optional<Time> when = store::LastScheduled(s.store);
  if (!when) when = lastRun(s.store);
  // This leaves problem alone, so a schedule that has not run yet does not by itself make the
  // status end with 1.
  if (!when) return amber("never. It has not run yet");
  const std::string date = stampText(*when);
  // Two ages are kept apart: this one, since the last answer, is printed, while clockNs decides
  // whether the check is overdue.
  const int64_t ageNs = Time::Now().UnixNanos() - when->UnixNanos();
  // A fresh install starts its clock afresh.
  const int64_t clockNs = Time::Now().UnixNanos() - clockFrom(s, *when).UnixNanos();
  const int64_t clockSec = clockNs / 1000000000;
  // With an interval of 3600 seconds, 7200.9 seconds are cut to 7200 and still pass, and 7201 is
  // overdue. An interval of 0 is tested on the nanoseconds, because a clock under one second would
  // round down to 0 and slip through.
  if (clockSec > 2 * s.seconds || (s.seconds == 0 && clockNs > 0)) {
    problem = true;
    return red(date + "  (" + overdue(std::chrono::nanoseconds(ageNs)) + " ago, it is overdue)");
  }
  return date;
}

}  // namespace

// Shows local time with padded digits, so five past nine reads 09:05. The setup state printer uses
// it too, which keeps both parts of the status alike.
std::string stampText(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return dayText(t) + fmt::format(" {:02d}:{:02d}", c.hour, c.minute);
}

std::string everyWords(std::string_view key) { return everySays(key); }

Status setupCmd(std::vector<std::string> args) {
  SetupFlags f;
  auto mode = readSetupFlags(f, args);
  if (!mode) return mode.error();
  // The token must be taken before anything is asked: the prompts read the same standard input,
  // and ask would otherwise take the token for a menu answer.
  if (Status st = tokenFromInput(f); !st) return st;
  // This stands ahead of the mode checks, so a changed witness folder is stored whichever mode
  // follows, and --status already reports the new one.
  if (f.witnessSet) {
    if (Status st = witness::SetExternalDir(f.witness); !st) return st;
    witnessNote(f);
  }
  if (*mode == "--list") {
    listSpots();
    return Ok();
  }
  if (*mode == "--remove") return schedRemove(f.yes);
  if (*mode == "--status") return schedStatus();

  const std::string workdir = workingFolder();
  std::string key = f.where;
  if (key.empty()) {
    if (f.yes) {
      // With --yes and no spot, the call succeeds only if no work is left that needs one. A
      // witness change alone is complete, and so is noSchedule alone; a path, a schedule other
      // than "none", or a bare --yes still needs a spot.
      const bool more = !f.path.empty() || (!f.schedule.empty() && f.schedule != "none") ||
                        (!f.witnessSet && !f.noSchedule);
      if (more)
        return Error(
            "setup needs --where=<spot> when --yes says nobody is there to answer, run 'ravo setup --list' to see "
            "them");
      return Ok();
    }
    auto picked = ask(workdir);
    if (!picked) return picked.error();
    // An empty key means the person pressed enter to stop, which counts as success.
    if (picked->empty()) return Ok();
    key = *picked;
  }
  const Spot* s = findSpot(key);
  if (!s) return Error(fmt::format("no such spot {}. Run 'ravo setup --list' to see them", utf8::Quoted(key)));
  // The page names the folder the schedule will check: --path's, made
  // absolute as the schedule takes it, when one was given.
  std::string given;
  if (!f.path.empty()) {
    auto abs = store::Absolute(f.path);
    // If the path cannot be made absolute, it is shown as it was typed. Without --path, given
    // stays empty and show makes its own guess from the working folder.
    given = abs ? *abs : f.path;
  }
  show(workdir, *s, given);
  if (s->schedulable) return offerSchedule(workdir, *s, f);
  showFurther(*s);
  return Ok();
}

// Trouble is collected in problem and acted on after the last row, so one bad entry does not cut
// the report short.
Status schedStatus() {
  bool problem = false;
  printSetupState();
  if (std::string dir = witness::ExternalDir(); !dir.empty()) {
    out("\n  " + bold("Copies of every receipt") + "\n");
    witnessRow("folder", screenSafe(dir));
    if (witness::ExternalReachable(dir)) {
      witnessRow("state", "reachable and writable");
    } else {
      witnessRow("state", red("cannot be written, so no copies are being made"));
      witnessRow("", dim("a share that is not mounted, or a stick that was pulled out"));
      problem = true;
    }
  }
  const std::vector<Sched> scheds = installed();
  if (scheds.empty()) {
    out("\n  " + bold("Nothing is scheduled") + "\n");
    out("  " + dim("run 'ravo setup' to put a check on a clock") + "\n\n");
    // A witness folder that cannot be written ends in 1 even when no check is scheduled.
    if (problem) finish(1);
    return Ok();
  }
  out("\n  " + bold("Scheduled checks") + "\n");
  for (const Sched& s : scheds) {
    out("\n    " + bold(screenSafe(s.target)) + "\n");
    schedRow("runs", everyWords(s.every) + ", using " + s.kind);
    schedRow("job", screenSafe(schedWhere(s)));
    schedRow("log", screenSafe(s.log));
    schedRow("last answer", lastAnswerValue(s, problem));
    // The record of a schedule can outlive the job it describes, so each one is compared with what
    // is really there.
    if (auto gone = missingUnit(s)) {
      schedRow("problem", red("the job is gone: " + screenSafe(*gone)));
      problem = true;
    }
  }
  out("\n");
  if (problem) finish(1);
  return Ok();
}

Status schedRemove(bool yes) {
  const std::vector<Sched> scheds = installed();
  if (scheds.empty()) {
    out("\n  " + dim("nothing is scheduled") + "\n\n");
    return Ok();
  }
  out("\n  " + bold("This will stop checking:") + "\n\n");
  for (const Sched& s : scheds)
    out("    " + screenSafe(s.target) + "  " + dim(everyWords(s.every) + ", " + s.kind) + "\n");
  // With yes set, the question is skipped altogether, since the && never reaches confirm.
  if (!yes && !confirm("Remove them? (y/N)", false)) {
    out("\n  " + dim("nothing removed") + "\n\n");
    return Ok();
  }
  // One failure does not stop the loop: the remaining schedules are still removed, and the count
  // turns the whole command into an error at the end.
  int failed = 0;
  for (const Sched& s : scheds) {
    if (Status st = removeSchedule(s); st) {
      out("    " + green("gone") + " " + screenSafe(s.target) + "\n");
    } else {
      out("    " + red("kept") + " " + screenSafe(s.target) + ": " + screenSafe(st.error().what()) + "\n");
      ++failed;
    }
  }
  out("\n  " + dim("the records of what each folder held are untouched, so a later run still compares") + "\n\n");
  if (failed > 0) return Error(fmt::format("{} could not be removed", failed));
  return Ok();
}

}  // namespace ravo::cmd
