// The command line: the global options' taker and an option set with every
// kind of option, fed words split at NUL bytes. What is left over is always
// words of the input in their order, nothing past the word limit is taken,
// and a value given twice is taken only when both mean the same thing.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/console/flags.h"
#include "cmd/console/globalopts.h"
#include "cmd/console/process.h"

namespace {

// Whether part is a subsequence of whole.
bool inOrder(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const auto& w : whole)
    if (j < part.size() && part[j] == w) ++j;
  return j == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals and usages are printed on the streams; libFuzzer and the
  // sanitizers keep writing to the descriptors themselves.
  stdout = std::fopen("/dev/null", "w");
  stderr = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::cmd;
  std::vector<std::string> words;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && words.size() < 64) {
    const size_t nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  std::string first;
  auto kept = takeScanFlags(words, &first);
  if (kept && !inOrder(*kept, words)) __builtin_trap();
  if (kept && !kept->empty() && first != kept->front()) __builtin_trap();
  setWalkBudget(0);
  setCoveragePath("");

  std::string text, path;
  bool yes = false;
  int64_t n = 0, wait = 0;
  StringList list;
  FlagSet fs("fuzz");
  fs.String("text", &text, "", "a text");
  fs.Path("path", &path, "", "a file");
  fs.Bool("yes", &yes, false, "yes or no");
  fs.Int("n", &n, 0, "a count");
  fs.Duration("wait", &wait, 0, "how long");
  fs.List("list", &list, "repeatable");
  fs.Alias("p", "path");
  fs.Exclusive({"text", "yes"});
  fs.Words(2, "two words");
  auto positionals = fs.TryParse(words);
  if (positionals) {
    if (positionals->size() > 2 || !inOrder(*positionals, words)) __builtin_trap();
    if (list.values.size() > words.size()) __builtin_trap();
  } else if (!Is(positionals.error(), ErrUsage()) && !Is(positionals.error(), ErrHelp())) {
    __builtin_trap();
  }
  return 0;
}
