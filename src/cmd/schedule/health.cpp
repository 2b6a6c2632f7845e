/*
 * Judges a schedule by its record, the disk and the stored answers. scheduleBroken looks for
 * missing job files first and weighs the age of the last check only when none is missing, so a job
 * that is gone is not reported as merely late. It prints nothing itself but returns a printer,
 * which the caller may run later.
 */
#include "cmd/schedule/health.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/console/ui.h"
#include "store/history.h"

namespace ravo::cmd {
namespace {

const std::string kIndent(13, ' ');

std::chrono::nanoseconds since(const Time& t) {
  return std::chrono::nanoseconds(Time::Now().UnixNanos() - t.UnixNanos());
}

}  // namespace

Time clockFrom(const Sched& s, const Time& lastCheck) {
  return lastCheck < s.installed ? s.installed : lastCheck;
}

std::optional<std::string> missingUnit(const Sched& s) {
  // A failed stat of whatever cause counts as missing, and so does a link whose target is gone.
  // Empty paths are skipped.
  for (const std::string* f : {&s.unit, &s.timer, &s.runner}) {
    struct stat st {};
    if (!f->empty() && ::stat(f->c_str(), &st) != 0) return *f;
  }
  return std::nullopt;
}

// Units are cut, not rounded: 119 minutes stays "119 minutes", 47 h 59 min gives "47 hours" and 71
// hours gives "2 days".
std::string overdue(std::chrono::nanoseconds age) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(age).count();
  if (hours < 2) return fmt::format("{} minutes", minutes);
  if (hours < 48) return fmt::format("{} hours", hours);
  return fmt::format("{} days", hours / 24);
}

std::string schedWhere(const Sched& s) {
  if (!s.unit.empty()) return s.unit;
  if (s.kind == "cron") return "your crontab, marked '# " + s.label + "'";
  if (s.kind == "schtasks") return "Task Scheduler, under " + s.label;
  return s.runner;
}

std::optional<Time> lastRun(const std::string& dir) {
  auto a = store::LastAnswer(dir);
  if (!a.Found) return std::nullopt;
  return a.When;
}

std::pair<bool, AlarmPrinter> scheduleBroken(const std::optional<Sched>& s, const Time& lastAnswer) {
  if (!s) return {false, nullptr};
  if (auto gone = missingUnit(*s)) {
    // The printer holds copies, as it may run after the record s refers to is gone.
    Sched rec = *s;
    std::string path = *gone;
    return {true, [rec, path] {
              verdictAlarm("the scheduled check was switched off");
              out(kIndent + "this folder was being checked " + everySays(rec.every) + " and that job is gone\n");
              out(kIndent + dim(screenSafe(path) + " is missing") + "\n");
              out(kIndent + dim("put it back with: ravo setup") + "\n\n");
            }};
  }
  std::optional<Time> last = store::LastScheduled(s->store);
  if (!last && !lastAnswer.IsZero()) last = lastAnswer;
  // Without an interval the limit would be zero and any past check overdue; with no check at all
  // there is no age to measure. At 300 seconds the alarm starts past 600.
  if (s->seconds > 0 && last) {
    auto age = since(clockFrom(*s, *last));
    if (age > std::chrono::seconds(2 * s->seconds)) {
      Sched rec = *s;
      return {false, [rec, age] {
                verdictAlarm("the scheduled check has not run for {}", overdue(age));
                out(kIndent + "it is set to run " + everySays(rec.every) + ", so nothing has been watching\n");
                out(kIndent + dim("the schedule is in " + screenSafe(schedWhere(rec))) + "\n\n");
              }};
    }
  }
  return {false, nullptr};
}

}  // namespace ravo::cmd
