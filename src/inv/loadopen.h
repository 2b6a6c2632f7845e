// Reading an inventory file from a file already open, a few megabytes of
// entries at a time (see inventory.h for the file itself).
#pragma once

#include <cstdint>
#include <string>

#include "inv/inventory.h"
#include "util/file.h"

namespace ravo::inv {

// Reads the inventory in f, at most max bytes (a larger file is "NAME is
// larger than N bytes"). The text is read and parsed in batches of whole
// entries, so neither the text nor its parsed form is held whole: only the
// inventory grows with the file. A file that does not decode gives the error
// the whole text gives ("NAME: reason"); name is the file's name in errors.
Result<Inventory> LoadOpen(const File& f, const std::string& name, int64_t max);

}  // namespace ravo::inv
