#include "cmd/dispatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cmd/accept.h"
#include "cmd/console/flags.h"
#include "cmd/console/globalopts.h"
#include "cmd/console/help.h"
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

void errLine(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
}

bool isCommand(std::string_view word) {
  return std::any_of(commandTable().begin(), commandTable().end(), [&](const Command& c) { return c.word == word; });
}

// The usage a refused command line shows: the command's own for a command
// word, the full help for anything else.
std::string usageOf(std::string_view word) {
  return isCommand(word) ? commandUsage(word) : std::string(fullHelp());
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

std::optional<int> prepareDefault(std::vector<std::string> args, DefaultArgs& out, const DenyTaker& takeDeny) {
  // The default run parses its line as every command does, with the full
  // help as its usage: an option it does not take is refused by name, a
  // lone "--" ends the options, and a word beyond the path and the name is
  // never dropped.
  std::string report;
  StringList deny, denyFrom;
  FlagSet fs("ravo");
  fs.SetUsage(std::string(fullHelp()));
  fs.Path("report", &report, "", "also write a page to share");
  fs.List("deny", &deny, "alarm when a file can do this");
  fs.List("deny-from", &denyFrom, "read the denied capabilities from this file");
  fs.Bool("sarif", &out.sarif, false, "print one SARIF log of the run");
  fs.Bool("gate", &out.gate, false, "exit 0 unless a rule is broken");
  fs.Words(2, "a path and an optional name");
  auto words = fs.TryParse(args);
  if (!words) return Is(words.error(), ErrHelp()) ? 0 : 2;
  if (fs.given("report") && report.empty()) {
    (void)fs.Refuse("--report needs a file to write, like --report report.html");
    return 2;
  }
  if (!report.empty()) armReportHTML(report);
  for (const auto& [values, need] : {std::pair{&deny.values, "--deny needs a capability, like --deny network-shell"},
                                     std::pair{&denyFrom.values, "--deny-from needs a file to read"}}) {
    if (std::find(values->begin(), values->end(), "") != values->end()) {
      errLine(std::string("ravo: ") + need + "\n");
      return 2;
    }
  }
  if (takeDeny) {
    auto n = takeDeny(deny.values, denyFrom.values);
    if (!n) {
      errLine("ravo: " + shownError(n.error()) + "\n");
      return 2;
    }
    out.denyRules = *n;
  }
  if (out.gate && out.denyRules == 0) {
    errLine("ravo: --gate needs at least one rule to answer, like --deny shell-pipe\n");
    return 2;
  }
  if (words->empty()) {
    errLine(shortUsage());
    return 2;
  }
  out.path = (*words)[0];
  out.name = words->size() > 1 ? (*words)[1] : std::string();
  // A word after "--" is a path by the user's own say.
  struct stat st;
  if (!fs.afterDashes(0) && ::stat(out.path.c_str(), &st) != 0 && out.path.find('/') == std::string::npos &&
      out.path.find('.') == std::string::npos) {
    errLine(unknownCommand(out.path) + "\nRun `ravo help` for the list.\n");
    return 2;
  }
  return std::nullopt;
}

namespace {

int runSelf(const std::vector<std::string>& rest) {
  FlagSet fs("self");
  fs.Words(0, "no arguments");
  if (auto words = fs.TryParse(rest); !words) return Is(words.error(), ErrHelp()) ? 0 : 2;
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
  std::string first;
  auto kept = takeScanFlags(args, &first);
  if (!kept) {
    (void)refuseLine(kept.error().what(), usageOf(first));
    return 2;
  }
  // Global options and nothing else: as good as an empty line.
  if (kept->empty()) {
    errLine(shortUsage());
    return 2;
  }
  std::vector<std::string> words = std::move(*kept);
  std::string word = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (word == "help" || word == "--help" || word == "-h") {
    if (rest.empty() || (rest.size() == 1 && (rest[0] == "help" || isHelpWord(rest[0])))) {
      std::fwrite(fullHelp().data(), 1, fullHelp().size(), stdout);
      return 0;
    }
    if (rest.size() > 1) {
      (void)refuseLine("unexpected word " + utf8::Quoted(rest[1]) + ": ravo help takes one command", fullHelp());
      return 2;
    }
    if (!isCommand(rest[0])) {
      (void)refuseLine(unknownCommand(rest[0]), fullHelp());
      return 2;
    }
    // A command's help is what its own -h prints.
    word = rest[0];
    rest = {"-h"};
  }
  if (word == "self") return runSelf(rest);
  for (const Command& c : commandTable()) {
    if (c.word != word) continue;
    Status st = c.run(std::move(rest));
    // -h: the command printed its usage, which is the whole answer.
    if (!st && Is(st.error(), ErrHelp())) finish(0);
    // A refused command line: the refusal and the usage are already out.
    if (!st && Is(st.error(), ErrUsage())) finish(2);
    if (!st) return failWith(st.error());
    finish(0);
  }
  int code = runDefault(std::move(words));
  finish(code);
}

namespace {

// Reads the deny options of the default run and arms its rules.
Result<size_t> takeDeny(const std::vector<std::string>& rules, const std::vector<std::string>& files) {
  auto all = ruleTexts(rules, files);
  if (!all) return all.error();
  if (all->empty()) return size_t{0};
  auto p = parsePolicy(*all);
  if (!p) return p.error();
  armPolicy(std::move(*p));
  return all->size();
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
