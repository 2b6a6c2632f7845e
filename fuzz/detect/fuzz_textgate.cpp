// The text gate may rule a pattern out of a text only when the pattern has no
// match in it: for any bytes, every pattern of the chain's gate that the gate
// rules out must find nothing when RE2 runs it over the whole text, for a text
// of each kind the gate tells apart. Input: a byte choosing the path, then
// the text.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "detect/textgate.h"

namespace {

const std::vector<std::unique_ptr<re2::RE2>>& compiled() {
  static const auto v = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    for (const auto& p : ravo::detect::textgate_testing::ChainPatterns()) out.push_back(std::make_unique<re2::RE2>(p, o));
    return out;
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {"a.c", "a.js", "a.py", "a.php", "a.pl", "notes.txt", ""};
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& res = compiled();
  const ravo::detect::TextGateScope gate(text, path);
  for (size_t i = 0; i < res.size(); ++i)
    if (!gate.May(static_cast<int>(i)) && res[i]->ok() &&
        re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *res[i]))
      std::abort();
  return 0;
}
