// The walk's time budget as seen from inside one file's analysis. A walk makes
// its deadline current on every thread that works for it; a long pass over
// one file (the stream through the hash and the scanner, manifest narrowing
// and reading, the text rules) polls it and stops early once it passed, so a
// spent budget stops the run inside a file, not only between files. The walk
// then fails on the spent budget as it does between files, and a file whose
// analysis stopped so carries kOutOfTimeNote. Without a current deadline
// nothing ever stops.
#pragma once

#include <cstdint>
#include <optional>

namespace ravo {

inline constexpr const char* kOutOfTimeNote =
    "the time budget ran out while it was read, so the rest was not checked";

// Makes a deadline (monotonic nanoseconds, or none) current on the calling
// thread until the scope ends; the one current before comes back then.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<int64_t> deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<int64_t> before_;
};

// The deadline current on this thread, or none.
std::optional<int64_t> CurrentDeadline();

// True once this thread's deadline passed; false without one.
bool TimeIsUp();

// TimeIsUp for a pass that stops when it answers true: such a stop is
// counted (testing::TimeStops).
bool StopForTime();

// For a loop of many short steps: asks the clock at the first call and once
// every kEvery calls after, and answers true from the first answer that the
// time is up on.
class TimeCheck {
 public:
  bool up() {
    if (up_) return true;
    if (calls_++ % kEvery != 0) return false;
    up_ = StopForTime();
    return up_;
  }

 private:
  static constexpr uint32_t kEvery = 1024;
  uint32_t calls_ = 0;
  bool up_ = false;
};

namespace testing {
// How many passes stopped early on a spent deadline since the program began.
int64_t TimeStops();
}  // namespace testing

}  // namespace ravo
