// Names that code for a virtual machine uses, read from its own tables without
// running anything: a Java class file's constant pool, a WebAssembly module's
// import section, a .NET assembly's metadata string heap. The names become
// powers through the managed-name tables, and the one region they came from is
// hashed as a section so that a comparison sees when it changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inv/inventory.h"
#include "util/readerat.h"

namespace ravo::inv {

struct ManagedAnswer {
  std::vector<Section> sections;    // the one region the names came from, or none
  std::vector<std::string> powers;  // in the table's row order, each once
  bool ok = false;
};

// Where the .NET metadata root may stand: at offset 0 for a file that is not a
// PE; for a PE, the file offset its CLI header names, or kNoDotNetRoot when it
// has none. A root found anywhere else is never taken.
inline constexpr int64_t kNoDotNetRoot = -1;

// Reads a file of 1 byte to 32 MiB. ok is false when no managed-code reader
// accepts it or it cannot be read; the lists are then empty.
ManagedAnswer ReadManaged(const ReaderAt& r, int64_t size, int64_t dotnetRootAt = 0);

struct CapNames;

namespace testing {
// The powers of table whose fragments occur in names (lower-cased names, each
// followed by a NUL), in row order, as ReadManaged finds them.
std::vector<std::string> PowersInNames(std::string_view names, const std::vector<CapNames>& table);
}  // namespace testing

}  // namespace ravo::inv
