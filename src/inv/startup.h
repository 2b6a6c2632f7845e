// The start-up step of the inventory and detection library: it builds the
// fixed tables (patterns, marker and name sets, power sets, the signature
// table, the registries, the default watch list, the predefined Zstandard
// tables) once per process, in one fixed order, before the command line is
// read and before any walk. Afterwards every table it built is read-only, so
// the walk's workers read them at the same time without a lock.
//
// A step that fails (a pattern that does not compile, a signature table that
// does not decode, a Zstandard table that cannot be built) stops the program
// with a message on standard error before anything is read or written; the
// steps after it do not run.
//
// Eleven tables are not built here but on their first use, each under its own
// guard: a command that scans no file never builds them.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ravo::inv {

// Runs the steps in order, once per process. Later calls, and calls made by a
// step itself, return at once; a call from another thread while the steps run
// waits for them.
void Startup();

// One step, in the fixed order. Build is null for a table written in the
// program as constant data (nothing to build at run time) and for one whose
// reader is not part of this build yet.
struct StartupStep {
  int Number;
  std::string_view What;
  void (*Build)();
};
std::span<const StartupStep> startupSteps();

// What the steps built, counted while they built it.
struct StartupCounts {
  int PlainPatterns = 0;
  int ScrambledPatterns = 0;
  int ScrambledStrings = 0;
};
StartupCounts startupCounts();

// Called by a step as it builds; ignored outside the start-up step.
void noteStartupBuilt(int plainPatterns, int scrambledPatterns, int scrambledStrings);

// The names of the tables built on first use, in step order.
std::span<const std::string_view> firstUseTables();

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

// The steps, each defined beside the table it builds.
void StartupAssembledPatterns();        // 1
void StartupNamespaceHosts();           // 2
void StartupProofPowers();              // 3
void StartupTextOnlyPowers();           // 4
void StartupCountedPowers();            // 6
void StartupAtCmdMarkers();             // 7
void StartupRegistries();               // 8
void StartupDepSourcePattern();         // 9
void StartupSourceRulePlainPatterns();  // 12
void StartupSettingDescriptions();      // 15
void StartupAliasCallPattern();         // 19
void StartupBuildRunPattern();          // 19
void StartupBoundaryMarkers();          // 20
void StartupDetectorTables();           // 22
void StartupURLHostPattern();           // 23
void StartupDeobfuscateTables();        // 23
void StartupSourceRules(int step);      // 24 to 28, 34
void StartupHexNameLiteral();           // 30
void StartupCommandNames();             // 31
void InitSignatures();                  // 35
void StartupSplitCallNames();           // 36
void StartupEscapedLiteral();           // 37
void StartupTLDs();                     // 38
void StartupTrustAnchorPatterns();      // 39
void StartupDefaultWatch();             // 40
void StartupZstdTables();               // 41

namespace startup_testing {
// Replaces the stored text of one entry of a stored table (the first entry
// of the group with this label) before the start-up step reads it: the test
// seam for a damaged table. Empty label: the first group.
void damageStoredEntry(std::string_view table, std::string_view label, std::string text);

// Runs every step again, outside the once-guard, leaving the tables built
// before behind (the start-up benchmark only).
void RunStepsAgain();
}  // namespace startup_testing

}  // namespace ravo::inv
