// An empty store of prebuilt Hyperscan databases: every database compiles on
// first use. The generator links it: it makes the store.
#include "detect/hsprebuilt.h"

namespace ravo::detect::gen {
std::string_view HsPrebuiltBlob() { return {}; }
}  // namespace ravo::detect::gen
