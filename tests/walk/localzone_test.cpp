#include <time.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "walk/walk.h"

namespace ravo::walk {

using namespace ravo::inv;

namespace {

// Restores TZ as it was when the test began.
class ZoneGuard {
 public:
  ZoneGuard() {
    if (const char* z = ::getenv("TZ")) saved_ = z, had_ = true;
  }
  ~ZoneGuard() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

struct tm civil(int year, int mon, int day, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return t;
}

// The program's local-time conversion gives what the C library gives, also
// when the same time comes again (it is then remembered), when the zone
// changes in between, for out-of-range fields the library normalises, and
// on another thread.
TEST(LocalZone, ConversionsMatchTheLibrary) {
  ZoneGuard guard;
  PinLocalZone();
  const struct tm times[] = {
      civil(2024, 7, 1, 12, 0, 0),  civil(2024, 7, 1, 12, 0, 0),  civil(2024, 1, 15, 3, 4, 5),
      civil(2024, 3, 10, 2, 30, 0), civil(2024, 11, 3, 1, 30, 0), civil(1980, 1, 1, 0, 0, 0),
      civil(2024, 13, 40, 25, 61, 61), civil(1969, 12, 31, 23, 59, 59)};
  auto check = [&] {
    // Each time in every zone in turn, so that a time is converted again
    // right after in the same zone and in another.
    for (const struct tm& t : times) {
      for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0",
                               "CET-1CEST,M3.5.0,M10.5.0/3", ":/etc/localtime", "UTC0"}) {
        ::setenv("TZ", zone, 1);
        struct tm ours = t, theirs = t;
        const time_t a = ::mktime(&ours);
        const time_t b = ::timelocal(&theirs);
        EXPECT_EQ(a, b) << zone;
        EXPECT_EQ(ours.tm_year, theirs.tm_year);
        EXPECT_EQ(ours.tm_mon, theirs.tm_mon);
        EXPECT_EQ(ours.tm_mday, theirs.tm_mday);
        EXPECT_EQ(ours.tm_hour, theirs.tm_hour);
        EXPECT_EQ(ours.tm_min, theirs.tm_min);
        EXPECT_EQ(ours.tm_sec, theirs.tm_sec);
        EXPECT_EQ(ours.tm_wday, theirs.tm_wday);
        EXPECT_EQ(ours.tm_yday, theirs.tm_yday);
        EXPECT_EQ(ours.tm_isdst, theirs.tm_isdst) << zone;
        EXPECT_EQ(ours.tm_gmtoff, theirs.tm_gmtoff) << zone;
      }
    }
  };
  check();
  std::thread other(check);
  other.join();
}

}  // namespace
}  // namespace ravo::walk
