// xar archives (".xar", ".pkg", ".xip"): a 28-byte big-endian header ("xar!",
// header size, version, compressed and plain table lengths, checksum kind),
// a zlib-compressed XML table of contents, then the heap holding the files'
// data. Every entry of type "file" is a member named by the path of entry
// names that leads to it; its Open reads its stretch of the heap from the
// shared open file, decompressed when it is encoded as zlib
// ("application/x-gzip"), bzip2, xz or LZMA. The table is parsed by expat
// with every entity declaration refused and elements nested at most 256
// deep. No checksum or signature is checked.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Members listed at most, and "<file" occurrences in the table at most.
inline constexpr size_t kXarMaxMembers = 200000;
// The table of contents inflates to at most this many times its compressed
// length, and never past kXarMaxToc.
inline constexpr int64_t kXarTocRatio = 200;
inline constexpr int64_t kXarMaxToc = int64_t{256} << 20;
// Elements of the table nest at most this deep.
inline constexpr int kXarMaxDepth = 256;

// The registered opener for ".xar", ".pkg" and ".xip".
Result<Listing> xarOpen(std::shared_ptr<const File> file);

}  // namespace ravo::containers
