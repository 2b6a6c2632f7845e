// The source-code rules read any text a scanned tree holds: any bytes, under
// a path of each kind the rules tell apart, must give an answer without a
// crash, the same answer as the plain rules (every pattern over the whole
// text, no literal gate), and the pruned search for gate-name comparisons
// must find the sites that each name's pattern finds over the whole text. Input: a byte choosing
// the path, then the text (its first line also lists gate names).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detect/assembled.h"
#include "detect/gaps_rules.h"

namespace {

const char* const kPaths[] = {
    "src/a.c",     "cmd/main.go",         "web/x.php",  "cgi-bin/x.pl",     "lib/x.js",     "app.py",
    "go.mod",      ".nvmrc",              "Dockerfile", "global.json",      "rust-toolchain.toml",
    "notes.txt",   "docs/README.md",      "pkg/test/keys.go", "src/login.c", "x.sh",        "a.pled",
    "runtime.txt", ".python-version",     "src/Auth.JAVA",
};

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto fast = ravo::detect::gapCaps(path, text);
  for (const auto& p : fast)
    if (p.empty()) std::abort();
  ravo::detect::textrules_testing::SetPlain(true);
  const auto plain = ravo::detect::gapCaps(path, text);
  ravo::detect::textrules_testing::SetPlain(false);
  if (fast != plain) std::abort();

  // Gate names: the words of the first line.
  std::vector<std::string> names;
  std::string_view first = text.substr(0, text.find('\n'));
  for (size_t i = 0; i < first.size();) {
    if (!isWord(first[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < first.size() && isWord(first[j])) ++j;
    if (std::isalpha(static_cast<unsigned char>(first[i])) || first[i] == '_') names.emplace_back(first.substr(i, j - i));
    i = j;
  }
  if (ravo::detect::gaps_testing::GateNameSites(text, names, false) !=
      ravo::detect::gaps_testing::GateNameSites(text, names, true))
    std::abort();
  return 0;
}
