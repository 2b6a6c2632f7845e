#include "cmd/diff.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cmd/coverageux.h"
#include "cmd/dispatch.h"
#include "cmd/flags.h"
#include "cmd/look.h"
#include "cmd/owner.h"
#include "cmd/policy.h"
#include "cmd/report.h"
#include "cmd/reportpage.h"
#include "cmd/sarif.h"
#include "cmd/ui.h"
#include "compare/reconcile.h"
#include "store/record.h"
#include "util/json.h"
#include "util/parallel.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

// Findings made on one thread at least; below twice this, one thread.
constexpr size_t kFindingsPerRange = 4096;
// Findings written between two hand-overs of a record's text.
constexpr size_t kFindingsPerPart = 2048;

// Powers that make a loud file "high" when gained, and those that make it
// "medium"; every other power leaves it "low" unless another test applies.
constexpr std::string_view kHighPowers[] = {
    "exec",         "mining",       "wallet",      "secrets",      "input-exec",    "magic-gate",
    "shell-pipe",   "auth-bypass",  "code-inject", "doc-autorun",  "priv-assign",   "install-hook",
    "self-publish", "blockchain-c2", "hijack-loader", "network-shell"};
constexpr std::string_view kMediumPowers[] = {"fetch",      "recon",       "decode-run",
                                              "user-files", "persistence", "encoded-command"};

template <size_t N>
bool anyIn(const std::vector<std::string>& powers, const std::string_view (&set)[N]) {
  return std::any_of(powers.begin(), powers.end(), [&](const std::string& p) {
    return std::find(std::begin(set), std::end(set), p) != std::end(set);
  });
}

// The container a member came from, as a path on disk (its first label part).
std::string containerOf(const std::string& archive) {
  auto cut = archive.find(" :: ");
  return cut == std::string::npos ? archive : archive.substr(0, cut);
}

// The reason sentences as the printed item shows them: the label word the
// item line takes off the first one ("NEW FILE.", "CHANGED.") is not a reason.
std::vector<std::string> shownReasons(std::vector<std::string> lines) {
  if (!lines.empty()) {
    for (std::string_view word : {"NEW FILE.", "CHANGED.", "GONE."}) {
      const std::string& first = lines.front();
      if (first.compare(0, word.size(), word) != 0) continue;
      size_t b = first.find_first_not_of(" \t\r\n\v\f", word.size());
      if (b == std::string::npos) lines.erase(lines.begin());
      else lines.front() = first.substr(b, first.find_last_not_of(" \t\r\n\v\f") - b + 1);
      break;
    }
  }
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

void stringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void optString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// Whether any path key of cur is also one of prev's, keyed as the comparison
// keys them (a container whose members stand for it is no path of its own).
bool sharePath(const inv::Inventory& cur, const inv::Inventory& prev) {
  const compare::PairIndex pair(cur, prev);
  compare::Keyer key(pair.roots.first);
  return std::any_of(cur.Entries.begin(), cur.Entries.end(), [&](const inv::Entry& e) {
    return !(e.Container && e.Sealed.empty()) && pair.before.find(key(e)) != nullptr;
  });
}

std::string baseOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

}  // namespace

std::string_view loudness(const Decision& d, const compare::Finding& f) {
  const auto& gained = d.listAt(d.gained, f.Entry);
  if (anyIn(gained, kHighPowers)) return "high";
  if (!d.listAt(d.modeGain, f.Entry).empty()) return "high";
  if (anyIn(gained, kMediumPowers)) return "medium";
  if (!d.listAt(d.newDests, f.Entry).empty()) return "medium";
  return "low";
}

namespace {

DiffFinding findingOf(const Decision& d, const compare::Finding& f) {
  const inv::Entry& e = f.Entry;
  DiffFinding x;
  x.Path = e.Path;
  // A member is owned through its container, as the printed report owns it.
  const installedThing owner = ownerOf(d.onDisk(e.Archive.empty() ? e.Path : containerOf(e.Archive)), d.root);
  if (owner.known()) {
    x.Software = owner.label();
    x.SoftwareKind = owner.Kind;
    x.Part = owner.Part;
  }
  x.Archive = e.Archive;
  x.New = d.arrived(f);
  x.Loudness = std::string(loudness(d, f));
  x.SHA256 = e.SHA256;
  x.Size = e.Size;
  x.CapabilityGainedRaw = d.listAt(d.gained, e);
  x.CapabilityGained = meanings(x.CapabilityGainedRaw);
  x.TalksTo = d.listAt(d.newDests, e);
  x.Reasons = shownReasons(reasons(d, f));
  return x;
}

}  // namespace

DiffRecord buildDiffJSON(const Decision& d, const std::string& target) {
  DiffRecord r;
  r.Target = target;
  r.FilesNow = d.curFiles;
  r.FilesBefore = d.prevFiles;
  const bool loud = d.Loud();
  r.Verdict = loud ? "HEADS UP" : "OK";
  r.ExitCode = loud ? 1 : 0;
  const auto& hits = runHits();
  if (!hits.empty()) {
    r.ExitCode = 5;
    r.Denied.reserve(hits.size());
    for (const auto& h : hits) r.Denied.push_back({h.Path, h.Archive, h.Rule.Cap, h.Rule.String()});
  }
  // Each finding is made on its own (the owner lookups read the disk), so
  // large comparisons share the work among the processors, order kept.
  r.Findings.resize(d.LookHere.size());
  ForRanges(d.LookHere.size(), kFindingsPerRange, [&](size_t, size_t begin, size_t end) {
    const ManifestMemo manifests;  // many findings share one project's manifests
    for (size_t i = begin; i < end; ++i) r.Findings[i] = findingOf(d, d.LookHere[i]);
  });
  for (const auto& g : d.GoneLoud) {
    const bool job = inv::IsScheduledJob(g.Entry.Path) && !inv::IsIntegrityArtifact(g.Entry.Path);
    r.DeletedLoud.push_back(
        {g.Path, job ? "A job that ran on a schedule is no longer here" : "It proved the release was untampered"});
  }
  r.Shrank = d.Shrank;
  for (const auto& c : d.Churn) r.ChurnFolders.push_back(c.Dir);
  for (const auto& c : d.Came) r.CameAndWent.push_back({c.Name, c.Dir});
  r.RecordProblem = d.Tampered;
  for (const auto& f : d.CouldNotRead) r.CouldNotRead.push_back({f.Entry.Path, f.Entry.Archive});
  return r;
}

void encodeDiffJSON(const DiffRecord& r, const std::function<void(std::string)>& sink) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-diff");
  w.Key("format_version");
  w.Int(1);
  w.Key("target");
  w.String(r.Target);
  w.Key("files_now");
  w.Int(r.FilesNow);
  w.Key("files_before");
  w.Int(r.FilesBefore);
  w.Key("verdict");
  w.String(r.Verdict);
  w.Key("exit_code");
  w.Int(r.ExitCode);
  w.Key("findings");
  if (r.Findings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    size_t sinceTaken = 0;
    for (const auto& f : r.Findings) {
      // A large record is handed over in parts, so it never sits whole in memory.
      if (++sinceTaken == kFindingsPerPart) {
        sink(w.takePart());
        sinceTaken = 0;
      }
      w.BeginObject();
      w.Key("path");
      w.String(f.Path);
      optString(w, "software", f.Software);
      optString(w, "software_kind", f.SoftwareKind);
      optString(w, "part", f.Part);
      optString(w, "archive", f.Archive);
      w.Key("new");
      w.Bool(f.New);
      w.Key("loudness");
      w.String(f.Loudness);
      optString(w, "sha256", f.SHA256);
      w.Key("size");
      w.Int(f.Size);
      stringList(w, "capability_gained", f.CapabilityGained);
      stringList(w, "capability_gained_raw", f.CapabilityGainedRaw);
      stringList(w, "talks_to", f.TalksTo);
      stringList(w, "reasons", f.Reasons);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.DeletedLoud.empty()) {
    w.Key("deleted_loud");
    w.BeginArray();
    for (const auto& g : r.DeletedLoud) {
      w.BeginObject();
      w.Key("path");
      w.String(g.Path);
      w.Key("why");
      w.String(g.Why);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.Shrank) {
    w.Key("shrank");
    w.Bool(true);
  }
  stringList(w, "churn_folders", r.ChurnFolders);
  if (!r.CameAndWent.empty()) {
    w.Key("came_and_went");
    w.BeginArray();
    for (const auto& c : r.CameAndWent) {
      w.BeginObject();
      w.Key("name");
      w.String(c.Name);
      optString(w, "dir", c.Dir);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.Denied.empty()) {
    w.Key("denied");
    w.BeginArray();
    for (const auto& h : r.Denied) {
      w.BeginObject();
      w.Key("path");
      w.String(h.Path);
      optString(w, "archive", h.Archive);
      w.Key("capability");
      w.String(h.Capability);
      w.Key("rule");
      w.String(h.Rule);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.RecordProblem) {
    w.Key("record_problem");
    w.Bool(true);
  }
  if (!r.CouldNotRead.empty()) {
    w.Key("could_not_read");
    w.BeginArray();
    for (const auto& u : r.CouldNotRead) {
      w.BeginObject();
      w.Key("path");
      w.String(u.Path);
      optString(w, "archive", u.Archive);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string text = w.take();
  text += '\n';
  sink(std::move(text));
}

std::string encodeDiffJSON(const DiffRecord& r) {
  std::string text;
  encodeDiffJSON(r, [&](std::string part) { text += part; });
  return text;
}

Status writeDocument(std::string_view text) {
  // Whatever the road printed through stdio goes first, so the document is
  // never interleaved with it; then the document straight to the descriptor.
  if (std::fflush(stdout) != 0) return Error::Wrap("write standard output", Error::Sys(errno));
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("write standard output", Error::Sys(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void writeDiffJSON(const Decision& d, const std::string& target) {
  // A reader of a half-written record would take a cut document for the
  // answer: a failed write ends the run as an error.
  Status st = Ok();
  encodeDiffJSON(buildDiffJSON(d, target), [&](std::string part) {
    if (st) st = writeDocument(part);
  });
  if (!st) {
    std::fputs(("ravo: " + st.error().what() + "\n").c_str(), stderr);
    finish(2);
  }
}

Result<inv::Inventory> loadOrWalk(const std::string& inventoryFile, const std::string& target,
                                  const std::string& step, int64_t budget) {
  if (!inventoryFile.empty()) return inv::Load(inventoryFile);
  walk::Options opts;
  opts.Unpack = true;
  opts.Budget = budget;
  return walk::Walk(step, target, opts);
}

std::string diffTarget(const std::string& newPath, const std::string& newInventory) {
  if (!newPath.empty()) {
    auto abs = store::Absolute(newPath);
    return baseOf(abs ? *abs : newPath);
  }
  if (!newInventory.empty()) return baseOf(newInventory);
  return "";
}

Status diffCmd(std::vector<std::string> args) {
  std::string oldPath, newPath, oldInv, newInv, report, denyFrom;
  int64_t budget = 0;
  bool asJSON = false, asSARIF = false;
  StringList deny;
  FlagSet fs("diff");
  fs.String("old", &oldPath, "", "the version you already installed");
  fs.String("new", &newPath, "", "the version you are about to install");
  fs.String("old-inventory", &oldInv, "", "an inventory file of the version you already installed, instead of a path");
  fs.String("new-inventory", &newInv, "", "an inventory file of the update, instead of a path");
  fs.String("report", &report, "", "also write a readable HTML page of this comparison to this file");
  fs.Duration("budget", &budget, walkBudget(),
              "how long one walk may take before it says it cannot finish, 0 for no limit");
  fs.Bool("json", &asJSON, false, "print one versioned JSON document to stdout instead of the screen");
  fs.Bool("sarif", &asSARIF, false, "print the same findings as SARIF 2.1.0, for security tooling");
  fs.List("deny", &deny,
          "a capability that must never appear here, like network-shell or exec:scripts/**, repeatable");
  fs.String("deny-from", &denyFrom, "", "read the denied capabilities from this file, one per line");
  fs.Parse(args);

  if (!report.empty()) armReportHTML(report);
  if (asJSON && asSARIF) return Error("diff writes one format at a time, so pick --json or --sarif");
  std::vector<std::string> rules = deny.values;
  if (!denyFrom.empty()) {
    auto more = loadPolicyFile(denyFrom);
    if (!more) return more.error();
    rules.insert(rules.end(), more->begin(), more->end());
  }
  policy rulesParsed;
  if (!rules.empty()) {
    auto p = parsePolicy(rules);
    if (!p) return p.error();
    rulesParsed = std::move(*p);
  }
  if ((oldPath.empty() && oldInv.empty()) || (newPath.empty() && newInv.empty()))
    return Error("diff needs --old or --old-inventory, and --new or --new-inventory");
  if ((!oldPath.empty() && !oldInv.empty()) || (!newPath.empty() && !newInv.empty()))
    return Error("diff takes a path OR an inventory per side, not both");

  auto installed = loadOrWalk(oldInv, oldPath, "installed", budget);
  if (!installed) return installed.error();
  auto walked = loadOrWalk(newInv, newPath, "update", budget);
  if (!walked) return walked.error();
  compare::AdoptLostNames(*installed, *walked);
  if (installed->Entries.empty() || walked->Entries.empty())
    return Error("one of the two holds no files, check the paths");
  // Sides with no path in common (a folder and an archive of the same files)
  // would read as every file gone and every file new: no verdict then.
  const bool same = compare::SamePaths(*walked, *installed);
  if (!same && !sharePath(*walked, *installed))
    return Error("the two sides share no path: compare a folder with a folder, or an archive with an archive");
  if (Status st = saveCoverage(*walked); !st) return st.error();
  // The update is what this process looked at, as the road's walk is.
  const inv::Inventory* update = &keepCurrentInventory(std::move(*walked));

  const bool screen = !asJSON && !asSARIF;
  if (screen) {
    out("\n" + bold("ravo") + "\n");
    out(dim(screenSafe(scanLine(*update, *installed))) + "\n\n");
  }
  const std::string target = diffTarget(newPath, newInv);
  const std::string pagePath = newPath.empty() ? newInv : newPath;
  const bool armed = !rulesParsed.empty();
  if (armed) {
    armPolicy(std::move(rulesParsed));
    runPolicy(*update);
  }
  auto printDeny = [&] {
    if (const policy* p = armedPolicy(); armed && p) printPolicy(runHits(), *p);
  };
  auto document = [&](const Decision& d) {
    if (asJSON) writeDiffJSON(d, target);
    else writeSARIF(d, target);
  };
  const bool denied = !runHits().empty();
  // A page asked for and not written is a failure of the command: the
  // report still comes out, the failure is named, and the exit code says so.
  bool pageWritten = true;

  if (same) {
    Decision d;
    d.prevFiles = static_cast<int64_t>(installed->Entries.size());
    d.curFiles = static_cast<int64_t>(update->Entries.size());
    d.root = update->Root;  // where the log places deny hits
    d.rootPrev = installed->Root;
    if (!reportPath().empty()) {
      Decision page = d;  // the page's coverage section reads the update's walk
      page.Coverage = compare::BuildProfile(*update);
      pageWritten = writeReportPage(&page, store::TargetOrGiven(pagePath), target, screen);
    }
    if (screen) {
      verdictOK("Byte for byte the same as your version.");
      out("\n");
      printDeny();
    } else {
      document(d);
    }
    if (!pageWritten) finish(2);
    if (denied) finish(5);
    return Ok();
  }

  Decision d = decide(*update, *installed);
  if (screen) {
    printReport(d);
    if (!reportPath().empty()) pageWritten = writeReportPage(&d, store::TargetOrGiven(pagePath), target, true);
    printDeny();
  } else {
    document(d);
    if (!reportPath().empty()) pageWritten = writeReportPage(&d, store::TargetOrGiven(pagePath), target, false);
  }
  if (!pageWritten) finish(2);
  if (denied) finish(5);
  if (d.Loud()) finish(1);
  return Ok();
}

}  // namespace ravo::cmd
