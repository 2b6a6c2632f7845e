/*
 * Takes a folder's first look once its schedule is installed, and turns a schedule's record into
 * the lines that tell the person what was put where.
 */
#include "cmd/setup/picture.h"

#include "cmd/console/ui.h"
#include "cmd/road/look.h"
#include "cmd/setup/setup.h"
#include "walk/walk.h"

namespace ravo::cmd {

// Call it only once the schedule is in place, because both failure messages say that it is
// installed.
Status firstPicture(const std::string& folder) {
  out("  " + bold("Taking the first picture now") + "\n");
  out("  " + dim("this is what it compares against from here on") + "\n");
  // The exit code of a first look (3) says nothing about the schedule.
  auto res = lookOnce(folder, "");
  if (res) return Ok();
  const Error& err = res.error();
  // Only the wording differs for a time-out; the error is returned either way, and the caller
  // tells the two apart with setupFailedOn.
  const bool ranOut = Is(err, walk::ErrRanOut());
  out("\n  " + amber("WAIT") + "  " +
      (ranOut ? "the schedule is installed, but the first look ran out of time"
              : "the schedule is installed, but the first look failed") +
      "\n");
  out("        " + screenSafe(err.what()) + "\n");
  out("        " + dim("run 'ravo " + screenSafe(quote(folder)) + "' yourself and see what it says") + "\n\n");
  return err;
}

// An empty unit, timer, watch or report path drops its line. A job in the user's crontab or in
// Task Scheduler is named by its label instead of a path.
std::vector<std::string> wroteLines(const Sched& s) {
  std::vector<std::string> lines;
  auto add = [&](const std::string& path, std::string_view what) {
    lines.push_back(screenSafe(path) + "   " + std::string(what));
  };
  add(s.runner, "the command it runs");
  if (!s.unit.empty()) add(s.unit, "the job");
  if (!s.timer.empty()) add(s.timer, "when it runs");
  if (!s.watch.empty()) add(s.watch, "what makes it run early");
  if (s.kind == "cron" && !s.system) lines.push_back("a line in your crontab, marked '# " + screenSafe(s.label) + "'");
  if (s.kind == "schtasks") lines.push_back("a task in Task Scheduler, called " + screenSafe(s.label));
  add(s.log, "what each run found");
  if (!s.report.empty()) add(s.report, "the latest readable report");
  add(s.store + "/coverage.json", "full coverage lists");
  if (!s.budget.empty() && s.budget != "none") lines.push_back("time limit: " + screenSafe(s.budget) + " per folder");
  add(s.store + "/schedule.json", "this record");
  return lines;
}

}  // namespace ravo::cmd
