// Names built from pieces.
#include "inv/detect/splitcall.h"

#include <algorithm>
#include <map>
#include <memory>

#include "inv/detect/markerobf.h"
#include "inv/detect/threadre.h"
#include "inv/startup.h"

namespace ravo::inv {

namespace {

struct SplitTables {
  std::map<std::string, std::string, std::less<>> names;  // joined name -> power
  size_t longest = 0;
  std::unique_ptr<ThreadRe> escapedLiteral;
};

// Built over two start-up steps: the map, then the escaped-literal pattern.
SplitTables* g_draft = nullptr;
StartupTable<SplitTables> g_tables;

// Dereferences g_tables, which StartupEscapedLiteral fills in its last step, so both start-up
// steps have to run before the first lookup.
const SplitTables& splitTables() { return *g_tables; }

}  // namespace

// Runs before StartupEscapedLiteral, which completes the same draft. Items and values are parallel
// lists, and a name stored twice keeps the power of its last row.
void StartupSplitCallNames() {
  g_draft = new SplitTables;
  for (auto& g : storedTable("splitCallNames")) {
    for (size_t i = 0; i < g.items.size(); ++i) {
      g_draft->longest = std::max(g_draft->longest, g.items[i].size());
      g_draft->names[g.items[i]] = g.values[i];
    }
    noteStartupBuilt(0, 0, static_cast<int>(g.items.size()));
  }
}

void StartupEscapedLiteral() {
  if (g_draft == nullptr) startupOrderFault();
  for (auto& g : storedTable("assembledPatterns"))
    if (g.label == "escapedliteral" && !g.items.empty())
      g_draft->escapedLiteral = std::make_unique<ThreadRe>(g.items[0]);
  if (!g_draft->escapedLiteral) stopOnBrokenTable("the stored escaped-literal pattern is missing");
  noteStartupBuilt(0, 1, 0);
  // The draft is handed over only once both halves are in it. Clearing the pointer makes a second
  // run of this step alone stop at the order check.
  g_tables.adopt(g_draft);
  g_draft = nullptr;
}

// Powers come out in the order found, joined chains before escaped literals, each once. Without a
// view the result is empty, even if the text holds escapes.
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
    // A chain of one part was not split, so its name is not looked up here.
    if (j.parts >= 2) note(j.text);
  }
  // The pattern runs over the text only when an escape of either kind occurs in it.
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
