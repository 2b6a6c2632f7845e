// RPM packages, as far as the walk to the payload goes: a 96-byte lead
// beginning ED AB EE DB, then the signature and main headers, each a 16-byte
// intro (8E AD E8, then the big-endian index count at 8 and store size at 12)
// followed by 16 bytes per index entry and the store; the signature header is
// padded to a multiple of 8. The compressed cpio payload follows.
#pragma once

#include <cstdint>

#include "util/file.h"
#include "util/readerat.h"
#include "util/result.h"

namespace ravo::formats {

// The offset of the payload from the file's start; "not an rpm" when the lead
// is wrong, "bad rpm header" when a header intro is, or the read error.
Result<int64_t> rpmPayloadOffset(const ReaderAt& at);
Result<int64_t> rpmPayloadOffset(const File& f);

}  // namespace ravo::formats
