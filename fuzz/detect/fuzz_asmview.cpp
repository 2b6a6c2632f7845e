// The assembled view and the name rules read every text file: any bytes must
// give an answer without a crash, and the fast way (literal gates, the
// hand-written matchers of the view's patterns, variables resolved only when a
// chain names one) must answer as the plain way does, with the same chains and
// variables. The literal matchers and the literal search equal RE2 and memmem.
// Input: one byte choosing the path's kind, then the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/hexname.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"

using namespace ravo::detect;

namespace {
std::vector<std::vector<std::string>> answers(std::string_view path, std::string_view text) {
  const auto view = newAsmView(text);
  return {splitCallCapsIn(text, view), assembledHostsIn(view), aliasCaps(text), hexNameCaps(text),
          psFoldedCaps(path, text)};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view path = data[0] % 2 ? "a.ps1" : "a.js";
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto fast = answers(path, text);
  const auto fastChains = asmChains(text);
  const auto fastVars = resolveConstStrings(text);
  textrules_testing::SetPlain(true);
  const auto plain = answers(path, text);
  const auto plainChains = asmChains(text);
  const auto plainVars = resolveConstStrings(text);
  textrules_testing::SetPlain(false);
  if (fast != plain || fastVars != plainVars || fastChains.size() != plainChains.size()) std::abort();
  for (size_t i = 0; i < fastChains.size(); ++i)
    if (fastChains[i].data() != plainChains[i].data() || fastChains[i].size() != plainChains[i].size()) std::abort();
  // The hand-written literal matchers against RE2.
  if (splitcall_testing::escapedLiterals(text, false) != splitcall_testing::escapedLiterals(text, true)) std::abort();
  if (hexname_testing::literals(text, false) != hexname_testing::literals(text, true)) std::abort();
  // The literal search the rules test with, against memmem.
  for (std::string_view needle : {"concat", "://", "\\x", "hex", "base64", "aa", "aaaaaaaaaaaaaaaaaaaaaab"})
    for (size_t from : {size_t{0}, text.size() / 3, text.size()})
      if (findBytes(text, needle, from) != bytesearch_testing::plainFind(text, needle, from)) std::abort();
  if (auto v = newAsmView(text)) {
    for (auto chain : v->chains) {
      const asmJoined j = asmJoin(chain, v->vars);
      if (j.parts >= 0 && j.text.size() > kAsmValueLimit) std::abort();
    }
  }
  return 0;
}
