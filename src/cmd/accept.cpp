/*
 * Lets a person take a folder's present contents as its new baseline after its run record was
 * lost, and compares a folder's record with what the machine's log remembers. accept makes its
 * checks and walks the folder before it asks; only after a yes does it forget the anchor, mark the
 * acceptance, set a lost record aside and store the walked files. witnessCmd looks up the newest
 * logged run under the folder's tag and reports whether the folder's last run lies behind it. Both
 * measure a history by the height of its newest run.
 */
#include "cmd/accept.h"

#include <chrono>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/road/look.h"
#include "cmd/road/wiped.h"
#include "store/history.h"
#include "store/record.h"
#include "walk/walk.h"
#include "witness/witness.h"

namespace ravo::cmd {

namespace {

constexpr auto kLogWindow = std::chrono::hours(24 * 14);

// The height the lost record claimed: the anchor, the witness folder, and,
// when neither remembers any run, the machine's log.
int64_t claimedHeight(const std::string& target) {
  int64_t claimed = 0;
  if (auto a = store::ReadAnchor(target); a && a->Height >= 1) claimed = a->Height;
  const std::string tag = store::Tag(target);
  if (std::string dir = witness::ExternalDir(); !dir.empty()) {
    // The higher claim wins: an anchor at 7 and a receipt at 9 give 9, while a receipt at 5 leaves
    // 7.
    witness::Receipt r = witness::NewestExternal(dir, tag);
    if (r.Found && r.Height > claimed) claimed = r.Height;
  }
  // Reading the log is slow, so it is left for the case where the anchor and the folder gave
  // nothing. A result of 0 means that no source remembers a run.
  if (claimed == 0 && witness::Readable()) {
    out("  " + dim("reading the machine's log for earlier runs, this takes a moment") + "\n");
    witness::Receipt r = witness::Newest(tag, kLogWindow);
    if (r.Found && r.Height > claimed) claimed = r.Height;
  }
  return claimed;
}

// Why the log was not read, and what that leaves.
void sayUnreadLog(witness::LogAccess access) {
  out("\n  " + bold(witness::UnreadLogSays(access)) + "\n");
  if (access == witness::LogAccess::Absent)
    out("  " + dim("so the only record is the folder itself, which anybody here can delete") + "\n");
  out("\n");
}

}  // namespace

Status accept(std::vector<std::string> args) {
  // accept has no options of its own: one given is refused, never ignored.
  FlagSet fs("accept");
  fs.Words(1, "one folder");
  const std::vector<std::string> words = fs.Parse(args);
  if (words.size() != 1) return Error("accept takes one folder: ravo accept <path>");
  const std::string path = words[0];
  static const Error kNeedsATerminal = ownLines(
      "accept has to be typed by a person at a terminal.\n"
      "It is the one command that clears the alarm for a deleted record, so it is\n"
      "never taken from a pipe or a script. Run it in a terminal, or compare against\n"
      "a copy you hold yourself with: ravo diff --old <a copy you trust> --new <folder>");
  // This stands before the record is located, locked or loaded, so a run without a terminal
  // changes nothing.
  if (!attended()) return kNeedsATerminal;
  // The target made absolute once: the record folder, the history, the
  // witnesses and the walk all take this value.
  auto target = store::ResolveTarget(path);
  if (!target) return target.error();
  auto loc = store::Locate(*target);
  if (!loc) return loc.error();
  // Tested early, so that a record that cannot be written is reported before the walk and the
  // question rather than after a yes.
  if (Status writable = recordWritable(path, loc->Dir); !writable) return writable.error();
  // accept writes the history like every other run: it holds the same lock.
  store::Held held = holdRecord(loc->Dir);
  if (!held.mayGoOn) return Error("another check of this folder is still running, so nothing was accepted");
  auto hist = store::Load(loc->Dir, *target);
  if (!hist) return hist.error();
  // A failure to settle is passed over only when the record folder is read-only; any other one
  // ends the command.
  if (Status settled = hist->Settle(); !settled && !store::ReadOnly(loc->Dir)) return settled.error();
  // A record that is there but lost runs, or carries another receipt than
  // the witnesses kept, raises the alarm that sends the user here: it is
  // set aside (kept) once accepted. Any other record has nothing to accept.
  bool replace = false;
  // With no last run there is nothing to set aside, and replace stays false while the command goes
  // on.
  if (const store::Run* last = hist->Last()) {
    replace = checkWiped(*target, loc->Dir, last->Height, last->Seal, 0, true).found;
    if (!replace) return Error(fmt::format("{} already has a record, so there is nothing to accept", path));
  }

  walk::Options opts;
  // Keeps the record's own folder out of the walk, so that its files do not become part of the
  // baseline.
  opts.Exclude = walk::SkipStore(target->Abs, loc->Dir);
  opts.Unpack = true;
  opts.Budget = walkBudget();
  auto walked = walk::Walk("ravo", target->Abs, opts);
  if (!walked) return walked.error();
  // An empty walk is refused, since a mistyped path would otherwise be accepted as a baseline of
  // no files.
  if (walked->Entries.empty()) return Error(fmt::format("{} holds no files, check the path", path));

  // Has to be read before ForgetAnchor below, because the anchor is one of the sources of this
  // number.
  const int64_t claimed = claimedHeight(path);
  out("\n  " + bold("Accepting what is there now as the new normal") + "\n\n");
  if (claimed > 0) out(fmt::format("    the old record claimed {} runs, and it is gone\n", claimed));
  out(fmt::format("    {} files will become the baseline\n", walked->Entries.size()));
  out("    " + dim("if you did not delete that record yourself, stop and compare against a copy you hold") + "\n\n");
  // The default answer is no. The walk is already done, so the count shown above is that of the
  // very entries stored after a yes; files changed while the question waits are not picked up.
  if (!confirm("Accept it? (y/N)", false)) {
    out("\n  " + dim("nothing accepted, the folder stays red") + "\n\n");
    return Ok();
  }
  if (Status s = store::ForgetAnchor(path); !s) return s;
  if (Status s = store::MarkAccepted(loc->Dir, claimed); !s) return s;
  if (replace) {
    // Comes before the baseline is stored, so that the new run starts its own chain instead of
    // following the lost one.
    auto aside = hist->SetAside(Time::Now());
    if (!aside) return aside.error();
    out("  " + dim("the record that was here is kept in " + screenSafe(*aside)) + "\n");
  }
  const std::string release(lastElement(target->Abs, ""));
  // Stored last: each earlier step returns on failure, so no baseline is written unless all of
  // them succeeded.
  if (Status s = rememberBaseline(*hist, *walked, release, loc->Dir, loc->Beside); !s) return s;
  out("  " + dim("this is run 1 of a new chain. The runs before it are not recoverable.") + "\n\n");
  return Ok();
}

// Only reads and reports; neither the log nor the folder's record is changed. A record behind the
// log raises the alarm on screen, yet the command still returns Ok.
Status witnessCmd(std::vector<std::string> args) {
  FlagSet fs("witness");
  int64_t days = 14;
  fs.Int("days", &days, 14, "how far back to read the log");
  fs.Words(1, "one folder");
  std::vector<std::string> rest = fs.Parse(args);
  if (rest.size() != 1) return Error("witness takes one folder: ravo witness <path>");
  const std::string path = rest[0];
  if (!witness::Readable()) {
    sayUnreadLog(witness::LogAccess::Absent);
    return Ok();
  }
  const std::string tag = store::Tag(path);
  out("\n  " + bold("ravo witness") + "  " + bold(screenSafe(path)) + "\n");
  out("       " + dim(fmt::format("reading the machine's log for {}, back {} days", tag, days)) + "\n\n");
  out("  " + dim("this walks the machine's own log and takes a few seconds") + "\n");
  witness::Receipt r = witness::Newest(tag, std::chrono::hours(24) * days);
  // This test must precede the plain one for nothing found, which speaks for the log's contents
  // and holds only when the log was really read.
  if (!r.Found && r.Log != witness::LogAccess::Read) {
    // Nothing found in a log that could not be read is no answer.
    sayUnreadLog(r.Log);
    return Ok();
  }
  if (!r.Found) {
    out("\n  the log holds no run of this folder in that window\n");
    out("  " +
        dim("that is what a folder nobody has checked looks like, and also what one looks like after the log "
            "rotated") +
        "\n\n");
    return Ok();
  }
  auto loc = store::Locate(path);
  if (!loc) return loc.error();
  auto abs = store::Absolute(path);
  if (!abs) return abs.error();
  auto hist = store::Load(loc->Dir, *abs);
  if (!hist) return hist.error();
  // A folder without any run counts as height 0, so a logged run of height 1 or more puts it
  // behind.
  const int64_t have = hist->Last() ? hist->Last()->Height : 0;
  auto row = [](std::string_view label, const std::string& value) {
    std::string l(label);
    // Pads the label to 14 characters so that the values line up: "newest run" has 10 and gains 4
    // spaces. A longer label would be cut.
    l.resize(14, ' ');
    out("    " + l + " " + value + "\n");
  };
  out("\n  " + bold("what the log remembers") + "\n");
  row("newest run", std::to_string(r.Height));
  row("receipt", screenSafe(r.Seal));
  out("\n  " + bold("what the folder here holds") + "\n");
  row("newest run", std::to_string(have));
  out("\n");
  // With run 12 in the log and 9 in the folder the alarm is shown; equal heights take the other
  // branch.
  if (have < r.Height) {
    verdictAlarm("the record here is behind the log");
    out(std::string(kVerdictIndent, ' ') +
        fmt::format("the log saw run {} and this folder only holds {}", r.Height, have) + "\n\n");
  } else {
    out("  the two agree. Nothing was cut out of the record.\n\n");
  }
  return Ok();
}

}  // namespace ravo::cmd
