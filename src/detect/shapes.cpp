// Power combinations.
#include "detect/shapes.h"

#include <algorithm>
#include <array>
#include <set>

#include "inv/glob.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

// Kept in lower case, because isDeclaration compares them with the lowered path.
constexpr std::array<std::string_view, 7> kDeclarationSuffixes = {".d.ts", ".d.mts", ".d.cts", ".pyi",
                                                                  ".h",    ".hpp",   ".hh"};

// Finds the row by name alone, so names in the table must stay distinct. Shapes from ShapesOf are
// copies of table rows, so for them the result is a valid index.
size_t rowOf(const Shape& s) {
  const auto& t = shapeTable();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].Name == s.Name) return i;
  return t.size();
}

}  // namespace

// Row order is also priority: ShapesAt keeps just the first shape of an entry, so moving a row
// changes which one is reported as well as the sorting.
const std::vector<Shape>& shapeTable() {
  static const std::vector<Shape> t = {
      {"runs at install time and reaches out",
       {"fetch"},
       "It runs during an install or a build. It can also pull bytes from somewhere else while it runs. Both "
       "together are uncommon.",
       "16 of the 109",
       "no file in 6,294",
       true},
      {"reads credentials and reaches out",
       {"secrets", "fetch"},
       "It can read saved passwords, keys or tokens. It can also send bytes somewhere else. Either one alone is "
       "ordinary.",
       "22 of the 109",
       "1 file in 6,294",
       false},
  };
  return t;
}

bool isDeclaration(std::string_view path) {
  const std::string lower = lowerText(path);
  return std::any_of(kDeclarationSuffixes.begin(), kDeclarationSuffixes.end(), [&](std::string_view s) {
    // The length test comes first because the subtraction would wrap for a path shorter than the
    // suffix.
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  });
}

std::vector<Shape> ShapesOf(const Entry& e) {
  std::vector<Shape> out;
  if (e.Caps.empty() || isProse(e.Path) || isDoc(e.Path) || isDeclaration(e.Path)) return out;
  std::set<std::string, std::less<>> powers(e.Caps.begin(), e.Caps.end());
  // The addition goes into the local set, so the entry's own list stays as it was. An entry with
  // "secrets" and "network-shell" thus meets the row that needs "secrets" and "fetch".
  if (powers.count("network-shell") || powers.count("blockchain-c2")) powers.insert("fetch");
  const bool entryPoint = IsEntryPoint(e.Path);
  for (const auto& s : shapeTable()) {
    if (s.EntryOnly && !entryPoint) continue;
    if (std::all_of(s.Need.begin(), s.Need.end(), [&](const std::string& p) { return powers.count(p) > 0; }))
      out.push_back(s);
  }
  return out;
}

std::vector<ShapeAt> ShapesAt(const Inventory& inv) {
  std::vector<ShapeAt> out;
  for (size_t i = 0; i < inv.Entries.size(); ++i) {
    auto shapes = ShapesOf(inv.Entries[i]);
    // Only the index and row are stored, which keeps the sort from moving whole entries; ShapesIn
    // copies the entry and shape afterwards.
    if (!shapes.empty()) out.push_back({i, rowOf(shapes.front())});
  }
  // Entries with the same row and path keep their inventory order.
  std::stable_sort(out.begin(), out.end(), [&](const ShapeAt& a, const ShapeAt& b) {
    if (a.Row != b.Row) return a.Row < b.Row;
    return inv.Entries[a.Index].Path < inv.Entries[b.Index].Path;
  });
  return out;
}

// Each finding owns copies of its entry and shape, so it does not depend on the inventory staying
// alive.
std::vector<ShapeFinding> ShapesIn(const Inventory* inv) {
  std::vector<ShapeFinding> out;
  if (!inv) return out;
  for (const ShapeAt& s : ShapesAt(*inv)) out.push_back({inv->Entries[s.Index], shapeTable()[s.Row]});
  return out;
}

}  // namespace ravo::detect
