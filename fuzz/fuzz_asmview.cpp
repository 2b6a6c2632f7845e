// The assembled view and the name rules read every text file: any bytes must
// give an answer without a crash, and the fast way (literal gates, variables
// resolved only when a chain names one) must answer as the plain way does.
// Input: one byte choosing the path's kind, then the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "inv/detect/aliascall.h"
#include "inv/detect/assembled.h"
#include "inv/detect/hexname.h"
#include "inv/detect/psfold.h"
#include "inv/detect/splitcall.h"

using namespace ravo::inv;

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
  textrules_testing::SetPlain(true);
  const auto plain = answers(path, text);
  textrules_testing::SetPlain(false);
  if (fast != plain) std::abort();
  if (auto v = newAsmView(text)) {
    for (auto chain : v->chains) {
      const asmJoined j = asmJoin(chain, v->vars);
      if (j.parts >= 0 && j.text.size() > kAsmValueLimit) std::abort();
    }
  }
  return 0;
}
