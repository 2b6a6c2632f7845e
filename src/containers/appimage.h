// AppImage programs (".appimage"): an ELF executable with a squashfs image
// after it, found at the end of the ELF's section header table or, failing
// that, at the first 4-aligned "hsqs" after it that carries a sound block
// size. The image is listed in place by the squashfs reader (squashfs.h).
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// The largest AppImage read.
inline constexpr int64_t kAppImageMax = int64_t{2} << 30;

// The opener: the regular files of the image inside f. A larger file than
// kAppImageMax is "appimage: %d byte file exceeds %d byte bound".
Result<Listing> appImageOpen(std::shared_ptr<const File> f);

// Where the squashfs image of an AppImage begins, or the reason none is
// found ("appimage: not an ELF file", "appimage: no squashfs image found").
// A read error of f is returned unchanged.
Result<int64_t> appImageSquashfsOffset(const File& f);

}  // namespace ravo::containers
