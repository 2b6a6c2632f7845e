/*
 * Takes the two options shared by several commands out of the raw arguments and hands their values
 * to setWalkBudget and setCoveragePath, so that the rest can go on to a command. takeScanFlags
 * first scans the words, then checks the options it took against the command word. kSuggestWords
 * serves both that check, to tell a command from a path, and nearestCommand, which looks for the
 * closest word. gateCode stands apart and narrows exit codes.
 */
#include "cmd/console/globalopts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// The words tried for a did-you-mean suggestion, in order: the first of equal
// distances wins. team and enroll are never suggested.
constexpr std::string_view kSuggestWords[] = {
    "diff",  "profile", "timeline", "watch", "setup",  "status", "accept", "fleet",
    "witness", "snapshots", "seal", "verify", "compare", "audit",  "record", "check",
    "self",  "help",    "hook",     "sbom",  "dpkg",   "rpm"};

// team and enroll are not in the list, so they, like a path, skip the check of which command takes
// which option.
bool isSuggestWord(std::string_view w) {
  return std::find(std::begin(kSuggestWords), std::end(kSuggestWords), w) != std::end(kSuggestWords);
}

}  // namespace

Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args, std::string* word) {
  std::vector<std::string> kept;
  struct Taken {
    std::string typed, value;  // the first occurrence, as typed
  };
  std::optional<Taken> budget, coverage;
  std::string problem;  // the first one; the words are still read for the usage
  // Reading goes on after a problem, so kept[0] is found even when the bad option stands before
  // the command.
  auto refuse = [&](std::string text) {
    if (problem.empty()) problem = std::move(text);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" itself is kept too, since a FlagSet needs it to tell options from positionals.
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const size_t eq = a.find('=');
    const std::string typed = a.substr(0, eq);
    const bool dashed = typed.size() > 1 && typed[0] == '-';
    // "--budget=45m" and "-budget" both give the name "budget". A lone "-" is not dashed and is
    // kept like a path.
    const std::string name = dashed ? typed.substr(typed[1] == '-' ? 2 : 1) : std::string();
    if (name != "budget" && name != "coverage-out") {
      kept.push_back(a);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      refuse(needsValueLine(typed));
      continue;
    }
    // A second value that means something else would silently win over the
    // first; the same one spelled another way is the one already taken.
    const bool isBudget = name == "budget";
    std::optional<Taken>& had = isBudget ? budget : coverage;
    if (isBudget) {
      auto b = parseBudget(value);
      if (!b) {
        refuse(b.error().what());
        continue;
      }
      if (had) {
        // had holds a value parseBudget has already accepted, so the result is dereferenced
        // without a test.
        if (*parseBudget(had->value) != *b)
          refuse(givenTwiceLine(typed));
        continue;
      }
      setWalkBudget(*b);
    } else {
      if (value.empty()) {
        refuse("--coverage-out needs a file path");
        continue;
      }
      if (had) {
        if (!samePath(had->value, value))
          refuse(givenTwiceLine(typed));
        continue;
      }
      setCoveragePath(value);
    }
    had = Taken{typed, value};
  }
  if (word) *word = kept.empty() ? std::string() : kept[0];
  if (!problem.empty()) return Error(problem);
  if (!kept.empty() && isSuggestWord(kept[0])) {
    const std::string& w = kept[0];
    static constexpr std::string_view kBudgetTakers[] = {"diff",  "hook",   "sbom",    "setup",   "watch",
                                                         "accept", "record", "profile", "timeline"};
    // "ravo status --budget 45m" ends here with "--budget does not apply to status".
    if (budget && std::find(std::begin(kBudgetTakers), std::end(kBudgetTakers), w) == std::end(kBudgetTakers))
      return Error(budget->typed + " does not apply to " + w);
    if (coverage && w != "diff" && w != "profile") {
      if (w == "hook") {
        // The sub-command must stand right after hook, because kept still holds the other options.
        if (kept.size() < 2 || (kept[1] != "snapshot" && kept[1] != "check"))
          return Error(coverage->typed + " applies to hook snapshot or hook check");
      } else {
        return Error(coverage->typed + " applies to a path, profile, diff, hook snapshot or hook check");
      }
    }
  }
  return kept;
}

std::string unknownCommand(std::string_view word) {
  std::string msg = "unknown command " + utf8::Quoted(word);
  if (std::string near = nearestCommand(word); !near.empty()) msg += ". Did you mean \"" + near + "\"?";
  return msg;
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
  // The limit is half the length of the suggested word, rounded up: 2 for diff, 3 for status, 5
  // for snapshots.
  if (best.empty() || bestD > (best.size() + 1) / 2) return {};
  return std::string(best);
}

// So 1 (something found) and 3 (a first run without a verdict) become 0, as the full help says.
int gateCode(int code) {
  if (code == 2 || code == 4 || code == 5) return code;
  return 0;
}

}  // namespace ravo::cmd
