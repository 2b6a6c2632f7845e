// Globs come from users' watch files and deny rules: any bytes must match
// without a crash or a runaway, and the Watch's compiled form must answer as
// the plain matcher does. Input: glob, NUL, path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inv/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t k = in.find('\0');
  std::string_view glob = in.substr(0, k);
  std::string_view path = k == std::string_view::npos ? std::string_view{} : in.substr(k + 1);
  bool plain = ravo::inv::PathMatches(glob, path);
  bool compiled = ravo::inv::NewWatch({std::string(glob)}).match(path);
  if (plain != compiled) std::abort();
  for (const auto& line : ravo::inv::splitLines(in)) (void)ravo::inv::isDoc(line);
  return 0;
}
