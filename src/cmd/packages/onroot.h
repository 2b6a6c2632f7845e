// Files a package database lists, placed under the --root of a check and read
// there. The path shown is onRoot's join; the file itself is opened by
// resolving the recorded path inside the root (openat2 with
// RESOLVE_IN_ROOT), so ".." or an absolute link in an image or a list never
// leads outside it. The last component is not followed, and only a regular
// file is opened, non-blocking, so a planted link, device or pipe is
// reported ("PATH is not a plain file") and never read. Where openat2 is
// missing, the same resolution is done one component at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo::cmd {

// The path to show for recorded under root: unchanged when root is empty or
// "/", else root joined with recorded, cleaned, where ".." in recorded stops
// at the root (as it does when the file is opened there).
std::string onRoot(std::string_view root, std::string_view recorded);

// An open root folder that recorded paths are resolved inside.
class RootDir {
 public:
  // Opens root ("" means "/") as a folder; its error when that fails.
  static Result<RootDir> Open(const std::string& root);

  RootDir(RootDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RootDir& operator=(RootDir&& o) noexcept;
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  ~RootDir();

  // Opens recorded inside the root as a plain file and hands its whole
  // content to sink in pieces; errors name shown. A missing file keeps
  // ENOENT, a refused one EACCES (the system errors of the open); a link,
  // folder or special file gives "SHOWN is not a plain file".
  Status readPlain(std::string_view recorded, const std::string& shown,
                   const std::function<void(const char*, size_t)>& sink) const;

 private:
  explicit RootDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

namespace testing {
// Resolves inside the root without openat2, as on a system that lacks it.
void ResolveByHand(bool on);
}  // namespace testing

}  // namespace ravo::cmd
