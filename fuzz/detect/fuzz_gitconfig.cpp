// The git configuration reader over any bytes. git reads a file whatever it
// holds, so a comment holding a NUL byte changes nothing it sets: the same
// settings are found with one added before the first line and, where the
// last line ends, after it (a backslash and a carriage return at the very end
// are a fault to git, a continued line once a line feed follows). No value
// it hands on holds a NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "detect/gitconfig.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
const std::string kNulComment("# \0 \n", 5);

bool same(const ravo::detect::GitHookSettings& a, const ravo::detect::GitHookSettings& b) {
  return a.hooksPath == b.hooksPath && a.includes == b.includes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ravo::detect::gitHookSettings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = gitHookSettings(text);
  if (plain.hooksPath && plain.hooksPath->find('\0') != std::string::npos) std::abort();
  for (const auto& p : plain.includes)
    if (p.find('\0') != std::string::npos) std::abort();

  // Before the first line: after a byte order mark, which git takes only
  // at the very start.
  const size_t bom = text.starts_with(kBom) ? kBom.size() : 0;
  std::string before(text.substr(0, bom));
  before += kNulComment;
  before += text.substr(bom);
  if (!same(gitHookSettings(before), plain)) std::abort();

  // After the last line.
  if (text.empty() || text.back() == '\n') {
    std::string after(text);
    after += kNulComment;
    if (!same(gitHookSettings(after), plain)) std::abort();
  }
  return 0;
}
