// Build information recorded when the program was built.
#pragma once

namespace ravo::buildinfo {
const char* Version();
const char* Revision();  // the source revision, empty when unknown
bool Modified();         // the source tree had changes not committed
}  // namespace ravo::buildinfo
