// ISO 9660 disc images: the primary volume descriptor (searched from sector
// 16 in 2,048-byte sectors, "CD001" in bytes 1 to 5, type 1; type 255 ends
// the set) and the directory tree under its root record, read breadth-first
// with positioned reads. Only the primary names are used: Joliet, Rock Ridge
// and UDF are not read. Numbers come from the little-endian half of the
// both-byte-order fields. A file's ";version" suffix is removed.
//
// Directory extents are read in pieces, never whole; a file's data is read
// from the shared open file only when its member is opened, and a member
// whose extent runs past the image ends with a read error.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Logical sector size.
inline constexpr int64_t kIsoSector = 2048;
// Volume descriptors looked at, from sector 16.
inline constexpr int kIsoMaxDescriptors = 16384;
// The largest directory extent read.
inline constexpr uint32_t kIsoMaxDirExtent = 67'108'864;
// Directories queued and files listed together, at most.
inline constexpr int64_t kIsoMaxEntries = 100'000;
// Bytes of paths held (members and queued folders), at most; past that the
// listing stops with a note.
inline constexpr uint64_t kIsoMaxNameBytes = uint64_t{64} << 20;

// The registered opener for ".iso": every file under the primary volume's
// root, named by its path. A missing or damaged descriptor, an oversized or
// unreadable directory extent and passing kIsoMaxEntries fail it whole.
Result<Listing> isoOpen(std::shared_ptr<const File> file);

}  // namespace ravo::containers
