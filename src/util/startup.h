// The start-up tables' mechanism: a table that the start-up step builds
// once per process, in one fixed order, before the command line is read and
// before any walk, and that every thread then reads without a lock. The
// steps themselves and their order are the start-up step list's
// (startup/steps.h); a table only registers here.
//
// Eleven tables are not built at start-up but on their first use, each under
// its own guard: a command that scans no file never builds them.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace ravo {

// Runs the steps in order, once per process. Later calls, and calls made by a
// step itself, return at once; a call from another thread while the steps run
// waits for them.
void Startup();

// What the steps built, counted while they built it.
struct StartupCounts {
  int PlainPatterns = 0;
  int ScrambledPatterns = 0;
  int ScrambledStrings = 0;
};
StartupCounts startupCounts();

// Called by a step as it builds; ignored outside the start-up step.
void noteStartupBuilt(int plainPatterns, int scrambledPatterns, int scrambledStrings);

// Whether the calling thread is running the steps; the step list sets it
// around them, so a step's own call of Startup() returns at once.
bool runningStartup();
void setRunningStartup(bool on);

// Called by a first-use table as it is built (once, under its guard).
void noteFirstUse(std::string_view name);

// How many times the named first-use table has been built in this process
// (0 or 1).
int firstUseBuilds(std::string_view name);

// Stops the program: a table of the start-up step was read by an earlier
// step, before it was built.
[[noreturn]] void startupOrderFault();

// A table the start-up step builds. Reading it runs the start-up step first
// when it has not run (a test or a fuzz target that reads a table directly);
// reading it from a step that comes before the one that builds it stops the
// program. The table lives until the process ends.
template <class T>
class StartupTable {
 public:
  const T& operator*() const {
    const T* p = p_.load(std::memory_order_acquire);
    if (p == nullptr) p = slow();
    return *p;
  }
  const T* operator->() const { return &**this; }
  // Publishes the table; called by its step.
  void set(T value) { adopt(new T(std::move(value))); }
  void adopt(const T* table) { p_.store(table, std::memory_order_release); }

 private:
  const T* slow() const {
    Startup();
    const T* p = p_.load(std::memory_order_acquire);
    if (p == nullptr) startupOrderFault();
    return p;
  }
  std::atomic<const T*> p_{nullptr};
};

}  // namespace ravo
