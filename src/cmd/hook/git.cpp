// `hook git`: one marked block in each of four git hooks, so that every
// commit, merge and branch switch runs `hook check` on the work tree. The
// block goes where git runs hooks (a linked worktree shares its repository's
// hooks folder), never into a hook it would break, and comes back out byte
// for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/hook/hook.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "detect/gitconfig.h"
#include "store/record.h"
#include "util/file.h"
#include "util/paths.h"

namespace ravo::cmd {

namespace {

// Hook files and the small files git keeps beside them.
constexpr int64_t kMaxHookFile = int64_t{16} << 20;
// Caps the reads of a ".git" file and a "commondir" file at 65536 bytes. Config files and hook
// files are read under their own, larger limits.
constexpr int64_t kMaxSmallFile = 64 << 10;

// The names hookGit checks before it writes anything. They must match the names gitHooks returns,
// because a hook listed only there would be written without passing hookFileRefusal first.
const char* kHookNames[] = {"pre-commit", "post-commit", "post-merge", "post-checkout"};

// The result is a view into the caller's text, so that text has to outlive it. Text made up of
// blanks alone gives an empty view.
std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}


// stat follows links, so a link to a folder counts as a folder.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with links resolved: whole when it exists, else its folder (a
// hooks folder git has not made yet), else made absolute.
std::string canonical(const std::string& p) {
  // realpath allocates its answer when given a null buffer, so the text is copied out and the
  // buffer freed here.
  auto real = [](const std::string& q) -> std::optional<std::string> {
    char* r = ::realpath(q.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string s = r;
    std::free(r);
    return s;
  };
  if (auto r = real(p)) return *r;
  auto abs = store::Absolute(p);
  if (!abs) return p;
  // For a missing /r/.git/hooks the folder /r/.git is resolved and "/hooks" put back on. A path
  // directly under the root has its last slash at 0 and is returned in its absolute form instead.
  const size_t slash = abs->rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = real(abs->substr(0, slash))) return *r + abs->substr(slash);
  }
  return *abs;
}

// An unset variable and one set to nothing look the same to the callers, which test only for
// empty.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The interpreter a "#!" line names: its program, or the program env runs.
std::string interpreterOf(std::string_view firstLine) {
  // The caller must already have seen "#!" at the start: substr(2) throws on a line shorter than
  // two characters.
  std::string_view rest = trimView(firstLine.substr(2));
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    size_t e = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    // Trimming again after each word swallows runs of blanks, so no empty word is stored.
    rest = trimView(rest.substr(e));
  }
  if (words.empty()) return "";
  auto base = [](std::string_view w) {
    size_t s = w.rfind('/');
    return std::string(s == std::string_view::npos ? w : w.substr(s + 1));
  };
  std::string prog = base(words[0]);
  // The real interpreter is an argument here. "#!/usr/bin/env -S bash -e" splits into four words;
  // "-S" is skipped as an option and "bash" is the answer. Words holding "=" are skipped as
  // variable settings for env.
  if (prog == "env" || prog == "busybox") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].empty() || words[i][0] == '-' || words[i].find('=') != std::string_view::npos) continue;
      return base(words[i]);
    }
    // With no program after it, "env" itself is returned, which isShell does not accept, so the
    // hook is refused.
    return prog;
  }
  return prog;
}

// The whole name has to match, so a versioned name such as "bash5" is not taken for a shell.
bool isShell(const std::string& prog) {
  static const char* kShells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh", "yash", "posh"};
  for (const char* s : kShells)
    if (prog == s) return true;
  return false;
}

// git's own answer to where it runs this repository's hooks, and the scope
// that set core.hooksPath; none when git cannot be asked.
struct GitAnswer {
  std::string hooks;
  std::string source;
};
std::optional<GitAnswer> askGit() {
  RunOptions opt;
  opt.keepErrorsApart = true;
  CmdResult r = runCmd("git", {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}, opt);
  // An answer with a line break in it is not taken as a single path. The caller treats none as no
  // objection and relies on the config files it has read itself.
  if (!r.ok() || r.output.empty() || r.output.find('\n') != std::string::npos) return std::nullopt;
  GitAnswer a;
  a.hooks = r.output;
  CmdResult scope = runCmd("git", {"config", "--show-scope", "--get", "core.hooksPath"}, opt);
  // With --show-scope git prints the scope, a tab, then the value: "local\t/x/hooks" gives
  // "local". If this second call fails, only the wording of the source is lost; the folder found
  // above still stands.
  std::string word = scope.ok() ? scope.output.substr(0, scope.output.find('\t')) : std::string();
  if (word == "system") a.source = "the machine's git config";
  else if (word == "global") a.source = "your git config";
  else if (word == "local") a.source = "this repository's git config";
  else if (word == "worktree") a.source = "this worktree's git config";
  else if (word == "command") a.source = "git's settings from the environment";
  else a.source = "git's configuration";
  return a;
}

// The suggested --into works because hookGit looks for an override only when no folder was given.
Error hooksPathRefusal(const std::string& path, const std::string& source, const std::string& ours) {
  const std::string p = screenSafe(path);
  return ownLines(fmt::format(
      "git reads this repository's hooks from {}, set in {},\nso anything written to {} would never run.\n"
      "Put them where git looks with: ravo hook git --into {}",
      p, source, screenSafe(ours), p));
}

}  // namespace

std::vector<gitHook> gitHooks(const std::string& tool, const std::string& report) {
  auto command = [&](const std::string& label, bool record) {
    // The closing "|| true" makes the line succeed whatever the check returns. In pre-commit a
    // failing exit status would make git abandon the commit. Both the tool path and the label are
    // quoted, since git hands this line to a shell.
    std::string c = shQuote(tool) + " hook check --budget " + budgetWords(walkBudget()) + " --dir . --label " +
                    shQuote(label);
    if (record) c += " --record";
    if (!report.empty()) c += " --report " + shQuote(report);
    return c + " || true";
  };
  return {
      {"pre-commit",
       {"# What this working tree can do that the last commit could not.",
        "# It reports and never records: the change being reported must not",
        "# become the copy the next commit is compared against.", command("what you are about to commit", false)}},
      {"post-commit",
       {"# The commit went ahead, so this becomes the copy to compare against.",
        "# It reports first. Somebody who replaced the pre-commit hook stopped",
        "# the check before the commit, and this is the last chance to say so",
        "# before what they planted is recorded as trusted.", command("what the commit left behind", true)}},
      {"post-merge",
       {"# A merge brings in code somebody else wrote. Report it, then record it.",
        command("what the merge brought in", true)}},
      {"post-checkout",
       {"# Branch switches only. A single-file checkout passes 0 here.",
        // Only our line waits for a branch switch: the hook's other lines
        // still run on every checkout.
        "if [ \"$3\" = \"1\" ]; then " + command("what this branch has that the last one did not", true) + "; fi"}},
  };
}

Result<std::string> gitDir() {
  struct stat st {};
  if (::stat(".git", &st) != 0)
    return Error::Wrap("this is not the top of a git repository", Error::Sys(errno, "stat", ".git"));
  // An ordinary repository gives the relative ".git", so later paths built from it depend on the
  // working folder staying the same.
  if (S_ISDIR(st.st_mode)) return std::string(".git");
  auto text = ReadFileFollow(".git", kMaxSmallFile);
  if (!text) return text.error();
  std::string_view t = trimView(*text);
  // In a linked worktree ".git" is a file such as "gitdir: /r/.git/worktrees/w". The seven
  // characters of the prefix are cut off and the rest trimmed. A relative path there resolves
  // against the working folder, which is also the folder holding the file.
  if (t.substr(0, 7) != "gitdir:") return Error(".git is a file and does not name a git folder");
  std::string dir(trimView(t.substr(7)));
  if (!isDir(dir)) return Error(".git points at " + dir + ", which is not there");
  return dir;
}

// From /r/.git/worktrees/w, a "commondir" of "../.." leads to /r/.git. A missing, unreadable or
// empty file, or one naming no folder, falls back to the git folder passed in.
std::string gitCommonDir(const std::string& gitDir) {
  auto text = ReadFileFollow(joinPath(gitDir, "commondir"), kMaxSmallFile);
  if (!text) return gitDir;
  std::string c(trimView(*text));
  if (c.empty()) return gitDir;
  std::string dir = cleanPath(c[0] == '/' ? c : joinPath(gitDir, c));
  return isDir(dir) ? dir : gitDir;
}

// Order matters: sources run from weakest to strongest, machine, then user, then repository, and
// hooksPathOverride lets the last one that sets a value win. A new source has to go in at its
// rank.
std::vector<gitConfigSource> gitConfigFiles(const std::string& gitDir) {
  std::vector<gitConfigSource> out;
  const std::string machine = "the machine's git config", yours = "your git config";
  // As in git, this variable replaces the machine-wide file instead of adding to it;
  // GIT_CONFIG_GLOBAL below does the same for both of the user's files.
  if (std::string s = envOr("GIT_CONFIG_SYSTEM"); !s.empty()) {
    out.push_back({machine, s});
  } else {
    out.push_back({machine, "/usr/local/etc/gitconfig"});
    out.push_back({machine, "/etc/gitconfig"});
  }
  // git itself finds these through $HOME, so they are read from there.
  std::string home = envOr("HOME");
  if (home.empty()) home = store::HomeDir();
  if (std::string g = envOr("GIT_CONFIG_GLOBAL"); !g.empty()) {
    out.push_back({yours, g});
  } else {
    // XDG_CONFIG_HOME stands in for ~/.config only. ~/.gitconfig is still added after it, so its
    // value overrides the one in git/config.
    if (std::string x = envOr("XDG_CONFIG_HOME"); !x.empty()) {
      out.push_back({yours, joinPath(x, "git/config")});
    } else if (!home.empty()) {
      out.push_back({yours, joinPath(home, ".config/git/config")});
    }
    if (!home.empty()) out.push_back({yours, joinPath(home, ".gitconfig")});
  }
  out.push_back({"this repository's git config", joinPath(gitCommonDir(gitDir), "config")});
  return out;
}

// A file that cannot be read and a file without the setting both give "", so the many config files
// that do not exist need no special handling.
std::string coreHooksPath(const std::string& file) {
  auto text = ReadFileFollow(file, int64_t{64} << 20);
  if (!text) return "";
  // Read as git reads it, as the walk reads it for the same setting.
  return detect::gitHooksPath(*text).value_or("");
}

std::optional<std::pair<std::string, std::string>> hooksPathOverride(const std::string& gitDir) {
  std::optional<std::pair<std::string, std::string>> found;
  // No early exit: each later hit replaces the earlier one. With /a in ~/.gitconfig and /b in the
  // repository's config, the result is /b and "this repository's git config".
  for (const gitConfigSource& src : gitConfigFiles(gitDir)) {
    if (std::string v = coreHooksPath(src.file); !v.empty()) found = std::make_pair(v, src.name);
  }
  return found;
}

std::pair<std::string, bool> stripBlock(std::string_view text) {
  size_t b = text.find(kBlockBegin);
  if (b == std::string_view::npos) return {std::string(text), false};
  // The end marker is searched for only after the begin marker. Without one the text is returned
  // untouched, since there is no telling where the user's own lines resume.
  size_t e = text.find(kBlockEnd, b + kBlockBegin.size());
  if (e == std::string_view::npos) return {std::string(text), false};
  size_t after = e + kBlockEnd.size();
  // insertBlock ends the block with a line break, so that one goes too; otherwise each removal
  // would leave a blank line behind.
  if (after < text.size() && text[after] == '\n') ++after;
  return {std::string(text.substr(0, b)) + std::string(text.substr(after)), true};
}

std::string insertBlock(std::string_view text, const std::vector<std::string>& lines) {
  std::string block = std::string(kBlockBegin) + "\n";
  for (const std::string& l : lines) block += l + "\n";
  block += std::string(kBlockEnd) + "\n";
  // A "#!" line works only as the first line of a file, so the block goes right below it, and
  // otherwise at the very top. Being ahead of the user's lines, it still runs when their script
  // exits early.
  if (text.substr(0, 2) != "#!") return block + std::string(text);
  size_t nl = text.find('\n');
  // A lone "#!/bin/sh" without a line break gets one first, or the begin marker would run into the
  // interpreter line.
  if (nl == std::string_view::npos) return std::string(text) + "\n" + block;
  return std::string(text.substr(0, nl + 1)) + block + std::string(text.substr(nl + 1));
}

std::optional<std::string> hookFileRefusal(const std::string& path, bool remove) {
  struct stat st {};
  // lstat looks at the link itself, which stat would hide. A missing hook is no obstacle, since
  // writeGitHook creates it.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string shown = screenSafe(path);
  if (S_ISLNK(st.st_mode)) {
    // On removal a link matters only if the file behind it holds a complete block.
    if (remove) {
      auto text = ReadFileFollow(path, kMaxHookFile);
      if (!text || !stripBlock(*text).second) return std::nullopt;
    }
    return shown + " is a symbolic link, and hooks are written whole, which would put a file in the link's place; "
                   "nothing was written";
  }
  if (!S_ISREG(st.st_mode)) return shown + " is not a regular file; nothing was written";
  // Taking lines out needs neither an execute bit nor a shell, so those checks apply to installing
  // alone.
  if (remove) return std::nullopt;
  if ((st.st_mode & 0111) == 0)
    return shown + " is not executable, so git does not run it; it was left as it is and nothing was written. "
                   "Make it executable or move it aside, then run this again";
  auto text = ReadFileNoFollow(path, kMaxHookFile);
  if (!text) return std::nullopt;  // writeGitHook reports the read failure
  std::string_view t = *text;
  if (t.substr(0, 2) != "#!") return std::nullopt;
  std::string_view first = t.substr(0, t.find('\n'));
  // A bare "#!" names no program; prog is then empty, the hook is refused, and the message shows
  // the line itself.
  std::string prog = interpreterOf(first);
  if (isShell(prog)) return std::nullopt;
  return shown + " runs with " + screenSafe(prog.empty() ? std::string(first) : prog) +
         ", not a shell, so shell lines cannot go into it; nothing was written. Call 'ravo hook check' from it "
         "yourself, or move it aside and run this again";
}

// False means the file was left as it was, which hookGit uses to list only the hooks it really
// changed. New hooks get mode 0755, and existing ones keep their own mode.
Result<bool> writeGitHook(const std::string& folder, const std::string& name, const std::vector<std::string>& lines,
                          bool remove) {
  const std::string path = joinPath(folder, name);
  WriteOptions wo;
  wo.mode = 0755;
  wo.keepExistingMode = true;
  auto text = ReadFileNoFollow(path, kMaxHookFile);
  if (!text) {
    // Only a missing file counts as no hook. Any other read failure is returned, so an unreadable
    // hook is never replaced by a fresh one.
    if (!IsNotExist(text.error())) return text.error();
    if (remove) return false;
    if (Status st = WriteFileAtomic(path, insertBlock("#!/bin/sh\n", lines), wo); !st) return st.error();
    return true;
  }
  auto [stripped, found] = stripBlock(*text);
  if (remove) {
    if (!found) return false;
    std::string_view rest = trimView(stripped);
    // Once the block is out, a file holding just "#!/bin/sh" and blanks does nothing, so it is
    // deleted. "#!/bin/sh -e" leaves "-e" and the file is kept.
    if (rest.substr(0, 9) == "#!/bin/sh") rest = trimView(rest.substr(9));
    if (rest.empty()) {
      if (::unlink(path.c_str()) != 0) return Error::Sys(errno, "remove", path);
      return true;
    }
    if (Status st = WriteFileAtomic(path, stripped, wo); !st) return st.error();
    return true;
  }
  // The old block comes out before the new one goes in, so running again with another report path
  // or budget replaces the block instead of stacking a second.
  std::string result = insertBlock(found ? stripped : *text, lines);
  if (result == *text) return false;
  if (Status st = WriteFileAtomic(path, result, wo); !st) return st.error();
  return true;
}

Status hookGit(bool remove, const std::string& into, const std::string& report) {
  auto gd = gitDir();
  if (!gd) return gd.error();
  auto tool = toolPath();
  if (!tool) return Error::Wrap("cannot find where this program lives", tool.error());

  const std::string common = gitCommonDir(*gd);
  std::string hooks = into;
  if (hooks.empty()) {
    const std::string ours = joinPath(common, "hooks");
    // The config files are read first because that needs no git program; askGit then catches what
    // they miss, such as an included file.
    if (auto over = hooksPathOverride(*gd)) return hooksPathRefusal(over->first, over->second, ours);
    // git resolves includes, scopes and the environment itself: where it
    // says it runs hooks is where they must go.
    if (auto git = askGit(); git && canonical(git->hooks) != canonical(ours))
      return hooksPathRefusal(git->hooks, git->source, ours);
    hooks = ours;
  }
  // A page no hook could ever write is refused before any hook is.
  if (!remove && !report.empty())
    if (Status page = checkReportPage(report, true); !page) return page.error();
  if (Status st = store::MakeDirs(hooks, 0755); !st) return st.error();

  // A user's hook is never broken: check all four before writing any.
  for (const char* name : kHookNames) {
    if (auto why = hookFileRefusal(joinPath(hooks, name), remove)) return Error(*why);
  }
  std::vector<std::string> changed;
  // Each hook is written on its own and nothing is rolled back if a later one fails. Running again
  // is harmless, as hooks already done compare equal and are skipped.
  for (const gitHook& h : gitHooks(*tool, report)) {
    auto c = writeGitHook(hooks, h.Name, h.Body, remove);
    if (!c) return c.error();
    if (*c) changed.push_back(h.Name);
  }
  if (changed.empty()) {
    out(remove ? "no ravo git hooks to remove\n" : "the ravo git hooks are already in place\n");
    return Ok();
  }
  if (remove) {
    std::string names;
    for (const std::string& n : changed) names += (names.empty() ? "" : ", ") + n;
    out("removed the ravo lines from " + names + "\n");
    return Ok();
  }
  std::string msg = fmt::format("wrote the ravo lines into {} {} in {}:\n", changed.size(),
                                changed.size() == 1 ? "hook" : "hooks", screenSafe(hooks));
  for (const std::string& n : changed) msg += "  " + n + "\n";
  if (!report.empty()) msg += "\nevery one of them rewrites the page at " + screenSafe(report) + "\n";
  out(msg);
  // Gives the first commit a baseline to compare with. The "." must match the "--dir ." in the
  // hook lines, since the baseline's key is made from the working folder and this argument. If it
  // fails, the error is returned with the hooks already in place.
  if (Status st = hookSnapshot({"--dir", "."}); !st) return st;
  std::string tail =
      "\n"
      "every commit now reports what this tree can do that the last commit could\n"
      "not, and every merge reports what it brought in. Neither one is ever\n"
      "blocked. Remove it any time with 'ravo hook git --remove'.\n";
  if (!into.empty())
    tail += "\n" + amber("one thing:") +
            " this folder is shared, so these run for every repository that\npoints at it, not only this one.\n";
  out(tail);
  return Ok();
}

}  // namespace ravo::cmd
