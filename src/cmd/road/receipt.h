// The default run's fleet receipts: what one run found, as the signed run
// line of an enrolled machine, and the receipt of a run that did not finish.
// Nothing here is filed on a machine that is not enrolled.
#pragma once

#include <string>

#include "fleet/line.h"

namespace ravo::cmd {

struct Decision;

// Files body as this machine's receipt; a failure prints "NOT REPORTED" and
// its reason, and the run goes on.
void reportFleet(const fleet::RunBody& body);
// The default run's receipt of target with its decision (none for a first
// look or an accepted baseline), on an enrolled machine only.
void noteFleet(const std::string& target, const Decision* d);
// The receipt of a default run that ended with an error.
void noteIncompleteFleet(const std::string& target);

}  // namespace ravo::cmd
