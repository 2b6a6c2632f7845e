/*
 * Converts duration text to a signed count of nanoseconds and back. Parsing strips the sign, adds
 * up number-and-unit groups as an unsigned 128-bit magnitude, and applies the sign last, so the
 * lowest int64_t value can be read too. Printing also works on the magnitude and puts the sign in
 * front at the end.
 */
#include "util/duration.h"

#include <limits>

#include "util/utf8.h"

namespace ravo {

namespace {

// v/scale with its fraction digits (trailing zeros dropped).
std::string fracText(uint64_t v, uint64_t scale) {
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits;
    // With scale 1000, v = 1050 leaves frac 50; starting at d = 100 yields 050, so the leading
    // zero survives and the trim gives 1.05.
    for (uint64_t d = scale / 10; d > 0; d /= 10) {
      digits += static_cast<char>('0' + (frac / d) % 10);
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  // Built before the sign is stripped, so the message quotes the whole text.
  const Error bad("invalid duration " + utf8::Quoted(s));
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return bad;
  (void)orig;
  // Accumulate in long double with an exact integer guard: durations here are
  // user-typed and small, and the guard refuses anything that overflows.
  unsigned __int128 total = 0;  // nanoseconds
  // This is 2^63, a magnitude only a negative span may reach; the positive case is checked again
  // at the end.
  const unsigned __int128 kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad;
    unsigned __int128 whole = 0;
    bool pre = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      if (whole > kMax) return bad;
      s.remove_prefix(1);
      pre = true;
    }
    unsigned __int128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Digits past the eighteenth are consumed but not counted, which keeps frac * mult within
        // 128 bits.
        if (scale < static_cast<unsigned __int128>(1e18)) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    if (!pre && !post) return bad;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return bad;
    unsigned __int128 v = whole * mult;
    if (v > kMax) return bad;
    // For 1.5h this adds 5 * 3600000000000 / 10; anything below one nanosecond is cut off.
    v += frac * mult / scale;
    total += v;
    if (total > kMax) return bad;
  }
  // Taking one off first lets 2^63 become the int64_t minimum without overflow; for -0s the
  // subtraction wraps and the result is still 0.
  if (neg) return -static_cast<int64_t>(total - 1) - 1;
  if (total > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return bad;
  return static_cast<int64_t>(total);
}

std::string DurationText(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding one before negating keeps the int64_t minimum from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000000000ULL) {
    if (u < 1000) s = std::to_string(u) + "ns";
    else if (u < 1000000) s = fracText(u, 1000) + "\u00b5s";
    else s = fracText(u, 1000000) + "ms";
  } else {
    uint64_t hours = u / 3600000000000ULL;
    uint64_t rest = u % 3600000000000ULL;
    uint64_t mins = rest / 60000000000ULL;
    uint64_t secNs = rest % 60000000000ULL;
    if (hours > 0) s += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) s += std::to_string(mins) + "m";
    s += fracText(secNs, 1000000000ULL) + "s";
  }
  return neg ? "-" + s : s;
}

}  // namespace ravo
