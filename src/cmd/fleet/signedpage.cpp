// Placeholder until the fleet snapshot page is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status writeSignedFleetHTML(const std::string&, const fleet::Fleet&, const std::string&) {
  return Error("the fleet page is not built yet");
}

std::string sentence(std::string_view text) { return std::string(text); }

}  // namespace ravo::cmd
