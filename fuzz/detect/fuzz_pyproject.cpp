// pyproject.toml narrowing over any bytes: every kept line is a line of the
// input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detect/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = ravo::detect::pyprojectExec(in);
  if (out.size() > in.size()) std::abort();
  (void)ravo::detect::pyprojectRuns(ravo::detect::pyprojectTable(in.substr(0, in.find('\n'))));
  return 0;
}
