// A bill of materials is read from any bytes as SPDX or CycloneDX without a
// crash, and every hash it gives is trimmed and in lower case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/packages/sbom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto entries = ravo::cmd::packages::parseManifest(in);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    for (char c : e.Hash) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!e.Hash.empty() && (e.Hash.front() == ' ' || e.Hash.back() == ' ')) std::abort();
  }
  return 0;
}
