// Path owners: for one path on disk, the installed thing it belongs to (a
// macOS application bundle, an application folder under Windows's program
// folders or /opt, a node project, or a package folder under node_modules,
// site-packages or vendor). The answer only labels output; it never changes a
// finding, a verdict or an exit code.
//
// Paths are taken apart at "/" and "\" alike, so Windows-style paths work too.
// Files the rules read (Info.plist, package.json, a folder listing) must be
// regular files of at most kMaxOwnerFile bytes; anything else gives no answer
// for that rule. Names taken from inside a container, a manifest or an
// inventory never choose what is read: callers pass the path of the file on
// disk (a member is owned through its container's path), joined under the
// scanned root with underRoot, and give the root so that the climb for a
// package.json stops there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::cmd {

// The largest Info.plist or package.json read for an owner.
inline constexpr int64_t kMaxOwnerFile = 1 << 20;

struct installedThing {
  std::string Name;
  std::string Version;
  std::string Path;
  std::string Part;
  std::string Kind;  // "app", "package" or "project"

  bool known() const { return !Name.empty(); }
  std::string label() const;       // Name, and " " Version when there is one
  std::string ownerLabel() const;  // the label, and " (" Part ")" when Part differs from Name
};

// The owner of an absolute path. The climb for a project manifest stops at
// root (inclusive) when root is given and holds the path; with an empty root
// it climbs to the file-system root.
installedThing ownerOf(const std::string& path, const std::string& root = {});

// While one lives on a thread, the package.json answers that ownerOf reads
// on that thread are kept per file: a report of many files under one tree
// reads each manifest once instead of once per file.
class ManifestMemo {
 public:
  ManifestMemo();
  ~ManifestMemo();
  ManifestMemo(const ManifestMemo&) = delete;
  ManifestMemo& operator=(const ManifestMemo&) = delete;

 private:
  bool owner_ = false;  // an outer memo on this thread keeps its answers
};

// Prints an item titled with the owner of absPath (detail: the shown path),
// or with the shown path when nothing owns it.
void itemOwned(const std::string& absPath, const std::string& shown, std::vector<std::string> reasons,
               const std::string& root = {});

// path joined under root, cleaned of doubled separators, "." and "..";
// unchanged when root is empty or path begins with "/". A result that would
// leave root (through "..") is clamped to root.
std::string underRoot(const std::string& root, const std::string& path);

// The owning package of a path, and its folder.
std::string partOf(const std::string& path);
std::pair<std::string, std::string> packageAt(const std::string& path);

installedThing macApp(const std::string& path);
installedThing windowsApp(const std::string& path);
installedThing linuxApp(const std::string& path);
installedThing nodeProject(const std::string& path, const std::string& root = {});
installedThing nodePackage(const std::string& path);

std::vector<std::string> components(std::string_view path);
std::string prefixOf(std::string_view path);
std::string rebuild(std::string_view path, size_t n);

// name, version, found
struct Manifest {
  std::string name, version;
  bool found = false;
};
Manifest readManifest(const std::string& path);
std::pair<std::string, std::string> infoPlist(const std::string& path);
std::string plistString(std::string_view text, const std::vector<std::string>& keys);
std::string mainExe(const std::string& folder, const std::string& app);
bool containsFold(const std::vector<std::string>& list, std::string_view word);
bool underNodeModules(std::string_view path);

}  // namespace ravo::cmd
