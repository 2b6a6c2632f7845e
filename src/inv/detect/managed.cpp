#include "inv/detect/managed.h"

namespace ravo::inv {

// The readers land with their tests; until then nothing is accepted.
ManagedAnswer ReadManaged(const ReaderAt&, int64_t, int64_t) { return {}; }

}  // namespace ravo::inv
