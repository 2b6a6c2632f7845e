#include "detect/gatedpattern.h"

#include <cctype>

namespace ravo::detect {

std::vector<std::string_view> TopAlternatives(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      // "\Q" quotes up to "\E": its bytes are no syntax; not worth reading.
      if (i + 1 < p.size() && p[i + 1] == 'Q') return {};
      ++i;
    } else if (c == '[') {
      // A class: "]" first (after "^") is a member; "[:name:]" is one item.
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      if (i < p.size() && p[i] == ']') ++i;
      for (; i < p.size() && p[i] != ']'; ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
          const size_t end = p.find(":]", i + 2);
          if (end != std::string_view::npos) i = end + 1;
        }
      }
    } else if (c == '(') {
      // A flag group at the top level, "(?i)", reaches the alternatives
      // after it.
      if (depth == 0 && i + 1 < p.size() && p[i + 1] == '?') {
        size_t j = i + 2;
        while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-')) ++j;
        if (j < p.size() && p[j] == ')') return {};
      }
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return {};
  out.push_back(p.substr(start));
  return out;
}

}  // namespace ravo::detect
