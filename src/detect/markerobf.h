// The descrambler of the stored tables. Markers, name tables and most
// detection patterns are stored as text: standard padded base64 of the entry's
// bytes, each byte combined by exclusive-or with a 26-byte key that restarts
// at every entry. The build writes them from data/markers*.txt
// (scripts/gen/markers.py), so the markers never stand in the program's
// strings; the key only keeps them out of sight and is no secret.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace ravo::detect {

namespace gen {
struct ObfItem {
  const char* text;   // the scrambled entry
  const char* value;  // a plain value beside it, or nullptr
};
struct ObfGroup {
  const char* label;  // plain, often a power name; "" when the table has none
  const ObfItem* items;
  size_t count;
};
struct ObfTable {
  const char* name;
  const ObfGroup* groups;
  size_t count;
};
extern const unsigned char kObfKey[26];
extern const ObfTable kObfTables[];  // sorted by name
extern const size_t kObfTableCount;
}  // namespace gen

// Decodes text as standard padded base64 and combines each byte with the key.
// Text that is not valid base64 (also an empty text) gives an empty string.
std::string deobf(std::string_view text);

// deobf of every element, in order.
std::vector<std::string> deobfStr(const std::vector<std::string_view>& texts);

// A map from the descrambled element 2i to the plain element 2i+1; an odd last
// element is ignored and a later pair replaces an earlier one with its key.
std::map<std::string, std::string> hiddenMap(const std::vector<std::string_view>& texts);

// Descrambles text and compiles it as an RE2 pattern (Latin-1). A pattern that
// descrambles to nothing or does not compile stops the program with a message
// on standard error: the stored tables are part of the program.
std::unique_ptr<re2::RE2> hiddenRe(std::string_view text);

// One stored table, descrambled: its groups in stored order. The program stops
// when the table is missing or any entry descrambles to nothing.
struct PlainGroup {
  std::string label;
  std::vector<std::string> items;
  std::vector<std::string> values;  // the plain values, "" where none
};
std::vector<PlainGroup> storedTable(std::string_view name);

// Prints "ravo: " and the message on standard error and ends the program with
// exit code 2. Used when a built-in table cannot be restored.
[[noreturn]] void stopOnBrokenTable(const std::string& message);

namespace startup_testing {
// Replaces the stored text of one entry of a stored table (the first entry
// of the group with this label) before the start-up step reads it: the test
// seam for a damaged table. Empty label: the first group.
void damageStoredEntry(std::string_view table, std::string_view label, std::string text);
}  // namespace startup_testing

}  // namespace ravo::detect
