// What the package-database checks (dpkg, rpm) share: opening the files a
// package manager recorded as plain files only, inside the root folder that
// the database describes, and streaming a file through a digest.
//
// A recorded path is never trusted to stay where it says: it is resolved
// with openat2 and RESOLVE_IN_ROOT (one component at a time where that call
// is missing or refused), so "..", an absolute link or a link in the middle
// of the path ends inside the root, never outside it (an image whose /bin
// links to /usr/bin reads its own /usr/bin). The last component is not
// followed: a recorded file that is now a link, a folder, a device, a pipe
// or a socket is "PATH is not a plain file". Files are opened non-blocking,
// after a look at what the path is, so no device is opened, and what is
// opened must be the file that was looked at.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/file.h"
#include "util/hash.h"
#include "util/result.h"

namespace ravo::cmd::packages {

// "PATH is not a plain file"
Error notPlain(std::string_view path);

// Opens path (links not followed) for reading when it is a regular file:
// the path's own status first, then the open, then the open file's status,
// so a path swapped between the two is caught. Errors: the system's (its
// errno kept, ENOENT for a missing path) or "PATH is not a plain file".
Result<File> openPlainFile(const std::string& path);
// The same, errors and the File naming shown instead of path.
Result<File> openPlainFile(const std::string& path, const std::string& shown);

// The lower-case hexadecimal MD5 of the plain file at path.
Result<std::string> md5Of(const std::string& path);

// Streams the whole of f through algo; the lower-case hexadecimal digest.
// buf is the caller's reusable read buffer (sized here when empty).
Result<std::string> digestOf(const File& f, HashAlgo algo, std::string& buf);
// The same into a hash the caller made.
Status hashInto(const File& f, Hasher& h, std::string& buf);

// The root folder recorded paths are resolved in.
class FileRoot {
 public:
  FileRoot() = default;
  ~FileRoot();
  FileRoot(FileRoot&& o) noexcept;
  FileRoot& operator=(FileRoot&& o) noexcept;
  FileRoot(const FileRoot&) = delete;
  FileRoot& operator=(const FileRoot&) = delete;

  // Opens root, a folder the user named (links followed); the empty text is
  // the working folder.
  static Result<FileRoot> Open(const std::string& root);

  // Opens the recorded path (absolute or not, both taken from the root) as a
  // plain file inside the root, as openPlainFile does. shown is the path
  // that errors and the returned File name.
  Result<File> openPlain(std::string_view path, const std::string& shown) const;

 private:
  int fd_ = -1;
  bool system_ = false;  // the root is "/": resolving in it changes nothing
};

// The path to show for recorded under root: unchanged when root is empty or
// "/", else root joined with recorded, cleaned, where ".." in recorded stops
// at the root (as it does when the file is opened there).
std::string onRoot(std::string_view root, std::string_view recorded);

// The path under root as the platform's join gives it, cleaned: the root "/"
// and "usr/bin/tool" give "/usr/bin/tool"; an empty root leaves the cleaned
// path as it is.
std::string joinUnder(const std::string& root, std::string_view path);

// A recorded path as it lies inside its root: cleaned as if it hung from
// "/", without the leading "/" ("." for the root itself), so ".." never
// climbs above the root. What FileRoot::openPlain opens.
std::string inRoot(std::string_view path);

// The name a recorded path is shown under: inRoot(path) joined under root.
std::string shownUnder(const std::string& root, std::string_view path);

// Runs work(i) for every i in [0, n) on a pool of up to Processors()
// threads, each index claimed once; returns when all are done. work must
// write only what belongs to its index, so results stay in index order. An
// exception work throws stops the pool and is rethrown here.
void forEachIndex(size_t n, const std::function<void(size_t)>& work);

// Go's strings.TrimSpace: white space (ASCII and Unicode) cut at both ends.
std::string_view trimSpace(std::string_view s);

namespace testing {
// Resolves inside a root without openat2, as on a system that lacks it.
void ResolveByHand(bool on);
}  // namespace testing

}  // namespace ravo::cmd::packages
