/*
 * Schedules checks of one folder, prints the schedules already installed, or removes one. watchCmd
 * takes the words from parseWatch and branches: watchList and watchStop end the command early, and
 * what remains is an install. The install settles and checks every value first, then lets escalate
 * decide which process does the work, and only after that touches the record and the schedule. A
 * folder's store, found by store::Locate, ties the paths together: installSchedule is given its
 * directory, and watchStop loads the schedule from it.
 */
#include "cmd/setup/watch.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/road/look.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/installed.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "cmd/setup/escalate.h"
#include "cmd/setup/picture.h"
#include "cmd/setup/setup.h"
#include "store/history.h"
#include "store/record.h"
#include "util/utf8.h"

namespace ravo::cmd {
namespace {

// Shared by the cut in listedTarget and the padding in watchList; the interval column lines up
// only while both use the same number.
constexpr size_t kListColumn = 44;

// Pads to width characters (UTF-8 code points), as the column is read.
std::string padded(const std::string& text, size_t width) {
  // A byte of the form 10xxxxxx continues a character, so only the other bytes are counted: "é" is
  // two bytes but one column.
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  // The test also guards the subtraction: width - chars is unsigned and would wrap to a huge count
  // for text wider than the column.
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

std::string lastRanText(const std::string& dir) {
  store::LastAnswerInfo a = store::LastAnswer(dir);
  if (!a.Found) return "never run yet";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Shown in local time. Day and year stand as they are, hour and minute get two digits, as in
  // "last ran 5 Mar 2024 09:07".
  Civil c = ToCivil(a.When.Local());
  return fmt::format("last ran {} {} {:04d} {:02d}:{:02d}", c.day, kMonths[(c.month - 1) % 12], c.year, c.hour,
                     c.minute);
}

}  // namespace

std::string currentEvery() {
  // A schedule without an interval key is passed over, so one such entry does not hide the
  // interval of the next.
  for (const Sched& s : installed())
    if (!s.every.empty()) return s.every;
  return "12h";
}

std::string listedTarget(const std::string& target) {
  if (target.size() <= kListColumn) return target;
  // A 60-byte target starts at 60 - 41 = 19, and its last 41 bytes plus the three dots make 44.
  // The loop below only moves the start forward, so the result can get shorter but never longer.
  size_t from = target.size() - (kListColumn - 3);
  // Never start inside a character: its stray tail would reach the terminal.
  while (from < target.size() && (static_cast<unsigned char>(target[from]) & 0xC0) == 0x80) ++from;
  return "..." + target.substr(from);
}

Result<WatchOptions> parseWatch(const std::vector<std::string>& args) {
  WatchOptions o;
  FlagSet fs("watch");
  fs.String("every", &o.every, "", "how often to check: 15m, 30m, 1h, 6h, 12h or 24h");
  fs.Bool("list", &o.list, false, "print what is watched");
  fs.Bool("stop", &o.stop, false, "stop watching the folder named");
  fs.String("schedule", &o.schedule, "", "launchd, systemd, cron or schtasks");
  fs.Bool("no-sudo", &o.noSudo, false, "keep the timer in this account");
  fs.Bool("yes", &o.yes, false, "do not ask anything");
  fs.Path("report", &o.report, "", "also write the readable HTML page of each run to this file");
  fs.Bool("no-first-scan", &o.noFirstScan, false, "leave the first picture to the first scheduled run");
  fs.Exclusive({"list", "stop"});
  fs.Words(1, "one folder");
  auto rest = fs.TryParse(args);
  if (!rest) return rest.error();
  // The list is of every watched folder: a folder named with it would be
  // dropped.
  if (o.list && !rest->empty())
    return fs.Refuse(fmt::format("unexpected word {}: ravo watch {} takes no folder", utf8::Quoted(rest->front()),
                                 fs.typed("list")));
  // An empty list is not refused here, since --list needs no folder; watchCmd asks for exactly one
  // after it has dealt with the list.
  o.folders = std::move(*rest);
  return o;
}

Status watchCmd(std::vector<std::string> args) {
  auto parsed = parseWatch(args);
  // finish has to end the process, because the next line dereferences parsed. Asking for help is a
  // success (0), a bad line is a usage error (2).
  if (!parsed) finish(Is(parsed.error(), ErrHelp()) ? 0 : 2);
  const WatchOptions& o = *parsed;
  if (o.list) return watchList();
  if (o.folders.size() != 1) return Error("watch takes one folder: ravo watch <path>");
  auto abs = store::Absolute(o.folders[0]);
  if (!abs) return abs.error();
  const std::string folder = *abs;
  // Branches off before the stat below, so that check does not keep a folder that has since been
  // deleted from being taken off the schedule.
  if (o.stop) return watchStop(folder);

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Error::Wrap(fmt::format("cannot read {}, so there is nothing to watch", folder),
                       Error::Sys(errno, "stat", folder));
  std::string report;
  if (!o.report.empty()) {
    auto r = store::Absolute(o.report);
    if (!r) return r.error();
    report = *r;
    // Whether this account may write there is the installing process's
    // question: it may be the re-run under sudo.
    if (Status page = checkReportPage(report, false); !page) return page.error();
  }
  // The default goes through the same everySeconds check as a typed value, so an installed
  // schedule's key is not taken on faith.
  const std::string every = o.every.empty() ? currentEvery() : o.every;
  if (!everySeconds(every)) return Error("--every takes one of 15m, 30m, 1h, 6h, 12h, 24h");
  // A job runner this machine does not offer is refused before anything is
  // asked or written, with the words setup uses.
  auto runner = findSchedKind(o.schedule);
  if (!runner) return runner.error();
  const std::string kind = runner->name;

  // Carries the settled values, not the words typed: the folder and report are absolute and the
  // interval and runner are spelled out, so a run under another account does not choose its own
  // defaults.
  std::vector<std::string> rerun{"watch", folder, "--every=" + every, "--schedule=" + kind};
  if (o.noFirstScan) rerun.push_back("--no-first-scan");
  if (!report.empty()) rerun.push_back("--report=" + report);
  SetupFlags f;
  f.yes = o.yes;
  f.noSudo = o.noSudo;
  f.noFirstScan = o.noFirstScan;
  f.every = every;
  f.report = report;
  Escalated e = escalate(rerun, f);
  if (!e.err) return e.err;
  // With done set, this process must not go on, or it would install on top of what escalate has
  // already seen to.
  if (e.done) return Ok();

  // As root (the re-run under sudo, or root itself) the executable is checked
  // before anything is moved into the machine record.
  if (Status tool = machineWideTool(); !tool) return tool.error();
  store::KeepMachineRecord();
  auto loc = store::Locate(folder);
  if (!loc) return loc.error();
  auto s = installSchedule(kind, folder, loc->Dir, every, report);
  if (!s) {
    store::DropUnused(loc->Dir, loc->Beside);  // Locate made it for this install
    return s.error();
  }

  std::string text = "\n  " + green("WATCHING") + "  " + screenSafe(folder) + ", checked " + everySays(every) + "\n";
  const std::string indent(kVerdictIndent, ' ');
  if (!s->watch.empty()) text += indent + dim("it also runs the moment a file lands anywhere in that folder") + "\n";
  if (!s->report.empty()) text += indent + dim("each run rewrites the page at " + screenSafe(s->report)) + "\n";
  text += "\n";
  for (const std::string& line : wroteLines(*s)) text += "    " + line + "\n";
  text += "\n";
  out(text);

  // The schedule is already installed here. An error from the first picture becomes the command's
  // result but does not take the schedule back.
  if (!o.noFirstScan) return firstPicture(folder);
  out("  " + dim("the first picture waits for the first scheduled run") + "\n\n");
  return Ok();
}

Status watchList() {
  std::vector<Sched> scheds = installed();
  if (scheds.empty()) {
    out("\n  nothing is watched on a schedule\n");
    out("  " + dim("point it at something: ravo watch <folder>") + "\n\n");
    return Ok();
  }
  std::string text = "\n  " + bold("Watched on a schedule") + "\n\n";
  for (const Sched& s : scheds) {
    // The order matters: cutting before screenSafe keeps an escape from being cut in half, and
    // padding last counts the text as it is printed.
    text += "    " + padded(screenSafe(listedTarget(s.target)), kListColumn) + " " + everySays(s.every) + "\n";
    text += "    " + std::string(kListColumn, ' ') + " " +
            dim("timer belongs to " + std::string(s.system ? "the whole machine" : "this account") + ", " +
                lastRanText(s.store)) +
            "\n";
  }
  out(text + "\n");
  return Ok();
}

Status watchStop(const std::string& folder) {
  auto loc = store::Locate(folder);
  if (!loc) return loc.error();
  auto s = loadSched(loc->Dir);
  if (!s) {
    store::DropUnused(loc->Dir, loc->Beside);  // Locate made it just to look
    return Error(fmt::format("{} is not being watched on a schedule", folder));
  }
  // Checked before anything is removed, so a refusal leaves the machine's timer as it was.
  if (s->system && !isRoot()) {
    // Two lines of the program's own: the paths in them are escaped here, so
    // the line break between them can stand.
    auto tool = toolPath();
    return ownLines(fmt::format(
        "that timer belongs to the whole machine, so removing it needs an administrator:\n  sudo {} watch {} --stop",
        screenSafe(tool ? *tool : std::string("ravo")), screenSafe(quoteIfNeeded(folder))));
  }
  if (Status r = removeSchedule(*s); !r) return r.error();
  out("\n  " + green("STOPPED") + "  " + screenSafe(folder) + " is no longer checked on a schedule\n");
  out("  " + dim("the record of what it held is kept, so a later run still compares") + "\n\n");
  return Ok();
}

}  // namespace ravo::cmd
