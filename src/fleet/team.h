// The team key and join tokens. The manager keeps the team's Ed25519 key
// pair in the per-user folder and publishes only the public half in the
// fleet folder; a machine proves it was handed a join token with an HMAC over
// its own identity, so the token's secret never enters the shared folder.
//
//   ~/.ravo/team.json         {"id","name","pub","priv","made"}      0600
//   ~/.ravo/team-tokens.json  [{"id","secret","once","expires","made","note"}]  0600
//   fleet/team.json           {"id","name","pub","made"}             0644
// Files are JSON with a two-space indent and a final line feed. The team id
// is the first 16 hex digits of the SHA-256 of the 32 public key bytes.
//
// A join token is "<id>.<secret>"; its join proof, carried by a machine's
// enrolment line, is "<id>:" and the unpadded base64 of
//   HMAC-SHA256(secret, "ravo-join" 0 <token id> 0 <machine id> 0 <key text>)
// keyed by the base64url-decoded secret (or the secret's own bytes when it
// does not decode).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/paths.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

// "no team key here. Run 'ravo team init' on the machine you manage from"
const Error& ErrNoTeamKey();

struct TeamPublic {
  std::string id, name, pub;
  Time made;
  // The 32 public key bytes; "the team key is not readable: %w" or "the
  // team key is the wrong length".
  Result<std::string> publicKey() const;
};

struct Team {
  std::string id, name, pub, priv;
  Time made;
  TeamPublic Public() const { return TeamPublic{id, name, pub, made}; }
  // The 64 private key bytes, with the messages of publicKey.
  Result<std::string> privateKey() const;
};

struct Token {
  std::string id, secret;
  bool once = false;
  Time expires, made;
  std::string note;
  // The join token text handed to a machine: "<id>.<secret>".
  std::string String() const { return id + "." + secret; }
};

// The first 16 lower-case hex digits of the SHA-256 of data.
std::string fingerprint(std::string_view data);

Result<Team> NewTeam(std::string_view name);
// A team from a given 32-byte seed (tests and fixed vectors).
Result<Team> TeamFromSeed(std::string_view seed, std::string_view name, Time made);

Result<std::string> TeamPath();
Status SaveTeam(const Team& t);
Result<Team> LoadTeam();
// The encodings of the files.
std::string EncodeTeam(const Team& t);
std::string EncodeTeamPublic(const TeamPublic& t);
Result<Team> DecodeTeam(std::string_view text);

// Writes t's public record to fleet/team.json of the receipts folder.
Status PublishTeam(std::string_view receipts, const Team& t);
// Reads the published record; its id must be the fingerprint of its key.
Result<TeamPublic> ReadTeamPublic(std::string_view receipts);

Result<Token> NewToken(int64_t lifetimeNs, bool once, std::string_view note);
struct TokenParts {
  std::string id, secret;
};
// Splits a join token text at its first "." after trimming; both halves
// must be non-empty, else "that join token is not in the right shape".
Result<TokenParts> ParseToken(std::string_view text);

std::string joinProof(std::string_view tokenID, std::string_view secret, std::string_view machineID,
                      std::string_view keyText);
// Whether proof was made with the first listed token of its id, unexpired at
// when, for this machine id and key text.
bool checkJoin(std::string_view proof, std::string_view machineID, std::string_view keyText,
               const std::vector<Token>& tokens, const Time& when);

Result<std::string> TokensPath();
// The token list: nullopt when there is none (no file, or null).
Result<std::optional<std::vector<Token>>> LoadTokens();
Status SaveTokens(const std::optional<std::vector<Token>>& tokens);
std::string EncodeTokens(const std::optional<std::vector<Token>>& tokens, bool withSecrets);

// ---- shared helpers of the fleet files ----
std::string trimSpace(std::string_view s);
bool isBlank(std::string_view s);
// The per-user folder (~/.ravo), or the home lookup's error.
Result<std::string> userDir();

}  // namespace ravo::fleet
