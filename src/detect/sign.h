// Whether a file on disk carries an embedded code signature: presence only,
// nothing is verified. A PE file with a certificate table, a thin Mach-O file
// with a code-signature command of non-zero size in its first 8,192 bytes of
// load commands, or a universal file whose first slice is such a file. The
// tests read at most 8 bytes, 512 bytes, 64 slice records and 8,192 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "util/readerat.h"

namespace ravo::detect {

// Any read error, and any file that is none of the three, answers false.
bool SignedFromFile(const ReaderAt& r);

// The pieces, for tests.
bool peSigned(const ReaderAt& r);
bool machoSigned(const ReaderAt& r, int64_t offset);
bool fatMachOSigned(const ReaderAt& r);

}  // namespace ravo::detect
