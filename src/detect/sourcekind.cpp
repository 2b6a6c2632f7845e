/*
 * Sorts files by extension alone, without reading their content. extOf yields the lowered last
 * extension, oneOf looks it up in a list, and ieLangFor reuses the JavaScript and Python tests
 * after its own PHP and Perl lists.
 */
#include "detect/sourcekind.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "util/ascii.h"

namespace ravo::detect {

namespace {

// The extension found looking back at most span characters from the end,
// stopping at a "/" or "\"; lower-cased (A-Z only). Empty when none.
std::string extOf(std::string_view path, size_t span) {
  // span counts the dot, so it must be at least as long as the longest extension listed by the
  // caller: 5 just reaches ".java". In "main.java" stop is 4 and the dot at index 4 is still seen.
  const size_t stop = path.size() > span ? path.size() - span : 0;
  for (size_t i = path.size(); i > stop; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    // The dot nearest the end wins, so "a.d.ts" gives ".ts".
    if (c == '.') {
      return asciiLower(path.substr(i - 1));
    }
  }
  return {};
}

bool oneOf(std::string_view ext, std::initializer_list<std::string_view> set) {
  return !ext.empty() && std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

bool isNativeSource(std::string_view path) {
  return oneOf(extOf(path, 5),
               {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".m", ".mm", ".go", ".rs", ".java", ".cs"});
}

bool isJSFile(std::string_view path) {
  return oneOf(extOf(path, 7), {".js", ".ts", ".mjs", ".cjs", ".mts", ".cts", ".tsx", ".jsx"});
}

bool isPyFile(std::string_view path) { return oneOf(extOf(path, 7), {".py", ".pyw"}); }

IeLang ieLangFor(std::string_view path) {
  const std::string ext = extOf(path, 7);
  if (oneOf(ext, {".php", ".inc", ".php3", ".php4", ".php5", ".php7", ".phtml"})) return IeLang::kPHP;
  if (oneOf(ext, {".pl", ".pm", ".cgi", ".pled"})) return IeLang::kPerl;
  if (isJSFile(path)) return IeLang::kJavaScript;
  if (isPyFile(path)) return IeLang::kPython;
  return IeLang::kNone;
}

}  // namespace ravo::detect
