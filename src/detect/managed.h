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

namespace ravo::detect {

struct ManagedAnswer {
  std::vector<inv::Section> sections;  // the one region the names came from, or none
  std::vector<std::string> powers;     // in the table's row order, each once
  bool ok = false;
};

// Where the .NET metadata root may stand: at offset 0 for a file that is not a
// PE; for a PE, the file offset its CLI header names, or kNoDotNetRoot when it
// has none. A root found anywhere else is never taken.
inline constexpr int64_t kNoDotNetRoot = -1;

// Reads a file of 1 byte to 32 MiB. ok is false when no managed-code reader
// accepts it or it cannot be read; the lists are then empty.
ManagedAnswer ReadManaged(const ReaderAt& r, int64_t size, int64_t dotnetRootAt = 0);

// A Java class file's constant pool as ReadManaged reads it from the bytes
// of the whole file.
struct JavaPool {
  std::string_view file;    // the class file's bytes it was read from
  std::string_view region;  // the stretch of file hashed as the pool
  std::string names;        // its names, lower-cased, each followed by a NUL
  size_t count = 0;         // how many names
};

// The constant pool of b, when b is a class file ReadManaged would read as
// such; nothing otherwise.
std::optional<JavaPool> JavaConstantPool(std::string_view b);

// While one lives on this thread, ReadManaged reading exactly pool.file (the
// same bytes in place) takes the pool's names from pool instead of walking it
// again, and digest (32 bytes) as its region's hash: a member's analysis
// walks a class file's pool once, and hashes it in the same pass as the whole
// file. pool and the digest's bytes must outlive it.
class RegionHashed {
 public:
  RegionHashed(const JavaPool& pool, const unsigned char* digest);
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

}  // namespace ravo::detect
