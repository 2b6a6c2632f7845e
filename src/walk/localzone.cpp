// The local time zone of the process, and local-time conversions that do not
// queue the walk's threads on the C library's lock.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "walk/walk.h"

namespace ravo::walk {

void PinLocalZone() {
  if (::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace ravo::walk

namespace {

// The last conversion made on this thread: its input, the zone it was made
// in, and what it gave.
struct LocalTimeMemo {
  bool valid;
  int in[7];
  char zone[128];
  struct tm out;
  time_t at;
};
thread_local LocalTimeMemo tlsMemo{};

}  // namespace

// The zip reader converts each member's stored local time twice, and a
// conversion takes the C library's one process-wide time-zone lock several
// times, so threads reading zips side by side spent much of their time
// waiting on it. The members of one archive mostly share one time: the
// library's result for the same input in the same zone is given again from
// the thread's memo, and anything else goes to the library (timelocal is its
// other name for the same conversion). A zone is told apart by the TZ text,
// which the program pins at start-up.
extern "C" time_t mktime(struct tm* tm) {
  const int in[7] = {tm->tm_sec, tm->tm_min, tm->tm_hour, tm->tm_mday, tm->tm_mon, tm->tm_year, tm->tm_isdst};
  const char* zone = ::getenv("TZ");
  const size_t zoneLen = zone ? std::strlen(zone) : 0;
  LocalTimeMemo& m = tlsMemo;
  const bool keepable = zone && zoneLen < sizeof m.zone;
  if (m.valid && keepable && std::memcmp(m.in, in, sizeof in) == 0 && std::strcmp(m.zone, zone) == 0) {
    *tm = m.out;
    return m.at;
  }
  const time_t at = ::timelocal(tm);
  // (time_t)-1 is also how the library says it failed; it is not kept.
  m.valid = keepable && at != static_cast<time_t>(-1);
  if (m.valid) {
    std::memcpy(m.in, in, sizeof in);
    std::memcpy(m.zone, zone, zoneLen + 1);
    m.out = *tm;
    m.at = at;
  }
  return at;
}
