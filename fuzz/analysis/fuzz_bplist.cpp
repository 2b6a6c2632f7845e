// Binary property lists from any bytes: the text or one of the reader's
// errors, never a fault, and never more text than the limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analysis/bplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto text = ravo::analysis::binaryPlistText(in);
  if (text && text->size() > ravo::analysis::kPlistMaxText + 1) std::abort();
  return 0;
}
