/*
 * Creates, stores and publishes the team key, and issues and checks the join tokens that machines
 * enrol with. TeamFromSeed derives the key pair and the id; SaveTeam writes the full record to the
 * per-user folder, while PublishTeam writes only the public part to the fleet folder, where
 * ReadTeamPublic checks it against its own id. Tokens pass from NewToken through SaveTokens and
 * LoadTokens to checkJoin, which recomputes joinProof and compares. State lives in the files, so
 * each load reads the disk again.
 */
#include "fleet/team.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fleet/crypto.h"
#include "fleet/fleet.h"
#include "fleet/jsonrec.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/paths.h"

namespace ravo::fleet {

namespace {

// The label that marks an HMAC message as a join proof: 9 ASCII bytes.
constexpr std::string_view kJoinLabel = "ravo-join";
static_assert(kJoinLabel.size() == 9);

// Files we read whole are bounded: a key record is a few hundred bytes.
constexpr int64_t kMaxTeamFile = 1 << 20;
// 64 MiB against 1 MiB for a team file, since this file holds a list that grows with each token
// kept.
constexpr int64_t kMaxTokenFile = 64 << 20;

// Tells text that is not base64 from a key of the wrong size; want is the decoded length, not that
// of the text.
Result<std::string> keyBytes(std::string_view text, size_t want) {
  auto raw = UnB64Std(text);
  if (!raw) return Error::Wrap("the team key is not readable", Error("illegal base64 data"));
  if (raw->size() != want) return Error("the team key is the wrong length");
  return *raw;
}

void writeTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

// Serves both the private and the published record; in the latter priv is absent and stays empty.
Status decodeTeamInto(const json::Value& v, Team* t) {
  if (auto st = rec::ObjectOrNull(v, "team"); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "id")) st = rec::Str(m, "id", &t->id);
    else if (rec::KeyIs(k, "name")) st = rec::Str(m, "name", &t->name);
    else if (rec::KeyIs(k, "pub")) st = rec::Str(m, "pub", &t->pub);
    else if (rec::KeyIs(k, "priv")) st = rec::Str(m, "priv", &t->priv);
    else if (rec::KeyIs(k, "made")) st = rec::When(m, "made", &t->made);
    if (!st) return st;
  }
  return Ok();
}

// Absent fields keep their defaults, which match what EncodeTokens leaves out: once when false and
// note when empty.
Status decodeToken(const json::Value& v, Token* t) {
  if (auto st = rec::ObjectOrNull(v, "token"); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "id")) st = rec::Str(m, "id", &t->id);
    else if (rec::KeyIs(k, "secret")) st = rec::Str(m, "secret", &t->secret);
    else if (rec::KeyIs(k, "once")) st = rec::Bool(m, "once", &t->once);
    else if (rec::KeyIs(k, "expires")) st = rec::When(m, "expires", &t->expires);
    else if (rec::KeyIs(k, "made")) st = rec::When(m, "made", &t->made);
    else if (rec::KeyIs(k, "note")) st = rec::Str(m, "note", &t->note);
    if (!st) return st;
  }
  return Ok();
}

Result<std::string> readWhole(const std::string& path, int64_t max) { return ReadFileNoFollow(path, max); }

}  // namespace

const Error& ErrNoTeamKey() {
  static const Error e = Error::Named("no team key here. Run 'ravo team init' on the machine you manage from");
  return e;
}

// Strips the six ASCII white-space characters and nothing else, so a name made of a non-breaking
// space is not blank to isBlank.
std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

Result<std::string> userDir() {
  std::string d = store::UserDir();
  // An empty folder is turned into an error here, so that callers do not go on to build a path
  // without a home.
  if (d.empty()) return Error("cannot find a home folder");
  return d;
}

Result<std::string> TeamPublic::publicKey() const { return keyBytes(pub, kPublicKeySize); }
Result<std::string> Team::privateKey() const { return keyBytes(priv, kPrivateKeySize); }

std::string fingerprint(std::string_view data) { return Sha256Hex(data).substr(0, 16); }

// The same seed gives the same keys and id. The id is taken from the raw key bytes, not their
// base64 text, and ReadTeamPublic has to hash the same form.
Result<Team> TeamFromSeed(std::string_view seed, std::string_view name, Time made) {
  auto kp = KeyFromSeed(seed);
  if (!kp) return kp.error();
  Team t;
  t.name = trimSpace(name);
  if (t.name.empty()) t.name = "fleet";
  t.id = fingerprint(kp->pub);
  t.pub = B64Std(kp->pub);
  t.priv = B64Std(kp->priv);
  t.made = made;
  return t;
}

Result<Team> NewTeam(std::string_view name) {
  auto seed = RandomBytes(kSeedSize);
  if (!seed) return seed.error();
  return TeamFromSeed(*seed, name, fleetNow());
}

std::string EncodeTeam(const Team& t) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("id"), w.String(t.id);
  w.Key("name"), w.String(t.name);
  w.Key("pub"), w.String(t.pub);
  if (!t.priv.empty()) w.Key("priv"), w.String(t.priv);
  w.Key("made"), writeTime(w, t.made);
  w.EndObject();
  return w.take() + "\n";
}

// Takes a TeamPublic, which has no priv field, so the private key cannot slip into the published
// text.
std::string EncodeTeamPublic(const TeamPublic& t) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("id"), w.String(t.id);
  w.Key("name"), w.String(t.name);
  w.Key("pub"), w.String(t.pub);
  w.Key("made"), writeTime(w, t.made);
  w.EndObject();
  return w.take() + "\n";
}

Result<Team> DecodeTeam(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  Team t;
  if (auto st = decodeTeamInto(*v, &t); !st) return st.error();
  return t;
}

Result<std::string> TeamPath() {
  auto d = userDir();
  if (!d) return d.error();
  return joinClean(*d, "team.json");
}

// The folder is made first, with mode 0700, because the record written into it includes the
// private key.
Status SaveTeam(const Team& t) {
  auto d = userDir();
  if (!d) return d.error();
  if (auto st = store::MakeDirs(*d, 0700); !st) return st;
  return writeFilePrivate(joinClean(*d, "team.json"), EncodeTeam(t));
}

Result<Team> LoadTeam() {
  auto path = TeamPath();
  if (!path) return path.error();
  auto text = readWhole(*path, kMaxTeamFile);
  if (!text) {
    if (IsNotExist(text.error())) return ErrNoTeamKey();
    return text.error();
  }
  auto t = DecodeTeam(*text);
  if (!t) return Error::Wrap("the team key file is not readable", t.error());
  // A public record decodes without error, so a file that lacks priv needs its own test.
  if (t->priv.empty()) return Error("the team key file holds no key");
  return t;
}

Status PublishTeam(std::string_view receipts, const Team& t) {
  auto dir = Dir(receipts, true);
  if (!dir) return dir.error();
  const std::string path = joinClean(*dir, "team.json");
  const std::string data = EncodeTeamPublic(t.Public());
  // Written in place: a mode applies only when the file is made.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Sys(errno, "open", path);
  struct stat st {};
  // O_NONBLOCK keeps the open from waiting on a FIFO and O_NOFOLLOW refuses a symbolic link at the
  // last step. fstat then checks the very file that was opened, so the path cannot change between
  // check and write.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Sys(EINVAL, "open", path);
  }
  Status w = WriteAll(fd, data, path);
  // A close error is reported only if the write succeeded; otherwise the write's own error is
  // returned.
  if (::close(fd) != 0 && w) return Error::Sys(errno, "close", path);
  return w;
}

Result<TeamPublic> ReadTeamPublic(std::string_view receipts) {
  auto dir = Dir(receipts, false);
  if (!dir) return dir.error();
  const std::string path = joinClean(*dir, "team.json");
  auto text = readWhole(path, kMaxTeamFile);
  if (!text) {
    if (IsNotExist(text.error()))
      return Error(fmt::format("{} holds no fleet. Run 'ravo team init' and point it here", *dir));
    return text.error();
  }
  auto t = DecodeTeam(*text);
  if (!t) return Error::Wrap("the fleet's team file is not readable", t.error());
  TeamPublic p = t->Public();
  // The id names the key: a record whose id is not its key's is somebody
  // else's team file under this name.
  auto raw = UnB64Std(p.pub);
  if (!raw || fingerprint(*raw) != p.id) return Error("the fleet's team file does not match its key");
  return p;
}

// The id becomes 12 hex digits and the secret 43 base64url characters. Neither alphabet contains
// "." or ":", which ParseToken and checkJoin split on.
Result<Token> NewToken(int64_t lifetimeNs, bool once, std::string_view note) {
  auto secret = RandomBytes(32);
  if (!secret) return secret.error();
  auto id = RandomBytes(6);
  if (!id) return id.error();
  Token t;
  t.id = HexEncode(*id);
  t.secret = B64RawURL(*secret);
  t.once = once;
  t.made = fleetNow();
  t.expires = t.made;
  t.expires.sec += lifetimeNs / 1000000000;
  // Whole seconds and the remainder are added apart, then carried. From nsec 900000000, a lifetime
  // of 1.5 s gives 1400000000, which still fits an int32_t, and the next line turns it into one
  // more second and 400000000.
  t.expires.nsec += static_cast<int32_t>(lifetimeNs % 1000000000);
  if (t.expires.nsec >= 1000000000) t.expires.sec += 1, t.expires.nsec -= 1000000000;
  // Reached with a negative lifetime, whose remainder is negative too: -1.5 s from nsec 200000000
  // gives -300000000, which becomes one second less and 700000000.
  if (t.expires.nsec < 0) t.expires.sec -= 1, t.expires.nsec += 1000000000;
  t.note = trimSpace(note);
  return t;
}

Result<TokenParts> ParseToken(std::string_view text) {
  std::string s = trimSpace(text);
  // Only the first dot splits: "ab.cd.ef" gives id "ab" and secret "cd.ef". A dot at either end
  // would leave one half empty.
  size_t dot = s.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == s.size())
    return Error("that join token is not in the right shape");
  return TokenParts{s.substr(0, dot), s.substr(dot + 1)};
}

// Used by checkJoin to rebuild the expected proof, so any change to the message or its order voids
// proofs made earlier.
std::string joinProof(std::string_view tokenID, std::string_view secret, std::string_view machineID,
                      std::string_view keyText) {
  auto key = UnB64RawURL(secret);
  // A secret that is not base64url is used as it stands. Maker and checker take the same branch,
  // because both start from the same secret text.
  std::string k = key ? *key : std::string(secret);
  std::string msg(kJoinLabel);
  msg.push_back('\0');
  msg.append(tokenID);
  // The zero bytes mark where each field ends. Without them machine "ab" with key "c" and machine
  // "a" with key "bc" would give the same message.
  msg.push_back('\0');
  msg.append(machineID);
  msg.push_back('\0');
  msg.append(keyText);
  return std::string(tokenID) + ":" + B64RawStd(HmacSha256(k, msg));
}

bool checkJoin(std::string_view proof, std::string_view machineID, std::string_view keyText,
               const std::vector<Token>& tokens, const Time& when) {
  size_t colon = proof.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = proof.substr(0, colon), mac = proof.substr(colon + 1);
  const Token* tok = nullptr;
  for (const auto& t : tokens) {
    // The first token with this id decides; a later one with the same id is not tried, even if the
    // first has expired.
    if (t.id == id) {
      tok = &t;
      break;
    }
  }
  if (!tok) return false;
  // A zero expires means no time limit, and a token is still accepted at the exact moment it
  // expires. The once flag is not consulted here.
  if (!tok->expires.IsZero() && tok->expires < when) return false;
  std::string want = joinProof(tok->id, tok->secret, machineID, keyText);
  // The id already matched, so only the part after the colon is compared.
  return SameBytes(std::string_view(want).substr(want.find(':') + 1), mac);
}

Result<std::string> TokensPath() {
  auto d = userDir();
  if (!d) return d.error();
  return joinClean(*d, "team-tokens.json");
}

// A missing file and a JSON null both give nullopt, while "[]" gives an empty list; EncodeTokens
// keeps the two apart when writing. One unreadable entry fails the whole load.
Result<std::optional<std::vector<Token>>> LoadTokens() {
  auto path = TokensPath();
  if (!path) return path.error();
  auto text = readWhole(*path, kMaxTokenFile);
  if (!text) {
    if (IsNotExist(text.error())) return std::optional<std::vector<Token>>();
    return text.error();
  }
  auto v = json::Parse(*text);
  auto bad = [](const Error& e) { return Error::Wrap("the token file is not readable", e); };
  if (!v) return bad(v.error());
  if (v->isNull()) return std::optional<std::vector<Token>>();
  if (!v->isArray()) return bad(rec::TypeError("tokens"));
  std::vector<Token> list;
  for (const auto& item : v->items()) {
    Token t;
    if (auto st = decodeToken(item, &t); !st) return bad(st.error());
    list.push_back(std::move(t));
  }
  return std::optional<std::vector<Token>>(std::move(list));
}

// Without secrets the text can list tokens but not restore them: checkJoin needs the secret to
// recompute a proof.
std::string EncodeTokens(const std::optional<std::vector<Token>>& tokens, bool withSecrets) {
  if (!tokens) return "null\n";
  json::Writer w(2);
  w.BeginArray();
  for (const auto& t : *tokens) {
    w.BeginObject();
    w.Key("id"), w.String(t.id);
    if (withSecrets) w.Key("secret"), w.String(t.secret);
    if (t.once) w.Key("once"), w.Bool(true);
    w.Key("expires"), writeTime(w, t.expires);
    w.Key("made"), writeTime(w, t.made);
    if (!t.note.empty()) w.Key("note"), w.String(t.note);
    w.EndObject();
  }
  w.EndArray();
  return w.take() + "\n";
}

// Writes the whole list, so a token absent from the argument is gone from the file. To add one,
// load the list, append and save.
Status SaveTokens(const std::optional<std::vector<Token>>& tokens) {
  auto d = userDir();
  if (!d) return d.error();
  if (auto st = store::MakeDirs(*d, 0700); !st) return st;
  return writeFilePrivate(joinClean(*d, "team-tokens.json"), EncodeTokens(tokens, true));
}

}  // namespace ravo::fleet
