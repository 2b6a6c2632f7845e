// The encoded-run rules read every text file: any bytes must give an answer
// without a crash, and the hand-written run scanners and URL search must give
// the matches RE2 gives for their stored patterns. Input: the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "detect/assembled.h"
#include "detect/deobfuscate.h"

using namespace ravo::detect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using deobf_testing::RunKind;
  for (auto kind : {RunKind::CharCode, RunKind::HexEscape, RunKind::UniEscape, RunKind::Base64})
    if (deobf_testing::runMatches(kind, text, false) != deobf_testing::runMatches(kind, text, true)) std::abort();

  using Hit = std::tuple<size_t, size_t, std::string>;
  std::vector<Hit> fast, plain;
  forEachURLHost(text, [&](size_t lo, size_t hi, std::string_view h) {
    fast.emplace_back(lo, hi, std::string(h));
    return true;
  });
  asm_detail::visitURLHosts(
      text,
      [](void* c, size_t lo, size_t hi, std::string_view h) {
        static_cast<std::vector<Hit>*>(c)->emplace_back(lo, hi, std::string(h));
        return true;
      },
      &plain, true);
  if (fast != plain) std::abort();

  const auto hosts = hiddenURLHosts(text);
  textrules_testing::SetPlain(true);
  const auto plainHosts = hiddenURLHosts(text);
  textrules_testing::SetPlain(false);
  if (hosts != plainHosts) std::abort();
  (void)unescapedCaps(text);
  return 0;
}
