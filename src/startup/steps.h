// The start-up step list: the fixed tables (patterns, marker and name sets,
// power sets, the signature table, the registries, the default watch list,
// the predefined Zstandard tables), each built by the component that reads
// it, in one fixed order. It sits above every component it starts; the
// tables themselves register through util/startup.h.
//
// A step that fails (a pattern that does not compile, a signature table that
// does not decode, a Zstandard table that cannot be built) stops the program
// with a message on standard error before anything is read or written; the
// steps after it do not run.
#pragma once

#include <span>
#include <string_view>

namespace ravo::startup {

// One step, in the fixed order. Build is null for a table written in the
// program as constant data (nothing to build at run time) and for one whose
// reader is not part of this build yet.
struct StartupStep {
  int Number;
  std::string_view What;
  void (*Build)();
};
std::span<const StartupStep> startupSteps();

// The names of the tables built on first use, in step order.
std::span<const std::string_view> firstUseTables();

namespace startup_testing {
// Runs every step again, outside the once-guard, leaving the tables built
// before behind (the start-up benchmark only).
void RunStepsAgain();
}  // namespace startup_testing

}  // namespace ravo::startup
