// Aliased fetching.
#include "inv/detect/aliascall.h"

#include <memory>

#include "inv/detect/assembled.h"
#include "inv/detect/markerobf.h"
#include "inv/detect/threadre.h"

namespace ravo::inv {

namespace {

// Each stored alternative gets its own non-capturing group before "|" joins them, so the items
// "a|b" and "c" become "(?:a|b)|(?:c)" and one RE2 pass tests them all. The static initialiser
// runs once, even when threads race for the first call.
const ThreadRe& aliasCallRe() {
  static const std::unique_ptr<ThreadRe> re = [] {
    std::string pattern;
    for (auto& g : storedTable("assembledPatterns"))
      if (g.label == "aliascall")
        for (const auto& alt : g.items) pattern += (pattern.empty() ? "(?:" : "|(?:") + alt + ")";
    // An empty pattern would match every text, so it must not reach ThreadRe.
    if (pattern.empty()) stopOnBrokenTable("the stored alias-call pattern is missing");
    return std::make_unique<ThreadRe>(pattern);
  }();
  return *re;
}

}  // namespace

void StartupAliasCallTables() { aliasCallRe(); }

std::vector<std::string> aliasCaps(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return {};
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), aliasCallRe().get())) return {};
  return {"fetch"};
}

}  // namespace ravo::inv
