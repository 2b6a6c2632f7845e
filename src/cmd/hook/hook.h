// `hook`: the check at the risky moment instead of on a clock. `hook
// snapshot` records a folder's baseline just before something changes it,
// `hook check` compares the folder with that baseline just after and reports
// (never blocking what triggered it), `hook npm` puts the pair into a
// project's package.json, and `hook git` writes marked blocks into four git
// hooks.
//
// Baselines: one inventory file per checked folder, ~/.ravo/hooks/KEY.json,
// KEY the first 6 bytes (12 hex digits) of the SHA-256 of the working folder,
// a NUL byte and the cleaned folder argument.
//
// npm scripts, joined to the project's own by " && " (ours after theirs):
//   preinstall   'TOOL' hook snapshot --budget B || true
//   postinstall  'TOOL' hook check --budget B --record || true
// Following another command, ours stands in braces, "{ ... || true; }", so
// that the " || true" never hides the failure of the project's own script.
//
// git hooks: the lines between "# >>> ravo >>>" and "# <<< ravo <<<" in
// pre-commit, post-commit, post-merge and post-checkout.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/decide/decide.h"
#include "inv/inventory.h"
#include "util/jsonparse.h"
#include "util/result.h"

namespace ravo::cmd {

Status hookCmd(std::vector<std::string> args);

// ---- baselines, hook snapshot, hook check ----

// ~/.ravo/hooks, created (0755) with its parents; "cannot find a home
// folder: %w" without one.
Result<std::string> hookStateDir();
// The 12-digit key of a folder argument from this working folder.
Result<std::string> hookKey(const std::string& dir);
// The baseline file of a folder argument.
Result<std::string> hookStatePath(const std::string& dir);

// `hook snapshot [--dir D]`. Run as npm's preinstall it keeps a baseline
// that is already there, so each install is compared with what the last
// one left whatever order npm runs the scripts in. With none kept it takes
// the tree only under npm before 7: later npm runs the preinstall after
// node_modules is filled (an installer it does not know is taken to do the
// same), and the postinstall check then compares nothing and records.
Status hookSnapshot(std::vector<std::string> args);

// The decision and the new walk of dir against its baseline; both absent
// when the folder holds no file. A baseline never kept is the error "no
// baseline was kept"; one that does not read, or a walk that fails, is
// wrapped in what could not be read. A
// coverage file that could not be written leaves the decision standing and
// is carried beside it, so that what the check found is still reported.
struct HookComparison {
  std::optional<Decision> decision;
  std::optional<inv::Inventory> current;
  Status coverage;
};
Result<HookComparison> hookCompare(const std::string& dir, const std::string& report);

// The report page's path relative to dir when it lies inside it, else "".
std::string hookReportRel(const std::string& dir, const std::string& report);

// `hook check [--dir D] [--label L] [--json|--sarif] [--record] [--report F]`:
// ends with no error once its options are valid, whatever it finds or fails
// to compare; only a coverage file (--coverage-out) that could not be written
// is returned, after the report is out. A check that compares nothing says
// why in one line on standard error, and with --json or --sarif writes a
// document that says so (a record with "compared": false and "why"; a log
// whose execution did not succeed).
Status hookCheck(std::vector<std::string> args);

// ---- npm ----

struct npmScript {
  std::string Name;
  std::string Body;
};

// The older single commands hook npm also removes, by script name.
const std::vector<std::pair<std::string, std::string>>& olderNpmHooks();

// The two scripts for this tool's path and the process's walk budget.
Result<std::vector<npmScript>> npmScripts();
// The same for a given tool path and budget in words.
std::vector<npmScript> npmScriptsFor(const std::string& tool, const std::string& budgetWords);

// The script text without every step of the "&&" chain that is the command,
// optionally followed by " --budget VALUE" (a value parseBudget takes),
// " --record" and " || true"; a step in braces after " && " included.
std::string stripNpmHook(std::string_view script, std::string_view command);

// The script text with our step added after what is already there.
std::string joinNpmHook(std::string_view rest, std::string_view step);

// A "scripts" object being edited: a value kept as it was read, or a new text.
using npmScriptValue = std::variant<json::Raw, std::string>;
using npmScriptMap = std::map<std::string, npmScriptValue>;

// package.json re-encoded as the hook writes it: members of every object in
// byte order of their names (a repeated name keeps its last value), numbers
// read as doubles and written in their shortest form, two-space indent and a
// final line break. scripts, when given, is written as the "scripts" member.
// The text must be a JSON object; nesting of any depth is read without
// recursion.
Result<std::string> encodePackageJSON(std::string_view text, const npmScriptMap* scripts);

// `hook npm [--remove]` in the working folder.
Status hookNpm(bool remove);
// The same for a given tool path (tests).
Status hookNpmWith(bool remove, const std::vector<npmScript>& scripts);

// ---- git ----

struct gitHook {
  std::string Name;
  std::vector<std::string> Body;
};

inline constexpr std::string_view kBlockBegin = "# >>> ravo >>>";
inline constexpr std::string_view kBlockEnd = "# <<< ravo <<<";

// `hook git`: remove, --into folder, absolute report path (each may be empty).
Status hookGit(bool remove, const std::string& into, const std::string& report);

// The four hooks for a tool path and report path (may be empty), with the
// process's walk budget.
std::vector<gitHook> gitHooks(const std::string& tool, const std::string& report);

// The git folder of the working folder (".git", or what a ".git" file names).
Result<std::string> gitDir();
// The folder a linked worktree shares hooks and config with (its
// "commondir"), else the git folder itself.
std::string gitCommonDir(const std::string& gitDir);

struct gitConfigSource {
  std::string name;
  std::string file;
};
std::vector<gitConfigSource> gitConfigFiles(const std::string& gitDir);
// The core.hooksPath a config file sets, or "".
std::string coreHooksPath(const std::string& file);
// The hooks path in force and the name of its source, or none.
std::optional<std::pair<std::string, std::string>> hooksPathOverride(const std::string& gitDir);

// The text without its first block, and whether there was one.
std::pair<std::string, bool> stripBlock(std::string_view text);
// The text with the block of these lines placed (after a "#!" line).
std::string insertBlock(std::string_view text, const std::vector<std::string>& lines);

// Writes or takes out the block of one hook; whether the file changed.
Result<bool> writeGitHook(const std::string& folder, const std::string& name, const std::vector<std::string>& lines,
                          bool remove);

// Why a user's hook file cannot take our block (another interpreter, no
// execute bit, a link), or none.
std::optional<std::string> hookFileRefusal(const std::string& path, bool remove);

}  // namespace ravo::cmd
