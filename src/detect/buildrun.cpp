// Build files and the build-run rule.
#include "detect/buildrun.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "detect/markerobf.h"
#include "inv/glob.h"
#include "util/paths.h"
#include "util/startup.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

constexpr int64_t kMaxBuildFile = int64_t{8} << 20;

// Entries must be lower case, because buildFile compares them with a lower-cased base name.
constexpr std::array<std::string_view, 11> kBuildNames = {
    "makefile",     "gnumakefile",    "ant.xml",      "pom.xml",          "build.xml",     "nbbuild.xml",
    "build.xml.in", "build-impl.xml", "build.gradle", "build.gradle.kts", "cmakelists.txt"};
constexpr std::array<std::string_view, 6> kBuildSuffixes = {".csproj", ".vbproj", ".vcxproj",
                                                            ".targets", ".props", ".mk"};

// The stored alternatives joined into one pattern, each in a group of its
// own so that its flags stay with it.
StartupTable<std::unique_ptr<re2::RE2>> g_buildRunRe;

// The first dereference reaches the stored pointer, the second the pattern, so
// StartupBuildRunPattern must have run before any call.
const re2::RE2& buildRunRe() { return **g_buildRunRe; }

}  // namespace

void StartupBuildRunPattern() {
  g_buildRunRe.set([] {
    std::string pattern;
    for (const auto& g : storedTable("buildRunPattern")) {
      for (const auto& alt : g.items) {
        // The bar goes only between alternatives: a and b give (?:a)|(?:b). A stray bar would add
        // an empty alternative, which matches any text.
        if (!pattern.empty()) pattern += '|';
        pattern += "(?:" + alt + ")";
      }
    }
    // An empty pattern would compile and match everything, giving every build file the power.
    if (pattern.empty()) stopOnBrokenTable("the stored build-run pattern is empty");
    RE2::Options o;
    // Latin-1 makes RE2 take each byte as one character, so content that is not valid UTF-8 can
    // still match.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    o.set_max_mem(int64_t{32} << 20);
    auto compiled = std::make_unique<re2::RE2>(pattern, o);
    if (!compiled->ok()) stopOnBrokenTable("the stored build-run pattern does not compile: " + compiled->error());
    return compiled;
  }());
  noteStartupBuilt(0, 1, 0);
}

bool buildFile(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  const std::string base = lowerText(baseName(p));
  for (auto n : kBuildNames)
    if (base == n) return true;
  // The size test keeps the subtraction from wrapping below zero. For "app.csproj", 10 - 7 = 3,
  // and the comparison starts at the dot.
  for (auto s : kBuildSuffixes)
    if (base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

std::vector<std::string> buildRunCaps(std::string_view path, std::string_view content) {
  // The cheap size and name tests come first, so the pattern runs only over build files within the
  // bound.
  if (content.empty() || static_cast<int64_t>(content.size()) > kMaxBuildFile || !buildFile(path)) return {};
  if (!RE2::PartialMatch(content, buildRunRe())) return {};
  return {"hijack-loader"};
}

}  // namespace ravo::detect
