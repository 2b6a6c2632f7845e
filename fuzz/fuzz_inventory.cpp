// Untrusted reader of the records: an inventory file, as the second run and
// the history's integrity checks load it. Whatever decodes must encode and
// decode again to the same inventory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inv/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto inv = ravo::inv::Decode(in, "fuzz");
  if (!inv) return 0;
  auto again = ravo::inv::Decode(inv->Encode(), "again");
  if (!again || again->Entries != inv->Entries || again->Dirs != inv->Dirs || again->Step != inv->Step ||
      again->Root != inv->Root || again->JournalID != inv->JournalID || again->JournalNext != inv->JournalNext) {
    std::abort();
  }
  return 0;
}
