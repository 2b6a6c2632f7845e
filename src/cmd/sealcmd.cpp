/*
 * Creates release seals and checks them, alone, in pairs, as a chain or against a download. Each
 * command loads and validates its files first, then hands them to the store's checks, which return
 * a list of problems. An empty list leads to an "ok" line or to the next step; any other goes to
 * alarm, which prints it and ends the process, so code after an alarm can rely on the check having
 * passed. Only seal writes files, and it does so after the existing ledger has passed its check.
 */
#include "cmd/sealcmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "store/seal.h"
#include "util/paths.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

// Every text here that came from a seal, an inventory or the command line
// reaches the terminal escaped; the lines have no colour.
std::string safe(std::string_view s) { return screenSafe(s); }

// Standard error for the lines of a seal written to standard output, so that
// the seal stands alone there.
void say(const std::string& text, bool toStderr) {
  // Standard output is flushed first, so that the seal comes before these lines when both streams
  // reach the same terminal.
  if (!toStderr) return out(text);
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// "ALARM  heading", a blank line, each problem's subject and reason, a blank
// line; then the process ends with exit code 1.
[[noreturn]] void alarm(const std::string& heading, const std::vector<compare::Finding>& problems,
                        bool toStderr = false) {
  std::string text = "ALARM  " + heading + "\n\n";
  for (const auto& p : problems) text += "  " + safe(p.Entry.Path) + "\n    " + safe(p.Reason) + "\n";
  text += "\n";
  say(text, toStderr);
  finish(1);
}

// Uppercase hex digits are refused too.
bool isDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Makes dir and its missing parents with mode 0755.
Status makeFolders(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::string part;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    part = dir.substr(0, slash);
    pos = slash + 1;
    if (part.empty()) continue;
    // EEXIST is accepted for a folder that is already there, but mkdir gives it for a plain file
    // too, hence the stat at the end.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys(errno, "mkdir", part);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::Sys(errno, "mkdir", dir);
  if (!S_ISDIR(st.st_mode)) return Error::Sys(ENOTDIR, "mkdir", dir);
  return Ok();
}

// Whether the seal written to where lies in the ledger folder itself.
bool filedIn(const std::string& where, const std::string& ledger, bool toStdout) {
  if (toStdout) return false;
  const size_t slash = where.find_last_of('/');
  // A bare file name lies in ".", and "/x.json" lies in "/", where cutting at the slash would
  // leave an empty string.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : where.substr(0, slash);
  struct stat a {}, b {};
  return ::stat(folder.c_str(), &a) == 0 && ::stat(ledger.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

// Turns "v1.2/β" into "v1.2--": the slash and the two-byte letter each become one dash. With no
// slash left, a release name cannot point into another folder. Different releases can give the
// same text, and the ledger file name puts the height in front of it.
std::string safeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    size_t n = 0;
    const uint32_t r = utf8::DecodeRune(name, &n);
    // A decoder that reports no bytes would stop the loop from advancing, so at least one is
    // consumed.
    if (n == 0) n = 1;
    const bool kept = n == 1 && ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                                 r == '-' || r == '.' || r == '_');
    out += kept ? static_cast<char>(r) : '-';
    name.remove_prefix(n);
  }
  return out;
}

std::string orNone(const std::string& text) { return text.empty() ? "none" : text; }

// Folds the target inventory and its causes into a seal linked to the last one in the ledger,
// writes it, and reports where it went. Bad arguments, unreadable inventories and a broken ledger
// all end the command before anything is written.
Status seal(std::vector<std::string> args) {
  std::string release, target, ledger, into, outPath;
  StringList causes;
  FlagSet fs("seal");
  fs.String("release", &release, "", "name or version of this release");
  fs.Path("target", &target, "", "inventory of the shipped artifact");
  fs.List("cause", &causes, "inventory that feeds the build, repeatable");
  fs.Path("ledger", &ledger, "", "folder of seals, the tool finds the previous one itself");
  fs.Path("into", &into, "", "release folder to write the seal into before packaging");
  fs.Path("out", &outPath, "", "where to write the seal, defaults to inside the ledger");
  fs.Parse(args);
  if (release.empty() || target.empty() || causes.values.empty())
    return Error("seal needs --release, --target and at least one --cause");
  if (ledger.empty()) return Error("seal needs --ledger, the folder that holds your seals");

  // The inventory of what ships is the output side of the seal; the causes loaded next are the
  // input side.
  auto output = inv::Load(target);
  if (!output) return output.error();
  std::vector<inv::Inventory> inputs;
  inputs.reserve(causes.values.size());
  for (const auto& c : causes.values) {
    auto in = inv::Load(c);
    if (!in) return in.error();
    inputs.push_back(std::move(*in));
  }
  // "--out -" gives standard output to the seal alone.
  const bool toStdout = outPath == "-";
  auto seals = store::LoadLedger(ledger);
  if (!seals) return seals.error();
  if (auto problems = store::CheckLedger(*seals); !problems.empty())
    alarm("the seal history is not intact", problems, toStdout);

  // Points into the seals vector, which must stay alive and unchanged until the last message has
  // used previous. An empty ledger gives null, and the new seal is then the first.
  const store::Seal* previous = seals->empty() ? nullptr : &seals->back();
  // The addresses are taken once inputs is complete; a later push_back could move the elements and
  // leave them dangling.
  std::vector<const inv::Inventory*> causePtrs;
  for (const auto& in : inputs) causePtrs.push_back(&in);
  const store::Seal s = store::NewSeal(release, *output, causePtrs, previous);

  std::string where = outPath;
  // The ledger folder is created only when the seal takes its default name there. Height 7 of
  // release "v2 beta" becomes "000007-v2-beta.json", and the padding makes names sort by height up
  // to six digits.
  if (where.empty()) {
    if (Status st = makeFolders(ledger); !st) return st.error();
    where = joinPath(ledger, fmt::format("{:06d}-{}.json", s.Height, safeName(s.Release)));
  }
  // where is still "-" when the seal goes to standard output.
  if (Status st = store::WriteSeal(s, where); !st) return st.error();
  // The copy for the release comes second, so an error from here on leaves the first one already
  // written.
  if (!into.empty()) {
    const std::string dir = joinPath(into, ".ravo");
    if (Status st = makeFolders(dir); !st) return st.error();
    if (Status st = store::WriteSeal(s, joinPath(dir, "seal.json")); !st) return st.error();
    say(fmt::format("seal written into {}, so every download carries a copy\n", safe(into)), toStdout);
  }
  // The newline is added after escaping, so the whole record, release name included, is escaped
  // and still ends its line.
  say(safe(fmt::format("RAVO-SEAL release={} height={} id={} prev={} files={}", s.Release, s.Height, s.ID,
                       orNone(s.Prev), s.Files)) +
          "\n",
      toStdout);
  // The ledger holds the seal only when it was written there: "--out" to
  // standard output, or to a file in another folder, leaves it as it was.
  if (!filedIn(where, ledger, toStdout)) {
    const std::string went = toStdout ? "standard output" : safe(where);
    if (previous)
      say(fmt::format("seal {} written to {}, linked to {}; nothing was written to {}\n", s.Height, went,
                      safe(previous->Release), safe(ledger)),
          toStdout);
    else
      say(fmt::format("first seal written to {}; nothing was written to {}. Keep a copy somewhere you do not "
                      "control.\n",
                      went, safe(ledger)),
          toStdout);
  } else if (previous) {
    say(fmt::format("seal {} written, linked to {}\n", s.Height, safe(previous->Release)), toStdout);
  } else {
    say(fmt::format("first seal in {}. Keep a copy somewhere you do not control.\n", safe(ledger)), toStdout);
  }
  return Ok();
}

// Reports a release whose output changed while its inputs did not. It proceeds in three steps:
// both files must have the form of a seal, neither may have been edited, and only then are the two
// compared. Inside this function compare::Finding still means the namespace, since a name before
// "::" is never looked up as a function.
Status compare(std::vector<std::string> args) {
  std::string sealPath, previousPath;
  FlagSet fs("compare");
  fs.Path("seal", &sealPath, "", "this release seal");
  fs.Path("previous", &previousPath, "", "the last release seal");
  fs.Parse(args);
  if (sealPath.empty() || previousPath.empty()) return Error("compare needs --seal and --previous");
  auto before = store::LoadSeal(previousPath);
  if (!before) return before.error();
  auto now = store::LoadSeal(sealPath);
  if (!now) return now.error();
  // What is compared must be a seal, and one nobody edited: a file without
  // digests (even "{}") would pass as inputs and output that moved together,
  // and an edited "inputs" would hide an output that changed alone.
  for (const auto& [path, s] : {std::pair{&previousPath, &*before}, std::pair{&sealPath, &*now}}) {
    if (!isDigest(s->Inputs) || !isDigest(s->Output) || !isDigest(s->ID))
      return Error(fmt::format("{} is not a release seal: its inputs, output and id must each be 64 hex digits",
                               *path));
  }
  // Each seal is passed as a list of one, so it is checked by itself and the two need not be
  // neighbours in a chain. Findings for both are joined, so one alarm shows them all.
  std::vector<compare::Finding> edited = store::VerifyChain({*before});
  for (auto& f : store::VerifyChain({*now})) edited.push_back(std::move(f));
  if (!edited.empty()) alarm(safe(before->Release) + " to " + safe(now->Release), edited);
  if (auto problems = store::CompareSeals(*before, *now); !problems.empty())
    alarm(safe(before->Release) + " to " + safe(now->Release), problems);
  out(fmt::format("ok  {} to {}: inputs and output moved together\n", safe(before->Release), safe(now->Release)));
  return Ok();
}

// Checks a chain given either as a ledger folder or as seal files. Files are kept in the order
// typed, which must be oldest first.
Status verify(std::vector<std::string> args) {
  std::string ledger;
  FlagSet fs("verify");
  fs.Path("ledger", &ledger, "", "folder of seals to walk");
  fs.Words(SIZE_MAX, "seal files, oldest first");
  std::vector<std::string> files = fs.Parse(args);
  // Seal files named beside --ledger would go unread while the answer says
  // "ok": the two ways of naming the chain are one choice.
  if (!ledger.empty() && !files.empty())
    return fs.Refuse(fmt::format("verify walks {} or the seal files given, not both, and it was given {} too",
                                 fs.typed("ledger"), utf8::Quoted(files.front())));
  std::vector<store::Seal> seals;
  if (!ledger.empty()) {
    auto loaded = store::LoadLedger(ledger);
    if (!loaded) return loaded.error();
    // An empty ledger is refused, because "ok" would then speak for no seals at all and front()
    // and back() below need at least one.
    if (loaded->empty()) return Error(ledger + " holds no seals");
    seals = std::move(*loaded);
  } else {
    // A single file has no link to check, so two are the minimum here, while a ledger holding one
    // seal is accepted.
    if (files.size() < 2) return Error("verify needs --ledger, or two or more seal files oldest first");
    for (const auto& f : files) {
      auto s = store::LoadSeal(f);
      if (!s) return s.error();
      seals.push_back(std::move(*s));
    }
  }
  if (auto problems = store::CheckLedger(seals); !problems.empty()) alarm("the seal history was rewritten", problems);
  out(fmt::format("ok  chain of {} seals is intact, {} to {}\n", seals.size(), safe(seals.front().Release),
                  safe(seals.back().Release)));
  return Ok();
}

// Walks the download, takes the seal found inside it and checks one against the other, together
// with the seals the user kept, if any.
Status audit(std::vector<std::string> args) {
  std::string artifact, ledger;
  FlagSet fs("audit");
  fs.Path("artifact", &artifact, "", "the release you downloaded, a file or a folder");
  fs.Path("ledger", &ledger, "", "seals you kept from earlier releases, optional but stronger");
  fs.Parse(args);
  if (artifact.empty()) return Error("audit needs --artifact");
  walk::Options opts;
  // Archives are opened up, so the walk covers the files inside a packaged release.
  opts.Unpack = true;
  opts.Budget = walkBudget();
  auto download = walk::Walk("download", artifact, opts);
  if (!download) return download.error();
  // An artifact without files is an error, not a match.
  if (download->Entries.empty()) return Error(artifact + " holds no files");
  auto shipped = store::EmbeddedSeal(artifact);
  if (!shipped) return shipped.error();
  // Three outcomes are kept apart: a seal that could not be read is an error, a missing one ends
  // with exit code 1 here, and a seal goes on. finish does not return, so the dereference below is
  // reached only with a seal.
  if (!*shipped) {
    out(fmt::format("no seal shipped with {}, so there is nothing to check it against\n", safe(artifact)));
    finish(1);
  }
  // Stays empty without a ledger. The final message depends on it, so the chain is claimed only
  // when there were seals to check against.
  std::vector<store::Seal> kept;
  if (!ledger.empty()) {
    auto loaded = store::LoadLedger(ledger);
    if (!loaded) return loaded.error();
    kept = std::move(*loaded);
  }
  const store::Seal& s = **shipped;
  if (auto problems = store::Audit(*download, s, kept); !problems.empty()) alarm(safe(s.Release), problems);
  if (!kept.empty()) {
    out(fmt::format("ok  {} matches its seal, and the seal follows the {} you kept\n", safe(s.Release), kept.size()));
  } else {
    out(fmt::format("ok  {} matches the seal shipped with it\n", safe(s.Release)));
    out("    keep this seal. Next release, pass --ledger to check the chain too.\n");
  }
  return Ok();
}

}  // namespace ravo::cmd
