// The walk's deadline on the threads that work for it (timeup.h).
#include "util/timeup.h"

#include <time.h>

#include <atomic>

namespace ravo {

namespace {

thread_local std::optional<int64_t> tlsDeadline;
std::atomic<int64_t> gStops{0};

int64_t monoNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// The old deadline is saved before it is replaced, so scopes nest if they end in reverse order on
// the thread that made them. Passing none suspends an outer deadline.
DeadlineScope::DeadlineScope(std::optional<int64_t> deadline) : before_(tlsDeadline) { tlsDeadline = deadline; }

DeadlineScope::~DeadlineScope() { tlsDeadline = before_; }

std::optional<int64_t> CurrentDeadline() { return tlsDeadline; }

// The clock is read only when a deadline is set; reaching it exactly counts as passed.
bool TimeIsUp() { return tlsDeadline.has_value() && monoNow() >= *tlsDeadline; }

bool StopForTime() {
  if (!TimeIsUp()) return false;
  // Relaxed order is enough for a tally that guards no other data.
  gStops.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace testing {
int64_t TimeStops() { return gStops.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace ravo
