// Lists the files each source rule fires on, for scripts/check-source-rules:
// file paths come one a line on standard input; each readable text file of
// 1 byte to 8 MiB is read once and every rule is run on it; each hit is
// printed as "RULE<TAB>PATH<TAB>WHAT" (what the rule gave, joined by
// blanks: for the trust anchors their keys), then one line "files<TAB>N" with the number of
// files read. The rule sees the path as given, so a file is judged by its
// full name. The time each rule took, with its rate over the bytes read,
// goes to standard error at the end.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis.h"
#include "detect/gaps_rules.h"
#include "detect/trustanchor.h"
#include "util/file.h"
#include "util/startup.h"

namespace {

using Rule = std::vector<std::string> (*)(std::string_view, std::string_view);

std::vector<std::string> runaway(std::string_view, std::string_view t) { return ravo::detect::runawayLoopCaps(t); }

// The source rules of gapCaps, each on its own.
const std::pair<const char*, Rule> kSourceRules[] = {
    {"magic-gate", ravo::detect::magicGateCaps},   {"input-exec", ravo::detect::inputExecCaps},
    {"auth-bypass", ravo::detect::authBypassCaps}, {"priv-assign", ravo::detect::privAssignCaps},
    {"runaway-loop", runaway},                  {"toolchain-pin", ravo::detect::toolchainPinCap},
    {"trust-anchor", ravo::detect::trustAnchors},  {"network-shell", ravo::detect::revShellCaps},
    {"secrets", ravo::detect::secretReadCaps},
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  ravo::Startup();
  std::string path;
  long files = 0;
  double bytes = 0;
  std::vector<double> seconds(std::size(kSourceRules));
  while (std::getline(std::cin, path)) {
    auto f = ravo::File::OpenRead(path);
    if (!f || f->size() <= 0 || f->size() > ravo::analysis::kWholeFileLimit) continue;
    auto text = f->ReadRange(0, static_cast<size_t>(f->size()));
    if (!text || !ravo::analysis::IsText(std::string_view(*text).substr(0, ravo::analysis::kHeadSize))) continue;
    ++files;
    bytes += static_cast<double>(text->size());
    for (size_t r = 0; r < std::size(kSourceRules); ++r) {
      const auto& [name, rule] = kSourceRules[r];
      const auto start = std::chrono::steady_clock::now();
      const auto got = rule(path, *text);
      seconds[r] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (got.empty()) continue;
      std::cout << name << '\t' << path << '\t';
      for (size_t i = 0; i < got.size(); ++i) std::cout << (i ? " " : "") << got[i];
      std::cout << '\n';
    }
  }
  std::cout << "files\t" << files << '\n';
  std::cout.flush();
  for (size_t r = 0; r < std::size(kSourceRules); ++r)
    std::fprintf(stderr, "%-14s %7.2f s  %8.1f MB/s\n", kSourceRules[r].first, seconds[r],
                 seconds[r] > 0 ? bytes / seconds[r] / 1e6 : 0.0);
  return 0;
}
