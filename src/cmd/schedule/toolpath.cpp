/*
 * Finds the running executable's real path and judges whether that place will last, so that a job
 * does not name a file that soon disappears. The folder tests compare absolute paths as text and
 * follow no links.
 */
#include "cmd/schedule/toolpath.h"

#include <cstdlib>

#include "cmd/console/self.h"
#include "store/history.h"
#include "store/record.h"

namespace ravo::cmd {

Result<std::string> toolPath() {
  auto exe = exePath();
  if (!exe || exe->empty()) return Error("cannot find executable path");
  std::string p = *exe;
  // realpath allocates the buffer here, so it must be freed. If it fails, the unresolved path is
  // kept.
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  auto abs = store::Absolute(p);
  if (!abs) return abs.error();
  return *abs;
}

bool within(const std::string& path, const std::string& folder) {
  auto p = store::Absolute(path);
  auto f = store::Absolute(folder);
  if (!p || !f) return false;
  // The root needs its own case, since its slash is already the last byte of the prefix.
  if (*p == *f || *f == "/") return true;
  // The slash test keeps siblings out: "/opt/app" holds "/opt/app/bin" but not "/opt/application".
  return p->size() > f->size() && p->compare(0, f->size(), *f) == 0 && (*p)[f->size()] == '/';
}

std::optional<std::string> unstableTool(const std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
  // On macOS /tmp and /var/tmp are links into /private, and within follows none, so both spellings
  // are listed.
  for (const std::string& d : {tmpdir, std::string("/tmp"), std::string("/private/tmp"), std::string("/var/tmp"),
                               std::string("/private/var/tmp"), std::string("/dev/shm")}) {
    auto abs = store::Absolute(d);
    if (!abs) continue;
    if (within(path, *abs)) return std::string("this copy of ravo is in a temporary folder, which gets cleared");
  }
  if (std::string home = store::HomeDir(); !home.empty()) {
    for (const char* word : {"Downloads", "Desktop"})
      if (within(path, home + "/" + word)) return "this copy of ravo is in your " + std::string(word) + " folder";
  }
  return std::nullopt;
}

std::string tagFor(const std::string& target) { return store::Tag(target); }

}  // namespace ravo::cmd
