// Names built from pieces.
#include "inv/detect/splitcall.h"

#include <algorithm>
#include <map>
#include <memory>

#include "inv/detect/markerobf.h"
#include "inv/detect/threadre.h"

namespace ravo::inv {

namespace {

struct SplitTables {
  std::map<std::string, std::string, std::less<>> names;  // joined name -> power
  size_t longest = 0;
  std::unique_ptr<ThreadRe> escapedLiteral;
};

const SplitTables& splitTables() {
  static const SplitTables t = [] {
    SplitTables s;
    for (auto& g : storedTable("splitCallNames"))
      for (size_t i = 0; i < g.items.size(); ++i) {
        s.longest = std::max(s.longest, g.items[i].size());
        s.names[g.items[i]] = g.values[i];
      }
    for (auto& g : storedTable("assembledPatterns"))
      if (g.label == "escapedliteral" && !g.items.empty()) s.escapedLiteral = std::make_unique<ThreadRe>(g.items[0]);
    if (!s.escapedLiteral) stopOnBrokenTable("the stored escaped-literal pattern is missing");
    return s;
  }();
  return t;
}

}  // namespace

void StartupSplitCallTables() { splitTables(); }

std::vector<std::string> splitCallCapsIn(std::string_view text, const std::optional<asmView>& view) {
  std::vector<std::string> out;
  if (!view) return out;
  const SplitTables& t = splitTables();
  auto note = [&](std::string_view name) {
    auto it = t.names.find(name);
    if (it != t.names.end() && std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  };
  for (std::string_view chain : view->chains) {
    const asmJoined j = asmJoin(chain, view->vars);
    if (j.parts >= 2) note(j.text);
  }
  if (holdsBytes(text, "\\x") || holdsBytes(text, "\\u")) {
    forEachMatch(t.escapedLiteral->get(), text, 0, [&](size_t lo, size_t hi, const re2::StringPiece*) {
      const std::string_view lit = text.substr(lo, hi - lo);
      if (lit.find('\\') != std::string_view::npos) note(asmUnquote(lit));
      return true;
    });
  }
  return out;
}

}  // namespace ravo::inv
