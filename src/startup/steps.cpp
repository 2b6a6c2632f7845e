/*
 * Builds the program's fixed tables once, in the order of one list, before they are used.
 * ravo::Startup is the way in: the first caller runs runSteps under a once-guard, and later
 * callers return as soon as they see g_done. While the steps run, the running-startup mark makes
 * nested Startup calls return at once, so a builder can use the table mechanism without waiting
 * for itself. The built-in readers are registered after the last step, under the same mark.
 */
#include "startup/steps.h"

#include <array>
#include <atomic>
#include <mutex>

#include "analysis/analysis.h"
#include "containers/identify.h"
#include "containers/imagesettings.h"
#include "containers/registry.h"
#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/buildrun.h"
#include "detect/caps.h"
#include "detect/deobfuscate.h"
#include "detect/depsource.h"
#include "detect/detectors.h"
#include "detect/gaps_rules.h"
#include "detect/hexname.h"
#include "detect/lookups.h"
#include "detect/splitcall.h"
#include "detect/tlds.h"
#include "detect/trustanchor.h"
#include "formats/zstd.h"
#include "inv/glob.h"
#include "util/startup.h"

namespace ravo::startup {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::detect;
using namespace ravo::analysis;
using namespace ravo::containers;

namespace {

// The steps in their fixed order. No step reads a table that a later step
// builds, and none reads a table built on first use.
constexpr std::array<StartupStep, 41> kSteps = {{
    {1, "assembled-string patterns (value expression, plus-chain, dot-chain, piece, assignment, concat-chain)",
     StartupAssembledPatterns},
    {2, "namespace hosts", StartupNamespaceHosts},
    {3, "powers an executable keeps only with proof", StartupProofPowers},
    {4, "powers an executable never keeps from text markers", StartupTextOnlyPowers},
    {5, "alwaysReportPowers (constant data)", nullptr},
    {6, "countedPowers", StartupCountedPowers},
    {7, "atCmdMarkers", StartupAtCmdMarkers},
    {8, "the decoder and container registries, empty", StartupRegistries},
    {9, "the dependency-source pattern", StartupDepSourcePattern},
    {10, "the x86 length decoder's flag tables (constant data)", nullptr},
    {11, "the notes for names this build cannot open (constant data)", nullptr},
    {12, "four source-rule patterns: literal comparison, backtick input, comparison operator, start value",
     StartupSourceRulePlainPatterns},
    {13, "the native-source set (constant data)", nullptr},
    {14, "invisibleFiller (constant data)", nullptr},
    {15, "settingDescriptions", StartupSettingDescriptions},
    {16, "the install-time script names (constant data)", nullptr},
    {17, "lookupFuncs", StartupLookupTables},
    {18, "the npm-run words (constant data)", nullptr},
    {19, "the alias-call pattern, then the build-run pattern", [] {
       // These two builds share one number, so their order is fixed by this body and not by the
       // list.
       StartupAliasCallPattern();
       StartupBuildRunPattern();
     }},
    {20, "the six start-up members of boundaryMarkers, then noDotMarkers", StartupBoundaryMarkers},
    {21, "first use: atFlagMarkers, the seventh member of boundaryMarkers, wordEndMarkers", nullptr},
    {22, "ctorDecoderNames", StartupDetectorTables},
    {23, "the URL-host pattern, then the char-code, hex-escape, unicode-escape and base64 patterns", [] {
       // As in step 19, the order inside the step is the order of these calls.
       StartupURLHostPattern();
       StartupDeobfuscateTables();
     }},
    {24, "gate action, gate exclusion, gate names, compared variable, dispatch assignment patterns",
     [] { StartupSourceRules(24); }},
    {25, "the input-exec language records", [] { StartupSourceRules(25); }},
    {26, "the other input-exec, auth-bypass, local-constant and privilege-assignment patterns",
     [] { StartupSourceRules(26); }},
    {27, "the open-loop and counted-loop patterns", [] { StartupSourceRules(27); }},
    {28, "the pin-file table", [] { StartupSourceRules(28); }},
    {29, "first use: the decoder-call pattern", nullptr},
    {30, "the literal pattern of hexNameCaps", StartupHexNameLiteral},
    {31, "the command names", StartupCommandNames},
    {32, "first use: capRules, countHoldBack, importCapPrefixes, javaCapNames, wasmCapNames, dotnetCapNames, psCapRows",
     nullptr},
    {33, "the powers that are not actionable (constant data)", nullptr},
    {34, "the network-shell and secret-reading patterns", [] { StartupSourceRules(34); }},
    {35, "the format signature table", InitSignatures},
    {36, "the split-call map", StartupSplitCallNames},
    {37, "the escaped-literal pattern", StartupEscapedLiteral},
    {38, "tldSet", StartupTLDs},
    {39, "the trust-anchor patterns", StartupTrustAnchorPatterns},
    {40, "defaultWatch", StartupDefaultWatch},
    {41, "the predefined Zstandard decoding tables", StartupZstdTables},
}};

// Written by hand beside the list: three names belong to step 21, decoderCall to step 29 and the
// last seven to step 32. A change to one of those steps needs the same change here.
constexpr std::array<std::string_view, 11> kFirstUse = {
    "atFlagMarkers",     "boundaryMarkers (seventh member)", "wordEndMarkers", "decoderCall",
    "capRules",          "countHoldBack",                    "importCapPrefixes", "javaCapNames",
    "wasmCapNames",      "dotnetCapNames",                   "psCapRows",
};

std::once_flag g_once;
// Lets Startup return without touching the once-guard after the first run. It is set only when the
// steps and the reader registration are both finished.
std::atomic<bool> g_done{false};

void runSteps() {
  // Must come before the first step. A builder that calls Startup would otherwise enter call_once
  // again from inside its own call and deadlock.
  setRunningStartup(true);
  // Array position sets the order; Number is not consulted. Entries with a null Build are skipped
  // and stay in the list only to keep their place and description.
  for (const StartupStep& s : kSteps)
    if (s.Build) s.Build();
  // The readers register into the registries the steps made, still as part
  // of the start-up, so their registry calls do not wait for it.
  RegisterBuiltInReaders();
  setRunningStartup(false);
  // The release store pairs with the acquire load in Startup, so a thread that reads true also
  // sees the finished tables. Storing it earlier would let other threads read tables still being
  // built.
  g_done.store(true, std::memory_order_release);
}

}  // namespace

std::span<const StartupStep> startupSteps() { return kSteps; }

std::span<const std::string_view> firstUseTables() { return kFirstUse; }

namespace startup_testing {
// Leaves g_once and g_done as they are and does not register the built-in readers, so it repeats
// the list alone and not the whole of runSteps.
void RunStepsAgain() {
  // Needed here too, so that Startup calls made by the builders return even if the normal start-up
  // has not run yet.
  setRunningStartup(true);
  for (const StartupStep& s : kSteps)
    if (s.Build) s.Build();
  setRunningStartup(false);
}
}  // namespace startup_testing

}  // namespace ravo::startup

// Declared with the tables' mechanism (util/startup.h), which every table
// calls; the steps it runs are this list's.
void ravo::Startup() {
  // Two cases return early: the tables are ready, or this call comes from within the steps. In the
  // second case the caller gets no promise that later tables exist, which is why the order of the
  // list matters.
  if (startup::g_done.load(std::memory_order_acquire) || runningStartup()) return;
  // Threads that arrive during the first run wait here until runSteps has returned, then go on
  // without running it again.
  std::call_once(startup::g_once, startup::runSteps);
}
