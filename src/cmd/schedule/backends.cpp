/*
 * Turns one Sched into a recurring job for systemd, cron or Task Scheduler. Each install function
 * first sets s.label from the tag, because the job is named by it, then creates the job and notes
 * in s any files it wrote and whether the job is system-wide. The caller must have filled in the
 * target, runner and timing before that. The text builders only apply their scheduler's quoting
 * rules and return strings, so they can be called without changing the machine.
 */
#include "cmd/schedule/backends.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cmd/schedule/shquote.h"
#include "store/record.h"
#include "util/file.h"

namespace ravo::cmd {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

void removeQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// systemctl's arguments: "--user" before the verb for an account's job.
std::vector<std::string> ctl(const Sched& s, std::vector<std::string> args) {
  if (!s.system) args.insert(args.begin(), "--user");
  return args;
}

// A Description= value: "%" doubled, and no trailing blank or backslash
// (systemd would drop the one and read the other as a line continuation).
std::string description(std::string_view s) {
  std::string v = systemdValue(s);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\\')) v.pop_back();
  return v;
}

}  // namespace

Status writeJobFile(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text, {0644, false});
}

// ---- systemd ------------------------------------------------------------------

std::string systemdValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// systemd itself splits this line, unescapes the quoted part and expands "%" and "$", so these
// characters are escaped inside the quotes. The runner /a b/$x becomes /bin/sh "/a b/$$x", a
// single argument to sh.
std::string systemdExecStart(const std::string& runner) {
  std::string out = "/bin/sh \"";
  for (char c : runner) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string systemdServiceUnit(const Sched& s) {
  return "[Unit]\nDescription=" + description("ravo check of " + s.target) +
         "\nDocumentation=man:ravo\n\n[Service]\nType=oneshot\nExecStart=" + systemdExecStart(s.runner) + "\n";
}

// OnUnitActiveSec counts from the service's last start, so after a boot it has nothing to count
// from until the service has run once. OnBootSec provides that first run.
std::string systemdTimerUnit(const Sched& s) {
  return "[Unit]\nDescription=" + description("ravo check of " + s.target + ", " + s.every) +
         "\n\n[Timer]\nOnBootSec=10min\nOnUnitActiveSec=" + std::to_string(s.seconds) +
         "s\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n";
}

std::string systemdPathUnit(const Sched& s, const std::vector<std::string>& list) {
  std::string out = "[Unit]\nDescription=" + description("ravo check of " + s.target + " when it changes") + "\n\n[Path]\n";
  // A path ending in a blank or a backslash cannot be written on a unit
  // line; it is left out, and so is everything below it (its folders would
  // be watched without it, which reads as a watch that is not there).
  std::string skipped;
  for (const auto& p : list) {
    // The slash test matches whole path parts: with "/srv/old " skipped, "/srv/old /x" is dropped
    // and "/srv/old 2" stays. Only the latest skipped path is remembered, so the entries below it
    // must come before the next skipped one.
    if (!skipped.empty() && p.size() > skipped.size() && p.compare(0, skipped.size(), skipped) == 0 &&
        p[skipped.size()] == '/')
      continue;
    if (!p.empty() && (p.back() == ' ' || p.back() == '\t' || p.back() == '\\')) {
      skipped = p;
      continue;
    }
    out += "PathModified=" + systemdValue(p) + "\n";
  }
  out += "Unit=" + s.label + ".service\n\n[Install]\nWantedBy=paths.target\n";
  return out;
}

// A failed write or a refused timer removes the unit files written so far, while a refused path
// unit costs only the watch. s.system must be settled before ctl is called, since it decides
// whether systemctl gets "--user".
Status installSystemd(Sched& s, const std::string& tag) {
  s.label = "ravo-" + tag;
  std::string dir = "/etc/systemd/system";
  if (!isRoot()) {
    std::string home = store::HomeDir();
    if (home.empty()) return Error("cannot find a home folder for the account's systemd units");
    dir = home + "/.config/systemd/user";
  } else {
    s.system = true;
  }
  if (Status st = store::MakeDirs(dir, 0755); !st) return st;
  s.unit = dir + "/" + s.label + ".service";
  s.timer = dir + "/" + s.label + ".timer";
  s.watch = dir + "/" + s.label + ".path";
  // One list feeds both the path unit and watchSum, so the stored sum describes the paths the unit
  // was built from.
  const auto list = watchListOf(s);
  const std::string service = systemdServiceUnit(s), timer = systemdTimerUnit(s), path = systemdPathUnit(s, list);
  s.watchSum = watchSum(list);
  if (Status st = writeJobFile(s.unit, service); !st) return st;
  if (Status st = writeJobFile(s.timer, timer); !st) {
    removeQuietly(s.unit);
    return st;
  }
  if (Status st = writeJobFile(s.watch, path); !st) {
    removeQuietly(s.unit);
    removeQuietly(s.timer);
    return st;
  }
  auto dropAll = [&] {
    removeQuietly(s.unit);
    removeQuietly(s.timer);
    removeQuietly(s.watch);
  };
  // systemd learns of new or changed unit files through a reload, so this comes before either
  // enable.
  if (auto r = runCmd("systemctl", ctl(s, {"daemon-reload"})); !r.ok()) {
    dropAll();
    return Error("systemctl daemon-reload failed: " + firstLine(r.output));
  }
  if (auto r = runCmd("systemctl", ctl(s, {"enable", "--now", s.label + ".timer"})); !r.ok()) {
    dropAll();
    return Error("systemctl would not take the timer: " + firstLine(r.output));
  }
  if (auto r = runCmd("systemctl", ctl(s, {"enable", "--now", s.label + ".path"})); !r.ok()) {
    // The schedule stands on its timer alone.
    removeQuietly(s.watch);
    s.watch.clear();
  }
  return Ok();
}

// ---- cron -----------------------------------------------------------------------

std::string cronExpr(int64_t seconds) {
  if (seconds >= 3600) {
    switch (seconds / 3600) {
      case 1: return "0 * * * *";
      case 6: return "0 */6 * * *";
      case 12: return "0 */12 * * *";
      default: return "0 3 * * *";
    }
  }
  return fmt::format("*/{} * * * *", seconds / 60);
}

Result<std::string> cronCommand(const std::string& runner) {
  if (runner.find('\\') != std::string::npos)
    return Error(fmt::format("cron cannot run {}: cron builds disagree on what a backslash in a job means", runner));
  std::string out = "/bin/sh ";
  // cron ends the command at an unescaped "%"; "\%" reaches the shell as "%".
  for (char c : shQuote(runner)) {
    if (c == '%') out += "\\%";
    else out += c;
  }
  return out;
}

// Trimming the whole listing removes blank lines at its ends only; those between jobs stay, so
// they survive when the table is written back.
std::vector<std::string> crontabLines(std::string_view listing) {
  std::vector<std::string> lines;
  std::string_view t = trimSpace(listing);
  if (t.empty()) return lines;
  while (true) {
    size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (trimSpace(line).rfind("no crontab for ", 0) != 0) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return lines;
}

// installCron writes this list back as the whole table, so a listing mixed with error text or cut
// short would damage the account's other jobs. Hence the separate error stream, the 16 MiB limit,
// and an error for any failure that does not clearly mean an empty crontab.
Result<std::vector<std::string>> currentCrontab() {
  RunOptions opt;
  opt.keepErrorsApart = true;
  opt.maxOutput = size_t{16} << 20;
  CmdResult r = runCmd("crontab", {"-l"}, opt);
  if (r.ok()) return crontabLines(r.output);
  // Only a listing that says the account has none is an empty crontab.
  if (r.errors.find("no crontab for ") != std::string::npos || r.output.find("no crontab for ") != std::string::npos)
    return std::vector<std::string>{};
  std::string why = !r.errors.empty() ? r.errors : !r.output.empty() ? r.output : r.error->what();
  return Error("cannot read this account's crontab, so it was left as it is: " + firstLine(why));
}

// Dropping the line with the same label lets a second install replace the job instead of doubling
// it. Given blank, A, blank, marked line, blank, only A is left, because the later blanks have
// become trailing ones.
std::vector<std::string> dropCronLines(const std::vector<std::string>& lines, std::string_view label) {
  const std::string mark = "# " + std::string(label);
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    if (l.find(mark) != std::string::npos) continue;
    if (kept.empty() && blank(l)) continue;
    kept.push_back(l);
  }
  while (!kept.empty() && blank(kept.back())) kept.pop_back();
  return kept;
}

// "crontab -" replaces the account's whole table with its input, so text must hold all the lines
// to keep and not just the new one.
std::pair<std::string, Status> pipeToCrontab(const std::string& text) {
  RunOptions opt;
  opt.input = text;
  CmdResult r = runCmd("crontab", {"-"}, opt);
  if (r.ok()) return {r.output, Ok()};
  return {r.output, *r.error};
}

// An account's job is a crontab line, found again by the label in its trailing comment. Root's job
// is a file named by the tag, whose job line also needs a user field. A runner that cron cannot
// take ends the install before either is touched.
Status installCron(Sched& s, const std::string& tag) {
  s.label = "ravo " + tag;
  auto cmd = cronCommand(s.runner);
  if (!cmd) return cmd.error();
  const std::string fields = cronExpr(s.seconds);
  if (!isRoot()) {
    const std::string line = fields + " " + *cmd + " # " + s.label;
    auto cur = currentCrontab();
    if (!cur) return cur.error();
    auto lines = dropCronLines(*cur, s.label);
    lines.push_back(line);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    auto [output, st] = pipeToCrontab(text);
    if (!st) return Error("crontab would not take the line: " + firstLine(output));
    return Ok();
  }
  s.system = true;
  s.unit = "/etc/cron.d/ravo-" + tag;
  if (Status st = store::MakeDirs("/etc/cron.d", 0755); !st) return st;
  const std::string text =
      "# Written by 'ravo setup'. Remove it with 'sudo ravo setup --remove'.\n"
      "SHELL=/bin/sh\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n" +
      fields + " root " + *cmd + "\n";
  return writeJobFile(s.unit, text);
}

// ---- Task Scheduler ---------------------------------------------------------------

std::vector<std::string> schtasksArgs(const Sched& s, bool machineWide) {
  // "/F" replaces a task of the same name, and the inner quotes keep a runner path with blanks
  // together. The task fires every five minutes whatever s.seconds holds.
  std::vector<std::string> a = {"/Create", "/F", "/TN", s.label, "/TR", "\"" + s.runner + "\"", "/SC", "MINUTE", "/MO", "5"};
  if (machineWide) a.insert(a.end(), {"/RU", "SYSTEM", "/RL", "HIGHEST"});
  return a;
}

Status installSchtasks(Sched& s, const std::string& tag) {
  s.label = "ravo\\" + tag;
  // schtasksArgs puts the runner between double quotes without escaping, so a quote inside the
  // path would end it early.
  if (s.runner.find('"') != std::string::npos)
    return Error(fmt::format("Task Scheduler cannot run {}: its task line cannot hold a double quote", s.runner));
  // s.system is set only once the machine-wide task is taken; a refusal falls through to a task
  // for this account.
  if (store::OwnsMachine()) {
    if (runCmd("schtasks", schtasksArgs(s, true)).ok()) {
      s.system = true;
      return Ok();
    }
  }
  if (auto r = runCmd("schtasks", schtasksArgs(s, false)); !r.ok())
    return Error("schtasks would not take the job: " + firstLine(r.output));
  return Ok();
}

}  // namespace ravo::cmd
