#include "cmd/dispatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cmd/accept.h"
#include "cmd/console/flags.h"
#include "cmd/console/prompts.h"
#include "cmd/console/scanprogress.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/decide/policy.h"
#include "cmd/diff.h"
#include "cmd/fleet/fleetcmd.h"
#include "cmd/fleet/views.h"
#include "cmd/hook/hook.h"
#include "cmd/packages/dpkg.h"
#include "cmd/packages/rpm.h"
#include "cmd/packages/sbom.h"
#include "cmd/pipeline.h"
#include "cmd/profilecmd.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/sarif.h"
#include "cmd/road/look.h"
#include "cmd/schedule/installed.h"
#include "cmd/schedule/status.h"
#include "cmd/sealcmd.h"
#include "cmd/setup/enroll.h"
#include "cmd/setup/setup.h"
#include "cmd/setup/watch.h"
#include "util/startup.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::cmd {

namespace {

// The words tried for a did-you-mean suggestion, in order: the first of equal
// distances wins. team and enroll are never suggested.
constexpr std::string_view kSuggestWords[] = {
    "diff",  "profile", "timeline", "watch", "setup",  "status", "accept", "fleet",
    "witness", "snapshots", "seal", "verify", "compare", "audit",  "record", "check",
    "self",  "help",    "hook",     "sbom",  "dpkg",   "rpm"};

bool isSuggestWord(std::string_view w) {
  return std::find(std::begin(kSuggestWords), std::end(kSuggestWords), w) != std::end(kSuggestWords);
}

void errLine(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"diff", "compare an update to the version you already run", diffCmd},
      {"profile", "list what one copy can do", profile},
      {"timeline", "when each power first appeared", timeline},
      {"watch", "keep watching a folder", watchCmd},
      {"setup", "install the scheduled checks", setupCmd},
      {"status", "are the checks alive and quiet", statusCmd},
      {"accept", "lay a new baseline after a lost record", accept},
      {"witness", "read the receipts in the system log", witnessCmd},
      {"snapshots", "list local snapshots", snapshotsCmd},
      {"record", "record one lifecycle step as an inventory", record},
      {"check", "check an inventory against its causes", check},
      {"seal", "fold a release into a chained seal", seal},
      {"compare", "compare two seals", compare},
      {"verify", "verify a chain of seals", verify},
      {"audit", "audit a download against its shipped seal", audit},
      {"self", "this program's own fingerprint", nullptr},
      {"hook", "git and npm hooks", hookCmd},
      {"team", "fleet team keys and tokens", teamCmd},
      {"enroll", "join this machine to a fleet", enrollCmd},
      {"fleet", "read a fleet folder", fleetCmd},
      {"dpkg", "check dpkg's checksums against the disk", packages::dpkgCmd},
      {"rpm", "check the rpm database against the disk", rpmCmd},
      {"sbom", "check a bill of materials against a folder", packages::sbomCmd},
  };
  return table;
}

void initStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's tables first, in their fixed order, with the readers'
    // registrations: a table that cannot be built stops the program here,
    // before anything is read or written. Then the fleet's witness-log
    // pattern and the SARIF rule index, ahead of the terminal's own tables.
    Startup();
    (void)witnessFolderLine();
    (void)sarifAt("");
    walk::PinLocalZone();
    initProgress();
    initPrompts();
    initUI();
  });
}

int failWith(const Error& err) {
  std::fflush(stdout);
  incompleteReport(err);
  errLine("ravo: " + shownError(err) + "\n");
  return 2;
}

Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  bool budgetGiven = false, coverageGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    if (name != "--budget" && name != "--coverage-out") {
      kept.push_back(a);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error(name + " needs a value");
    }
    if (name == "--budget") {
      auto b = parseBudget(value);
      if (!b) return b.error();
      setWalkBudget(*b);
      budgetGiven = true;
    } else {
      if (value.empty()) return Error("--coverage-out needs a file path");
      setCoveragePath(value);
      coverageGiven = true;
    }
  }
  if (!kept.empty() && isSuggestWord(kept[0])) {
    const std::string& word = kept[0];
    static constexpr std::string_view kBudgetTakers[] = {"diff",  "hook",   "sbom",    "setup",   "watch",
                                                         "accept", "record", "profile", "timeline"};
    if (budgetGiven &&
        std::find(std::begin(kBudgetTakers), std::end(kBudgetTakers), word) == std::end(kBudgetTakers)) {
      return Error("--budget does not apply to " + word);
    }
    if (coverageGiven && word != "diff" && word != "profile") {
      if (word == "hook") {
        if (kept.size() < 2 || (kept[1] != "snapshot" && kept[1] != "check")) {
          return Error("--coverage-out applies to hook snapshot or hook check");
        }
      } else {
        return Error("--coverage-out applies to a path, profile, diff, hook snapshot or hook check");
      }
    }
  }
  return kept;
}

std::string nearestCommand(std::string_view word) {
  std::string_view best;
  size_t bestD = SIZE_MAX;
  for (std::string_view w : kSuggestWords) {
    size_t d = editDistance(word, w);
    if (d < bestD) {
      bestD = d;
      best = w;
    }
  }
  if (best.empty() || bestD > (best.size() + 1) / 2) return {};
  return std::string(best);
}

int gateCode(int code) {
  if (code == 2 || code == 4 || code == 5) return code;
  return 0;
}

namespace {

// --report FILE or --report=FILE, once.
Result<std::vector<std::string>> takeReportFlag(const std::vector<std::string>& args) {
  const Error need("--report needs a file to write, like --report report.html");
  std::vector<std::string> rest;
  bool taken = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool exact = a == "--report";
    bool withEq = a.rfind("--report=", 0) == 0;
    if (!exact && !withEq) {
      rest.push_back(a);
      continue;
    }
    if (taken) return Error("--report was given twice, so it is not clear where the page goes");
    std::string path;
    if (exact) {
      if (i + 1 >= args.size()) return need;
      path = args[++i];
    } else {
      path = a.substr(9);
      if (path.empty()) return need;
    }
    armReportHTML(path);
    taken = true;
  }
  return rest;
}

std::vector<std::string> takeExact(std::vector<std::string> args, std::string_view word, bool* found) {
  std::vector<std::string> rest;
  for (auto& a : args) {
    if (a == word) {
      *found = true;
    } else {
      rest.push_back(std::move(a));
    }
  }
  return rest;
}

}  // namespace

std::optional<int> prepareDefault(std::vector<std::string> args, DefaultArgs& out, const DenyTaker& takeDeny) {
  auto r = takeReportFlag(args);
  if (!r) {
    errLine("ravo: " + r.error().what() + "\n\n" + std::string(fullHelp()));
    return 2;
  }
  args = std::move(*r);
  if (takeDeny) {
    auto n = takeDeny(args);
    if (!n) {
      errLine("ravo: " + shownError(n.error()) + "\n");
      return 2;
    }
    out.denyRules = *n;
  }
  args = takeExact(std::move(args), "--sarif", &out.sarif);
  args = takeExact(std::move(args), "--gate", &out.gate);
  if (out.gate && out.denyRules == 0) {
    errLine("ravo: --gate needs at least one rule to answer, like --deny shell-pipe\n");
    return 2;
  }
  if (args.empty()) {
    errLine(shortUsage());
    return 2;
  }
  for (size_t i = 0; i < args.size() && i < 2; ++i) {
    if (!args[i].empty() && args[i][0] == '-') {
      errLine("unknown option " + utf8::Quoted(args[i]) + "\n\n" + std::string(fullHelp()));
      return 2;
    }
  }
  if (args.size() > 2) {
    errLine("ravo takes a path and an optional name, and nothing else\n\n" + std::string(fullHelp()));
    return 2;
  }
  out.path = args[0];
  out.name = args.size() > 1 ? args[1] : std::string();
  struct stat st;
  if (::stat(out.path.c_str(), &st) != 0 && out.path.find('/') == std::string::npos &&
      out.path.find('.') == std::string::npos) {
    std::string msg = "unknown command " + utf8::Quoted(out.path);
    std::string near = nearestCommand(out.path);
    if (!near.empty()) msg += ". Did you mean \"" + near + "\"?";
    msg += "\nRun `ravo help` for the list.\n";
    errLine(msg);
    return 2;
  }
  return std::nullopt;
}

namespace {

int runSelf(const std::vector<std::string>& rest) {
  if (!rest.empty() && isHelpWord(rest[0])) {
    (void)showUsage("self");
    return 0;
  }
  if (!rest.empty()) {
    errLine("self takes no arguments, and it was given " + utf8::Quoted(rest[0]) + "\n");
    return 2;
  }
  printSelf(true);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  initStartup();
  if (argc < 2) {
    errLine(shortUsage());
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto kept = takeScanFlags(args);
  if (!kept || kept->empty()) {
    std::string line = "ravo: invalid scan options";
    if (!kept) line += " " + kept.error().what();
    errLine(line + "\n");
    return 2;
  }
  std::vector<std::string> words = std::move(*kept);
  const std::string word = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (word == "help" || word == "--help" || word == "-h") {
    std::fwrite(fullHelp().data(), 1, fullHelp().size(), stdout);
    return 0;
  }
  if (word == "self") return runSelf(rest);
  for (const Command& c : commandTable()) {
    if (c.word != word) continue;
    Status st = c.run(std::move(rest));
    // -h: the command printed its usage, which is the whole answer.
    if (!st && Is(st.error(), ErrHelp())) finish(0);
    if (!st) return failWith(st.error());
    finish(0);
  }
  int code = runDefault(std::move(words));
  finish(code);
}

namespace {

// Takes the deny options of the default run and arms its rules.
Result<size_t> takeDeny(std::vector<std::string>& args) {
  auto taken = takeDenyFlags(args);
  if (!taken) return taken.error();
  args = std::move(taken->rest);
  if (taken->rules.empty()) return size_t{0};
  auto p = parsePolicy(taken->rules);
  if (!p) return p.error();
  armPolicy(std::move(*p));
  return taken->rules.size();
}

}  // namespace

int runDefault(std::vector<std::string> args) {
  DefaultArgs a;
  if (auto refused = prepareDefault(std::move(args), a, takeDeny)) return *refused;
  auto finalCode = [&](int code) { return a.gate && !lastRoad().untested ? gateCode(code) : code; };
  auto res = a.sarif ? lookSARIF(a.path, a.name, finalCode) : look(a.path, a.name);
  if (!res) return failWith(res.error());
  return a.sarif ? *res : finalCode(*res);
}

}  // namespace ravo::cmd
