// Path globs: the one matcher that decides what role a path plays (entry
// point, build script, prose, documentation, agent instruction file, ...), the
// Watch (a list of globs), the eleven fixed glob lists with their predicates,
// and the user's watch file.
//
// A glob is "/"-separated. A segment that is exactly "**" matches any number
// of path segments (none included); every other segment matches exactly one
// path segment as a name pattern: "*" any run, "?" one character, "[...]" one
// character of a class with ranges ("a-z"; a leading "^" negates it; "-" and
// "]" are literal only when escaped), "\" takes the next character literally.
// A malformed segment (unclosed class, empty class, trailing "\") matches
// nothing, so such a glob matches only the path equal to it.
//
// Watch file: one glob per line; blank lines and lines beginning with "#" are
// skipped, text from a "#" on is a comment, spaces, tabs and carriage returns
// around a glob are trimmed.
//
// Everything here is read-only after it is made and safe to call from many
// threads at once.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"
#include "util/result.h"

namespace ravo::inv {

// The match of one glob against one path, letter case unchanged. Equal strings
// always match.
bool globMatch(std::string_view glob, std::string_view path);

// The segment-wise step of globMatch.
bool matchSegments(std::span<const std::string_view> glob, std::span<const std::string_view> path);

// globMatch with both sides lower-cased (the deny rules' test).
bool PathMatches(std::string_view glob, std::string_view path);

// s lower-cased character by character with the Unicode simple case mapping;
// bytes that are not valid UTF-8 are kept as they are.
std::string lowerText(std::string_view s);

// The lines of text (split at every line feed, the text after the last one
// included), each trimmed of spaces, tabs and carriage returns.
std::vector<std::string> splitLines(std::string_view text);

// A list of globs matched case-insensitively, in list order. The globs are
// kept unchanged; a lower-cased, pre-split form is built once when the Watch
// is made, so match does no per-glob work beyond the comparison itself.
class Watch {
 public:
  Watch();
  explicit Watch(std::vector<std::string> globs);

  // Whether any glob matches path, case-insensitively.
  bool match(std::string_view path) const;

  const std::vector<std::string>& globs() const { return globs_; }

  struct Compiled;

 private:
  std::vector<std::string> globs_;
  std::shared_ptr<const Compiled> compiled_;
};

// A Watch over exactly these globs.
Watch NewWatch(std::vector<std::string> globs);

// The 85 entry-point globs followed by the globs of the watch file (none for
// an empty file name or a file that does not exist). Any other read error is
// returned unchanged.
Result<Watch> LoadWatch(const std::string& file);

// The Watch over the 85 entry-point globs, built once on first use.
const Watch& defaultWatch();

// The fixed lists (generated from data/watch/ at build time). Every glob
// begins with "**/".
extern const std::array<std::string_view, 85> entryPointGlobs;
extern const std::array<std::string_view, 17> buildScriptGlobs;
extern const std::array<std::string_view, 12> proseGlobs;
extern const std::array<std::string_view, 15> docGlobs;
extern const std::array<std::string_view, 27> packageSourceGlobs;
extern const std::array<std::string_view, 18> agentGlobs;
extern const std::array<std::string_view, 29> runsByItselfGlobs;
extern const std::array<std::string_view, 20> integrityGlobs;
extern const std::array<std::string_view, 8> scheduledJobGlobs;
extern const std::array<std::string_view, 25> installSourceGlobs;
extern const std::array<std::string_view, 2> gitHookGlobs;

// The name of the synthetic member holding an image's start-up settings.
inline constexpr std::string_view kImageSettings = "(image)/settings";

// Predicates over a path; each consults its own list only, case-insensitively.
bool IsEntryPoint(std::string_view path);  // entry points, or exactly "(image)/settings"
bool isBuildScript(std::string_view path);
bool isProse(std::string_view path);  // prose and no agent instruction file
bool isDoc(std::string_view path);    // prose or docs, and no agent instruction file
bool namesASource(std::string_view path);
bool AgentInstruction(std::string_view path);
bool RunsByItself(std::string_view path);
bool IsIntegrityArtifact(std::string_view path);
bool IsScheduledJob(std::string_view path);
bool NamesAnInstallSource(std::string_view path);
bool IsGitHook(std::string_view path);
bool IsImageSettings(std::string_view path);  // exactly "(image)/settings", case kept

// A start-up step (startup/steps.cpp), building its table.
void StartupDefaultWatch();

}  // namespace ravo::inv
