/*
 * Keeps the process-wide bookkeeping behind the start-up tables. A flag on each thread marks the
 * one running the steps, and only that thread adds to the counts, so they need no lock. First-use
 * builds can come from any thread and are tallied by name under a mutex.
 */
#include "util/startup.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace ravo {

namespace {

thread_local bool t_inStartup = false;
StartupCounts g_counts;  // written by the start-up thread only

std::mutex g_firstUseMu;
std::map<std::string, int, std::less<>>& firstUseBuilt() {
  static std::map<std::string, int, std::less<>> m;
  return m;
}

}  // namespace

bool runningStartup() { return t_inStartup; }
void setRunningStartup(bool on) { t_inStartup = on; }

StartupCounts startupCounts() {
  // Runs the steps first, so a caller outside them reads finished counts; a step gets the counts
  // so far.
  Startup();
  return g_counts;
}

void noteStartupBuilt(int plainPatterns, int scrambledPatterns, int scrambledStrings) {
  if (!t_inStartup) return;
  g_counts.PlainPatterns += plainPatterns;
  g_counts.ScrambledPatterns += scrambledPatterns;
  g_counts.ScrambledStrings += scrambledStrings;
}

void noteFirstUse(std::string_view name) {
  std::lock_guard lock(g_firstUseMu);
  ++firstUseBuilt()[std::string(name)];
}

int firstUseBuilds(std::string_view name) {
  std::lock_guard lock(g_firstUseMu);
  auto it = firstUseBuilt().find(name);
  return it == firstUseBuilt().end() ? 0 : it->second;
}

void startupOrderFault() {
  std::fputs("ravo: a start-up table was read before the step that builds it\n", stderr);
  std::fflush(stderr);
  // Ends at once, without running destructors or exit handlers.
  std::_Exit(2);
}

}  // namespace ravo
