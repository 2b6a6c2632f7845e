// One way into the Hyperscan block scanner for every caller.
#pragma once

#include <hs/hs.h>

#include <string_view>

namespace ravo::detect {

// hsScanBlock scans text as hs_scan does. Some of the library's vector paths
// (the AVX-512 VBMI literal matcher among them) load a few bytes past the
// buffer's end; when that end sits at the edge of a mapped page, as a mapped
// file's last bytes can, the load faults. A text whose end lies that close
// to a page boundary is scanned from a padded copy, so the library never
// touches memory the text does not own. texts must be shorter than 4 GiB.
hs_error_t hsScanBlock(const hs_database_t* db, std::string_view text, hs_scratch_t* scratch,
                       match_event_handler onEvent, void* ctx);

// hsScanCopies reports whether text would be scanned from a copy; tests use it
// to place a text where the library's over-read would fault.
bool hsScanCopies(std::string_view text);

}  // namespace ravo::detect
