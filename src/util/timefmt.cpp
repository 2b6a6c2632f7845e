/*
 * Converts between seconds since 1970, civil dates and RFC 3339 text. Formatting goes through
 * ToCivil, which shifts the instant by its offset and splits it into days and a time of day;
 * parsing checks the text field by field, then takes the same path backwards and subtracts the
 * offset. Both directions count days in 400-year eras with years starting in March, and divisions
 * round down so that times before 1970 work.
 */
#include "util/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace ravo {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so a leap day is the last day of its
  // year. 1970-01-01 becomes year 1969, era 4, year 369 of the era, day 306, which makes day
  // 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: it finds the 400-year era, the year in it, the day of that
// March-based year, then month and day. Day 0 gives era 4, year 369, day 306 and month index 10,
// hence January 1, and the year goes up by one to 1970.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Division rounding towards minus infinity, where C++ rounds towards zero: floorDiv(-1, 86400) is
// -1, not 0, so the remainder taken from it is never negative for a positive b.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int localOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string format(const Time& t, bool nanos) {
  Civil c = ToCivil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nanos && t.nsec != 0) {
    // Padded to nine digits before the zeros go, so leading zeros keep their place: 1500 ns gives
    // "000001500", then ".0000015".
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing, so -19800 prints as "-05:30" with no minus sign in
    // the minutes.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

Time Time::NowLocal() { return Now().Local(); }

std::string LocalZoneAbbrev(const Time& t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (localtime_r(&secs, &tm) && tm.tm_zone && tm.tm_zone[0] != '\0') return tm.tm_zone;
  int off = localOffset(t.sec);
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}{:02d}", sign, off / 3600, (off / 60) % 60);
}

Time Time::Local() const { return Time{sec, nsec, localOffset(sec)}; }

Time Time::FromUnixNanos(int64_t ns) {
  // Rounding down keeps nsec in 0..999,999,999 for negative input: -1 ns becomes second -1 with
  // nsec 999,999,999.
  int64_t s = floorDiv(ns, 1000000000);
  return Time{s, static_cast<int32_t>(ns - s * 1000000000), 0};
}

Civil ToCivil(const Time& t) {
  // One second before 1970 in UTC gives day -1 and remainder 86399, hence 1969-12-31 23:59:59.
  int64_t local = t.sec + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  Civil c{};
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for days before -4: day -5 gives -1, then 6, a Saturday.
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  return c;
}

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  // Reads exactly n digits at pos; a sign, a space or the end of the text makes it fail and leaves
  // *out alone.
  auto num = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index, since s[4] to s[16] are read unchecked;
  // 20 is the length of the shortest form, "1970-01-01T00:00:00Z".
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
      !num(17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5, then 500,000,000.
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
    nsec = static_cast<int32_t>(frac);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, &om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset comes off to reach UTC: 01:00:00+01:00 on 1970-01-01
  // is 3600 - 3600 = 0.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{sec, nsec, offset};
}

}  // namespace ravo
