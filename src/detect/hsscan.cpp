#include "detect/hsscan.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ravo::detect {

namespace {

// The widest load the library makes is one 512-bit vector, and pages are at
// least 4 KiB: reads past the end stay within the text's own page unless the
// end lies within one vector of the page's edge.
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kSlack = 64;

}  // namespace

bool hsScanCopies(std::string_view text) {
  const uintptr_t off = (reinterpret_cast<uintptr_t>(text.data()) + text.size()) & (kPage - 1);
  return off == 0 || off > kPage - kSlack;
}

hs_error_t hsScanBlock(const hs_database_t* db, std::string_view text, hs_scratch_t* scratch,
                       match_event_handler onEvent, void* ctx) {
  if (!hsScanCopies(text))
    return hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, onEvent, ctx);
  // Offsets the handler sees are the text's own, as the copy starts where it
  // does. Small copies reuse one buffer per thread; a large one is not kept.
  constexpr size_t kKeep = size_t{1} << 20;
  thread_local std::vector<char> small;
  std::vector<char> large;
  std::vector<char>& pad = text.size() + kSlack <= kKeep ? small : large;
  if (pad.size() < text.size() + kSlack) pad.resize(text.size() + kSlack);
  if (!text.empty()) std::memcpy(pad.data(), text.data(), text.size());
  return hs_scan(db, pad.data(), static_cast<unsigned>(text.size()), 0, scratch, onEvent, ctx);
}

}  // namespace ravo::detect
