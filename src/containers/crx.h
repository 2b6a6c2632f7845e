// Browser extension packages (".crx"): a "Cr24" header (version 2: public key
// and signature lengths; version 3: one header length) before a zip archive.
// The zip is found where the header says when "PK" stands there, else by a
// search for the first local file header; a plain zip under the name is read
// the same way. The zip is read in place by libarchive's seekable zip reader
// over its range of the shared open file. No signature is checked.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Members listed at most (folders not counted).
inline constexpr size_t kCrxMaxMembers = 200000;
// The search for a zip local header reads windows of this many bytes, each
// starting 3 bytes before the end of the previous one.
inline constexpr size_t kCrxScanWindow = 65539;

// The offset where the zip payload starts, or -1 when none is found.
int64_t crxZipOffset(const File& f);

// The offset of the first "PK\3\4" in the file, or -1.
int64_t crxScanZip(const File& f);

// The registered opener for ".crx".
Result<Listing> crxOpen(std::shared_ptr<const File> file);

}  // namespace ravo::containers
