// Substring search for the text rules: the literals they test before their
// patterns ("://", "\x", "concat", "base64"…) over texts of up to 8 MiB.
//
// On CPUs with AVX2 the search compares 32 places at a time on the needle's
// first and last bytes and checks the rest only where both agree, which is
// several times faster than memmem on text; a text that makes many such
// places disagree in the middle (a hostile one) moves the rest of the search
// to memmem, so the time stays linear in the text.
#pragma once

#include <string_view>

namespace ravo::inv {

// The first place at or after from where needle stands in hay, or npos; from
// for an empty needle (npos when from is past the end).
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0);

inline bool holdsBytes(std::string_view hay, std::string_view needle) {
  return findBytes(hay, needle) != std::string_view::npos;
}

namespace bytesearch_testing {
// The same search without the vector path (memmem only).
size_t plainFind(std::string_view hay, std::string_view needle, size_t from);
}  // namespace bytesearch_testing

}  // namespace ravo::inv
