#include "cmd/console/globalopts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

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

bool isSuggestWord(std::string_view w) {
  return std::find(std::begin(kSuggestWords), std::end(kSuggestWords), w) != std::end(kSuggestWords);
}

}  // namespace

Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  bool budgetGiven = false, coverageGiven = false;
  std::string budgetText, coverageText;
  // A second, different value would silently win over the first.
  auto once = [](const std::string& name, bool given, std::string& had, const std::string& value) -> Status {
    if (given && had != value)
      return Error(name + " was given twice, as " + utf8::Quoted(had) + " and " + utf8::Quoted(value));
    had = value;
    return Ok();
  };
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
    if (Status st = once(name, name == "--budget" ? budgetGiven : coverageGiven,
                         name == "--budget" ? budgetText : coverageText, value);
        !st)
      return st.error();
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

}  // namespace ravo::cmd
