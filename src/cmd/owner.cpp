#include "cmd/owner.h"

namespace ravo::cmd {
}  // namespace ravo::cmd
