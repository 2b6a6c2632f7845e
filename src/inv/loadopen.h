// Reading an inventory file from a file already open, a few megabytes of
// entries at a time (see inventory.h for the file itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inv/inventory.h"
#include "util/file.h"

namespace ravo::inv {

// Reads the inventory in f, at most max bytes (a larger file is "NAME is
// larger than N bytes"). The text is read and parsed in batches of whole
// entries, so neither the text nor its parsed form is held whole: only the
// inventory grows with the file. A file that does not decode gives the error
// the whole text gives ("NAME: reason"); name is the file's name in errors.
//
// With brief, each entry keeps no triggers, bands, sections or partial list
// (its detail, the bulk of a large tree's record; each is still checked as
// always, so a record is refused exactly as before), and brief says where
// the entries lie in the file, for FillDetail. Comparing an unchanged tree
// reads none of the detail.
struct Brief {
  struct Batch {
    int64_t from = 0, to = 0;  // the bytes of the batch's entries in the file
    size_t first = 0, count = 0;  // which entries they are
  };
  std::vector<Batch> batches;
  bool left = false;  // detail was left out (a record read whole keeps it all)
};
Result<Inventory> LoadOpen(const File& f, const std::string& name, int64_t max, Brief* brief = nullptr);

// Reads the detail a brief load of f left out into inv, on all cores; brief
// is then emptied. f must be the file the brief load read, unchanged.
Status FillDetail(const File& f, const std::string& name, Brief& brief, Inventory* inv);

}  // namespace ravo::inv
