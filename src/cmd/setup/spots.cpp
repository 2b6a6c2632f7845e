// The table of spots (where the tool is being put), the numbered menu that
// picks one, and the two page printers. Every text here is the program's
// own; the folders shown come from the working folder and are escaped
// before they reach the terminal.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/shquote.h"
#include "cmd/setup/setup.h"
#include "util/utf8.h"

namespace ravo::cmd {
namespace {

// Width handed to wrap for prose. Command lines are printed without wrapping, so they can be
// copied in one piece.
constexpr size_t kWidth = 72;

// stat follows links, so a dangling link counts as missing. Any other failure, such as a folder
// that may not be searched, also reads as "not there".
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A link that leads to a folder counts as a folder, because stat looks at its target.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Not util's joinPath: an empty folder stands for the root.
std::string join(const std::string& dir, std::string_view name) {
  // "/srv" and "dist" give "/srv/dist", "/" gives "/dist" without a doubled slash, and an empty
  // dir gives "/dist" as well.
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The first candidate below w that is a folder; else the first candidate.
Guess firstFolder(const std::string& w, std::initializer_list<std::string_view> names) {
  // The order of names is the order of preference, and the list must not be empty because the
  // fallback reads its first entry. In /p with build and out but no dist, guessBuild returns
  // /p/build as found; with none of its names present it returns /p/dist with found false, which
  // show then labels a guess.
  for (std::string_view n : names)
    if (std::string p = join(w, n); isFolder(p)) return {p, true};
  return {join(w, *names.begin()), false};
}

// The folder is w either way; .git only decides the star and the guess note. It is tested with
// exists rather than isFolder because git uses a plain .git file in linked worktrees.
Guess guessSource(const std::string& w) { return {w, exists(join(w, ".git"))}; }
Guess guessDependencies(const std::string& w) {
  return firstFolder(w, {"node_modules", "vendor", ".venv/lib", "target/debug/deps"});
}
Guess guessBuild(const std::string& w) { return firstFolder(w, {"dist", "build", "out", "target/release", "bin"}); }
// target/release comes before out here and after it in guessBuild, so a tree holding just those
// two gives a different folder for each spot.
Guess guessPackaging(const std::string& w) { return firstFolder(w, {"dist", "target/release", "out"}); }
// found is false on purpose: there is nothing to look for, so the menu shows no star and the page
// calls the folder a guess unless --path named one.
Guess guessHere(const std::string& w) { return {w, false}; }
// The working folder plays no part. Where /Applications does not exist the path is still offered,
// with the guess note under it.
Guess guessEndpoint(const std::string&) { return {"/Applications", isFolder("/Applications")}; }

// The functions from here to nextSuspect take the raw folder and quote it themselves, so callers
// must not quote it first. Text in angle brackets is left for the reader to fill in.
std::vector<std::string> nextPlain(const std::string& p) { return {"ravo " + quote(p)}; }
std::vector<std::string> nextBuild(const std::string& p) {
  return {"ravo diff --old <the last release you shipped> --new " + quote(p)};
}
std::vector<std::string> nextPackaging(const std::string& p) {
  return {"ravo diff --old <the package you published last> --new " + quote(p)};
}
std::vector<std::string> nextDistribution(const std::string& p) {
  return {"ravo " + quote(p) + " <a name for this release>"};
}
// show gives two kinds of line a meaning: an empty one becomes a blank line, and one starting with
// # is dimmed as a remark.
std::vector<std::string> nextAirgap(const std::string& p) {
  return {"ravo " + quote(p), "", "# and for an update that arrived on removable media:",
          "ravo diff --old " + quote(p) + " --new <the folder on the media>"};
}
std::vector<std::string> nextSuspect(const std::string& p) {
  return {"ravo profile --artifact " + quote(p), "", "# if you kept older copies, this is stronger:",
          "ravo timeline <oldest> <older> <newest>"};
}

// The pipeline step fetches a pinned release and checks its SHA-256 before
// anything from it runs; a download piped straight into a shell would run
// whatever the server (or anyone between) handed over.
#define RAVO_RELEASE_FILE "ravo-0.2.0-linux-amd64.tar.gz"

// The order here sets the menu numbers, so moving an entry changes what people type, while the
// keys used by --where stay the same. The entries that can't be scheduled are the ones with a last
// list filled in; setupCmd prints that list only for them, so text put there for a schedulable
// spot would not appear.
std::vector<Spot> makeSpots() {
  std::vector<Spot> t;
  t.push_back(Spot{
      "source", "My own code, before I push it", "a developer machine or a git checkout",
      "the last time you looked, or the last commit. Git already keeps every earlier version, so nothing extra is "
      "needed.",
      true, true, guessSource, nextPlain,
      {"Run it before you push. It reports a build file or an AI instruction",
       "file that gained a capability since the last time you looked.", "",
       "To compare two commits instead, check the old one out somewhere and use:",
       "    ravo diff --old <the old checkout> --new <this one>"},
      {}});
  t.push_back(Spot{
      "dependencies", "The packages my project pulls in", "node_modules, site-packages, vendor, or the equivalent",
      "the same folder before the install ran. Run ravo once before you update and once after.", true, true,
      guessDependencies, nextPlain,
      {"Run it, then update your dependencies, then run it again.",
       "The second run names any package that gained the capability to download,",
       "run a command, or read your saved passwords."},
      {}});
  // The lines of the workflow step begin with at least four spaces, which makes adviceLine print
  // them without wrapping and keeps the YAML indentation intact. GitHub Actions runs such a block
  // with errors ending the step, so a checksum that does not match stops it before tar unpacks
  // anything.
  t.push_back(Spot{
      "build", "A build pipeline or CI runner", "GitHub Actions, GitLab, Jenkins, Azure, a build server",
      "the last release, from your artifact store. A throwaway runner has no memory, so hand it the old copy "
      "directly.",
      false, false, guessBuild, nextBuild,
      {"A fresh container has no history, so do NOT rely on the memory here.",
       "Pull your last release out of the artifact store and pass it as --old.", "",
       "Exit codes, so the pipeline can decide:", "    0   compared, nothing gained a capability. Carry on.",
       "    1   compared, something is worth reading. Stop the build.",
       "    3   nothing to compare against. You did not pass --old."},
      {"A pipeline runs when you push, so there is no clock to hang it on.",
       "Add it as a step instead. In GitHub Actions:", "", "    - name: check what arrived", "      run: |",
       "        curl -fsSLo ravo.tar.gz https://ravostead.example/download/" RAVO_RELEASE_FILE,
       "        echo \"<its SHA-256 from the release page>  ravo.tar.gz\" | sha256sum -c -",
       "        tar -xzf ravo.tar.gz ravo && sudo install -m 755 ravo /usr/local/bin/ravo",
       "        ravo diff --old previous-release --new dist", "",
       "Any other system is the same: fetch it, check its SHA-256, install it, then run it.",
       "Exit 1 stops the build."}});
  t.push_back(Spot{
      "packaging", "The package I am about to publish", "a tarball, a wheel, a .deb, an installer, a container image",
      "the version of that package you published last.", false, false, guessPackaging, nextPackaging,
      {"This is the last gate before your customers get it.",
       "It answers one question: did anything get into this package that was",
       "not in the last one, and can it do something the last one could not?"},
      {"You publish when you publish, so there is no clock to hang this on.",
       "Put it in the release job, in front of the upload.", "",
       "If you also want the download server watched afterwards, run",
       "'ravo setup' again and choose the release server. That one does take a",
       "schedule, and it is the half that catches a file swapped after you", "shipped it."}});
  t.push_back(Spot{
      "distribution", "The release sitting on my download server", "a release server, a mirror, an internal registry",
      "the release that folder held before you replaced it.", true, true, guessHere, nextDistribution,
      {"Run it on a schedule, or after every publish. It reports a file that",
       "changed on the server without a release going out.", "",
       "The name is optional. It only labels the record so you can tell two", "folders apart later."},
      {}});
  t.push_back(Spot{
      "endpoint", "Software already installed on this machine", "a laptop, a workstation, a server, a customer endpoint",
      "the same folder, the last time ravo looked at it.", true, true, guessEndpoint, nextPlain,
      {"Run it once now to record what is there. Run it again after an update.",
       "The second run tells you what the update changed.", "",
       "Point it at one program rather than a whole drive. A smaller target",
       "gives a faster answer and a shorter list."},
      {}});
  // This is the entry whose commands cover two cases, the folder in place and an update on media,
  // so nextAirgap returns both with a remark between them.
  t.push_back(Spot{
      "airgap", "An air-gapped or OT network", "a plant network, an isolated segment, an edge device",
      "the same folder, the last time ravo looked, or the media the update arrived on.", true, true, guessHere,
      nextAirgap,
      {"ravo never opens a network connection, so nothing changes here.", "",
       "Check the update on the media BEFORE you copy it across. That is the",
       "one moment where you hold both versions at once."},
      {}});
  // With nothing older to compare against, the commands go to profile and timeline rather than to
  // the plain run or diff the other spots use.
  t.push_back(Spot{
      "suspect", "I think something is already wrong, right now", "an incident, a suspected compromise",
      "nothing. You have no history and cannot wait for the next release.", false, false, guessHere, nextSuspect,
      {"profile reads one copy on its own and lists what inside it can act.",
       "It never returns an alarm, because nothing was compared.", "",
       "timeline walks several versions and says when each capability first",
       "appeared. That answers which release it arrived in."},
      {"This is one look, right now, so there is nothing to schedule.", "",
       "When you are through it, run 'ravo setup' again and pick the machine or",
       "the release server. That puts a check on a clock, so the next one is",
       "found in hours instead of months."}});
  return t;
}

// One line of "Worth knowing" or "What to do here".
void adviceLine(std::string_view line) {
  // An empty entry is a paragraph break. It is handled first, so wrap gets only lines with text.
  if (line.empty()) {
    out("\n");
  } else if (line.rfind("    ", 0) == 0) {
    // rfind with position 0 is a prefix test. Four leading spaces mark a command or sample that
    // must keep its shape; the two added here line it up with the wrapped prose.
    out("  " + std::string(line) + "\n");
  } else {
    out("  " + wrap(line, kWidth, "  ") + "\n");
  }
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Prefers double quotes for a path whose only special characters are blanks: My App becomes "My
// App". The flag starts true only if there is a space or tab, and a single other character that
// shellPlain refuses clears it, so My $App goes to quoteIfNeeded, as do dist and empty text.
std::string quote(std::string_view text) {
  bool blanksOnly = text.find_first_of(" \t") != std::string_view::npos;
  for (char c : text)
    if (c != ' ' && c != '\t' && !shellPlain(std::string_view(&c, 1))) blanksOnly = false;
  return blanksOnly ? "\"" + std::string(text) + "\"" : quoteIfNeeded(text);
}

// Built on the first call and not changed afterwards, so the pointers findSpot hands out stay
// valid for as long as the program runs.
const std::vector<Spot>& spots() {
  static const std::vector<Spot> kSpots = makeSpots();
  return kSpots;
}

// The match is exact and case-sensitive. An unknown key gives nullptr, which the caller must test
// before use.
const Spot* findSpot(std::string_view key) {
  for (const Spot& s : spots())
    if (s.key == key) return &s;
  return nullptr;
}

// There are three outcomes: the key of the chosen spot, an empty string when the person stops, and
// an error when the answer is not a listed number. The caller has to tell the empty string from a
// key.
Result<std::string> ask(const std::string& workdir) {
  std::string page = "\n  " + bold("What are you putting ravo on?") + "\n\n";
  int n = 0;
  for (const Spot& s : spots()) {
    // Each guess looks at the disk as the menu is drawn, so the stars reflect the working folder
    // at that moment.
    const std::string mark = s.guess(workdir).found ? green("*") : " ";
    page += fmt::format("   {} {}. {}\n", mark, ++n, s.title);
    page += "        " + dim(s.example) + "\n";
  }
  page += "\n  " + dim("* means it found something like that here") + "\n";
  page += "\n  Pick a number, or press enter to stop: ";
  out(page);
  // The prompt ends without a newline, so it could sit in the buffer while readLine waits.
  std::fflush(stdout);

  // Closed input with no text ends up empty too, and so stops the menu like a bare enter instead
  // of raising an error.
  const std::string answer = trimSpace(readLine().text);
  if (answer.empty()) {
    out("\n");
    return std::string();
  }
  // A decimal number at the start, an optional sign first; what follows the
  // digits is ignored ("3x" is 3).
  size_t i = 0;
  bool negative = false;
  // answer is not empty here, so reading its first character is fine. One sign is taken: "+3" is
  // 3, while "+-3" has no digits after the sign and is refused.
  if (answer[i] == '+' || answer[i] == '-') negative = answer[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  while (i < answer.size() && answer[i] >= '0' && answer[i] <= '9') {
    // The test comes before the multiplication, so v can reach 9999 at most (999 * 10 + 9) and a
    // long row of digits can't overflow it. The index still moves past every digit.
    if (v < 1000) v = v * 10 + (answer[i] - '0');  // past 1,000 it is out of range anyway
    ++i;
  }
  // i > digits demands at least one digit, so "x" and "-" fail, as do "0", "-2" and numbers past
  // the end of the list. The menu counts from 1: answer 3 reads index 2, the build spot.
  if (i > digits && !negative && v >= 1 && v <= static_cast<int64_t>(spots().size()))
    return std::string(spots()[static_cast<size_t>(v - 1)].key);
  return Error(fmt::format("{} is not one of the numbers above", utf8::Quoted(answer)));
}

// A folder passed in counts as found, so it gets no guess note and the disk is not searched. Only
// an empty one falls back to the spot's own guess.
void show(const std::string& workdir, const Spot& s, const std::string& folder) {
  const Guess g = folder.empty() ? s.guess(workdir) : Guess{folder, true};
  out("\n  " + bold(s.title) + "\n");
  rule();
  std::string page = "\n  " + bold("What it compares against") + "\n";
  page += "  " + wrap(s.baseline, kWidth, "  ") + "\n";
  page += "\n  " + bold("Run this") + "\n\n";
  // The folder is quoted inside next, and screenSafe is then applied to the finished line, so
  // control characters in a folder name don't reach the terminal raw.
  for (const std::string& line : s.next(g.folder)) {
    if (line.empty()) {
      page += "\n";
    } else if (line[0] == '#') {
      // Reading line[0] relies on the branch above having dealt with the empty line.
      page += "      " + dim(screenSafe(line)) + "\n";
    } else {
      page += "      " + screenSafe(line) + "\n";
    }
  }
  // Only the folder is searched for <, not the command, so a placeholder such as the last release
  // in nextBuild does not hide the note.
  if (!g.found && g.folder.find('<') == std::string::npos)
    page += "\n  " + dim("that path is a guess. Point it wherever the software really is.") + "\n";
  // The collected text has to go out here, because the sections below print directly and would
  // otherwise appear above it.
  out(page);
  if (!s.worth.empty()) {
    out("\n  " + bold("Worth knowing") + "\n");
    for (std::string_view line : s.worth) adviceLine(line);
  }
  // Kept for spots where ravo compares with its own earlier look. The build and packaging pages
  // pass --old by hand, so exit 3 is not the expected first result there.
  if (s.firstRun) {
    out("\n  " + bold("The first run") + "\n");
    out("  " +
        wrap("It has nothing to compare against, so it gives no verdict and exits 3. That is not a warning. Run it "
             "again after the next change.",
             kWidth, "  ") +
        "\n");
  }
  out("\n");
}

// Carries on from the blank line that ends show and prints no title of its own, so it belongs
// after that call. A spot with an empty list prints nothing, not even the heading.
void showFurther(const Spot& s) {
  if (s.further.empty()) return;
  out("  " + bold("What to do here") + "\n");
  for (std::string_view line : s.further) adviceLine(line);
  out("\n");
}

}  // namespace ravo::cmd
