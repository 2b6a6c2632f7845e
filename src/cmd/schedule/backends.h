// The job runners a schedule is installed on, and the folder watch.
//
// systemd: "ravo-<tag>" .service, .timer and .path units, per account in
//   ~/.config/systemd/user (systemctl --user), as root in /etc/systemd/system.
//   Values are written so that systemd reads back the path that was meant:
//   ExecStart=/bin/sh "<runner>" with \ " % $ written \\ \" %% $$, and "%"
//   doubled in Description= and PathModified=; no line ends in a backslash or
//   blank (a watched folder whose path would is left out with all below it).
// cron: per account one line "<fields> /bin/sh '<runner>' # ravo <tag>" in the
//   account's crontab; as root the file /etc/cron.d/ravo-<tag>. "%" is
//   written "\%"; a runner holding a backslash is refused (cron builds
//   disagree on what one means). The crontab is read from `crontab -l`'s
//   standard output alone and counts as empty only when the listing fails
//   saying "no crontab for "; any other failure stops before anything is
//   written.
// launchd: com.ravostead.watch.<tag>.plist, StartInterval and WatchPaths.
// Task Scheduler: a task "ravo\<tag>" made with schtasks, repeating every 5
//   minutes; a runner holding '"' is refused.
//
// Every job file is written whole (temporary file, rename); job runners are
// run by name from the trusted folders with an argument vector, and a failure
// shows only the first line of what they printed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/schedule/sched.h"
#include "util/result.h"

namespace ravo::cmd {

// ---- systemd ----
Status installSystemd(Sched& s, const std::string& tag);
std::string systemdServiceUnit(const Sched& s);
std::string systemdTimerUnit(const Sched& s);
// The runner as ExecStart= writes it: /bin/sh "<escaped runner>".
std::string systemdExecStart(const std::string& runner);
// A value for Description= or PathModified=: "%" doubled.
std::string systemdValue(std::string_view s);

// ---- cron ----
Status installCron(Sched& s, const std::string& tag);
std::string cronExpr(int64_t seconds);
// The command part of a cron line for the runner ("/bin/sh '<runner>'" with
// "%" escaped); refused for a runner holding a backslash.
Result<std::string> cronCommand(const std::string& runner);
// The lines of this account's crontab (see above).
Result<std::vector<std::string>> currentCrontab();
// The crontab's lines parsed from `crontab -l`'s standard output.
std::vector<std::string> crontabLines(std::string_view listing);
std::vector<std::string> dropCronLines(const std::vector<std::string>& lines, std::string_view label);
// Installs text as this account's crontab: the combined output, and the error.
std::pair<std::string, Status> pipeToCrontab(const std::string& text);

// ---- Task Scheduler ----
Status installSchtasks(Sched& s, const std::string& tag);
std::vector<std::string> schtasksArgs(const Sched& s, bool machineWide);

// ---- launchd and the folder watch ----
inline constexpr size_t kMaxWatchPaths = 4096;
struct WatchList {
  std::vector<std::string> paths;
  bool full = false;  // the limit was reached
};
// The target, then its subfolders breadth first in name order (links not
// followed, names holding CR or LF left out with all below them), at most
// kMaxWatchPaths paths; empty for a target path holding CR or LF.
WatchList watchPaths(const std::string& target, const std::string& leaveOut = "");
// 16 hex digits: SHA-256 over each path followed by a NUL byte.
std::string watchSum(const std::vector<std::string>& list);
std::string xmlEsc(std::string_view s);
std::string launchdPlist(const Sched& s, const std::vector<std::string>& list);
std::string systemdPathUnit(const Sched& s, const std::vector<std::string>& list);
Status installLaunchd(Sched& s, const std::string& tag);
// After a scheduled run: recomputes the watch list and rewrites and reloads
// the job when it changed. Reports nothing. Reads the record afresh, as it
// rewrites it: a `watch` may have replaced it while the run walked.
void refreshWatch(const std::string& dir);
Status rewriteWatch(const Sched& s, const std::vector<std::string>& list);
// The watch list of a record: its target's, without its record folder.
std::vector<std::string> watchListOf(const Sched& s);

// Writes a job file whole with mode 0644.
Status writeJobFile(const std::string& path, std::string_view text);

}  // namespace ravo::cmd
