// Names that code for a virtual machine uses, read from its own tables without
// running anything: a Java class file's constant pool, a WebAssembly module's
// import section, a .NET assembly's metadata string heap. The names become
// powers through the managed-name tables, and the one region they came from is
// hashed as a section so that a comparison sees when it changed.
#pragma once

#include <cstdint>
#include <optional>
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

// The stretch of b that ReadManaged hashes as a Java class file's constant
// pool, when b is one it would read as such; nothing otherwise.
std::optional<std::string_view> JavaConstantPool(std::string_view b);

// While one lives on this thread, a region ReadManaged would hash there that
// is exactly region (the same bytes in place) takes digest (32 bytes) as its
// hash instead: a member's analysis hashes a class file's pool in the same
// pass as the whole file. The digest's bytes must outlive it.
class RegionHashed {
 public:
  RegionHashed(std::string_view region, const unsigned char* digest);
  ~RegionHashed();
  RegionHashed(const RegionHashed&) = delete;
  RegionHashed& operator=(const RegionHashed&) = delete;
};

struct CapNames;

namespace testing {
// The powers of table whose fragments occur in names (lower-cased names, each
// followed by a NUL), in row order, as ReadManaged finds them.
std::vector<std::string> PowersInNames(std::string_view names, const std::vector<CapNames>& table);
}  // namespace testing

}  // namespace ravo::inv
