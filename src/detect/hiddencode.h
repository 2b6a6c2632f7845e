// Whether a file is code that hides its structure: an ELF executable or
// shared object with no readable section headers, or a file that looks like a
// PE (MZ, a header offset of 1 to 1 MiB at byte 60, "PE\0\0" there) that our
// PE reader rejects. The caller adds the power code-hidden.
#pragma once

#include "util/readerat.h"

namespace ravo::detect {

bool HiddenCode(const ReaderAt& r);

// "MZ", the little-endian offset at byte 60 from 1 to 1,048,576, and "PE\0\0"
// at that offset.
bool looksLikePE(const ReaderAt& r);

}  // namespace ravo::detect
