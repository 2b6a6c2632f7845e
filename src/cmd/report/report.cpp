/*
 * Prints a comparison's terminal report: a verdict, the files and notes behind it, then the
 * coverage summary. printReport drives this and picks the first case that fits, with headline and
 * goneNote filling in the sentence and reasons explaining each loud file. The note functions cover
 * what belongs to no single loud file, such as unread changes and folders that held something for
 * a while. The decision is only read here, and the per-file facts are looked up by entry. reasons
 * returns raw sentences because the JSON record uses them as well; they are escaped only when
 * printed.
 */
#include "cmd/report/report.h"

#include <algorithm>
#include <cctype>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/report/coverageux.h"
#include "inv/glob.h"
#include "util/timefmt.h"

namespace ravo::cmd {
namespace {

constexpr size_t kWrapWidth = 72;
// Applies to each list of names in the notes: 13 entries print ten lines and then "and 3 more".
constexpr size_t kListMax = 10;

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Two spaces before every line of a wrapped note text.
void wrapped(std::string_view text) { out("  " + wrap(text, kWrapWidth, "  ") + "\n"); }

// The path without a leading display root and "/" when it begins so and is longer.
std::string shownUnder(const std::string& dispRoot, const std::string& path) {
  // Requires a slash right after the root and something behind it. With root "/srv/app",
  // "/srv/app/bin/x" becomes "bin/x", while "/srv/app/" and "/srv/application/x" stay whole.
  if (!dispRoot.empty() && path.size() > dispRoot.size() + 1 && path.compare(0, dispRoot.size(), dispRoot) == 0 &&
      path[dispRoot.size()] == '/')
    return path.substr(dispRoot.size() + 1);
  return path;
}

// The container a member came from, as a path on disk (its first label part).
std::string containerPath(const std::string& archive) {
  // For a nested label such as "a.zip :: b.tar" only "a.zip" exists on disk, so the first
  // separator is the one to cut at.
  auto cut = archive.find(" :: ");
  return cut == std::string::npos ? archive : archive.substr(0, cut);
}

// The first line of a file whose content was not read. A note that itself
// says what was and was not checked is its own sentence; any other follows
// "Nothing inside was checked: ".
std::string notReadLine(const std::string& word, const std::string& note) {
  // The note is raised to a capital only where it opens a sentence; after the colon it keeps its
  // own case.
  if (inv::NoteSaysWhatWasChecked(note)) return word + ". " + upperFirst(note) + ".";
  return word + ". Nothing inside was checked: " + note + ".";
}

void printItem(const std::string& onDisk, const std::string& shown, std::vector<std::string> lines,
               const std::string& root) {
  // Reasons can carry names taken from the files compared, so they are escaped at this last step
  // before the terminal. The caller's list is unaffected, as the lines were passed by value.
  for (auto& l : lines) l = screenSafe(l);
  itemOwned(onDisk, shown, std::move(lines), root);
}

std::string filesWord(int64_t n) { return std::string(plural(n, "file", "files")); }

std::string camePath(const journal::Gone& g) {
  // An empty folder and "." both mean the top level, where the name alone is shown.
  if (g.Dir.empty() || g.Dir == ".") return g.Name;
  return g.Dir + "/" + g.Name;
}

// "15:04 on 2 Jan" in local time.
std::string clockText(const Time& t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = ToCivil(t.Local());
  // Months count from 1, hence the minus one: month 1 picks "Jan". The remainder keeps the index
  // from running past the table.
  return fmt::format("{:02d}:{:02d} on {} {}", c.hour, c.minute, c.day, kMonths[(c.month - 1) % 12]);
}

}  // namespace

std::string upperFirst(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which a non-ASCII first byte can
  // be.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Returns a tail to be placed just before the verdict's full stop, so it brings its own leading
// punctuation and is empty when there is nothing to add.
std::string goneNote(const Decision& d) {
  // When nothing pairs, every file is new and every earlier one gone: said
  // with the scan line's own numbers.
  if (d.paths.nonePaired) {
    return fmt::format("; nothing pairs with the old version: {} {} new, {} {} gone", d.paths.added,
                       filesWord(d.paths.added), d.paths.removed, filesWord(d.paths.removed));
  }
  // A container compared alone is no file: its members are counted.
  const auto n = static_cast<int64_t>(
      std::count_if(d.Gone.begin(), d.Gone.end(), [](const compare::Gone& g) { return !g.Entry.Container; }));
  // Containers were left out of the count, so this can be zero although the list of gone entries
  // is not empty.
  if (n == 0) return "";
  return fmt::format(", {} {} gone", n, filesWord(n));
}

std::string someHosts(const std::vector<std::string>& hosts) {
  // Five hosts are shown in full; seven give the first five and "and 2 more".
  if (hosts.size() <= 5) return joinWith(hosts, ", ");
  std::vector<std::string> first(hosts.begin(), hosts.begin() + 5);
  return joinWith(first, ", ") + fmt::format(" and {} more", hosts.size() - 5);
}

// Each loud finding is counted once, as an image setting, a file that can do more, or a file worth
// reading. The result has no full stop, because the callers append goneNote or more text.
std::string headline(const Decision& d) {
  int64_t more = 0, worth = 0;
  bool image = false;
  for (const auto& f : d.LookHere) {
    // This entry stands for an image's start-up settings and not for a file, so it gets its own
    // clause and stays out of both file counts.
    if (f.Entry.Path == "(image)/settings") image = true;
    else if (d.canDoMore(f)) ++more;
    else ++worth;
  }
  std::vector<std::string> parts;
  if (more > 0) parts.push_back(fmt::format("{} {} can now do things the old version could not", more, filesWord(more)));
  if (worth > 0)
    parts.push_back(fmt::format("{} {} changed and {} reading", worth, filesWord(worth), worth == 1 ? "is worth" : "are worth"));
  if (image) parts.push_back("this image starts up differently");
  // Reached when there are no loud findings; callers that test the list first do not see this
  // text.
  if (parts.empty()) return "Something changed";
  if (parts.size() == 1) return parts[0];
  std::string out;
  // Commas go between all parts but the last, which is joined with ", and ". Three parts read "A,
  // B, and C" and two read "A, and B".
  for (size_t i = 0; i + 1 < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ", and " + parts.back();
}

// Builds the sentences in a fixed order: a label with the most telling fact about the file, then
// what it gained, then separate evidence such as added code, a lost signature, hosts, modes and
// links. Several of these can apply at once, and each adds its own line.
std::vector<std::string> reasons(const Decision& d, const compare::Finding& f) {
  const auto& e = f.Entry;
  const bool isNew = d.arrived(f);
  // The JSON record strips exactly "NEW FILE." and "CHANGED." from the front of the first
  // sentence, so a change of wording here has to be made there too.
  const std::string word = isNew ? "NEW FILE" : "CHANGED";
  const auto& gained = d.listAt(d.gained, e);
  std::vector<std::string> lines;

  // The first match wins, so the order is a ranking. Sealed and unreadable files come before the
  // git hook and install cases, so for those files the line says first what could not be checked.
  if (e.Path == "(image)/settings") lines.push_back("What this image runs on start-up.");
  else if (inv::AgentInstruction(e.Path)) lines.push_back(word + ". An AI assistant reads this file and obeys it.");
  else if (!e.Sealed.empty()) lines.push_back(notReadLine(word, e.Sealed));
  else if (d.unreadable(f) && gained.empty() && d.parsed(f)) {
    // What it names, none of it news (a web address alone), is still said:
    // the profile of the same file lists it.
    std::string named = explain(e.Caps);
    // Some capabilities have no phrase to explain them. Their raw names are listed then, so the
    // line does not claim that the program names none.
    if (named.empty() && !e.Caps.empty()) named = "names " + joinWith(e.Caps, ", ");
    lines.push_back(word + (named.empty() ? ". A new program. It was read, and nothing in it names a capability."
                                          : ". A new program. It was read, and it " + named + "."));
  }
  else if (d.unreadable(f) && gained.empty()) lines.push_back(word + ". These bytes are unreadable. Nothing inside was checked.");
  else if (inv::IsGitHook(e.Path)) lines.push_back(word + ". git runs this on every commit, merge or checkout.");
  else if (isNew && inv::RunsByItself(e.Path)) lines.push_back(word + ". Runs during an install or a build.");
  else lines.push_back(word + ".");

  const std::string clause = explain(gained);
  // Skipped for sealed files, whose first line already speaks about content that was not read.
  if (!clause.empty() && e.Sealed.empty()) {
    auto it = d.arrivedWith.find(compare::keyOf(e));
    // A missing key counts as false, which selects the "did not before" wording.
    const bool arrivedWith = it != d.arrivedWith.end() && it->second;
    lines.push_back(arrivedWith ? "It " + clause + "." : "It now " + clause + ". It did not before.");
  }

  if (auto it = d.spliced.find(compare::keyOf(e)); it != d.spliced.end()) {
    std::string s = "Code was slipped into this packed file, and the rest of it was left untouched.";
    // Describes the added code alone, from the capabilities and hosts recorded for the splice and
    // not from those of the whole file.
    const std::string what = explain(it->second.Caps);
    if (!what.empty()) s += " The added code " + what + ".";
    if (!it->second.Hosts.empty()) s += " It reaches " + joinWith(it->second.Hosts, ", ") + ".";
    lines.push_back(s);
  }

  if (d.lostSignature(f)) lines.push_back("It was signed before, and it is not now.");

  const auto& newDests = d.listAt(d.newDests, e);
  // New destinations are listed in full. The shorter line is only for a new file without any, and
  // only if its capabilities include reaching out; otherwise addresses that merely occur in it
  // would read as contacts.
  if (!newDests.empty()) lines.push_back("It now talks to " + joinWith(newDests, ", ") + ". It did not before.");
  else if (isNew && reachCaps(e.Caps) && !e.Dests.empty()) lines.push_back("It reaches " + someHosts(e.Dests) + ".");

  if (auto hosts = d.strangeSource(isNew, f); !hosts.empty())
    lines.push_back("It names a new place to fetch software from: " + joinWith(hosts, ", ") + ".");

  // A new file's bits stand alone: it has no earlier bytes to be the same as.
  for (const auto& s : d.listAt(d.modeGain, e))
    lines.push_back(isNew ? upperFirst(s) + "." : "Its bytes are the same, but " + s + ".");
  for (const auto& s : d.listAt(d.countJumps, e)) lines.push_back("It kept the same capabilities, but " + s + ".");

  if (auto it = d.movedLinks.find(compare::keyOf(e)); it != d.movedLinks.end()) {
    const auto& l = it->second;
    // A new link has no earlier target, so "now" is left out.
    const std::string points = l.New ? "it points at " : "it now points at ";
    // Leaving the checked tree takes precedence over where the link sits, so a link that does both
    // gets this sentence.
    if (l.Escapes) lines.push_back("It is a shortcut, and " + points + l.Target + ", outside what was checked.");
    else lines.push_back("It is a shortcut at a path that runs during a build or an install, and " + points + l.Target + ".");
  }

  if (!d.listAt(d.sections, e).empty()) lines.push_back("The change is in its compiled code, not only its data.");
  for (const auto& s : d.listAt(d.settings, e)) lines.push_back(upperFirst(s) + ".");
  return lines;
}

// Serves in two places: as the whole verdict when unread changes are all there is to tell, or as a
// note under another verdict. The list of files is the same in both.
void couldNotReadNote(const Decision& d, bool asVerdict) {
  const auto n = static_cast<int64_t>(d.CouldNotRead.size());
  if (n == 0) return;
  if (asVerdict) {
    verdictHold("could not read {} changed {}.", n, filesWord(n));
    wrapped("They are packed into one line, so nothing here can see what changed. This is not a pass and not an alarm. "
            "Pin each one once you have vetted it.");
  } else {
    out("  " + bold(fmt::format("{} more changed that could not be read", n)) + "\n");
    out("  " + dim("packed into one line, so nothing here saw what changed. Pin each once vetted.") + "\n");
  }
  for (size_t i = 0; i < d.CouldNotRead.size() && i < kListMax; ++i) {
    const auto& e = d.CouldNotRead[i].Entry;
    out("    " + screenSafe(e.Archive.empty() ? e.Path : e.Archive + " :: " + e.Path) + "\n");
  }
  // The count is signed, so the limit is cast to match and the subtraction cannot wrap around.
  if (n > static_cast<int64_t>(kListMax)) out("    " + dim(fmt::format("and {} more", n - kListMax)) + "\n");
  out("\n");
}

void listDirs(const std::vector<compare::Churn>& dirs) {
  // The top folder is recorded as ".", which would mean little to a reader, so it is spelled out.
  for (size_t i = 0; i < dirs.size() && i < kListMax; ++i)
    out("    " + (dirs[i].Dir == "." ? std::string("(top level)") : screenSafe(dirs[i].Dir)) + "\n");
  if (dirs.size() > kListMax) out("    " + dim(fmt::format("and {} more", dirs.size() - kListMax)) + "\n");
  out("\n");
}

void churnNote(const Decision& d) {
  std::vector<compare::Churn> putBack, held;
  // The conditional yields one of the two vectors itself, not a copy, so push_back lands in the
  // list that is printed below.
  for (const auto& c : d.Churn) (c.PutBack ? putBack : held).push_back(c);
  // The reset clocks come first as the graver sign; cameAndWentVerdict ranks them the same way. A
  // folder appears in just one of the two lists.
  if (!putBack.empty()) {
    const auto k = static_cast<int64_t>(putBack.size());
    out("  " + bold(fmt::format("{} {} had its clock put back", k, plural(k, "folder", "folders"))) + "\n");
    wrapped("Something was added to a folder here and taken away again. Then the folder's clock was set back to where "
            "it started, which is what somebody does to hide that. A folder keeps a second clock that no program can "
            "set, and that one moved.");
    listDirs(putBack);
  }
  if (!held.empty()) {
    const auto k = static_cast<int64_t>(held.size());
    out("  " + bold(fmt::format("{} {} held something that is not there now", k, plural(k, "folder", "folders"))) + "\n");
    wrapped("A file was added and taken away between the two checks. Nothing kept a copy, so nothing here can name it. "
            "Software that runs once and deletes itself looks like this.");
    listDirs(held);
  }
}

void cameNote(const Decision& d) {
  // Names found in the disk's list end the function, so the remark below about a check that could
  // not be made appears only when there are none to show.
  if (!d.Came.empty()) {
    const auto n = static_cast<int64_t>(d.Came.size());
    out("  " + bold(fmt::format("{} {} arrived and went again since the last check", n, filesWord(n))) + "\n");
    wrapped("The disk keeps its own list of what was created and deleted, and these are in it. Nothing kept a copy, so "
            "nothing here can say what was in them. Software that runs once and removes itself looks exactly like "
            "this.");
    for (size_t i = 0; i < d.Came.size() && i < kListMax; ++i)
      out("    " + fmt::format("{:<50} {}", screenSafe(camePath(d.Came[i])), dim("gone " + clockText(d.Came[i].When))) +
          "\n");
    if (n > static_cast<int64_t>(kListMax)) out("    " + dim(fmt::format("and {} more", n - kListMax)) + "\n");
    out("\n");
    return;
  }
  // Only these two states are worth a line, as both leave a gap since the last check. Any other
  // status prints nothing.
  if (d.CameStatus == journal::kRestarted || d.CameStatus == journal::kTooShort) {
    out("  " + amber("one thing was not checked") + "\n");
    out("  " + dim(std::string(journal::statusText(d.CameStatus)) +
                   ", so a file that arrived and left since the last check cannot be seen") +
        "\n\n");
  }
}

// Prints at most one verdict, the gravest first, and tells whether it did. After false the caller
// has to print its own.
bool cameAndWentVerdict(const Decision& d) {
  if (std::any_of(d.Churn.begin(), d.Churn.end(), [](const compare::Churn& c) { return c.PutBack; }))
    verdictAlarm("every file is the same, and somebody hid what happened here.");
  else if (!d.Came.empty())
    verdictLook("every file is the same, and something came and went in between.");
  else if (!d.Churn.empty())
    verdictLook("every file is the same, and a folder held something in between.");
  else
    return false;
  return true;
}

void printReport(const Decision& d, bool coverageHint) {
  if (d.Shrank) {
    // With 120 files before and 30 now this reads "90 of 120 files are gone".
    verdictLook("{} of {} files are gone. This is a removal, not an update.", d.prevFiles - d.curFiles, d.prevFiles);
    out(dim("If you did not change the source, do not install this.") + "\n\n");
  }
  // The chain below prints the main verdict and sets these flags; the blocks after it print the
  // details. Keeping the two apart lets several verdicts share the same detail sections.
  bool items = false, notes = false;
  // The order is the ranking of verdicts: loud files, lost protection, removal, short-lived
  // content, a damaged record, unread changes, and only then the all-clear. A case placed lower is
  // not announced when a higher one holds.
  if (!d.LookHere.empty() && !d.Quiet.empty()) {
    verdictLook("{}. The rest changed and gained nothing{}.", headline(d), goneNote(d));
    items = notes = true;
  } else if (!d.LookHere.empty()) {
    verdictLook("{}{}.", headline(d), goneNote(d));
    items = notes = true;
  } else if (!d.GoneLoud.empty()) {
    verdictLook("Something that protected this release is gone.");
    items = notes = true;
  } else if (d.Shrank) {
    // The removal verdict was already printed at the top. This branch keeps the chain from going
    // on to the all-clear and still lets the notes appear.
    notes = true;
  } else if (!d.Churn.empty() || !d.Came.empty()) {
    // When files did change, the test below stops at the count and cameAndWentVerdict is not
    // called. That matters because the call itself prints, and a second verdict would follow.
    const auto q = static_cast<int64_t>(d.Quiet.size());
    // With no file changed, "0 files changed" would read as nothing
    // happened: the verdict says what did, in the default run's words.
    if (q > 0 || !cameAndWentVerdict(d)) verdictLook("{} {} changed. Nothing here can do anything new.", q, filesWord(q));
    out("\n");
    notes = true;
  } else if (d.Tampered) {
    const auto q = static_cast<int64_t>(d.Quiet.size());
    verdictLook("{} {} changed and gained nothing. The record itself is wrong, above.", q, filesWord(q));
    out("\n");
  } else if (!d.CouldNotRead.empty()) {
    // The notes flag stays off here, so the unread files are not listed a second time further
    // down.
    couldNotReadNote(d, true);
  } else {
    // Reached only when none of the cases above holds, so a new kind of finding needs its own
    // branch before this one.
    verdictOK("Nothing here can do anything new{}.", goneNote(d));
    out("\n");
  }

  if (items) {
    for (const auto& g : d.GoneLoud) {
      // A file that counts as both a scheduled job and a proof of integrity is described as the
      // proof.
      const bool job = inv::IsScheduledJob(g.Entry.Path) && !inv::IsIntegrityArtifact(g.Entry.Path);
      // A gone file exists only in the earlier copy, so the earlier root is used both to locate it
      // and to shorten its name.
      printItem(underRoot(d.rootPrev, g.Path), shownUnder(d.dispRootPrev, g.Path),
                {job ? "GONE. A job that ran on a schedule is no longer here." : "GONE. It proved the release was untampered."},
                d.rootPrev);
    }
    for (const auto& f : d.LookHere) {
      const auto& e = f.Entry;
      // A member is owned through its container and titled with its label, so
      // two archives holding the same inner path stay apart on screen.
      const std::string disk = d.onDisk(e.Archive.empty() ? e.Path : containerPath(e.Archive));
      const std::string shown = e.Archive.empty() ? shownUnder(d.dispRoot, e.Path)
                                                  : shownUnder(d.dispRoot, e.Archive) + " :: " + e.Path;
      printItem(disk, shown, reasons(d, f), d.root);
    }
    out("\n");
  }
  if (notes) {
    // Unread changes are repeated as a note here so that a louder verdict does not hide them. The
    // note prints nothing if there are none.
    couldNotReadNote(d, false);
    churnNote(d);
    cameNote(d);
  }
  // Stands outside the flags, so the coverage summary follows whichever verdict was given, the
  // all-clear included.
  printCoverage(d.Coverage, coverageHint);
}

}  // namespace ravo::cmd
