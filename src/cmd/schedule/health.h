// Schedule health, asked by every default run: whether the target's schedule
// is still in place (a missing job file, timer or runner is a record problem)
// and whether it ran lately (an overdue schedule only prints its alarm). And
// the wording that status, setup --status and watch share.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cmd/schedule/sched.h"
#include "util/timefmt.h"

namespace ravo::cmd {

using AlarmPrinter = std::function<void()>;

// (true, switched-off printer) when a valid record's job file, timer or runner
// is missing; (false, overdue printer) when the last check (the last scheduled
// answer, else lastAnswer, and never before the install) is more than twice
// the interval old; else (false, none). A zero lastAnswer is no answer. s is
// the folder's record as loadSched read it (none: no schedule).
std::pair<bool, AlarmPrinter> scheduleBroken(const std::optional<Sched>& s, const Time& lastAnswer);

// The time a schedule's clock runs from: its last check, but never earlier
// than its install, so a check made before a re-install does not make the
// new schedule overdue.
Time clockFrom(const Sched& s, const Time& lastCheck);

// The first of unit, timer and runner that is set and cannot be found.
std::optional<std::string> missingUnit(const Sched& s);
// "%d minutes" under 2 hours, "%d hours" under 48 hours, else "%d days".
std::string overdue(std::chrono::nanoseconds age);
// Where the job lives, for messages.
std::string schedWhere(const Sched& s);
// The time of the folder's last answer, when there is one.
std::optional<Time> lastRun(const std::string& dir);

}  // namespace ravo::cmd
