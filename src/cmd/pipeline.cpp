/*
 * Records a walk as an inventory file and tests a target inventory against others that may explain
 * its files. A check loads its target and causes, gathers the unexplained findings and, when an
 * earlier release is given, the paths that gained a capability and the changed code sections. The
 * report then splits the findings into loud and quiet and prints them, and the entry point section
 * follows. The exit code is settled last from the loud count, the gained entry points and a mass
 * removal, because finish ends the process and later output would be lost.
 */
#include "cmd/pipeline.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "inv/inventory.h"
#include "walk/walk.h"

#include "compare/binary.h"
#include "compare/gained.h"
#include "compare/reconcile.h"
#include "inv/glob.h"

namespace ravo::cmd {

Status record(std::vector<std::string> args) {
  std::string step, dir, outPath;
  bool unpack = false;
  StringList exclude;
  FlagSet fs("record");
  fs.String("step", &step, "", "name of the lifecycle step, for example source");
  fs.Path("dir", &dir, "", "directory or file to walk");
  fs.Path("out", &outPath, "-", "where to write the inventory, - for stdout");
  fs.Bool("unpack", &unpack, false, "hash the members of zip and tar archives too");
  fs.List("exclude", &exclude, "skip paths containing this fragment, repeatable");
  fs.Parse(args);
  if (step.empty() || dir.empty()) return Error("record needs --step and --dir");
  walk::Options opts;
  opts.Exclude = exclude.values;
  opts.Unpack = unpack;
  opts.Budget = walkBudget();
  auto walked = walk::Walk(step, dir, opts);
  if (!walked) return walked.error();
  // An empty walk is refused before Write, so a mistyped path never leaves an inventory behind
  // that looks valid.
  if (walked->Entries.empty()) return Error(dir + " holds no files, check the path");
  if (auto st = walked->Write(outPath); !st) return st.error();
  if (outPath != "-") {
    // Stdout is flushed first so that buffered output stays ahead of this line when both streams
    // share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "recorded %zu files from %s\n", walked->Entries.size(), screenSafe(walked->Root).c_str());
  }
  return Ok();
}

namespace {

// The folder of a path ("." when it has none). Not util's dirName: a path
// right under the root gives "".
std::string folderOf(const std::string& path) {
  // "dist/js/a.js" gives "dist/js", "a.js" gives "." and "/a.js" gives an empty string.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Where the owner of an entry is looked up: the file on disk, or for a member
// its container's path (the label up to " :: "), always under the root. A
// name from an inventory never chooses a file outside the scanned folder.
std::string ownerPathOf(const std::string& root, const inv::Entry& e) {
  // For nested containers only the outermost is a file on disk: "a.zip :: b.tar" yields "a.zip". A
  // label without the separator is taken whole, since find then returns npos.
  std::string p = e.Archive.empty() ? e.Path : e.Archive.substr(0, e.Archive.find(" :: "));
  // Leading slashes go before the join, so "/etc/x" is looked up as "etc/x" under the root. A path
  // of slashes alone becomes empty.
  size_t lead = p.find_first_not_of('/');
  p = lead == std::string::npos ? std::string() : p.substr(lead);
  return underRoot(root, p);
}

// Builds a hint when three or more findings share a folder at least two components deep, and
// returns an empty string otherwise. The shared prefix starts as the first finding's folder and
// can only shrink as the others are folded in, so the loop may stop as soon as nothing is left.
std::string explainQuiet(const std::vector<compare::Finding>& fs) {
  if (fs.size() <= 2) return {};
  std::string prefix = folderOf(fs[0].Entry.Path);
  for (size_t i = 1; i < fs.size(); ++i) {
    prefix = sharedPrefix(prefix, folderOf(fs[i].Entry.Path));
    if (prefix.empty() || prefix == ".") return {};
  }
  // A single component such as "dist" is too broad to give the hint, while "dist/js" passes.
  if (prefix.find('/') == std::string::npos) return {};
  return fmt::format(
      "all {} sit under {}/, which is where a build writes its output.\n"
      "  If you did not record the build step as a cause, that is why nothing explains them.",
      fs.size(), screenSafe(prefix));
}

std::vector<std::string> groupByDir(const std::vector<compare::Finding>& fs) {
  std::map<std::string, int64_t> counts;
  for (const auto& f : fs) {
    std::string d = folderOf(f.Entry.Path);
    if (d == ".") d = "(top level)";
    ++counts[d];
  }
  std::vector<std::string> lines;
  for (const auto& [d, n] : counts) {
    lines.push_back(fmt::format("{}/  {} {}", screenSafe(d), n, plural(n, "file", "files")));
  }
  return lines;
}

std::string shownPath(const std::string& path, const std::string& top) {
  return std::string(compare::StripRoot(path, top));
}

// The cause report; returns the number of loud files printed.
int64_t report(const inv::Inventory& target, const std::vector<compare::Finding>& findings,
               const std::set<std::string>* gains, bool previous,
               const std::map<compare::FileKey, std::vector<std::string>>* sections) {
  if (findings.empty()) {
    verdictOK("all {} files are explained by something upstream.", target.Entries.size());
    return 0;
  }
  // The common root is taken from the whole target, not from the findings, so the shortened paths
  // do not depend on which files happened to be reported.
  std::string top = compare::CommonRoot(target);
  std::vector<compare::Finding> loud, quiet;
  for (const auto& f : findings) {
    bool isLoud;
    // The order of these tests matters. A sealed entry or a gained path is loud in both modes,
    // before the mode is considered.
    if (!f.Entry.Sealed.empty() || (gains != nullptr && gains->count(f.Entry.Path) != 0)) {
      isLoud = true;
    } else if (previous) {
      // With an earlier release to compare with, being able to act is not enough. An unexplained
      // file that could already run commands in that release stays quiet.
      isLoud = false;
    } else {
      isLoud = compare::CanAct(f.Entry);
    }
    (isLoud ? loud : quiet).push_back(f);
  }
  const int64_t L = static_cast<int64_t>(loud.size()), Q = static_cast<int64_t>(quiet.size()),
                N = static_cast<int64_t>(findings.size());
  // Without an earlier release, quiet files are only counted here, not listed, and the zero keeps
  // them from causing a failing exit code.
  if (!previous && L == 0) {
    verdictOK("{} {} arrived that nothing upstream explains. None of them can do anything.", Q,
              plural(Q, "file", "files"));
    if (auto note = explainQuiet(quiet); !note.empty()) out("\n  " + note + "\n");
    out("\n");
    return 0;
  }
  if (!previous) {
    verdictLook("{} {} can do things nothing upstream explains. {} more arrived that can do nothing.", L,
                plural(L, "file", "files"), Q);
  } else if (L > 0) {
    verdictLook("{} {} can do things the old version could not. {} more changed and can do nothing new.", L,
                plural(L, "file", "files"), Q);
  } else {
    verdictOK("{} {} nothing explains, and none of them can do anything new.", N, plural(N, "file", "files"));
  }
  out("\n");
  if (auto note = explainQuiet(loud); !note.empty()) out("  " + note + "\n\n");
  for (const auto& f : loud) {
    const inv::Entry& e = f.Entry;
    std::vector<std::string> reasons;
    if (!e.Sealed.empty()) {
      // The sealed note replaces the capability clause, and its lead-in depends on whether the
      // note itself says what was checked.
      reasons.push_back((inv::NoteSaysWhatWasChecked(e.Sealed) ? "Nothing upstream explains it, and "
                                                                : "Nothing upstream explains it, and nothing inside "
                                                                  "it was checked: ") +
                        screenSafe(e.Sealed) + ".");
    } else {
      reasons.push_back("Nothing upstream explains it.");
      if (auto clause = explain(e.Caps); !clause.empty()) reasons.push_back("It " + clause + ".");
    }
    // The key pairs container and path, so a member is not confused with a file of the same path
    // elsewhere. A missing key or an empty list adds no sentence.
    if (sections != nullptr) {
      if (auto it = sections->find({e.Archive, e.Path}); it != sections->end() && !it->second.empty()) {
        reasons.push_back("The change is in its compiled code, not only its data.");
      }
    }
    // The owner is looked up with the entry's full path. The common root is cut only from the path
    // that is shown.
    itemOwned(ownerPathOf(target.Root, e), shownPath(e.Path, top), std::move(reasons), target.Root);
  }
  if (!quiet.empty()) {
    if (previous) {
      // When nothing is loud the verdict line has already given this count, so the heading is left
      // out.
      if (L > 0) out(fmt::format("\n  {} more that nothing explains, none of which can do anything new:\n", Q));
      for (const auto& line : groupByDir(quiet)) out("    " + line + "\n");
    } else {
      for (const auto& f : quiet) out("  " + screenSafe(shownPath(f.Entry.Path, top)) + "\n");
    }
    if (auto note = explainQuiet(quiet); !note.empty()) out("\n  " + note + "\n");
  }
  out("\n");
  return L;
}

// Any opaque entry leads to exit code 1, even one that the report lists as quiet, which is why the
// returned loud count is not used.
Status checkOpaque(const std::string& targetPath) {
  if (targetPath.empty()) return Error("check --opaque needs --target");
  auto target = inv::Load(targetPath);
  if (!target) return target.error();
  auto findings = compare::Opaque(*target);
  report(*target, findings, nullptr, false, nullptr);
  if (!findings.empty()) finish(1);
  return Ok();
}

}  // namespace

Status check(std::vector<std::string> args) {
  std::string targetPath, previousPath, watchPath;
  StringList causes;
  bool opaque = false;
  FlagSet fs("check");
  fs.Path("target", &targetPath, "", "inventory to test, usually the shipped artifact");
  fs.List("cause", &causes, "inventory that can explain a file, repeatable");
  fs.Path("previous", &previousPath, "", "the last release inventory, enables entry point reporting");
  fs.Path("watch", &watchPath, "", "extra paths to always report");
  fs.Bool("opaque", &opaque, false, "instead of the cause check, list files that are not readable text");
  fs.Parse(args);
  // This mode leaves before the next test because it needs no cause.
  if (opaque) return checkOpaque(targetPath);
  if (targetPath.empty() || causes.values.empty()) return Error("check needs --target and at least one --cause");
  auto target = inv::Load(targetPath);
  if (!target) return target.error();
  std::vector<inv::Inventory> causeInvs;
  for (const auto& c : causes.values) {
    auto ci = inv::Load(c);
    if (!ci) return ci.error();
    causeInvs.push_back(std::move(*ci));
  }
  // An empty target would yield no findings and so pass as fully explained.
  if (target->Entries.empty()) return Error("the target inventory is empty, so there is nothing to check");
  auto findings = compare::Reconcile(*target, causeInvs);
  std::optional<inv::Inventory> prev;
  std::set<std::string> gainSet;
  std::map<compare::FileKey, std::vector<std::string>> sections;
  if (!previousPath.empty()) {
    auto p = inv::Load(previousPath);
    if (!p) return p.error();
    prev = std::move(*p);
    std::vector<std::string> globs(inv::entryPointGlobs.begin(), inv::entryPointGlobs.end());
    // Adding "**" widens the watch from the entry points to the whole tree, so a gain in any
    // unexplained file can make it loud. The watch loaded further down serves only the entry point
    // section.
    globs.emplace_back("**");
    inv::Watch all = inv::NewWatch(std::move(globs));
    for (const auto& f : compare::GainedCapsExplained(all, *target, *prev, causeInvs)) gainSet.insert(f.Entry.Path);
    sections = compare::SectionChanges(*target, *prev);
  }
  // Without an earlier release the gains are passed as null and the sections map is empty, so
  // neither affects the report.
  int64_t loud = report(*target, findings, prev ? &gainSet : nullptr, prev.has_value(), &sections);
  bool removal = false;
  // Doubling the target count avoids the rounding of a division. From 21 files, 10 left is a
  // removal (20 < 21) but 11 left is not (22). The test also keeps the unsigned subtraction below
  // from wrapping.
  if (prev && prev->Entries.size() >= 21 && 2 * target->Entries.size() < prev->Entries.size()) {
    verdictLook("{} of {} files are gone. This is a removal, not an update.",
                prev->Entries.size() - target->Entries.size(), prev->Entries.size());
    removal = true;
  }
  size_t gainedCount = 0;
  if (prev) {
    auto watch = inv::LoadWatch(watchPath);
    if (!watch) return watch.error();
    size_t changed = compare::Changed(*watch, *target, *prev).size();
    auto gained = compare::GainedCapsExplained(*watch, *target, *prev, causeInvs);
    gainedCount = gained.size();
    out(fmt::format("\n  files that run during a build or install: {} changed, {} can do something new\n", changed,
                    gained.size()));
    for (const auto& g : gained) {
      std::string clause = explain(g.Gained);
      std::string reason = g.New ? "NEW FILE. It " + clause + "." : "CHANGED. It now " + clause + ". It did not before.";
      itemOwned(ownerPathOf(target->Root, g.Entry), g.Entry.Path, {reason}, target->Root);
    }
    if (!gained.empty()) out("\n");
  } else {
    out("note: no --previous given, so entry point changes were not reported\n");
  }
  // Quiet findings, and entry points that changed without gaining anything, still end in success.
  if (loud > 0 || gainedCount > 0 || removal) finish(1);
  return Ok();
}

// Compares whole components, not characters, so "dist/js" and "dist/jsx" share only "dist".
std::string sharedPrefix(const std::string& a, const std::string& b) {
  std::string out;
  size_t ia = 0, ib = 0;
  bool first = true;
  // The bound is inclusive so that an empty last component is still compared. After the last one
  // the index becomes size + 1, which ends the loop.
  while (ia <= a.size() && ib <= b.size()) {
    size_t ea = a.find('/', ia), eb = b.find('/', ib);
    if (ea == std::string::npos) ea = a.size();
    if (eb == std::string::npos) eb = b.size();
    if (a.compare(ia, ea - ia, b, ib, eb - ib) != 0) break;
    // The flag is needed because the first component may be empty: "/usr/lib" and "/usr/bin" must
    // give "/usr", and testing for an empty result would lose the slash.
    if (!first) out += "/";
    out.append(a, ia, ea - ia);
    first = false;
    ia = ea + 1;
    ib = eb + 1;
  }
  return out;
}

}  // namespace ravo::cmd
