/*
 * Names the installed application, project or package a path belongs to, mostly from the spelling
 * of the path, with a few small files on disk supplying better names and versions. ownerOf runs
 * the finders in a fixed order and takes the first that returns a non-empty Name. The finders
 * split a path with components and cut it back to a folder with rebuild, so an index found in the
 * first is a valid count for the second. Reads of package.json go through readManifest, which
 * shares one table per thread while a ManifestMemo lives. itemOwned turns the answer into a
 * printed item.
 */
#include "cmd/decide/owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "cmd/console/ui.h"
#include "util/file.h"
#include "util/jsonparse.h"

namespace ravo::cmd {

namespace {

// The order is a priority: packageAt searches the whole path for one word before it tries the
// next. So node_modules/a/vendor/b/x.js belongs to a, though vendor lies deeper.
constexpr const char* kPackageFolders[] = {"node_modules", "site-packages", "vendor"};
const std::vector<std::string> kWindowsProgramFolders = {"program files", "program files (x86)", "programs"};

// Not util's asciiLower: the owner rules fold as the C library does.
std::string lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A file the owner rules read: a regular file, not a link, at most the cap.
bool readSmall(const std::string& path, std::string* out) {
  // On failure *out is left untouched.
  auto r = ReadFileNoFollow(path, kMaxOwnerFile);
  if (!r) return false;
  *out = std::move(*r);
  return true;
}

// Not util's joinPath: an owner's paths may be Windows paths, with "\".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
  // A backslash is used only when dir has backslashes and no forward slash; a mixed or
  // separator-free dir gets "/".
  bool back = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  return dir + (back ? "\\" : "/") + name;
}

// The folder that holds path (its parent): "." for a bare name, and the root
// prefix ("/", "C:\\", "\\\\") for itself at the top.
std::string parentOf(const std::string& path) {
  // Trailing and doubled separators are skipped: for "/a//b/" the end moves back to just after b,
  // the last separator before it is at 3, and the run shrinks to 2, giving "/a". The top is its
  // own parent ("/" gives "/", "." gives "."), and nodeProject relies on that to end its climb.
  std::string prefix = prefixOf(path);
  size_t end = path.size();
  while (end > prefix.size() && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  if (end <= prefix.size()) return prefix.empty() ? std::string(".") : prefix;
  size_t slash = path.find_last_of("/\\", end - 1);
  if (slash == std::string::npos || slash < prefix.size()) return prefix.empty() ? std::string(".") : prefix;
  while (slash > prefix.size() && (path[slash - 1] == '/' || path[slash - 1] == '\\')) --slash;
  if (slash <= prefix.size()) return prefix;
  return path.substr(0, slash);
}

// A plain text comparison, so both paths must be spelt alike and root must have no trailing slash
// unless it is "/". The separator test keeps /srv/app2 out of /srv/app.
bool within(const std::string& path, const std::string& root) {
  if (root.empty()) return true;
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::string installedThing::label() const {
  if (Version.empty()) return Name;
  return Name + " " + Version;
}

std::string installedThing::ownerLabel() const {
  if (!Part.empty() && Part != Name) return label() + " (" + Part + ")";
  return label();
}

// Empty pieces are dropped, so doubled, leading and trailing separators leave no trace.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // The drive is not counted as a part, because prefixOf supplies it again when rebuild puts the
  // path together.
  if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':') parts.erase(parts.begin());
  return parts;
}

std::string prefixOf(std::string_view path) {
  if (!path.empty() && path[0] == '/') return "/";
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return "\\\\";
  if (path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 2)) + "\\";
  return {};
}

// Keeps the first n parts behind the path's prefix: C:\Program Files\App\x.dll with n = 2 gives
// C:\Program Files\App. An n beyond the number of parts gives them all.
std::string rebuild(std::string_view path, size_t n) {
  std::string prefix = prefixOf(path);
  std::string sep = "/";
  if ((!prefix.empty() && prefix.back() == '\\') ||
      (prefix.empty() && path.find('\\') != std::string_view::npos)) {
    sep = "\\";
  }
  auto parts = components(path);
  std::string out = prefix;
  for (size_t i = 0; i < n && i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::pair<std::string, std::string> packageAt(const std::string& path) {
  auto parts = components(path);
  if (parts.size() < 2) return {};
  for (const char* word : kPackageFolders) {
    // Runs from the last part but one down to the first, so a matched word has a part after it and
    // the innermost folder of that word wins. The early return for fewer than two parts keeps the
    // subtraction from wrapping.
    for (size_t k = parts.size() - 1; k-- > 0;) {
      if (!equalFold(parts[k], word)) continue;
      std::string name = parts[k + 1];
      size_t last = k + 1;
      // A scoped package spans two folders: node_modules/@types/node/index.js gives the name
      // @types/node and the folder node_modules/@types/node.
      if (!name.empty() && name[0] == '@' && k + 2 < parts.size()) {
        name += "/" + parts[k + 2];
        last = k + 2;
      }
      return {name, rebuild(path, last + 1)};
    }
  }
  return {};
}

std::string partOf(const std::string& path) { return packageAt(path).first; }

// A text search, not an XML parse. Keys are tried in order of preference, and one that is absent
// or has a blank value falls through to the next.
std::string plistString(std::string_view text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    std::string k = "<key>" + key + "</key>";
    size_t at = text.find(k);
    if (at == std::string_view::npos) continue;
    size_t open = text.find("<string>", at);
    if (open == std::string_view::npos) continue;
    size_t start = open + 8;
    size_t close = text.find("</string>", start);
    if (close == std::string_view::npos) continue;
    std::string v = trimSpace(text.substr(start, close - start));
    if (!v.empty()) return v;
  }
  return {};
}

std::pair<std::string, std::string> infoPlist(const std::string& path) {
  std::string text;
  // A binary property list begins with "bplist" and cannot be searched as text, so it gives two
  // empty strings, as an unreadable file does.
  if (!readSmall(path, &text) || text.size() < 8 || text.rfind("bplist", 0) == 0) return {};
  return {plistString(text, {"CFBundleDisplayName", "CFBundleName"}),
          plistString(text, {"CFBundleShortVersionString", "CFBundleVersion"})};
}

namespace {
// Null means that no memo is active on this thread, and readManifest then reads the file on each
// call.
thread_local std::unordered_map<std::string, Manifest>* t_manifests = nullptr;
Manifest readManifestNow(const std::string& path);
}  // namespace

// Only the memo that creates the table sets owner_, so a nested one leaves it in place when it
// ends. Memos must end in reverse order of creation, on the thread that made them, since the
// destructor clears that thread's pointer.
ManifestMemo::ManifestMemo() {
  if (t_manifests) return;
  t_manifests = new std::unordered_map<std::string, Manifest>();
  owner_ = true;
}
ManifestMemo::~ManifestMemo() {
  if (!owner_) return;
  delete t_manifests;
  t_manifests = nullptr;
}

Manifest readManifest(const std::string& path) {
  if (!t_manifests) return readManifestNow(path);
  auto it = t_manifests->find(path);
  // Failed reads are kept too, so a climb past folders without a package.json tries each only
  // once. A manifest that changes while the memo lives is not read again.
  if (it == t_manifests->end()) it = t_manifests->emplace(path, readManifestNow(path)).first;
  return it->second;
}

namespace {
Manifest readManifestNow(const std::string& path) {
  std::string text;
  if (!readSmall(path, &text)) return {};
  auto v = json::Parse(text);
  if (!v || !v->isObject()) return {};
  std::string fields[3];  // name, version, productName
  bool exact[3] = {false, false, false};
  static const char* kNames[3] = {"name", "version", "productName"};
  for (const auto& [key, val] : v->members()) {
    for (int f = 0; f < 3; ++f) {
      // With both "Name" and "name" present, the exact spelling wins in either order: it
      // overwrites a folded value, and a later folded one is skipped.
      bool isExact = key == kNames[f];
      if (!isExact && !equalFold(key, kNames[f])) continue;
      // An exact match is preferred over a case-folded one.
      if (!isExact && exact[f]) continue;
      if (val.isNull()) continue;
      // A wrong type in one field rejects the whole manifest: a numeric version leaves found false
      // even when the name is good, and nodeProject climbs on. A null only counts as absent.
      if (!val.isString()) return {};
      fields[f] = val.str();
      exact[f] = exact[f] || isExact;
    }
  }
  Manifest m;
  // productName is preferred over name. With neither, the manifest counts as not found, whatever
  // its version.
  m.name = !fields[2].empty() ? fields[2] : fields[0];
  if (m.name.empty()) return {};
  m.version = fields[1];
  m.found = true;
  return m;
}
}  // namespace

bool containsFold(const std::vector<std::string>& list, std::string_view word) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return equalFold(w, word); });
}

bool underNodeModules(std::string_view path) {
  auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "node_modules") != parts.end();
}

installedThing macApp(const std::string& path) {
  auto parts = components(path);
  // Scanning from the left makes the outermost bundle the owner: a file in
  // A.app/Contents/Frameworks/B.app belongs to A.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string lc = lower(parts[i]);
    if (lc.size() < 4 || lc.compare(lc.size() - 4, 4, ".app") != 0) continue;
    installedThing t;
    // The folder name without its extension stands unless Info.plist gives a name.
    t.Name = parts[i].substr(0, parts[i].rfind('.'));
    t.Path = rebuild(path, i + 1);
    t.Kind = "app";
    auto [name, version] = infoPlist(joinPath(joinPath(t.Path, "Contents"), "Info.plist"));
    if (!name.empty()) t.Name = name;
    t.Version = version;
    return t;
  }
  return {};
}

std::string mainExe(const std::string& folder, const std::string& app) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || lower(name.substr(dot)) != ".exe") continue;
    candidates.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the choice the same from run to run when several
  // names match.
  std::sort(candidates.begin(), candidates.end());
  auto squash = [](std::string s) {
    s = lower(s);
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  // Spaces and case are ignored, so the application "My Tool" matches MyTool.exe. Without a match,
  // a lone .exe is taken; with several the result is empty, and windowsApp keeps the folder as the
  // Path.
  std::string want = squash(app) + ".exe";
  for (const auto& c : candidates) {
    if (squash(c) == want) return joinPath(folder, c);
  }
  if (candidates.size() == 1) return joinPath(folder, candidates[0]);
  return {};
}

installedThing windowsApp(const std::string& path) {
  auto parts = components(path);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!containsFold(kWindowsProgramFolders, parts[i])) continue;
    // "programs" is too common a name to count alone; it must sit directly under "Local", as in
    // AppData\Local\Programs.
    if (equalFold(parts[i], "programs") && (i == 0 || !equalFold(parts[i - 1], "local"))) continue;
    installedThing t;
    t.Name = parts[i + 1];
    t.Path = rebuild(path, i + 2);
    t.Kind = "app";
    if (auto exe = mainExe(t.Path, t.Name); !exe.empty()) t.Path = exe;
    return t;
  }
  return {};
}

installedThing linuxApp(const std::string& path) {
  auto parts = components(path);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Matched at any depth and in exact case, so /mnt/image/opt/tool/bin/t also gives tool.
    if (parts[i] != "opt") continue;
    installedThing t;
    t.Name = parts[i + 1];
    t.Path = rebuild(path, i + 2);
    t.Kind = "app";
    return t;
  }
  return {};
}

installedThing nodeProject(const std::string& path, const std::string& root) {
  std::string dir = parentOf(path);
  for (;;) {
    if (!within(dir, root)) return {};
    // Folders at or below node_modules are passed over, so a dependency's manifest is not taken
    // for the project: from /srv/app/node_modules/x/i.js the first one read is
    // /srv/app/package.json.
    if (!underNodeModules(dir)) {
      Manifest m = readManifest(joinPath(dir, "package.json"));
      if (m.found) {
        installedThing t;
        t.Name = m.name;
        t.Version = m.version;
        t.Path = dir;
        t.Kind = "project";
        return t;
      }
    }
    // Tested after the read, so root's own package.json still counts but nothing above it does.
    if (!root.empty() && dir == root) return {};
    std::string up = parentOf(dir);
    if (up == dir) return {};
    dir = up;
  }
}

installedThing nodePackage(const std::string& path) {
  auto [name, folder] = packageAt(path);
  if (name.empty()) return {};
  installedThing t;
  t.Name = name;
  t.Path = folder;
  t.Kind = "package";
  Manifest m = readManifest(joinPath(folder, "package.json"));
  // The name comes from the folder, so a missing manifest costs only the version.
  if (m.found) t.Version = m.version;
  return t;
}

installedThing ownerOf(const std::string& path, const std::string& root) {
  std::string part = partOf(path);
  // Applications come before projects and packages, so a library shipped inside one is labelled
  // with the application and named as its Part.
  for (auto finder : {macApp, windowsApp, linuxApp}) {
    installedThing t = finder(path);
    if (t.known()) {
      t.Part = part;
      return t;
    }
  }
  if (installedThing t = nodeProject(path, root); t.known()) {
    t.Part = part;
    return t;
  }
  // Part stays empty here, as it would only repeat the Name.
  if (installedThing t = nodePackage(path); t.known()) return t;
  return {};
}

std::string underRoot(const std::string& root, const std::string& path) {
  if (root.empty() || (!path.empty() && path[0] == '/')) return path;
  // Clean root and path separately so ".." in the path never climbs out of
  // the root: a name from an inventory must not choose a file elsewhere.
  auto clean = [](std::string_view p, bool abs) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      if (c == "..") {
        // A leading ".." in a relative root must stay, so a further ".." is added to it instead of
        // cancelling it.
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!abs) {
          parts.emplace_back("..");
        }
      } else if (!c.empty() && c != ".") {
        parts.emplace_back(c);
      }
      i = j + 1;
    }
    return parts;
  };
  bool abs = root[0] == '/';
  auto rootParts = clean(root, abs);
  // With root /srv/app, the path ../../etc/x becomes /srv/app/etc/x.
  auto pathParts = clean(path, true);  // ".." at its top is dropped: it stays under root
  std::string out = abs ? "/" : "";
  bool first = true;
  for (const auto* list : {&rootParts, &pathParts}) {
    for (const auto& c : *list) {
      if (!first) out += "/";
      out += c;
      first = false;
    }
  }
  if (out.empty()) out = ".";
  return out;
}

void itemOwned(const std::string& absPath, const std::string& shown, std::vector<std::string> reasons,
               const std::string& root) {
  installedThing t = ownerOf(absPath, root);
  if (!t.known()) {
    itemCleanTail(shown, "", std::move(reasons));
    return;
  }
  itemCleanTail(t.ownerLabel(), shown, std::move(reasons));
}

}  // namespace ravo::cmd
