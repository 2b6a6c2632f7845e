// ar packages (".deb", ".ipk"): the 8-byte "!<arch>\n" header, then members of
// a 60-byte header (name in bytes 0-15, decimal size in bytes 48-57), their
// data and one padding byte after odd sizes. Tar payloads (plain, gzip, bzip2,
// or through a registered decoder) are read as tars under the label
// "PACKAGE :: MEMBER"; other members are hashed whole. One budget covers the
// whole package, its payloads included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inv/inventory.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

inline constexpr size_t kArHeaderSize = 60;

// The size field of a 60-byte member header (bytes 48-57), white space around
// it removed, as a decimal number; -1 when it is not one.
int64_t arHeaderSize(std::string_view header);

// Reads the ar package f, whose path in the inventory is label. Returns no
// error: a wrong header, a damaged member header or a short file ends it.
Status unpackAr(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& label);
// The same opening path; its open error is returned.
Status unpackAr(inv::Inventory& inv, const std::string& path, const std::string& label);

}  // namespace ravo::containers
