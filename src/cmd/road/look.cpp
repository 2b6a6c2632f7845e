#include "cmd/road/look.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "cmd/console/process.h"
#include "cmd/console/scanprogress.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/decide/policy.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/report.h"
#include "cmd/report/reportpage.h"
#include "cmd/report/sarif.h"
#include "cmd/road/receipt.h"
#include "cmd/road/wiped.h"
#include "cmd/schedule/backends.h"
#include "cmd/schedule/health.h"
#include "cmd/schedule/sched.h"
#include "compare/reconcile.h"
#include "compare/vanished.h"
#include "detect/capscan.h"
#include "store/record.h"
#include "store/seal.h"
#include "util/parallel.h"
#include "util/paths.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

constexpr auto kLockWait = std::chrono::seconds(30);

// While the previous inventory is held beside the walk, blocks of this size
// and more are mapped on their own, so they go back to the system once freed.
// The allocator's default raises that bound as large blocks are freed, and
// the walk's freed buffers (and the previous record digest's) then stay with
// the process on top of the previous inventory (about 150 MB more at the peak
// on /usr).
constexpr int kMapOwnAbove = 4 << 20;

// The current inventory is never freed at exit: the system takes the memory
// back at once, where freeing a large tree entry by entry costs a visible
// part of the run. A later run in the same process replaces (and frees) it.
// The holder is reached from a global, so leak checkers count it as held.
std::unique_ptr<inv::Inventory>& gCurrent = *new std::unique_ptr<inv::Inventory>;
// The previous run's inventory, once compared, is kept the same way.
std::unique_ptr<inv::Inventory>& gPrevious = *new std::unique_ptr<inv::Inventory>;

using Note = std::function<void()>;

std::string indent13() { return std::string(kVerdictIndent, ' '); }

void header(const std::string& name) { out("\n" + bold("ravo") + " " + bold(screenSafe(name)) + "\n"); }

// The schedule's interval in nanoseconds; 0 without a schedule record.
int64_t schedInterval(const std::optional<Sched>& s) {
  return s && s->seconds > 0 ? s->seconds * int64_t{1000000000} : 0;
}

// Lost-record witnesses: evidence that an earlier record was deleted or
// rewritten (the anchor, the witness folder, the system log). When it gives
// a printer, the road prints it and stops with exit code 1.
Note lostRecordNote(const store::Target& target, const std::string& recordDir, int64_t height,
                    const std::string& seal, const std::optional<Sched>& sched, bool scheduled) {
  Wiped w = checkWiped(target, recordDir, height, seal, schedInterval(sched), scheduled);
  if (!w.found) return nullptr;
  lastRoad().label = "ALARM";
  lastRoad().sentence =
      w.rewritten ? "the record here is not the one this machine remembers" : "the record of earlier runs is gone";
  return [w, given = target.Given, recordDir] { reportWiped(w, given, recordDir); };
}

// ---- integrity notes ----------------------------------------------------

Note missingHistoryNote(std::vector<std::string> damage, std::string dir) {
  return [damage = std::move(damage), dir = std::move(dir)] {
    verdictAlarm("part of the record of earlier runs is missing");
    for (const auto& d : damage) out(indent13() + screenSafe(d) + "\n");
    out(indent13() + dim("history lives in " + screenSafe(dir)) + "\n\n");
  };
}

Note ledgerNote(std::vector<compare::Finding> breaks) {
  return [breaks = std::move(breaks)] {
    verdictAlarm("the receipts no longer link to each other");
    for (const auto& f : breaks) out(indent13() + screenSafe(f.Reason) + "\n");
    out("\n");
  };
}

Note editedNote(int64_t height) {
  return [height] {
    verdictAlarm("the record of run {} does not match its own receipt", height);
    out(indent13() + "somebody edited what this tool remembered seeing\n");
    out(indent13() + dim("nothing below can be trusted, compare against a copy you hold yourself") + "\n\n");
  };
}

// ---- the road -------------------------------------------------------------

struct Road {
  std::string path;        // as given
  store::Target target;    // made absolute once, at the door
  std::string name;        // display name
  std::string dir;         // record folder
  bool beside = false;
  std::string why;         // under the home folder: why not beside the target
  bool isDir = false;
  store::History hist;
  std::optional<Sched> sched;  // the folder's schedule record, read once
  std::vector<Note> notes;
  bool recordProblem = false;
};

// A run being recorded: its seal and its files, made apart from what is
// printed about them, so that the first look can record while it prints.
struct Remembering {
  bool readOnly = false;  // the record belongs to the machine
  bool firstSeal = false;
  Status failed;
  std::optional<store::Seal> seal;
};

// Records the run; prints nothing.
void record(Road& r, const inv::Inventory& cur, const inv::Inventory* prev, Remembering& m) {
  if (store::ReadOnly(r.dir)) {
    m.readOnly = true;
    return;
  }
  auto seals = r.hist.Seals();
  if (!seals) {
    m.failed = seals.error();
    return;
  }
  m.firstSeal = seals->empty();
  std::vector<const inv::Inventory*> causes;
  if (prev) causes.push_back(prev);
  // The chain goes on from the seal of the last run history.json lists, never
  // from a newer file in the seals folder that no run names.
  // (When that seal is gone, from the newest one at or below its height.)
  const store::Seal* previous = nullptr;
  if (const store::Run* last = r.hist.Last()) {
    for (const auto& s : *seals) {
      if (s.Height <= last->Height) previous = &s;
    }
    for (const auto& s : *seals) {
      if (!last->Seal.empty() && s.ID == last->Seal) previous = &s;
    }
  }
  // The seal's digests are made while the record is written, which is
  // mostly one thread's work.
  std::future<store::Seal> sealLater = Beside([&] { return store::NewSeal(r.name, cur, causes, previous); });
  auto run = r.hist.Append(
      cur,
      [&]() -> const store::Seal* {
        m.seal = sealLater.get();
        return &*m.seal;
      },
      Time::Now());
  if (!run) {
    m.seal.reset();
    m.failed = run.error();
  }
}

// What recording the run gave.
void printRemembered(Road& r, const Remembering& m, Status& err) {
  if (m.readOnly) {
    rule();
    out("  " + dim("nothing recorded. This folder's record belongs to the machine,") + "\n");
    out("  " + dim("and only the scheduled check writes to it.") + "\n");
    printSelf(false);
    out("\n");
    return;
  }
  if (!m.failed) {
    err = m.failed.error();
    return;
  }
  const store::Seal& seal = *m.seal;
  rule();
  out("  " + bold("RAVO-SEAL") +
      screenSafe(fmt::format(" release={} height={} id={} prev={} files={}", seal.Release, seal.Height, seal.ID,
                             seal.Prev.empty() ? "none" : seal.Prev, seal.Files)) +
      "\n");
  out("  " + dim("record kept in " + screenSafe(r.dir)) + "\n");
  printSelf(false);
  if (!r.beside && !store::underSystemRecords(r.dir))
    out("  " + dim("that is under your home folder, because " +
                   (r.why.empty() ? std::string("the target folder is not writable") : r.why)) +
        "\n");
  if (m.firstSeal)
    out("  " + dim("keep that RAVO-SEAL line somewhere else too, so one machine is not the only witness") + "\n");
  out("\n");
}

void remember(Road& r, const inv::Inventory& cur, const inv::Inventory* prev, Status& err) {
  Remembering m;
  record(r, cur, prev, m);
  printRemembered(r, m, err);
}

// failed: why a run that answered still ends with an error, kept with a
// scheduled answer so status shows that run as failed.
void stampAnswer(Road& r, int64_t loud, const Decision* d, bool scheduled, std::string_view failed = {}) {
  const store::Run* last = r.hist.Last();
  const int64_t height = last ? last->Height : 0;
  const std::string seal = last ? last->Seal : std::string();
  (void)store::StampAnswer(r.dir, Time::Now(), height, scheduled, failed);
  if (!r.hist.Target.empty()) {
    noteRun(r.target, height, seal, loud);
    noteFleet(r.hist.Target, d);
  }
}

// A profile actor's title: a member as "label :: path", as the comparison
// titles it, so it is never taken for a file on disk.
std::string titled(const Actor& a) {
  if (a.Archive.empty()) return std::string(a.Path);
  return std::string(a.Archive) + " :: " + std::string(a.Path);
}

std::string padRight(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

Result<int> firstLook(Road& r, const inv::Inventory& cur) {
  // The run is recorded while its profile is made and printed; what the
  // recording gave is printed after.
  Remembering m;
  std::future<void> recording = Beside([&] { record(r, cur, nullptr, m); });
  const Profile p = compare::BuildProfile(cur);
  header(r.name);
  out(dim(fmt::format("files scanned: {}, nothing to compare against", p.Files)) + "\n\n");
  for (const auto& n : r.notes) n();
  verdictNoHistory("setup review. These files were here before monitoring started.");
  out(dim("no verdict, because there is no earlier version to compare") + "\n\n");

  if (!p.Standout.empty()) {
    out("  " + bold("Read these before you accept this as normal") + "\n");
    out("  " + dim("none of it is a warning. It is what is already here.") + "\n\n");
    size_t shown = 0;
    for (const auto& a : p.Standout) {
      if (shown == 15) {
        out("    " + dim(fmt::format("and {} more", p.Standout.size() - 15)) + "\n");
        break;
      }
      ++shown;
      std::string text = a.Note;
      const std::string why = a.Powers ? explain(a.Caps) : std::string();
      if (!why.empty()) text = text.empty() ? "it " + why : text + ", and it " + why;
      if (text.empty()) continue;
      out("    " + screenSafe(trim(titled(a), 60)) + "\n");
      out("      " + dim(screenSafe(text)) + "\n");
    }
    out("\n");
  }
  if (!p.Compiled.empty()) {
    const auto n = static_cast<int64_t>(p.Compiled.size());
    out(fmt::format("  {} compiled {} can do this:\n", n, plural(n, "file", "files")));
    for (size_t i = 0; i < p.Compiled.size(); ++i) {
      if (i == 20) {
        out("    " + dim(fmt::format("and {} more", p.Compiled.size() - 20)) + "\n");
        break;
      }
      out("    " + screenSafe(padRight(trim(titled(p.Compiled[i]), 40), 40)) + " " + dim(explain(p.Compiled[i].Caps)) +
          "\n");
    }
    out("\n");
  }
  if (!p.Unread.empty()) {
    const auto n = static_cast<int64_t>(p.Unread.size());
    out("  " + amber("BLIND") + "  " +
        fmt::format("{} {} not read in full:", n, plural(n, "file was", "files were")) + "\n");
    for (const auto& a : p.Unread) {
      std::string why;
      for (size_t i = 0; i < a.Caps.size(); ++i) why += (i ? ", " : "") + a.Caps[i];
      out("    " + screenSafe(padRight(trim(titled(a), 44), 44)) + " " + dim(screenSafe(why)) + "\n");
    }
    out("\n");
  }
  if (!p.Text.empty()) {
    const auto n = static_cast<int64_t>(p.Text.size());
    out(fmt::format("  {} readable {} words about running commands or reaching the internet.\n", n,
                    plural(n, "file contains", "files contain")));
    out("  " + dim("that is normal in source code. Worth a read, not worth worrying about.") + "\n\n");
  }
  if (p.Compiled.empty() && p.Unread.empty() && p.Text.empty())
    out("  " + dim("no readable file showed command or network capabilities") + "\n\n");
  if (auto shallow = shallowNote(schedInterval(r.sched) > 0); !shallow.empty()) out("  " + dim(shallow) + "\n\n");
  out("  " + dim("to get a verdict, give it the version you already run:") + "\n");
  out("    " + dim("ravo diff --old <the old copy> --new " + screenSafe(r.path)) + "\n");
  out("  " + dim("or run ravo here again after the next update") + "\n\n");

  Status err;
  recording.get();
  printRemembered(r, m, err);
  if (err && !reportPath().empty()) {
    if (Status page = writeSetupReport(reportPath(), cur, r.recordProblem); !page) {
      // The scan was complete: the error names the page, and no incomplete
      // scan page or coverage file is written in place of what was.
      err = Error::Wrap("the report page could not be written", page.error());
      armReportHTML("");
      setCoveragePath("");
    }
  }
  printCoverage(p);
  if (!err) return err.error();
  return r.recordProblem ? 1 : 3;
}

int lockHeld(const store::Target& target, const std::string& dir) {
  out("\n" + bold("ravo") + " " + bold(screenSafe(std::string(lastElement(target.Abs, "")))) + "\n\n");
  lastRoad().label = "COULD NOT READ";
  lastRoad().sentence = "another check of this folder is still running, so nothing was checked";
  verdictHold("{}", lastRoad().sentence);
  out(indent13() + "this run compared nothing, and it is not saying the folder is clean\n");
  out(indent13() + dim("if no other check is running, something is holding " + screenSafe(dir + "/lock") + " open") +
      "\n\n");
  incompleteReport(Error("another scan holds this folder\u2019s lock; this attempt checked nothing"));
  return 4;
}

}  // namespace

const inv::Inventory* currentInventory() { return gCurrent.get(); }

const inv::Inventory& keepCurrentInventory(inv::Inventory inv) {
  gCurrent = std::make_unique<inv::Inventory>(std::move(inv));
  return *gCurrent;
}

RoadOutcome& lastRoad() {
  static RoadOutcome kept;
  return kept;
}

std::string dayText(const Time& t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = ToCivil(t.Local());
  return fmt::format("{} {} {:04d}", c.day, kMonths[(c.month - 1) % 12], c.year);
}

std::string scanLine(const inv::Inventory& cur, const inv::Inventory& prev) {
  const int64_t files = FilesIn(cur);
  const compare::PathCounts n = compare::PathDelta(cur, prev);
  std::vector<std::string> parts;
  if (n.added > 0) parts.push_back(fmt::format("{} Added", n.added));
  if (n.removed > 0) parts.push_back(fmt::format("{} Removed", n.removed));
  std::string s = fmt::format("files scanned: {}", files);
  if (!parts.empty()) s += " (" + parts[0] + (parts.size() > 1 ? ", " + parts[1] : "") + ")";
  return s;
}

Status rememberBaseline(store::History& hist, const inv::Inventory& cur, const std::string& release,
                        const std::string& dir, bool beside) {
  Road r;
  r.path = hist.Target;
  r.target = store::TargetOrGiven(hist.Target);
  r.name = release;
  r.dir = dir;
  r.beside = beside;
  r.hist = std::move(hist);
  Status err;
  remember(r, cur, nullptr, err);
  if (err) stampAnswer(r, 0, nullptr, false);
  hist = std::move(r.hist);
  return err;
}

namespace {

// The record digest kept in the seal of run height, or nullptr when no seal
// of that run keeps one.
const std::string* keptRecord(const std::vector<store::Seal>& seals, int64_t height) {
  for (const auto& s : seals) {
    if (s.Height == height && !s.Record.empty()) return &s.Record;
  }
  return nullptr;
}

}  // namespace

store::Held holdRecord(const std::string& dir) {
  return store::HoldWait(dir, kLockWait, [] {
    if (!stderrIsTerminal()) return;
    const std::string line =
        fmt::format("  waiting for another check of this folder to finish, for up to {} seconds\n",
                    std::chrono::duration_cast<std::chrono::seconds>(kLockWait).count());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

Status recordWritable(const std::string& path, const std::string& dir) {
  // A machine record may be read-only for this account by design (its road
  // says so); any other record this account cannot write would be lost.
  if (store::underSystemRecords(dir) || !store::ReadOnly(dir)) return Ok();
  return Error(fmt::format(
      "the record of {} in {} cannot be written, so nothing was checked. Make that folder writable again; a new "
      "record started elsewhere would lose the runs it holds",
      path, dir));
}

Result<bool> recordEdited(const store::History& h, const store::Run& last, const inv::Inventory& prev) {
  auto seals = h.Seals();
  if (!seals) return seals.error();
  const std::string* kept = keptRecord(*seals, last.Height);
  return kept && *kept != store::RecordDigest(&prev);
}

namespace {

Result<int> lookRoad(const std::string& path, const std::string& givenName) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Wrap("cannot read " + path, Error::Sys(errno, "stat", path));
  Road r;
  r.path = path;
  r.isDir = S_ISDIR(st.st_mode);
  // The one place the target is made absolute: the record folder, the
  // history, the anchor, the receipts and the page all take this value.
  auto target = store::ResolveTarget(path);
  if (!target) return target.error();
  r.target = std::move(*target);
  lastRoad().target = r.target.Abs;
  const detect::ScannerWarmup warmup;

  auto loc = store::Locate(r.target);
  if (!loc) return loc.error();
  r.dir = loc->Dir;
  r.beside = loc->Beside;
  r.why = loc->Why;
  if (Status writable = recordWritable(path, r.dir); !writable) return writable.error();

  store::Held held = holdRecord(r.dir);
  if (!held.mayGoOn) return lockHeld(r.target, r.dir);
  r.sched = loadSched(r.dir);
  const bool scheduled = startedByScheduler(r.sched);

  // Whatever happens below: the deny printout, the watch refresh, the lock.
  bool denyTested = false;
  auto finishRoad = [&](Result<int> res) -> Result<int> {
    if (denyTested && res) {
      printPolicy(runHits(), *armedPolicy(), runUnread());
      res = policyCode(*res);
    }
    if (scheduled) refreshWatch(r.dir);
    held.release();
    // A run that ended before it recorded anything leaves no empty folder.
    if (!res) store::DropUnused(r.dir, r.beside);
    return res;
  };

  auto hist = store::Load(r.dir, r.target);
  if (!hist) return finishRoad(hist.error());
  r.hist = std::move(*hist);
  // A run killed while it recorded leaves files no run names; they go before
  // anything reads the seals. A record this run may not write keeps them.
  if (Status settled = r.hist.Settle(); !settled && !store::ReadOnly(r.dir)) return finishRoad(settled.error());

  if (!r.isDir) r.name = std::string(lastElement(path, ""));
  else if (!givenName.empty()) r.name = givenName;
  else r.name = std::string(lastElement(r.target.Abs, ""));

  if (auto damage = r.hist.Damage(); !damage.empty()) {
    r.notes.push_back(missingHistoryNote(std::move(damage), r.dir));
    r.recordProblem = true;
  }
  auto seals = r.hist.Seals();
  if (!seals) return finishRoad(seals.error());
  if (auto breaks = store::CheckLedger(*seals); !breaks.empty()) {
    r.notes.push_back(ledgerNote(std::move(breaks)));
    r.recordProblem = true;
  }
  const auto answer = store::LastAnswer(r.dir);
  if (auto [broken, note] = scheduleBroken(r.sched, answer.When); note) {
    r.notes.push_back(note);
    if (broken) r.recordProblem = true;
  }

  const store::Run* last = r.hist.Last();
  if (Note wiped = lostRecordNote(r.target, r.dir, last ? last->Height : 0, last ? last->Seal : std::string(),
                                  r.sched, scheduled)) {
    wiped();
    lastRoad().untested = true;
    // No scan failed here: a page that cannot be written is this run's own
    // failure, named as a first run names it, and not tried a second time.
    if (Status page = incompleteOutputs(Error("the previous record is missing; this run cannot compare the folder"));
        !page) {
      armReportHTML("");
      setCoveragePath("");
      return finishRoad(Error::Wrap("the report page could not be written", page.error()));
    }
    return finishRoad(1);
  }

  // The previous inventory is read while the walk runs (it is one thread's
  // work beside the walk's many), and so is the digest its seal is checked
  // against; the memory both used is handed back to the system before the
  // walk's own peak. The result is looked at after the walk, in the road's
  // own order. It is read brief: an unchanged tree is told by the entries'
  // paths, digests and modes, and the digest reads no detail either; only a
  // tree that changed has the detail read, after the walk.
  struct Previous {
    Result<inv::Inventory> inv = Error("not read");
    inv::Brief brief;
    std::optional<File> file;  // the record file, for the detail
    bool edited = false;
  };
  std::future<Previous> prevLater;
  if (last) {
    ::mallopt(M_MMAP_THRESHOLD, kMapOwnAbove);
    const std::string* record = keptRecord(*seals, last->Height);
    std::optional<std::string> kept = record ? std::optional<std::string>(*record) : std::nullopt;
    prevLater = std::async(std::launch::async, [&r, last, kept = std::move(kept)] {
      Previous p;
      p.inv = r.hist.LoadInventory(*last, &p.brief, &p.file);
      if (p.inv && kept) p.edited = *kept != store::RecordDigest(&*p.inv);
      ::malloc_trim(0);
      return p;
    });
  }

  ScanHandle scan = watchScan(path, last == nullptr);
  walk::Options opts;
  opts.Exclude = walk::SkipStore(r.target.Abs, r.dir);
  opts.Unpack = true;
  opts.Budget = walkBudget();
  opts.Progress = scan.step;
  if (last) opts.ExpectEntries = static_cast<size_t>(std::max<int64_t>(last->Files, 0));
  auto walked = walk::Walk("ravo", r.target.Abs, opts);
  scan.done();
  if (!walked) return finishRoad(walked.error());
  if (auto st2 = saveCoverage(*walked); !st2) return finishRoad(st2.error());
  if (walked->Entries.empty() && !r.isDir) return finishRoad(Error(path + " holds no files, check the path"));
  gCurrent = std::make_unique<inv::Inventory>(std::move(*walked));
  const inv::Inventory& cur = *gCurrent;

  // Deny rules: tested once on the new inventory, printed at the very end.
  if (const policy* p = armedPolicy(); p && !p->empty()) {
    runPolicy(cur);
    denyTested = true;
  }
  auto keep = [&](const Decision& d) {
    if (!lastRoad().keepDecision) return;
    lastRoad().decision = d;
    lastRoad().decision->Tampered = r.recordProblem;
  };
  {
    Decision walkedOnly;
    walkedOnly.curFiles = FilesIn(cur);
    walkedOnly.root = cur.Root;  // where the log places deny hits
    keep(walkedOnly);
  }

  if (!last) {
    auto res = firstLook(r, cur);
    stampAnswer(r, 0, nullptr, scheduled, res ? std::string() : res.error().what());
    return finishRoad(std::move(res));
  }

  Previous previous = prevLater.get();
  if (!previous.inv)
    return finishRoad(
        Error::Wrap(fmt::format("the record for run {} is unreadable", last->Height), previous.inv.error()));
  gPrevious = std::make_unique<inv::Inventory>(std::move(*previous.inv));
  compare::AdoptLostNames(*gPrevious, cur);
  const inv::Inventory& prev = *gPrevious;
  if (cur.JournalID == 0 && prev.JournalID != 0) {
    gCurrent->JournalID = prev.JournalID;
    gCurrent->JournalNext = prev.JournalNext;
  }
  if (previous.edited) {
    r.notes.push_back(editedNote(last->Height));
    r.recordProblem = true;
  }

  header(r.name);
  out(dim(screenSafe(scanLine(cur, prev)) + fmt::format("   last checked {} (run {})", dayText(last->When), last->Height)) +
      "\n\n");
  for (const auto& n : r.notes) n();

  const auto roots = compare::RootPair(cur, prev);
  if (!compare::SamePaths(cur, prev, roots)) {
    if (previous.file) {
      if (Status filled = inv::FillDetail(*previous.file, last->File, previous.brief, gPrevious.get()); !filled)
        return finishRoad(
            Error::Wrap(fmt::format("the record for run {} is unreadable", last->Height), filled.error()));
    }
    Decision d = decide(cur, prev, false);
    d.Tampered = r.recordProblem;
    keep(d);
    printReport(d);
    // A page asked for and not written fails the run (its line is out
    // already); the verdict stands and the run is still recorded.
    Status page;
    if (!reportPath().empty()) page = writeReportPage(&d, r.target, r.name, true);
    Status err;
    remember(r, cur, &prev, err);
    if (!err) return finishRoad(err.error());
    stampAnswer(r, d.findingCount(), &d, scheduled, page ? std::string() : page.error().what());
    if (!page) return finishRoad(2);
    return finishRoad(d.Loud() || r.recordProblem ? 1 : 0);
  }

  Decision d;
  d.root = cur.Root;
  d.rootPrev = prev.Root;
  d.Churn = compare::VanishedSame(cur, prev, roots);
  d.Tampered = r.recordProblem;
  d.askTheDisk(cur, prev);
  d.prevFiles = FilesIn(prev);
  d.curFiles = FilesIn(cur);
  keep(d);
  if (!cameAndWentVerdict(d)) {
    if (r.recordProblem) verdictLook("every file is the same. The problem is the record itself, above.");
    else verdictOK("Byte for byte the same as last time. Nothing recorded.");
  }
  out("\n");
  Status written;
  if (!reportPath().empty()) {
    // A page was asked for: it says this run's answer, never leaves the last
    // run's page standing as if it were this one.
    Decision page = d;
    page.Coverage = compare::BuildProfile(cur);
    written = writeReportPage(&page, r.target, r.name, true);
  }
  if (!d.Churn.empty() || !d.Came.empty()) {
    churnNote(d);
    cameNote(d);
    Status err;
    remember(r, cur, &prev, err);
    if (!err) return finishRoad(err.error());
  }
  stampAnswer(r, 0, &d, scheduled, written ? std::string() : written.error().what());
  if (!written) return finishRoad(2);
  return finishRoad(r.recordProblem || !d.Churn.empty() || !d.Came.empty() ? 1 : 0);
}

}  // namespace

Result<int> lookOnce(const std::string& path, const std::string& name) {
  auto res = lookRoad(path, name);
  if (!res) noteIncompleteFleet(path);  // an unfinished run still leaves its receipt
  return res;
}

Result<int> look(const std::string& path, const std::string& name) { return lookOnce(path, name); }

Result<int> lookSARIF(const std::string& path, const std::string& name, const std::function<int(int)>& finalCode) {
  RoadOutcome& kept = lastRoad();
  kept = RoadOutcome{};
  kept.keepDecision = true;

  // The road's screen goes nowhere: to the null device when it opens, and
  // dropped in the output layer in any case, so the log stands alone.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool swapped = saved >= 0 && null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
  if (null >= 0) ::close(null);
  discardOutput(true);
  Result<int> res = lookOnce(path, name);
  std::fflush(stdout);
  discardOutput(false);
  if (swapped) ::dup2(saved, STDOUT_FILENO);
  if (saved >= 0) ::close(saved);
  if (!res) return res;

  const int code = finalCode(*res);
  // Unnamed, the log is labelled by the target as the road resolved it.
  const std::string label = name.empty() ? std::string(lastElement(kept.target, "/")) : name;
  sarifLog log = buildSARIF(kept.decision ? *kept.decision : Decision{}, label);
  log.invocation.exitCode = code;
  if (!kept.decision) {
    // The road stopped before it walked: nothing was checked, and the log
    // must not read as a clean run.
    log.invocation.executionSuccessful = false;
    log.invocation.notifications.insert(log.invocation.notifications.begin(),
                                        {"error", kept.sentence.empty() ? "nothing was checked" : kept.sentence});
    log.verdict = kept.label.empty() ? "COULD NOT READ" : kept.label;
  }
  writeSARIFLog(log);
  return code;
}

}  // namespace ravo::cmd
