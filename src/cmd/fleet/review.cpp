// Placeholder until team review is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status teamReview(std::vector<std::string>) { return Error("ravo team review is not in this build yet"); }

std::string findingReviewText(const fleet::Finding&) { return {}; }

void noteIncompleteFleet(const std::string&) {}

}  // namespace ravo::cmd
