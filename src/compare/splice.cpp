/*
 * Compares the disk bytes of changed minified files in two inventories and scans just the stretch
 * that differs between a common start and a common end. Control runs from the pairing of entries
 * by Path, through a read of both versions checked against their recorded hashes, to the prefix
 * and suffix match and then the scanners. Any step that fails or finds too little ends that file
 * with no note, so errors are not reported. No state is kept between files.
 */
#include "compare/splice.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "analysis/analysis.h"
#include "compare/gained.h"
#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/caps.h"
#include "detect/capscan.h"
#include "detect/deobfuscate.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"
#include "util/file.h"
#include "util/hash.h"

namespace ravo::compare {

using namespace ravo::detect;
using namespace ravo::analysis;
using namespace ravo::inv;

namespace {

// The powers of the inserted bytes: a fresh scanner's, in its order, with the
// text producers' findings merged in.
std::vector<std::string> insertPowers(std::string_view path, std::string_view bytes) {
  std::vector<std::string> caps = scanCaps(bytes);
  const auto view = newAsmView(bytes);
  for (const auto& found : {splitCallCapsIn(bytes, view), aliasCaps(bytes), psFoldedCaps(path, bytes), unescapedCaps(bytes)})
    if (!found.empty()) caps = mergeCaps(caps, found);
  return caps;
}

// The hosts hidden in the inserted bytes. Hosts named in plain URLs are not
// gathered here: the scanner already gives them to the whole file.
std::vector<std::string> insertHosts(std::string_view bytes, const std::vector<std::string>& powers) {
  std::vector<std::string> hosts = hiddenURLHosts(bytes);
  // The search for hosts built from pieces depends on the powers already found, so insertPowers
  // has to run first.
  if (reachesForAssembly(powers)) {
    const auto assembled = assembledHostsIn(newAsmView(bytes));
    if (!assembled.empty()) hosts = mergeHosts(hosts, assembled);
  }
  return hosts;
}

// Empty and "." parts of rel are dropped and slashes are not doubled: "/r/" with "./a//b" gives
// "/r/a/b". A ".." is kept as it stands, and an empty rel gives root unchanged.
std::string joined(const std::string& root, std::string_view rel) {
  std::string out = root;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") {
      if (out.empty() || out.back() != '/') out += '/';
      out += c;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

bool isDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readIfSHA(const std::string& root, std::string_view rel, std::string_view sha) {
  auto f = File::OpenBeneath(root, rel);
  if (!f) return std::nullopt;
  const int64_t size = f->size();
  if (size <= 0 || size > kSpliceReadLimit) return std::nullopt;
  // One byte more than the status said shows a file that grew since; its
  // hash cannot match then, so nothing more is read.
  auto bytes = f->ReadRange(0, static_cast<size_t>(size) + 1);
  // This also turns away a read that came back short, before any hashing.
  if (!bytes || static_cast<int64_t>(bytes->size()) != size) return std::nullopt;
  if (Sha256Hex(*bytes) != sha) return std::nullopt;
  return std::move(*bytes);
}

std::optional<SpliceNote> spliceBytes(std::string_view path, std::string_view oldBytes, std::string_view newBytes) {
  const size_t p = static_cast<size_t>(
      std::mismatch(oldBytes.begin(), oldBytes.end(), newBytes.begin(), newBytes.end()).first - oldBytes.begin());
  // The suffix may use only what the prefix left over, or the two would overlap on repeated text.
  // With old "aa" and new "aaa" the prefix is 2, so most is 0 and the insert is the last "a".
  const size_t most = std::min(oldBytes.size() - p, newBytes.size() - p);
  size_t s = 0;
  while (s < most && oldBytes[oldBytes.size() - 1 - s] == newBytes[newBytes.size() - 1 - s]) ++s;
  // The kept ends must cover at least 90% of the old file.
  if (p + s < static_cast<size_t>(static_cast<double>(oldBytes.size()) * 0.9)) return std::nullopt;
  // Old bytes replaced in the middle are tolerated but not scanned. For 1000 old and 1200 new
  // bytes with a prefix of 600 and a suffix of 350, 950 passes the limit of 900 and the insert is
  // 250 bytes.
  const std::string_view inserted = newBytes.substr(p, newBytes.size() - s - p);
  if (inserted.size() < kSpliceMinInsert) return std::nullopt;

  SpliceNote note;
  note.Caps = insertPowers(path, inserted);
  note.Hosts = insertHosts(inserted, note.Caps);
  note.Bytes = static_cast<int64_t>(inserted.size());
  if (note.Hosts.empty()) {
    Entry e;
    e.Path = std::string(path);
    e.Text = true;
    e.Size = note.Bytes;
    e.Caps = note.Caps;
    if (!worthReading(note.Caps, e)) return std::nullopt;
  }
  return note;
}

std::optional<SpliceNote> spliceCheck(const std::string& oldRoot, const std::string& newRoot, std::string_view rel,
                                      std::string_view oldSHA, std::string_view newSHA) {
  auto oldBytes = readIfSHA(oldRoot, rel, oldSHA);
  if (!oldBytes) return std::nullopt;
  auto newBytes = readIfSHA(newRoot, rel, newSHA);
  if (!newBytes) return std::nullopt;
  return spliceBytes(joined(newRoot, rel), *oldBytes, *newBytes);
}

std::map<FileKey, SpliceNote> SplicedPayloads(const Inventory& cur, const Inventory& prev) {
  std::map<FileKey, SpliceNote> out;
  if (cur.Root.empty() || prev.Root.empty() || !isDir(cur.Root) || !isDir(prev.Root)) return out;
  // The keys are views into prev's entries, and a later entry replaces an earlier one of the same
  // Path. Paths are compared whole, with no key root removed.
  std::unordered_map<std::string_view, const Entry*> before;
  for (const auto& e : prev.Entries)
    if (e.Archive.empty() && !e.Container) before[e.Path] = &e;
  for (const auto& e : cur.Entries) {
    // These checks need only the inventories, so files are read from disk just for the entries
    // that pass them.
    if (!e.Minified || !e.Text || !e.Archive.empty() || e.Container) continue;
    auto it = before.find(e.Path);
    if (it == before.end() || it->second->SHA256 == e.SHA256) continue;
    if (auto note = spliceCheck(prev.Root, cur.Root, e.Path, it->second->SHA256.str(), e.SHA256.str()))
      out[{"", e.Path}] = std::move(*note);
  }
  return out;
}

}  // namespace ravo::compare
