// Helpers of the per-file analysis that other parts of the library share.
#pragma once

#include <string_view>

#include "inv/inventory.h"

namespace ravo::inv {

// Bytes of a file kept as its head.
inline constexpr size_t kHeadSize = 8192;
// Files up to this size are read once into one buffer that every pass shares;
// also the bound of the manifest narrowing and the text rules.
inline constexpr int64_t kWholeFileLimit = 8 << 20;

// The text test of a head: empty is text; a NUL byte is not; otherwise fewer
// than 30% control bytes (1-8, 14-31).
bool IsText(std::string_view head);

// Clears the powers of files whose kind cannot run (data, media...).
void quietenFilesThatCannotRun(Inventory& inv);

}  // namespace ravo::inv
