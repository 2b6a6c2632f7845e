// Points in time and their RFC 3339 text with up to nine fractional digits
// (trailing zeros dropped), "Z" for UTC or the zone offset. The zero time is
// 0001-01-01T00:00:00Z, as files write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo {

struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;        // 0..999,999,999
  int32_t offset = 0;      // zone offset in seconds east of UTC, used for text only

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  static Time Now();          // in UTC
  static Time NowLocal();     // with the local zone offset
  static Time FromUnixNanos(int64_t ns);
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  int64_t UnixNanos() const { return sec * 1000000000 + nsec; }
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time Local() const;  // the same instant with the local zone offset
  bool operator<(const Time& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

// RFC 3339 with the fractional seconds the time carries.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view s);

// Civil date of a time in its own offset.
struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
Civil ToCivil(const Time& t);

// The local time zone's abbreviation at that instant ("UTC", "CET", "EDT"),
// or the offset as "+0100" when the zone gives none.
std::string LocalZoneAbbrev(const Time& t);

}  // namespace ravo
