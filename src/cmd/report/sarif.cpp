/*
 * Turns the decision of one comparison into a SARIF 2.1.0 log and writes it out as JSON.
 * buildSARIF first flattens the decision into a DiffRecord, then makes results from the record and
 * the decision together, because some facts, such as link targets and splices, are looked up in
 * the decision itself. Loud files are handled in parallel ranges and joined in order; the
 * remaining kinds of result are appended after them one by one. encodeSARIF then streams the log
 * in parts to a sink, which writeSARIFLog connects to the document output. Results point at rules
 * by position in one static table, so that table is shared by the building and the encoding step.
 */
#include "cmd/report/sarif.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/report.h"
#include "compare/reconcile.h"
#include "store/record.h"
#include "util/buildinfo.h"
#include "util/json.h"
#include "util/parallel.h"
#include "util/paths.h"

#ifndef RAVO_INFORMATION_URI
// A build can define this macro beforehand to replace the default; the value is written as the
// informationUri of the tool's driver.
#define RAVO_INFORMATION_URI "https://ravostead.example/report"
#endif

namespace ravo::cmd {
namespace {

// Results written between two hand-overs of a log's text.
constexpr size_t kResultsPerPart = 2048;

// The published SARIF 2.1.0 schema, OASIS errata 01.
constexpr std::string_view kSchema =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";

// Built once, on first use, by a static initialiser that C++ guards against concurrent entry,
// which matters because the workers of buildSARIF get here through addAt and sarifAt. The keys are
// views of the rule ids and stay valid because the rule table is itself static and const. Were an
// id listed twice, emplace would keep the first position.
const std::unordered_map<std::string_view, int>& ruleIndex() {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    const auto& rules = sarifRules();
    for (size_t i = 0; i < rules.size(); ++i) m.emplace(rules[i].id, static_cast<int>(i));
    return m;
  }();
  return index;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// Whatever is neither "high" nor "medium" becomes a note, an empty loudness included, so a result
// is never left without a level.
std::string levelOf(std::string_view loudness) {
  if (loudness == "high") return "error";
  if (loudness == "medium") return "warning";
  return "note";
}

// The file as the screen names it: its owner, its path, its container.
std::string nameOf(const DiffFinding& f) {
  // With Software "Foo", Part "core", Path "bin/x" and Archive "a.zip" this gives "Foo (core),
  // bin/x (inside a.zip)". The part is dropped when it only repeats the software's name, and
  // without an owner the text starts at the path.
  std::string s;
  if (!f.Software.empty()) {
    s = f.Software;
    if (!f.Part.empty() && f.Part != f.Software) s += " (" + f.Part + ")";
    s += ", " + f.Path;
  } else {
    s = f.Path;
  }
  if (!f.Archive.empty()) s += " (inside " + f.Archive + ")";
  return s;
}

// A result with its location given as a URI reference already made.
void addAt(std::vector<sarifResult>& results, std::string_view ruleId, std::string_view level, std::string message,
           std::string uri, std::map<std::string, std::string> fingerprints = {}, sarifProps properties = {}) {
  // The uri must arrive percent-encoded and is stored untouched: a second pass through sarifURI
  // would turn the "%" of "%20" into "%25". Callers that hold a plain path go through sarifAdd
  // instead. An empty uri is allowed and yields a result without a location.
  sarifResult r;
  r.ruleId = std::string(ruleId);
  r.ruleIndex = sarifAt(ruleId);
  r.level = std::string(level);
  r.message = std::move(message);
  r.uri = std::move(uri);
  r.fingerprints = std::move(fingerprints);
  r.properties = std::move(properties);
  results.push_back(std::move(r));
}

// stat follows symbolic links, so a link to a regular file counts as one. A path that is missing
// or cannot be examined gives false, the same answer as a folder.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The working folder, as getcwd gives it; empty when it cannot be read.
std::string workingFolder() {
  // getcwd fails when the path does not fit the buffer; the empty string that results makes
  // hereURI fall back to absolute file: URIs.
  char buf[PATH_MAX];
  const char* cwd = ::getcwd(buf, sizeof buf);
  return cwd ? std::string(cwd) : std::string();
}

// An absolute path as the user can open it from here: relative to the
// working folder when it lies below it, else an absolute file: URI.
std::string hereURI(const std::string& abs, const std::string& here) {
  if (!here.empty()) {
    // The root folder needs its own case: it already ends in the slash that the general test looks
    // for one character after the prefix, so "/etc/x" would not match there.
    if (here == "/" && abs.size() > 1) return sarifURI(abs.substr(1));
    if (abs.size() > here.size() + 1 && abs.compare(0, here.size(), here) == 0 && abs[here.size()] == '/')
      return sarifURI(abs.substr(here.size() + 1));
  }
  return "file://" + sarifURI(abs);
}

// Where the results of one side of a comparison lie on disk, as URI
// references a reader resolves from the working folder, as code scanning
// does from the repository: a path under the side's root is joined to it,
// so dist/b.sh is never read as the b.sh beside the working folder. A
// target that is one file holds every place of its side: the place is that
// file. In a walked folder a file is its path under the folder, and a
// member is its container: the longest part of its label, cut at a " :: ",
// that is a file there (a package's own name may hold " :: "); when no such
// part is on disk (a side read from an inventory file), the label up to its
// first " :: ". A side with no root keeps its paths as they are.
class Places {
 public:
  // The disk is asked here, once, whether the root is a single file; file() and member() later
  // rely on that answer. If absPath fails, the root is kept as it was given. With an empty root,
  // root_ and whole_ stay empty and paths are merely encoded.
  explicit Places(const std::string& root) : here_(workingFolder()) {
    if (root.empty()) return;
    auto abs = absPath(root);
    root_ = abs ? *abs : root;
    if (isRegularFile(root_)) whole_ = hereURI(root_, here_);
  }
  std::string file(const std::string& path) const { return whole_.empty() ? under(path) : whole_; }
  std::string member(const std::string& label) const {
    if (!whole_.empty()) return whole_;
    // One Places object serves all workers of buildSARIF, so the cache is filled under a lock. The
    // lock also covers the search on disk, which means that members sharing a container cost one
    // search between them. The URI is returned as a copy, made before the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, added] = byLabel_.try_emplace(label);
    if (added) it->second = under(containerOnDisk(label));
    return it->second;
  }

 private:
  // underRoot joins the path to the root before hereURI shortens it again, so the result is
  // relative to the working folder and not to the root.
  std::string under(const std::string& path) const {
    return root_.empty() ? sarifURI(path) : hereURI(underRoot(root_, path), here_);
  }

  // Cuts the label from the right until a prefix names a regular file. For "a :: b.zip :: c.tar"
  // it tries the whole label, then "a :: b.zip", then "a"; if none of them is a file, the answer
  // is "a". A label without a separator comes back whole, since substr with npos takes everything.
  std::string containerOnDisk(const std::string& label) const {
    const size_t first = label.find(" :: ");
    if (first == std::string::npos || root_.empty()) return label.substr(0, first);
    // The whole label first: a container in the folder whose name holds " :: ".
    for (size_t cut = label.size(); cut != std::string::npos;
         cut = cut == 0 ? std::string::npos : label.rfind(" :: ", cut - 1)) {
      // Each further cut is searched from one position left of the last, so the loop must shrink
      // and end. The test for a cut of 0 stops it before cut - 1 would wrap round and start the
      // search from the end again.
      if (isRegularFile(underRoot(root_, label.substr(0, cut)))) return label.substr(0, cut);
    }
    return label.substr(0, first);
  }

  std::string here_;
  std::string root_;
  // Already a finished URI, unlike root_, which is a plain path. When it is not empty it overrides
  // whatever path or label is asked for.
  std::string whole_;
  // Mutable, like the cache it guards, because member() is const: buildSARIF hands Places to its
  // workers as a const reference.
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> byLabel_;
};

// The results of one loud file, in the fixed order of the specific rules,
// or one catch-all result when no specific rule applies.
void fileResults(std::vector<sarifResult>& out, const Decision& d, const compare::Finding& finding,
                 const DiffFinding& f, const Places& places) {
  // finding and f must describe the same file. The entry is the key for the lookups in the
  // decision, while f supplies the wording, the hash and the loudness, so a mismatched pair would
  // mix the facts of two files. The tests below are independent, and one file can produce several
  // results.
  const inv::Entry& e = finding.Entry;
  const std::string place = f.Archive.empty() ? places.file(f.Path) : places.member(f.Archive);
  const std::string label = nameOf(f);
  const std::string level = levelOf(f.Loudness);
  std::map<std::string, std::string> prints;
  // A file without a hash gets no fingerprint entry at all, rather than an empty one that
  // unrelated files would have in common.
  if (!f.SHA256.empty()) prints["ravoContent/v1"] = f.SHA256;
  sarifProps base;
  base["loudness"] = f.Loudness;
  base["newFile"] = f.New;
  if (!f.Archive.empty()) {
    base["archive"] = f.Archive;
    base["member"] = f.Path;
  }
  // Remembered so that the end of the function can tell whether a specific rule added something.
  // This holds because out only grows during the call.
  const size_t before = out.size();
  // Each result starts from a fresh copy of the base properties, so extras such as "hosts" do not
  // leak into the file's next result. An extra with the same key as a base property replaces it.
  // Messages begin with their own colon or punctuation because the label is put directly in front.
  auto add = [&](std::string_view rule, std::string_view lvl, std::string message, sarifProps more = {}) {
    sarifProps props = base;
    for (auto& [k, v] : more) props[k] = std::move(v);
    addAt(out, rule, lvl, label + message, place, prints, std::move(props));
  };

  // The message carries the readable names of the capabilities, the property the raw ones, so
  // programs should match on the property.
  if (!f.CapabilityGained.empty())
    add("ravo/gained-capability", level,
        (f.New ? ": It " : ": It now ") + joined(f.CapabilityGained, ", ") + ".",
        {{"capabilitiesGained", f.CapabilityGainedRaw}});
  if (!f.TalksTo.empty())
    add("ravo/new-destination", "warning", ": it now talks to " + joined(f.TalksTo, ", ") + ". It did not before.",
        {{"hosts", f.TalksTo}});
  if (auto hosts = d.strangeSource(f.New, finding); !hosts.empty())
    add("ravo/new-install-source", "error",
        ": it names a new place to fetch software from: " + joined(hosts, ", ") + ".", {{"hosts", hosts}});
  // Each line becomes a result of its own, so the same rule can appear more than once for one
  // file; the call counts below work the same way.
  for (const auto& s : d.listAt(d.modeGain, e))
    add("ravo/permission-gained", "error", (f.New ? ": " : ": its bytes are the same, but ") + s + ".");
  for (const auto& s : d.listAt(d.countJumps, e))
    add("ravo/call-count-jump", "warning", ": it kept the same capabilities, but " + s + ".");
  if (d.lostSignature(finding)) add("ravo/signature-gone", "error", ": it was signed before, and it is not now.");
  // Splices and moved links are looked up by compare::keyOf of the entry, not by the displayed
  // path, so these lookups must use the same key the decision's maps were filled with.
  if (auto it = d.spliced.find(compare::keyOf(e)); it != d.spliced.end()) {
    std::string m = ": code was slipped into this packed file, and the rest of it was left untouched.";
    // explain can return nothing for the capabilities found; the sentence about the added code is
    // then left out instead of ending in a gap.
    if (const std::string what = explain(it->second.Caps); !what.empty()) m += " The added code " + what + ".";
    sarifProps more;
    if (!it->second.Hosts.empty()) more["hosts"] = it->second.Hosts;
    add("ravo/spliced-payload", "error", std::move(m), std::move(more));
  }
  // The message has two forms. A link that leaves the checked tree is reported for where it
  // points; any other link in this map is reported for sitting at a path that runs during a build
  // or an install.
  if (auto it = d.movedLinks.find(compare::keyOf(e)); it != d.movedLinks.end()) {
    const auto& l = it->second;
    const std::string points = l.New ? "it points at " : "it now points at ";
    add("ravo/link-moved", "error",
        l.Escapes ? ": It is a shortcut, and " + points + l.Target + ", outside what was checked."
                  : ": It is a shortcut at a path that runs during a build or an install, and " + points + l.Target +
                        ".");
  }
  if (inv::AgentInstruction(e.Path))
    add("ravo/agent-instruction", level, ": an AI assistant reads this file and obeys it, and it changed.");
  // This exact path marks the entry that holds an image's start-up settings. The result is added
  // even when no single setting was listed as changed; only its wording becomes more general and
  // the property is left out.
  if (e.Path == "(image)/settings") {
    const auto& lines = d.listAt(d.settings, e);
    if (!lines.empty())
      add("ravo/image-settings-changed", "error", ": " + upperFirst(joined(lines, "; ")) + ".",
          {{"settingsChanged", lines}});
    else
      add("ravo/image-settings-changed", "error", ": what this image runs on start-up changed.");
  }
  // The order matters: a new git hook is reported under the hook rule alone, because the check for
  // paths that run by themselves sits in the else branch.
  if (inv::IsGitHook(e.Path))
    add("ravo/git-hook-changed", "error",
        std::string(": a script git runs on every commit ") + (f.New ? "is new" : "changed") + ".");
  else if (f.New && inv::RunsByItself(e.Path))
    add("ravo/runs-by-itself", level, ": a new file at a path that runs during an install or a build.");

  if (out.size() == before) {
    // The rule is chosen partly by phrases in the reasons, so rewording "was checked" or
    // "unreadable" where the reasons are made would move such files from ravo/unreadable to
    // ravo/changed, and with that from a fixed warning to the level of their loudness.
    const std::string text = joined(f.Reasons, " ");
    // Content not read is unreadable whatever its note says ("the rest was
    // not checked" reads as its own sentence).
    if (!e.Sealed.empty() || contains(text, "was checked") || contains(text, "unreadable"))
      add("ravo/unreadable", "warning", ": " + text);
    else
      add("ravo/changed", level, ": " + text);
  }
}

// The last branch assumes a list of strings. A further alternative added to sarifValue needs a
// branch of its own here, or std::get throws when it meets one.
void writeValue(json::Writer& w, const sarifValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else {
    w.BeginArray();
    for (const auto& x : std::get<std::vector<std::string>>(v)) w.String(x);
    w.EndArray();
  }
}

// Writes a key and its value, so the writer must be inside an open object. SARIF wraps messages
// and rule descriptions in such an object with a "text" member.
void textObject(json::Writer& w, std::string_view key, std::string_view text) {
  w.Key(key);
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.EndObject();
}

}  // namespace

// A rule's position here is the ruleIndex of its results, and encodeSARIF writes the table in the
// same order, so both move together when a rule is inserted. The ids are repeated as plain strings
// where results are made; a changed id must be changed there too, or sarifAt answers -1. The level
// is the rule's default, and each result still carries its own, which can differ.
const std::vector<sarifRule>& sarifRules() {
  static const std::vector<sarifRule> rules = {
      {"ravo/gained-capability", "GainedPower", "error",
       "A file can do something the trusted version could not",
       "This file gained a capability it did not hold in the version you already run: it can now reach the network, run other programs, read credentials, or something else it could not do before. This is a description of what changed, not a judgment. An honest release that adds a download adapter reports here too.",
       "Read the release notes for this version. If they do not explain the new capability, do not install it."},
      {"ravo/new-destination", "NewDestination", "warning",
       "A file points at an address nothing here used before",
       "The file kept every capability it had and changed where it uses them. A script that already downloaded, now downloading from a different host, is the shape a redirect takes, and a check that reads capabilities alone cannot see it.",
       "Confirm the new address belongs to the vendor."},
      {"ravo/permission-gained", "PermissionGained", "error",
       "A file's permission bits changed so it can act",
       "The bytes are identical and the permissions moved. chmod u+s on a shipped program hands the owner's privileges to whoever runs it, and a data file with the execute bit newly set is a program.",
       "A release that changes a permission bit without saying so is worth a question to the vendor."},
      {"ravo/signature-gone", "SignatureGone", "error",
       "A compiled file was signed before and is not now",
       "Vendors re-sign on every release, so a signature that CHANGED is ordinary and is not reported. A signature that VANISHED is the shape a stripped payload has: the certificate table comes off, the bytes still run, and nothing is left to check them against.",
       "Get the release again from the vendor and compare."},
      {"ravo/unreadable", "Unreadable", "warning",
       "Bytes that changed and nothing could read",
       "A container that would not open, or a lump with no recognisable structure, changed. Unread is not clean. Nothing inside was checked, so this says so rather than passing it.",
       "Unpack it yourself and point ravo at what comes out."},
      {"ravo/runs-by-itself", "RunsByItself", "error",
       "A file arrived at a path that runs during an install or a build",
       "A hook, an install script or a scheduled job appeared where there was none. What it holds is a separate question: a hook that only calls a file already in the tree carries no capability word at all, and it still runs.",
       "Read it. It runs whether or not anybody asked."},
      {"ravo/protection-deleted", "ProtectionDeleted", "error",
       "Something that proved the release was untampered is gone",
       "A signature, an attestation, a checksum list or a scheduled job was there in the trusted version and is not here. Most deletions are ordinary and are not reported. These two kinds are, because removing one hides a swapped payload or stops the very check meant to catch it.",
       "Find out who removed it and why."},
      {"ravo/removal-not-update", "RemovalNotUpdate", "error",
       "The target holds far fewer files than the trusted version",
       "More than half the files are gone. That is usually the wrong path rather than software that shrank, and a clean result on the wrong path is the worst kind of pass.",
       "Check the two paths before you read anything else here."},
      {"ravo/call-count-jump", "CallCountJump", "warning",
       "A file kept its capabilities and started using one far more",
       "The capability list did not move and the number of calls did. A file with one download call that now has six is the case a capability list cannot see, because an attacker reusing a capability the file already held changes no capability.",
       "Read what the new calls do."},
      {"ravo/link-moved", "LinkMoved", "error",
       "A shortcut points somewhere else, or arrived pointing outside",
       "A symbolic link holds no content of its own, so repointing one changes nothing a hash of file contents would see, and the thing that runs at that path is now a different file.",
       "Follow the link and read what is at the other end."},
      {"ravo/spliced-payload", "SplicedPayload", "error",
       "Code was slipped into a packed file and the rest left untouched",
       "A minified bundle already downloads, decodes and runs, so a payload wedged into it gains no capability a whole-file scan can see. Most of the old file survived byte for byte, which makes this a hand-splice rather than a rebuild, and only the bytes that are new were read.",
       "Rebuild the bundle from source you trust and compare."},
      {"ravo/agent-instruction", "AgentInstruction", "error",
       "A file an AI coding assistant reads and obeys changed",
       "An assistant reads this file and follows what it says. Instructions in it run through whatever the assistant is allowed to do, so its contents are closer to a script than to documentation.",
       "Read the whole file, including anything appended at the end."},
      {"ravo/new-install-source", "NewInstallSource", "error",
       "A new lockfile or registry setting names an unfamiliar address",
       "A lockfile or a package-manager setting arrived pointing at an address nothing in the trusted version used. It redirects every install that follows it, and it reads as an ordinary new file to anything that only compares capabilities.",
       "Confirm the address is the registry you meant to use."},
      {"ravo/image-settings-changed", "ImageSettingsChanged", "error",
       "A container image's start-up settings changed at all",
       "What the image runs on start-up, as what account, from which folder. This is the one thing in the tool reported on any change whatever, because it is not a file: swapping the start-up command gains no capability word, moves no address, and leaves every file in the image untouched. The environment moves on every honest release and is deliberately held to the ordinary rules instead.",
       "Compare the two images' start-up settings by hand."},
      {"ravo/git-hook-changed", "GitHookChanged", "error",
       "A script git runs on every commit changed",
       "git runs this on commit, merge, checkout or push, and it keeps running long after anybody installed it. Swapping a hook that checks something for one that exits 0 gains no capability, moves no address and touches no other file, so nothing else here would mention it. Nobody edits a git hook by accident.",
       "Read the hook. If you did not change it, find out who did."},
      {"ravo/changed", "Changed", "warning",
       "A file changed and earned a place on the screen",
       "The comparison promoted this file and none of the named rules above describes why. This exists so no promoted file is ever missing from this file: a pipeline reading SARIF must see everything a person reading the screen sees. The message carries the same sentences the screen prints.",
       "Read the message. It is the same text the screen shows."},
      {"ravo/denied-capability", "DeniedPower", "error",
       "A file holds a capability the operator said must never ship here",
       "This is the operator's own rule, not a ravo verdict. Somebody ran ravo with --deny naming this capability, and this file holds it. Ravostead ships no list of bad capabilities and decides nothing about which capabilities are acceptable. It also asks a different question from every other rule here: not what this file gained, but whether the capability is present at all, which is why it reports on a file that has not changed.",
       "Either the file should not hold this capability, or the rule should not be set. That is the operator's call, not this tool's."},
      {"ravo/came-and-went", "CameAndWent", "warning",
       "Something was added and taken away between the two checks",
       "Neither copy holds it. The folder's own clock, or the disk's change journal, kept the only evidence. Software that runs once and deletes itself leaves exactly this and nothing else. Nothing here can say what it was, because nothing kept a copy.",
       "Nothing to read. Treat it as a reason to look at the machine, not at a file."},
  };
  return rules;
}

// An id that is not in the table gives -1, which is also SARIF's own default for a result without
// a known rule index.
int sarifAt(std::string_view id) {
  auto it = ruleIndex().find(id);
  return it == ruleIndex().end() ? -1 : it->second;
}

// Encodes byte by byte, so non-ASCII text comes out as its UTF-8 bytes: "é" becomes "%C3%A9".
// Backslashes are turned into slashes first, and "a b\c#" becomes "a%20b/c%23". A "%" in the input
// is escaped as well, so the function must be applied exactly once to a path.
std::string sarifURI(std::string_view path) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c == '\\' ? '/' : c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKept.find(static_cast<char>(u)) != std::string_view::npos) {
      out += static_cast<char>(u);
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  // Tested on the output, where backslashes are already slashes, so ".\a" loses its prefix just as
  // "./a" does.
  if (out.compare(0, 2, "./") == 0) out.erase(0, 2);
  // A relative reference whose first segment holds ":" would read as a
  // scheme ("a:b/x" as scheme "a").
  if (out.empty() || out[0] != '/') {
    const size_t end = std::min(out.find('/'), out.size());
    std::string first;
    for (size_t i = 0; i < end; ++i) first += out[i] == ':' ? std::string("%3A") : std::string(1, out[i]);
    out.replace(0, end, first);
  }
  return out;
}

// The entry point for callers with a plain path, which is encoded here. Unlike Places, it does not
// join the path to a root. An empty place stays empty, and the result is then written without a
// location.
void sarifAdd(std::vector<sarifResult>& results, std::string_view ruleId, std::string_view level,
              std::string message, const std::string& place, std::map<std::string, std::string> fingerprints,
              sarifProps properties) {
  addAt(results, ruleId, level, std::move(message), place.empty() ? std::string() : sarifURI(place),
        std::move(fingerprints), std::move(properties));
}

// Results come in a fixed order: loud files, unread files, deleted protections, the shrink notice,
// folders with churn, names from the journal, denied capabilities.
sarifLog buildSARIF(const Decision& d, const std::string& target) {
  const DiffRecord rec = buildDiffJSON(d, target);
  sarifLog log;
  log.invocation.exitCode = rec.ExitCode;
  // A doubtful baseline concerns the run as a whole and not one file, so it is reported as a
  // notification of the invocation and adds no result.
  if (rec.RecordProblem)
    log.invocation.notifications.push_back(
        {"error",
         "The record this run compared against has a problem (missing runs, receipts that no longer link, or an edited "
         "record), so the comparison may rest on the wrong baseline."});
  log.filesBefore = rec.FilesBefore;
  log.filesNow = rec.FilesNow;
  log.target = rec.Target;
  log.verdict = rec.Verdict;
  auto& out = log.results;
  // Paths in the record are resolved against the side they belong to: deletions against the
  // previous root, since the file is gone from the new one, and the rest against the current root.
  const Places now(d.root), before(d.rootPrev);
  // The record's findings are the decision's loud findings, one for one;
  // their results are made in ranges side by side and joined in order.
  const size_t n = std::min(rec.Findings.size(), d.LookHere.size());
  // There is one bound more than there are ranges, hence the size minus one below.
  const std::vector<size_t> bounds = SplitRanges(n, 4096);
  std::vector<std::vector<sarifResult>> parts(bounds.size() - 1);
  // Each worker appends only to the vector of its own part, so the results need no lock; the
  // Places object they share does its own locking.
  RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) fileResults(parts[part], d, d.LookHere[i], rec.Findings[i], now);
  });
  // Joining by part number, not by time of completion, keeps the log the same from run to run
  // however the threads are scheduled.
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  for (const auto& u : rec.CouldNotRead) {
    std::string name = u.Path;
    sarifProps props;
    if (!u.Archive.empty()) {
      name += " (inside " + u.Archive + ")";
      props["archive"] = u.Archive;
      props["member"] = u.Path;
    }
    addAt(out, "ravo/unreadable", "warning",
          name + ": it changed, and it is packed into one line, so nothing here could see what changed.",
          u.Archive.empty() ? now.file(u.Path) : now.member(u.Archive), {}, std::move(props));
  }
  // A gone member lies in its container on the old side, as a changed one
  // lies in its container on the new side.
  for (size_t i = 0; i < rec.DeletedLoud.size(); ++i) {
    const auto& g = rec.DeletedLoud[i];
    // The record's entry holds the text and the decision's entry the container, matched by index.
    // When the decision's list is shorter, the pointer is null and the deletion is placed as an
    // ordinary file.
    const inv::Entry* was = i < d.GoneLoud.size() ? &d.GoneLoud[i].Entry : nullptr;
    if (!was || was->Archive.empty()) {
      addAt(out, "ravo/protection-deleted", "error", g.Path + ": gone. " + g.Why + ".", before.file(g.Path));
      continue;
    }
    addAt(out, "ravo/protection-deleted", "error", g.Path + ": gone. " + g.Why + ".", before.member(was->Archive), {},
          {{"archive", std::string(was->Archive)}, {"member", was->Path}});
  }
  // With 200 files before and 60 now the message reads "140 of 200 files are gone."
  if (rec.Shrank)
    sarifAdd(out, "ravo/removal-not-update", "error",
             fmt::format("{} of {} files are gone. This is a removal, not an update.",
                         rec.FilesBefore - rec.FilesNow, rec.FilesBefore),
             "");
  // An empty name or "." stands for the checked root itself; such a result is written without a
  // location, and the other folders get theirs from the current side.
  for (const auto& dir : rec.ChurnFolders)
    addAt(out, "ravo/came-and-went", "warning",
          "A file was added to this folder and taken away again between the two checks. Nothing kept a copy, so "
          "nothing here can name it.",
          dir.empty() || dir == "." ? std::string() : now.file(dir));
  for (const auto& c : rec.CameAndWent) {
    // Dir "tmp" and Name "x.sh" give "tmp/x.sh"; for Dir "." it is just "x.sh", so neither a stray
    // "./" nor a leading slash gets into the message or the location.
    const std::string name = c.Dir.empty() || c.Dir == "." ? c.Name : c.Dir + "/" + c.Name;
    addAt(out, "ravo/came-and-went", "warning",
          name + ": it arrived and went again since the last check. The disk's own journal kept the name and "
                 "nothing kept the contents.",
          name.empty() ? std::string() : now.file(name));
  }
  // These hits are added independently of the loop over loud files, so one file can appear both
  // here and under a rule about change.
  for (const auto& h : rec.Denied) {
    std::string m = h.Path + ": holds " + h.Capability + ", which this run was told must never ship here";
    if (!h.Archive.empty()) m += " (inside " + h.Archive + ")";
    m += ".";
    // A hit inside a package lies in the package on disk; the member's own
    // path names no file there, and is kept in the properties.
    sarifProps props = {{"capability", h.Capability}, {"rule", h.Rule}};
    if (!h.Archive.empty()) {
      props["archive"] = h.Archive;
      props["member"] = h.Path;
    }
    addAt(out, "ravo/denied-capability", "error", std::move(m), h.Archive.empty() ? now.file(h.Path) : now.member(h.Archive),
          {}, std::move(props));
  }
  return log;
}

// Calls sink one or more times, in order. A single part is not valid JSON by itself; the document
// is the concatenation of all of them and is complete only after the last call, which brings the
// closing brackets and a final line feed.
void encodeSARIF(const sarifLog& log, const std::function<void(std::string)>& sink) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("$schema");
  w.String(kSchema);
  w.Key("version");
  w.String("2.1.0");
  w.Key("runs");
  w.BeginArray();
  w.BeginObject();

  w.Key("tool");
  w.BeginObject();
  w.Key("driver");
  w.BeginObject();
  w.Key("name");
  w.String("Ravostead");
  w.Key("version");
  w.String(buildinfo::Version());
  w.Key("informationUri");
  w.String(RAVO_INFORMATION_URI);
  w.Key("rules");
  w.BeginArray();
  // Written in table order, because the ruleIndex of each result counts positions in this array.
  for (const auto& r : sarifRules()) {
    w.BeginObject();
    w.Key("id");
    w.String(r.id);
    w.Key("name");
    w.String(r.name);
    textObject(w, "shortDescription", r.shortText);
    textObject(w, "fullDescription", r.fullText);
    w.Key("defaultConfiguration");
    w.BeginObject();
    w.Key("level");
    w.String(r.level);
    w.EndObject();
    textObject(w, "help", r.help);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();

  w.Key("invocations");
  w.BeginArray();
  w.BeginObject();
  w.Key("executionSuccessful");
  w.Bool(log.invocation.executionSuccessful);
  w.Key("exitCode");
  w.Int(log.invocation.exitCode);
  if (!log.invocation.notifications.empty()) {
    w.Key("toolExecutionNotifications");
    w.BeginArray();
    for (const auto& n : log.invocation.notifications) {
      w.BeginObject();
      w.Key("level");
      w.String(n.level);
      textObject(w, "message", n.text);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndArray();

  w.Key("results");
  w.BeginArray();
  size_t sinceTaken = 0;
  for (const auto& r : log.results) {
    // A large log is handed over in parts, so it never sits whole in memory.
    if (++sinceTaken == kResultsPerPart) {
      // Taken before the current result is opened, so a part ends between two results. The count
      // is raised first, so the first part holds the header and 2047 results and later ones 2048
      // each; a log of up to 2047 results goes out in a single call.
      sink(w.takePart());
      sinceTaken = 0;
    }
    w.BeginObject();
    w.Key("ruleId");
    w.String(r.ruleId);
    w.Key("ruleIndex");
    w.Int(r.ruleIndex);
    w.Key("level");
    w.String(r.level);
    textObject(w, "message", r.message);
    // Optional members are left out when empty, here and for the fingerprints and properties
    // below. An empty uri would otherwise claim a place for a result that concerns the whole
    // target.
    if (!r.uri.empty()) {
      w.Key("locations");
      w.BeginArray();
      w.BeginObject();
      w.Key("physicalLocation");
      w.BeginObject();
      w.Key("artifactLocation");
      w.BeginObject();
      w.Key("uri");
      w.String(r.uri);
      w.EndObject();
      w.EndObject();
      w.EndObject();
      w.EndArray();
    }
    if (!r.fingerprints.empty()) {
      w.Key("partialFingerprints");
      w.BeginObject();
      // The fingerprints are a std::map, so they come out in key order and equal logs encode to
      // equal text.
      for (const auto& [k, v] : r.fingerprints) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
    }
    if (!r.properties.empty()) {
      w.Key("properties");
      w.BeginObject();
      for (const auto& [k, v] : r.properties) {
        w.Key(k);
        writeValue(w, v);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();

  w.Key("properties");
  w.BeginObject();
  w.Key("filesBefore");
  w.Int(log.filesBefore);
  w.Key("filesNow");
  w.Int(log.filesNow);
  w.Key("target");
  w.String(log.target);
  w.Key("verdict");
  w.String(log.verdict);
  w.EndObject();

  w.Key("columnKind");
  w.String("utf16CodeUnits");
  w.Key("automationDetails");
  w.BeginObject();
  w.Key("id");
  // In SARIF the part of this id after the last slash identifies a single run. It is left blank by
  // the trailing slash, so successive runs fall into the same category, "ravo/diff".
  w.String("ravo/diff/");
  w.EndObject();

  w.EndObject();
  w.EndArray();
  w.EndObject();
  std::string text = w.take();
  text += '\n';
  sink(std::move(text));
}

// Collects the parts into one string, so here the whole document does sit in memory; large logs
// are better given a sink.
std::string encodeSARIF(const sarifLog& log) {
  std::string text;
  encodeSARIF(log, [&](std::string part) { text += part; });
  return text;
}

void writeSARIFLog(const sarifLog& log) {
  Status st = Ok();
  encodeSARIF(log, [&](std::string part) {
    // Once a write has failed, later parts are still encoded but dropped. This avoids a gap in the
    // middle of the output and keeps the first error as the one that is printed.
    if (st) st = writeDocument(part);
  });
  if (!st) {
    // The message goes to stderr, apart from the document, and the run is then ended through
    // finish with code 2, whatever exit code the log itself records.
    std::fputs(("ravo: " + st.error().what() + "\n").c_str(), stderr);
    finish(2);
  }
}

void writeSARIF(const Decision& d, const std::string& target) { writeSARIFLog(buildSARIF(d, target)); }

}  // namespace ravo::cmd
