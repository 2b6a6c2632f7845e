// Trust anchors are read from any text a scanned tree holds. Any bytes must
// give sorted tokens, one per anchor key, each ending in a 16-digit digest,
// and nothing for an exempt path, and the same tokens as the plain rule (every
// pattern over the whole text, no literal gate). Input: path, NUL, text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compare/gained.h"
#include "detect/assembled.h"
#include "detect/trustanchor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t k = in.find('\0');
  const std::string_view path = k == std::string_view::npos ? std::string_view("config/keys.pem") : in.substr(0, k);
  const std::string_view text = k == std::string_view::npos ? in : in.substr(k + 1);
  const auto tokens = ravo::detect::trustAnchors(path, text);
  if (!std::is_sorted(tokens.begin(), tokens.end())) std::abort();
  ravo::detect::textrules_testing::SetPlain(true);
  const auto plain = ravo::detect::trustAnchors(path, text);
  ravo::detect::textrules_testing::SetPlain(false);
  if (plain != tokens) std::abort();
  if (!tokens.empty() && ravo::detect::trustExempt(path)) std::abort();
  std::string lastKey;
  for (const auto& t : tokens) {
    auto split = ravo::compare::splitAnchor(t);
    if (!split || split->second.size() != 16 ||
        !std::all_of(split->second.begin(), split->second.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      std::abort();
    if (split->first == lastKey) std::abort();
    lastKey = split->first;
  }
  return 0;
}
