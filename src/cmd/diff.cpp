#include "cmd/diff.h"

#include <algorithm>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/decide/policy.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/report.h"
#include "cmd/report/reportpage.h"
#include "cmd/report/sarif.h"
#include "cmd/road/look.h"
#include "compare/reconcile.h"
#include "store/record.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

// Whether any path key of cur is also one of prev's, keyed as the comparison
// keys them.
bool sharePath(const inv::Inventory& cur, const inv::Inventory& prev) {
  const compare::PairIndex pair(cur, prev);
  compare::Keyer key(pair.roots.first);
  return std::any_of(cur.Entries.begin(), cur.Entries.end(),
                     [&](const inv::Entry& e) { return pair.before.find(key(e)) != nullptr; });
}

// Whether the side is one container file whose members were read.
bool singleContainer(const inv::Inventory& side) {
  return compare::SingleFile(side) && std::any_of(side.Entries.begin(), side.Entries.end(), [](const inv::Entry& e) {
           return e.Archive.empty() && e.Container && e.Sealed.empty();
         });
}

// A folder against one archive file: the folder's paths are files on disk,
// the archive's are its members, so no key can meet and the answer would be
// every file gone and every file new.
bool folderAgainstArchive(const inv::Inventory& a, const inv::Inventory& b) {
  return (singleContainer(a) && !compare::SingleFile(b)) || (singleContainer(b) && !compare::SingleFile(a));
}

}  // namespace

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
    return std::string(lastElement(abs ? *abs : newPath, "/"));
  }
  if (!newInventory.empty()) return std::string(lastElement(newInventory, "/"));
  return "";
}

Status diffCmd(std::vector<std::string> args) {
  std::string oldPath, newPath, oldInv, newInv, report;
  int64_t budget = 0;
  bool asJSON = false, asSARIF = false;
  StringList deny, denyFrom;
  FlagSet fs("diff");
  fs.Path("old", &oldPath, "", "the version you already installed");
  fs.Path("new", &newPath, "", "the version you are about to install");
  fs.Path("old-inventory", &oldInv, "", "an inventory file of the version you already installed, instead of a path");
  fs.Path("new-inventory", &newInv, "", "an inventory file of the update, instead of a path");
  fs.Path("report", &report, "", "also write a readable HTML page of this comparison to this file");
  fs.Duration("budget", &budget, walkBudget(),
              "how long one walk may take before it says it cannot finish, 0 for no limit");
  fs.Bool("json", &asJSON, false, "print one versioned JSON document to stdout instead of the screen");
  fs.Bool("sarif", &asSARIF, false, "print the same findings as SARIF 2.1.0, for security tooling");
  fs.List("deny", &deny,
          "a capability that must never appear here, like network-shell or exec:scripts/**, repeatable");
  fs.List("deny-from", &denyFrom, "read the denied capabilities from this file, one per line, repeatable");
  fs.Exclusive({"json", "sarif"});
  fs.Exclusive({"old", "old-inventory"});
  fs.Exclusive({"new", "new-inventory"});
  fs.Parse(args);

  if (!report.empty()) armReportHTML(report);
  // Every rule file is read, as the default run reads them; an empty value
  // names no file, as it always did here.
  std::vector<std::string> files;
  for (const auto& f : denyFrom.values)
    if (!f.empty()) files.push_back(f);
  auto rules = ruleTexts(deny.values, files);
  if (!rules) return rules.error();
  policy rulesParsed;
  if (!rules->empty()) {
    auto p = parsePolicy(*rules);
    if (!p) return p.error();
    rulesParsed = std::move(*p);
  }
  if ((oldPath.empty() && oldInv.empty()) || (newPath.empty() && newInv.empty()))
    return Error("diff needs --old or --old-inventory, and --new or --new-inventory");

  auto installed = loadOrWalk(oldInv, oldPath, "installed", budget);
  if (!installed) return installed.error();
  auto walked = loadOrWalk(newInv, newPath, "update", budget);
  if (!walked) return walked.error();
  compare::AdoptLostNames(*installed, *walked);
  if (installed->Entries.empty() || walked->Entries.empty())
    return Error("one of the two holds no files, check the paths");
  // A folder and an archive (of the same files, most likely) share no path
  // and would read as every file gone and every file new: no verdict then.
  // Any other pair gets its verdict, all gone and all new where nothing pairs.
  const bool same = compare::SamePaths(*walked, *installed);
  if (!same && folderAgainstArchive(*walked, *installed) && !sharePath(*walked, *installed))
    return Error(
        "the two sides share no path: one is a folder and the other an archive, so unpack the archive and compare two "
        "folders, or compare two archives");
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
    if (const policy* p = armedPolicy(); armed && p) printPolicy(runHits(), *p, runUnread());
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
    d.prevFiles = FilesIn(*installed);
    d.curFiles = FilesIn(*update);
    d.root = update->Root;  // where the log places deny hits
    d.rootPrev = installed->Root;
    if (!reportPath().empty()) {
      Decision page = d;  // the page's coverage section reads the update's walk
      page.Coverage = compare::BuildProfile(*update);
      pageWritten = writeReportPage(&page, store::TargetOrGiven(pagePath), target, screen).ok();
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
    if (!reportPath().empty()) pageWritten = writeReportPage(&d, store::TargetOrGiven(pagePath), target, true).ok();
    printDeny();
  } else {
    document(d);
    if (!reportPath().empty()) pageWritten = writeReportPage(&d, store::TargetOrGiven(pagePath), target, false).ok();
  }
  if (!pageWritten) finish(2);
  if (denied) finish(5);
  if (d.Loud()) finish(1);
  return Ok();
}

}  // namespace ravo::cmd
