/*
 * Finds out whether a record folder has lost or changed runs by comparing it with notes kept
 * outside it, prints the alarm for either case, and leaves fresh notes after an answered run.
 * checkWiped reads the three places that noteRun writes, under the same tag, so what one stores
 * must stay comparable in the other. Its result goes to reportWiped, which passes a rewritten
 * record on to reportRewritten.
 */
#include "cmd/road/wiped.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/shquote.h"
#include "store/history.h"
#include "witness/witness.h"

namespace ravo::cmd {

namespace {

// The window for reading the log when no schedule interval is given. shallowNote's text speaks of
// the same two weeks, so the two must change together.
constexpr auto kDefaultWindow = std::chrono::hours(24 * 14);

std::string pad13() { return std::string(kVerdictIndent, ' '); }

// The "what to do" block and the record folder line shared by both alarms.
void whatToDo(const std::string& target, const std::string& recordDir, std::string_view secondChoice) {
  // The two lines are for pasting: the target as one shell word.
  std::string t = screenSafe(quoteIfNeeded(target));
  out("  " + bold("what to do") + "\n");
  out("    compare against a copy you hold yourself:\n");
  out("      " + dim("ravo diff --old <a copy you trust> --new " + t) + "\n");
  out("    " + std::string(secondChoice) + "\n");
  out("      " + dim("ravo accept " + t) + "\n\n");
  out("  " + dim("record folder is " + screenSafe(recordDir)) + "\n\n");
}

}  // namespace

// The first witness with contrary evidence decides, and later ones are not asked. With height 3
// and accepted 0, an anchor at 5 means lost runs, an anchor at 3 with another seal means a
// rewrite, and an anchor at 2 means nothing.
Wiped checkWiped(const store::Target& target, const std::string& recordDir, int64_t height, const std::string& seal,
                 int64_t intervalNanos, bool startedByScheduler) {
  const int64_t accepted = store::Accepted(recordDir);
  // An accepted height counts as known, so a chain that restarts lower is not reported as lost:
  // with height 1 and accepted 7, a witness at 7 raises nothing.
  const int64_t known = std::max(height, accepted);
  // Up to the accepted height a witness may still hold a seal of the chain that was replaced, so
  // seals are compared only above it.
  const bool deep = !seal.empty() && height > accepted;
  const std::string& tag = target.Tag;
  auto lost = [](int64_t h, std::string who, std::string s) {
    Wiped w;
    w.found = true;
    w.height = h;
    w.who = std::move(who);
    w.witnessSeal = std::move(s);
    return w;
  };
  auto rewritten = [&](int64_t h, std::string who, std::string s) {
    Wiped w = lost(h, std::move(who), std::move(s));
    w.rewritten = true;
    w.recordSeal = seal;
    return w;
  };

  if (auto a = store::ReadAnchor(target)) {
    if (a->Height > known) return lost(a->Height, "this machine's own note of it", a->Seal);
    if (deep && a->Height == known && !a->Seal.empty() && a->Seal != seal)
      return rewritten(a->Height, "this machine's own note of it", a->Seal);
  }

  if (std::string dir = witness::ExternalDir(); !dir.empty()) {
    witness::Receipt r = witness::NewestExternal(dir, tag);
    if (r.Found && r.Height > known) return lost(r.Height, "the copies kept in " + dir, r.Seal);
  }

  // With nothing known, any run asks the log. Otherwise only a scheduled run spends the time, and
  // only when the record's seal can be compared.
  if (witness::Readable() && (known == 0 || (deep && startedByScheduler))) {
    if (intervalNanos <= 0 && known == 0) {
      out("\n  " + dim("No record here yet. Ravo checks the machine's log for an earlier run.") + "\n  " +
          dim("This can take a few seconds.") + "\n");
    }
    std::chrono::nanoseconds window = kDefaultWindow;
    // Two and a half intervals leave room for a missed run: 24 hours gives 60. The multiplication
    // by 5 comes first, so an interval above INT64_MAX / 5 takes the largest window instead of
    // overflowing.
    if (intervalNanos > 0) window = std::chrono::nanoseconds(intervalNanos > INT64_MAX / 5 ? INT64_MAX : intervalNanos * 5 / 2);
    witness::Receipt r = witness::Newest(tag, window);
    if (r.Found && r.Height > known) return lost(r.Height, "this machine's log", r.Seal);
    if (r.Found && deep && r.Height == known && !r.Seal.empty() && r.Seal != seal)
      return rewritten(r.Height, "this machine's log", r.Seal);
  }
  return Wiped{};
}

void reportWiped(const Wiped& w, const std::string& target, const std::string& recordDir) {
  if (w.rewritten) {
    reportRewritten(w, target, recordDir);
    return;
  }
  verdictAlarm("the record of earlier runs is gone");
  out(pad13() + fmt::format("{} says this folder was checked {} times. The record here is missing.",
                            screenSafe(w.who), w.height) +
      "\n");
  out(pad13() + "deleting that record is how somebody makes a planted file look normal\n");
  out(pad13() + dim("nothing was recorded, so this stays red until you answer it") + "\n\n");
  whatToDo(target, recordDir, "or, if you deleted the record yourself and you trust what is there now:");
}

void reportRewritten(const Wiped& w, const std::string& target, const std::string& recordDir) {
  verdictAlarm("the record here is not the one this machine remembers");
  out(pad13() + fmt::format("{} kept the receipt for run {}. The record here now carries a different one.",
                            screenSafe(w.who), w.height) +
      "\n");
  out(pad13() + "editing the record is how somebody makes a planted file look normal\n");
  out(pad13() + dim("kept outside: " + screenSafe(w.witnessSeal.substr(0, 16))) + "\n");
  out(pad13() + dim("in the record: " + screenSafe(w.recordSeal.substr(0, 16))) + "\n");
  out(pad13() + dim("nothing was recorded, so this stays red until you answer it") + "\n\n");
  whatToDo(target, recordDir, "or, if you rebuilt the record yourself and you trust what is there now:");
}

// The notes carry the indent of their second line themselves. With a schedule the log window
// follows the interval, so the two-week sentence would not hold.
std::string shallowNote(bool hasSchedule) {
  if (!witness::Readable())
    return "this machine keeps no log ravo can read back, so the folder beside your\n"
           "  software is the only memory, and anybody who can write there can delete it";
  if (!hasSchedule)
    return "this machine's log holds no earlier run of this folder, going back two weeks.\n"
           "  a log older than that is rotated away by the system, so nothing before it can be checked";
  return "";
}

// height and seal must describe the run just answered, because a later checkWiped holds them
// against the record. Failing to write the anchor or the log is ignored and does not stop the
// steps after it.
void noteRun(const store::Target& target, int64_t height, const std::string& seal, int64_t loudCount) {
  (void)store::WriteAnchor(target, height, seal);
  const std::string& tag = target.Tag;
  const std::string fingerprint = shortSelfID();
  if (witness::Available()) (void)witness::Record(tag, height, seal, fingerprint, loudCount);
  if (std::string dir = witness::ExternalDir(); !dir.empty()) {
    Status s = witness::AppendExternal(dir, tag, Time::Now(), height, seal, fingerprint, loudCount);
    if (!s) {
      out("  " + amber("the folder for off-machine copies could not be written") + "\n");
      out("  " + dim(screenSafe(dir)) + "\n");
      out("  " + dim("no copy was made of this run, so this machine holds the only one") + "\n");
    }
  }
}

}  // namespace ravo::cmd
