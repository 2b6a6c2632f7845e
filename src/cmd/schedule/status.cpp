/*
 * Reports whether the scheduled checks are running on time and whether they found anything. It
 * first tests the folder for receipt copies, if one is set, then builds a row per installed
 * schedule from its stored history, its last run and its newest receipt. Rows are collected before
 * any is printed, because the summary above them depends on flags that every row may change. Those
 * flags also decide the exit code.
 */
#include "cmd/schedule/status.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/health.h"
#include "cmd/schedule/installed.h"
#include "store/history.h"
#include "util/utf8.h"
#include "witness/witness.h"

namespace ravo::cmd {
namespace {

// when means something only if haveWhen is set; a row with an unreadable or changed record, or
// with no check yet, leaves it unset.
struct StatusRow {
  std::string target;
  std::string note;
  bool haveWhen = false;
  Time when;
};

// Shared by all rows and changed in one direction only. problem turns the summary red and the exit
// code to 1; allQuiet survives only if every row positively said that nothing gained a capability.
struct Flags {
  bool problem = false;
  bool allQuiet = true;
};

std::chrono::nanoseconds ageOf(const Time& t) {
  return std::chrono::nanoseconds(Time::Now().UnixNanos() - t.UnixNanos());
}

// The line rewrites itself with a carriage return, so it is printed only where colour is on and
// plain output stays free of control bytes.
void statusProgress(size_t i, size_t n) {
  if (!colourOn()) return;
  std::fputs(("\r  " + dim(fmt::format("reading records… {} of {}", i + 1, n))).c_str(), stdout);
  std::fflush(stdout);
}

void statusClear() {
  if (!colourOn()) return;
  std::fputs("\r\x1b[K", stdout);
}

// Builds the note for one row and records its effect in f. The tests go from worst to best and the
// first match returns: no check, overdue, failed, no receipt, findings, quiet.
std::string statusWhen(const Sched& s, StatusRow& row, Flags& f) {
  std::optional<Time> when = store::LastScheduled(s.store);
  if (!when) {
    // With no scheduled run on record, the last answer of any kind supplies the time.
    auto a = store::LastAnswer(s.store);
    if (a.Found) when = a.When;
  }
  if (!when) {
    f.allQuiet = false;
    return amber("no check yet");
  }
  row.haveWhen = true;
  row.when = *when;
  const auto age = ageOf(*when);
  // Overdue means more than two intervals: an hourly check (3600 seconds) is late after 7200. The
  // limit is measured from the time clockFrom returns, while the text shows the age of the check
  // itself.
  if (ageOf(clockFrom(s, *when)) > std::chrono::seconds(2 * s.seconds)) {
    f.problem = true;
    f.allQuiet = false;
    return red("last check " + overdue(age) + " ago, it is overdue");
  }
  const std::string base = "last check " + overdue(age) + " ago";
  // A scheduled run that answered and then failed (a page it could not
  // write) is no quiet check: its log holds the same line.
  if (const std::string failed = store::LastScheduledFailure(s.store); !failed.empty()) {
    f.problem = true;
    f.allQuiet = false;
    return red(base + ", it failed: " + screenSafe(failed));
  }
  // Receipts are looked for within two intervals as well, or within 24 hours when the schedule has
  // no positive interval.
  const auto window = s.seconds > 0 ? std::chrono::nanoseconds(std::chrono::seconds(2 * s.seconds))
                                    : std::chrono::nanoseconds(std::chrono::hours(24));
  witness::Receipt r = witness::Newest(store::Tag(s.target), window);
  if (!r.Found) {
    // A missing receipt is neither quiet nor a problem: the summary loses its green, but the exit
    // code stays 0.
    f.allQuiet = false;
    // A log this account could not read has not said the check was quiet.
    if (r.Log != witness::LogAccess::Read) return amber(base + "   " + witness::UnreadLogSays(r.Log));
    return dim(base);
  }
  if (r.Count == 1) {
    f.allQuiet = false;
    return amber(base + "   the last check found something that gained a capability");
  }
  if (r.Count != 0) {
    f.allQuiet = false;
    return amber(fmt::format("{}   the last check found {} things that gained a capability", base, r.Count));
  }
  return dim(base + "   nothing gained a capability");
}

std::string statusPulse(size_t n, const std::optional<Time>& newest, const Flags& f) {
  std::string count = fmt::format("It watches {} {}.", n, n == 1 ? "folder" : "folders");
  std::string when = newest ? "Last check " + overdue(ageOf(*newest)) + " ago." : "No check yet.";
  std::string s = fmt::format("Ravostead is running. {} {}", count, when);
  // problem is tested first because allQuiet can still be true beside it, as when only the folder
  // for copies cannot be written.
  if (f.problem) return red(s + " Something needs a look below.");
  if (f.allQuiet) return green(s + " Nothing gained a capability.");
  return bold(s);
}

}  // namespace

Status statusCmd(std::vector<std::string> args) {
  if (!args.empty() && isHelpWord(args.front())) return showUsage("status");
  if (!args.empty())
    return FlagSet("status").Refuse(fmt::format(
        "status takes no arguments, and it was given {}. For a machine-readable answer per folder, use: ravo setup "
        "--status",
        utf8::Quoted(args.front())));
  Flags f;
  if (std::string dir = witness::ExternalDir(); !dir.empty()) {
    out("\n" + bold("Copies of every receipt") + "\n");
    if (witness::ExternalReachable(dir)) {
      out("  " + dim(screenSafe(dir)) + "\n");
    } else {
      out("  " + red("Ravostead cannot write to " + screenSafe(dir) + ". It makes no copies.") + "\n");
      f.problem = true;
    }
  }
  auto scheds = installed();
  if (scheds.empty()) {
    out("\n" + bold("Ravostead is installed. No check is scheduled.") + "\n");
    out(dim("run 'ravo setup' to start one") + "\n\n");
  } else {
    std::vector<StatusRow> rows;
    std::optional<Time> newest;
    for (size_t i = 0; i < scheds.size(); ++i) {
      statusProgress(i, scheds.size());
      const Sched& s = scheds[i];
      StatusRow row;
      row.target = s.target;
      // The record is judged before its times are used. One that cannot be read costs the green
      // summary; one that was changed also makes the exit code 1.
      auto hist = store::Load(s.store, s.target);
      if (!hist) {
        row.note = amber("Ravostead cannot read its own record here");
        f.allQuiet = false;
      } else if (!hist->Damage().empty()) {
        row.note = red("someone changed the record after Ravostead wrote it");
        f.problem = true;
        f.allQuiet = false;
      } else {
        row.note = statusWhen(s, row, f);
      }
      // newest ends as the latest check over all rows that have a time, and stays empty if none
      // has.
      if (row.haveWhen && (!newest || *newest < row.when)) newest = row.when;
      rows.push_back(std::move(row));
    }
    // Wipes the progress line before the summary takes its place.
    statusClear();
    out("\n" + statusPulse(scheds.size(), newest, f) + "\n");
    std::string text;
    for (const auto& r : rows) text += fmt::format("{:<40} {}\n", bold(screenSafe(r.target)), r.note);
    out(text + "\n");
  }
  if (f.problem) finish(1);
  return Ok();
}

}  // namespace ravo::cmd
