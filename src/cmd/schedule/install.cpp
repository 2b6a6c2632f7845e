#include "cmd/schedule/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/schedule/backends.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "store/record.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::cmd {

std::string shReportArg(const Sched& s) { return s.report.empty() ? "" : " --report " + shQuote(s.report); }

std::string runnerText(const Sched& s) {
  return "#!/bin/sh\n"
         "# Written by 'ravo setup'. Remove it with 'ravo setup --remove'.\n"
         "# It runs one check and appends the answer to the log named below.\n" +
         // Every account reads what a job of the machine record writes (its
         // log, page and coverage file), whatever umask its job runner has.
         std::string(store::underSystemRecords(s.store) ? "umask 022\n" : "") +
         "RAVO_SCHEDULED=1\n"
         "export RAVO_SCHEDULED\n"
         "LOG=" + shQuote(s.log) + "\n"
         "if [ -f \"$LOG\" ] && [ \"$(wc -c < \"$LOG\")\" -gt 4194304 ]; then : > \"$LOG\"; fi\n"
         "echo >> \"$LOG\"\n"
         "exec " + shQuote(s.tool) + " " + shQuote(s.target) + schedBudgetArg(s) + " --coverage-out " +
         shQuote(s.store + "/coverage.json") + shReportArg(s) + " >> \"$LOG\" 2>&1\n";
}

Status writeRunner(const Sched& s) {
  // Written whole: a shell reads a script as it runs, so a script rewritten
  // in place under a running job would run a mix of both.
  return WriteFileAtomic(s.runner, runnerText(s), {0700, false});
}

Status checkReportPage(const std::string& page, bool writable) {
  const std::string dir = dirName(page);
  auto refuse = [&](int err, std::string_view op, const std::string& path) {
    return Error::Wrap(fmt::format("cannot write the report page {}", page), Error::Sys(err, op, path));
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return refuse(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "stat", dir);
  if (::stat(page.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return refuse(EISDIR, "open", page);
  if (writable && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refuse(errno, "access", dir);
  return Ok();
}

namespace {

// A log that an earlier run left closed to other accounts (a tight umask)
// is opened to them again, as the machine record it lies in is.
void openLog(const std::string& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0044) != 0044)
    (void)::fchmod(fd, (st.st_mode & 0777) | 0044);
  ::close(fd);
}

// Hands the record's job to the back end of its kind.
Status installOn(Sched& s, const std::string& tag) {
  if (s.kind == "cron") return installCron(s, tag);
  if (s.kind == "launchd") return installLaunchd(s, tag);
  if (s.kind == "systemd") return installSystemd(s, tag);
  if (s.kind == "schtasks") return installSchtasks(s, tag);
  if (s.kind.empty()) return noJobRunner();
  return Error(fmt::format("no scheduler called {} on this machine", utf8::Quoted(s.kind)));
}

// Writes the runner, hands the job to its job runner, then saves the record
// and its index entry. A failure takes back what this step wrote, so no
// runner or job is left that no record names; jobLeft tells when the job
// could not be taken back.
Status place(Sched& s, const std::string& tag, bool* jobLeft) {
  *jobLeft = false;
  if (sameDir(s.runner.substr(0, s.runner.find_last_of('/')), store::MachineDir()))
    if (Status m = store::MakeMachineDir(); !m) return m;
  if (Status w = writeRunner(s); !w) return w;
  if (Status back = installOn(s, tag); !back) {
    // The back end took back its own job files; the runner is this step's.
    ::unlink(s.runner.c_str());
    return back;
  }
  if (store::underSystemRecords(s.store)) openLog(s.log);
  // The job runner holds the job now. Without its record and index entry no
  // command would ever see or remove it, so the job is taken back before
  // the failure is reported.
  Status saved = saveSched(s);
  if (saved) saved = rememberStore(s.store);
  if (!saved) {
    if (Status undo = removeSchedule(s); !undo) {
      *jobLeft = true;
      return Error(fmt::format("{}; and the job could not be taken back from {}: {}", saved.error().what(), s.kind,
                               undo.error().what()));
    }
    return saved;
  }
  return Ok();
}

// Installs an earlier record again as it was, in the scope it had: a job of
// the whole machine is never put back into an account, nor the other way.
// jobLeft tells when its job was installed and could not be taken back.
Status putBack(Sched old, bool* jobLeft) {
  *jobLeft = false;
  const bool machineWide = old.kind == "schtasks" ? store::OwnsMachine() : isRoot();
  if (old.system != machineWide) return Error("the earlier schedule belongs to another account");
  return place(old, tagFor(old.target), jobLeft);
}

}  // namespace

Result<Sched> installScheduleScope(const std::string& kind, const std::string& folder, const std::string& dir,
                                   const std::string& every, bool allowMissing, const std::string& report) {
  auto seconds = everySeconds(every);
  if (!seconds) return Error(fmt::format("{} is not one of the intervals this can install", utf8::Quoted(every)));
  auto tool = toolPath();
  if (!tool) return Error::Wrap("cannot find where this program lives", tool.error());
  auto abs = store::Absolute(folder);
  if (!abs) return abs.error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    const int err = errno;
    if (!(allowMissing && err == ENOENT))
      return Error::Wrap(fmt::format("cannot read {}", *abs), Error::Sys(err, "stat", *abs));
  } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is neither a folder nor a file", *abs));
  }
  if (Status c = schedulablePath("folder", *abs); !c) return c.error();
  if (Status c = schedulablePath("store", dir); !c) return c.error();
  if (Status c = schedulablePath("program", *tool); !c) return c.error();
  if (!report.empty()) {
    if (Status c = schedulablePath("report page", report); !c) return c.error();
    if (Status c = checkReportPage(report, true); !c) return c.error();
  }

  const std::string tag = tagFor(*abs);
  const bool machine = store::OwnsMachine();
  const std::string runner = machine ? store::MachineDir() + "/" + tag + "-run.sh" : dir + "/scheduled-run.sh";

  // Everything that could stop the install is settled before the old
  // schedule goes and before anything is written.
  const bool machineWide = isRoot();
  if (machineWide && !machine)
    return Error(fmt::format("{} could be replaced by another account, so no machine-wide job is installed",
                             store::MachineDir()));
  // A record kept for the whole machine stays root's: this account reads it,
  // but its runner and schedule could never be written there.
  if (!machineWide && store::underSystemRecords(dir))
    return Error(fmt::format("the record of {} belongs to the whole machine, so only an administrator can schedule "
                             "its check: run this again with sudo",
                             *abs));
  if (Status c = outOfOthersReach(*tool, machineWide); !c) return c.error();
  if (Status c = outOfOthersReach(dir, machineWide); !c) return c.error();
  if (machine) {
    // The machine folder may not exist yet: its nearest existing folder answers.
    std::string p = store::MachineDir();
    struct stat ms {};
    while (::lstat(p.c_str(), &ms) != 0 && p != "/") p = p.substr(0, std::max<size_t>(1, p.find_last_of('/')));
    if (Status c = outOfOthersReach(p, true); !c) return c.error();
  }
  if (kind == "cron") {
    if (auto c = cronCommand(runner); !c) return c.error();
    if (!isRoot())
      if (auto cur = currentCrontab(); !cur) return cur.error();
  }
  if (kind == "schtasks" && runner.find('"') != std::string::npos)
    return Error(fmt::format("Task Scheduler cannot run {}: its task line cannot hold a double quote", runner));

  // Every account reads a machine record: folders of it that an earlier
  // install left closed to them (root's umask was 027 or 077) are mended,
  // as the machine folder is.
  if (machine && store::underSystemRecords(dir)) {
    struct stat ss {};
    const std::string seals = dir + "/seals";
    const bool haveSeals = ::lstat(seals.c_str(), &ss) == 0 && S_ISDIR(ss.st_mode);
    if (Status m = store::MakeMachineDirs(haveSeals ? seals : dir); !m) return m.error();
  }

  std::optional<Sched> old = loadSched(dir);
  if (old) {
    if (Status r = removeSchedule(*old); !r) return Error::Wrap("a schedule is already installed here and could not be replaced", r.error());
  }

  Sched s;
  s.budget = budgetWords(walkBudget());
  s.kind = kind;
  s.every = every;
  s.seconds = *seconds;
  s.installed = Time::NowLocal();
  s.log = dir + "/scheduled.log";
  s.target = *abs;
  s.tool = *tool;
  s.store = dir;
  s.report = report.empty() ? dir + "/report.html" : report;
  s.runner = runner;
  bool jobLeft = false;
  Status placed = place(s, tag, &jobLeft);
  if (placed) return s;
  if (!old) return placed.error();
  // The schedule that ran before is put back, so a failed install leaves the
  // machine checked as it was; when it cannot be, the error says so.
  if (jobLeft) return Error(placed.error().what() + "; the earlier schedule was removed");
  bool backLeft = false;
  Status back = putBack(*old, &backLeft);
  if (back) return Error(placed.error().what() + "; the earlier schedule was put back");
  // Its job runs without a record: the error names what is left of it.
  if (backLeft) return Error(placed.error().what() + "; the earlier schedule could not be put back: " + back.error().what());
  return Error(placed.error().what() + "; the earlier schedule was removed and nothing is scheduled now");
}

Result<Sched> installSchedule(const std::string& kind, const std::string& folder, const std::string& dir,
                              const std::string& every, const std::string& report) {
  return installScheduleScope(kind, folder, dir, every, false, report);
}

namespace {

// The job as its job runner knows it, for a removal that could not take it.
std::string jobWords(const Sched& s) {
  if (s.kind == "systemd") return "the systemd timer " + s.label + ".timer";
  if (s.kind == "launchd") return "the launchd job " + s.label;
  if (s.kind == "schtasks") return "the Task Scheduler task " + s.label;
  return "the crontab line marked '# " + s.label + "'";
}

bool present(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// A record is a file: anything else in its place is none.
bool recordThere(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that is still there after a failed delete: root is told why, an
// account only that an administrator can finish it.
std::string notDeleted(const std::string& path, int err) {
  if (!isRoot() && (err == EACCES || err == EPERM)) return "could not delete " + path + ", run this again with sudo";
  return "could not delete " + path + ": " + Error::Sys(err).what();
}

// Why this account could not delete path (an errno), or 0 when it could or
// there is nothing to delete: the folder must be writable and searchable,
// and a sticky folder keeps a file for its owner and the folder's.
int cannotDelete(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
  const std::string dir = dirName(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0) return errno;
  const uid_t me = ::geteuid();
  if ((ds.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && ds.st_uid != me) return EPERM;
  return 0;
}

std::string recordOf(const Sched& s) { return s.store.empty() ? "" : s.store + "/schedule.json"; }

// A removal that stopped part way: what failed, then what is still there.
// jobKept: the job runner still holds the job.
Error keptWhole(const Sched& s, const std::vector<std::string>& problems, bool jobKept) {
  std::vector<std::string> left;
  if (jobKept) left.push_back(jobWords(s));
  for (const std::string* f : {&s.unit, &s.timer, &s.watch, &s.runner})
    if (present(*f)) left.push_back(*f);
  if (const std::string record = recordOf(s); recordThere(record)) left.push_back("the record " + record);
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  if (!left.empty()) {
    joined += "; left in place: ";
    for (size_t i = 0; i < left.size(); ++i)
      joined += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + left[i];
  }
  return Error(joined);
}

}  // namespace

Status removeSchedule(const Sched& s) {
  const std::string record = recordOf(s);
  // Nothing is stopped that this account could not then delete: a job
  // runner told to let go of a job whose files stay (another account's, a
  // read-only folder) would leave it listed and never run.
  for (const std::string* f : {&s.unit, &s.timer, &s.watch, &s.runner, &record}) {
    if (f == &record && !recordThere(record)) continue;
    if (const int err = cannotDelete(*f); err != 0) return keptWhole(s, {notDeleted(*f, err)}, false);
  }
  std::vector<std::string> problems;
  auto ctl = [&](std::vector<std::string> args) {
    if (!s.system) args.insert(args.begin(), "--user");
    return runCmd("systemctl", args);
  };
  std::optional<std::string> refused;  // what the job runner said when it kept the job
  if (s.kind == "launchd") {
    if (!runCmd("launchctl", {"unload", "-w", s.unit}).ok()) {
      std::string target = s.system ? "system/" + s.label : fmt::format("gui/{}/{}", ::getuid(), s.label);
      (void)runCmd("launchctl", {"bootout", target});
    }
  } else if (s.kind == "systemd") {
    if (auto r = ctl({"disable", "--now", s.label + ".timer"}); !r.ok()) refused = firstLine(r.output);
    if (!s.watch.empty()) (void)ctl({"disable", "--now", s.label + ".path"});
    (void)ctl({"daemon-reload"});
  } else if (s.kind == "schtasks") {
    if (auto r = runCmd("schtasks", {"/Delete", "/F", "/TN", s.label}); !r.ok()) refused = firstLine(r.output);
  } else if (s.kind == "cron" && !s.system) {
    auto cur = currentCrontab();
    if (!cur) {
      refused = cur.error().what();
    } else {
      auto lines = dropCronLines(*cur, s.label);
      if (!lines.empty()) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        if (auto [output, st] = pipeToCrontab(text); !st) refused = firstLine(output);
      } else if (auto r = runCmd("crontab", {"-r"}); !r.ok() && r.output.find("no crontab for ") == std::string::npos) {
        refused = firstLine(r.output);
      }
    }
  }
  // The job goes first, and the runner and the record only once it is gone:
  // a job left without its runner would fail on every run, and one left
  // without its record could never be seen or removed again. A job runner
  // that would not let go keeps it all, unless the job's files are already
  // gone and the job with them.
  const bool hasFiles = !s.unit.empty() || !s.timer.empty() || !s.watch.empty();
  bool jobGone = true;
  if (refused) {
    if (!hasFiles || present(s.unit) || present(s.timer) || present(s.watch)) {
      problems.push_back(*refused);
      jobGone = false;
    }
  }
  if (jobGone) {
    for (const std::string* f : {&s.unit, &s.timer, &s.watch}) {
      if (f->empty()) continue;
      if (::unlink(f->c_str()) != 0 && errno != ENOENT) {
        problems.push_back(notDeleted(*f, errno));
        jobGone = false;
      }
    }
  }
  bool runnerGone = false;
  if (jobGone) {
    runnerGone = s.runner.empty() || ::unlink(s.runner.c_str()) == 0 || errno == ENOENT;
    if (!runnerGone) problems.push_back(notDeleted(s.runner, errno));
  }
  if (runnerGone && !record.empty()) {
    const int err = ::unlink(record.c_str()) == 0 ? 0 : errno;
    if (err != 0 && recordThere(record))
      problems.push_back(notDeleted(record, err));
    else
      forgetStore(s.store);
  }
  if (problems.empty()) return Ok();
  return keptWhole(s, problems, !jobGone && refused);
}

}  // namespace ravo::cmd
