// Lexical path helpers (paths.h).
#include "util/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/error.h"

namespace ravo {

namespace {

// The working folder can be longer than PATH_MAX; past this it is refused.
constexpr size_t kMaxWorkingFolder = size_t{1} << 20;

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  // Used as a stack of views into p; the bytes are copied only when out is built.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // Only a real name can be cancelled. In "a/../../b" the first ".." removes "a", the second
      // finds nothing and is kept, giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    // After the last segment j is p.size(), so i passes the end and the loop stops.
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) break;
    // Only ERANGE, a buffer too small, is retried. The size doubles from 4096 and is checked
    // before growing, so the last attempt uses 2 MiB.
    if (errno != ERANGE || buf.size() > kMaxWorkingFolder) return Error::Sys(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  return joinClean(buf.data(), p);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty() && dir.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string joinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  joined += '/';
  joined.append(name);
  // The "/" is added even when dir already ends in one, since cleaning folds the repeats.
  return cleanPath(joined);
}

std::string_view baseName(std::string_view p, std::string_view ifEmpty) {
  const size_t slash = p.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // With a trailing "/", substr starts exactly at the end, which is allowed and yields an empty
  // view.
  return base.empty() ? ifEmpty : base;
}

std::string_view lastElement(std::string_view p, std::string_view ifRoot) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The trimming stops at one byte, so a path made only of slashes arrives here as "/".
  if (p == "/") return ifRoot;
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string dirName(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without this case the substr below would return an empty string for "/a".
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

}  // namespace ravo
