// asar archives (".asar"), the archive of packaged desktop applications: a
// 16-byte header of four little-endian u32 (4, the header size, unused, the
// JSON length), a JSON table of contents at offset 16 and the files' bytes
// from 8 plus the header size. The table is read as JSON.parse reads it (the
// last of a repeated key counts). Each file node with a string "offset" and
// a numeric "size" inside the archive is a member read in place from the
// shared open file; links and nodes marked "unpacked" are stored elsewhere
// and are not members. No integrity value is checked.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// The JSON table of contents at most.
inline constexpr uint32_t kAsarMaxJson = 64u << 20;
// Members listed at most.
inline constexpr size_t kAsarMaxMembers = 200000;
// Folder levels walked at most; deeper folders are left with a stop note.
inline constexpr int kAsarMaxDepth = 256;

// The registered opener for ".asar". Header and table faults fail the file;
// a file node whose bytes do not lie inside the archive is listed with an
// Open that says so.
Result<Listing> asarOpen(std::shared_ptr<const File> file);

}  // namespace ravo::containers
