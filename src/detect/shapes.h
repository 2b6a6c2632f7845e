// Power combinations ("shapes"): powers that are ordinary alone and worth a
// reader's attention together, each with a plain explanation and how often it
// was seen in recorded attacks and in software nobody attacked. The profile
// lists every entry that shows one under the shape's name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inv/inventory.h"

namespace ravo::detect {

struct Shape {
  std::string Name;
  std::vector<std::string> Need;  // powers that must all be present
  std::string Says;
  std::string InAttacks;
  std::string InHonest;
  bool EntryOnly = false;  // counts only on an install or build entry point
};

struct ShapeFinding {
  inv::Entry Entry;
  detect::Shape Shape;  // the first shape the entry shows
};

// The fixed table, in its order (also the order of findings).
const std::vector<Shape>& shapeTable();

// Every shape the entry shows, in table order: none for an entry without
// powers, for prose or documentation and for a declaration file; network-shell
// and blockchain-c2 count as fetch; an entry-only shape needs an entry point.
std::vector<Shape> ShapesOf(const inv::Entry& e);

// Where ShapesIn finds a shape: the entry's index in the inventory and the
// table row of its first shape, in ShapesIn's order.
struct ShapeAt {
  size_t Index;
  size_t Row;
};
std::vector<ShapeAt> ShapesAt(const inv::Inventory& inv);

// For each entry that shows a shape, one finding with its first shape; sorted
// stably by the shape's place in the table, then by path. Empty for an absent
// inventory.
std::vector<ShapeFinding> ShapesIn(const inv::Inventory* inv);

// Whether the lower-cased path ends in .d.ts, .d.mts, .d.cts, .pyi, .h, .hpp
// or .hh.
bool isDeclaration(std::string_view path);

}  // namespace ravo::detect
