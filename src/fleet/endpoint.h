// This machine's fleet identity, enrolment and signed receipts.
//
// The identity (endpoint.json, JSON with a two-space indent, 0600 in a 0700
// folder) is read from the first of /usr/local/lib/ravo/endpoint.json and
// ~/.ravo/endpoint.json that can be read, and written to the first that can
// be written:
//   {"team","id","name","pub","priv","dest","every","joined","seq","prev"?}
// A machine's log is fleet/<id>.jsonl, appended to one signed line at a time
// (see line.h); seq counts 1, 2, 3... and prev is the sig of the line before.
// Receipts of one machine are serialised by the lock folder "receipt-lock"
// beside the identity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/crypto.h"
#include "fleet/fleet.h"
#include "fleet/line.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

// "this machine is not enrolled in a fleet"
const Error& ErrNotEnrolled();

struct Endpoint {
  std::string team, id, name, pub, priv, dest;
  Duration every;
  Time joined;
  int64_t seq = 0;
  std::string prev;
  // The 64 private key bytes; "this machine's key is not readable: %w" or
  // "this machine's key is the wrong length".
  Result<std::string> privateKey() const;
};

std::string EncodeEndpoint(const Endpoint& e);
Result<Endpoint> DecodeEndpoint(std::string_view text);

// The candidate paths of the identity, in order.
std::vector<std::string> EndpointPaths();
// The identity from the first readable candidate; ErrNotEnrolled when none
// can be read; "%s is not readable: %w" when it does not decode.
Result<Endpoint> LoadEndpoint();
// Writes the identity to the first candidate that takes it; the last failure
// when none does, "nowhere to write this machine's identity" without any.
Status SaveEndpoint(const Endpoint& e);

// The log file name of a machine id.
std::string receiptName(std::string_view id);
// A machine id names a file: 1 to 64 of [A-Za-z0-9._-], not first ".".
bool validMachineID(std::string_view id);
// "a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'"
Error badMachineID();

// Joins the fleet of the receipts folder with a join token and gives the
// identity. A repeat (same team, same id, same folder) only updates name,
// folder and cadence; anything else is a new key and an enrol line at seq 1.
Result<Endpoint> Enroll(std::string_view token, std::string_view receipts, std::string_view name, Duration every,
                        std::string_view machineID);

// Completes, signs and appends line to ep's log; advances ep in memory.
Status appendSigned(Endpoint& ep, Line& line);

// Files body as a signed run line under the receipt lock and saves the
// advanced identity.
Status Report(const RunBody& body);

namespace testing {
// Replaces the key maker of Enroll (nullptr restores the random one).
void SetNewKey(Result<KeyPair> (*make)());
}  // namespace testing

}  // namespace ravo::fleet
