// The steps of the interactive management session (`fleet manage`): the view
// it prints on every pass, the confirmation before a signed write, and the
// actions of its menu. Every acknowledgement or retirement it writes carries
// the stamp of the manager's file taken before the pass's read, so a write by
// anybody else since then is refused instead of acting on a list the manager
// never saw.
#pragma once

#include <string>
#include <string_view>

#include "fleet/fleet.h"
#include "fleet/read.h"
#include "fleet/team.h"
#include "util/result.h"

namespace ravo::cmd {

// The view of one pass. tokensNote, when not empty, is why the invitations
// could not be checked.
void printManageView(const fleet::Fleet& f, const std::string& folder, const std::string& tokensNote = {});

// Shows the summary of a write and asks for a yes; no on an empty answer or
// closed input.
bool confirmWrite(std::string_view summary);

// The actions. Each returns none also when nothing was written because the
// manager declined or input closed.
Status manageAck(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                 const fleet::Fingerprint& expect);
Status manageAckSame(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                     const fleet::Fingerprint& expect);
Status manageRetire(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                    const fleet::Fingerprint& expect);
Status manageInvite(const std::string& folder);

// The person making a write: the typed name, else whoAmI().
std::string askWho();

}  // namespace ravo::cmd
