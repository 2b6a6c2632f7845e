// Installing and removing one schedule: the checks of the interval, the
// executable and every path that goes into the job, the runner script, the
// back end, the record and the index entry.
//
// The runner script (mode 0700, written whole) sets RAVO_SCHEDULED=1, empties
// a log larger than 4,194,304 bytes, and execs the tool on the target with
// the schedule's budget, coverage file and report page, appending its output
// to the log. It and the cron line are the only shell text the tool writes;
// every path in it is quoted with shQuote.
//
// A job never runs a file another account can replace: the executable, the
// runner's folder and the record folder (and every folder above them) must
// belong to root (machine-wide, and the process must own the machine folder)
// or to root or this account (per account), writable by nobody else.
#pragma once

#include <string>
#include <string_view>

#include "cmd/schedule/sched.h"
#include "util/result.h"

namespace ravo::cmd {

// Installs kind on folder with the record folder dir (made by the store's
// Locate), replacing a valid schedule already there. report: an absolute
// page, or "" for report.html in the record folder. A failure leaves no
// runner script or job of its own behind, and a schedule that was there
// before is put back; the error ends with whether it was. An account is
// refused a record kept for the whole machine.
Result<Sched> installScheduleScope(const std::string& kind, const std::string& folder, const std::string& dir,
                                   const std::string& every, bool allowMissing, const std::string& report);
// The same for a folder that must exist.
Result<Sched> installSchedule(const std::string& kind, const std::string& folder, const std::string& dir,
                              const std::string& every, const std::string& report);

// A report page that every run rewrites lies in a folder that is there:
// the runs make the page's file, never its folders, so a mistyped path is
// refused now instead of becoming a folder. writable: this process must also
// be able to make files in it. The error names the page and why.
Status checkReportPage(const std::string& page, bool writable);

std::string runnerText(const Sched& s);
Status writeRunner(const Sched& s);
std::string shReportArg(const Sched& s);

// Undoes an install: the job first, then its runner, then the record and
// its index entry, each only once what came before is gone, so what a
// failure leaves can still be seen and removed. The error is the problems
// joined with "; ", then "; left in place: " and what is still there; it
// advises sudo only to an account that is not root.
Status removeSchedule(const Sched& s);

}  // namespace ravo::cmd
