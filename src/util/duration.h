// Spans of time in nanoseconds and their standard text: hours, minutes and
// seconds (24h0m0s, 1h30m0s, 1.5s), below a second the largest of ms, µs and
// ns that keeps the number at least 1 (300ms, 1.2ms), 0s for zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo {

// Parses a duration such as 45m, 1h30m, 1.5s, -2m or 300ms into nanoseconds
// (units ns, us, µs, ms, s, m, h; a lone 0 is allowed). An empty text, a bare
// number other than 0 or a span beyond 64 bits is "invalid duration %q".
Result<int64_t> ParseDuration(std::string_view s);

// The standard duration text of ns.
std::string DurationText(int64_t ns);

}  // namespace ravo
