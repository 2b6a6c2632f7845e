// cpio archives of the "new" ASCII form: 110-byte headers of 8-digit hex
// fields beginning "070701" or "070702" (checksum not verified), the name
// (its size 1 to 65,536, NUL included) padded with the header to 4 bytes, the
// data padded to 4 bytes; "TRAILER!!!" ends the archive. Read strictly
// forward, so it works on a decompressing stream.
#pragma once

#include <cstdint>
#include <string>

#include "containers/member.h"
#include "formats/stream.h"
#include "inv/inventory.h"

namespace ravo::containers {

// Entry mode bits of a cpio mode: 1 setuid, 2 setgid, 4 any execute bit.
uint32_t cpioMode(uint32_t mode);

// Records every member with data under label; members without data are not
// recorded. A damaged header ends quietly; the spent budget leaves a note.
void unpackCpio(inv::Inventory& inv, formats::Stream& s, const std::string& label, Budget& budget);
void unpackCpio(inv::Inventory& inv, formats::Stream& s, const std::string& label);

}  // namespace ravo::containers
