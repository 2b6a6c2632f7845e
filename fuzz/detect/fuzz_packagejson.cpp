// package.json is read as npm reads it from any bytes: the narrowing, the
// dependency sources and the install hooks must answer without a crash, and
// no destination may keep URL user information or a query.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/analysis.h"
#include "detect/depsource.h"
#include "detect/installhook.h"
#include "detect/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ravo::detect::manifestExecBytes("pkg/package.json", in);
  for (const auto& dest : ravo::detect::depSources("package.json", in)) {
    const std::string_view spec = std::string_view(dest).substr(dest.find('@') + 1);
    if (spec.find('?') != std::string_view::npos) std::abort();
    const size_t scheme = spec.find("://");
    if (scheme != std::string_view::npos) {
      const std::string_view rest = spec.substr(scheme + 3);
      if (rest.substr(0, rest.find_first_of("/#")).find('@') != std::string_view::npos) std::abort();
    }
  }
  (void)ravo::detect::installHooks("package.json", in);
  return 0;
}
