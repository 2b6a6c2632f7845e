/*
 * Keeps this machine's identity on disk and adds signed lines to its log in the fleet folder.
 * Enroll checks the token and the team record, then either refreshes a matching saved identity or
 * makes a key and signs a first line; Report loads the identity under a lock and files one run.
 * New lines go through appendSigned, which numbers, links, signs and appends them, then advances
 * seq and prev in the Endpoint it was given. That advance lives in memory until SaveEndpoint
 * stores it, so a successful append has to be followed by a save before the identity is loaded
 * again.
 */
#include "fleet/endpoint.h"

#include <sys/stat.h>

#include <cstdint>

#include <fmt/format.h>

#include "fleet/crypto.h"
#include "fleet/jsonrec.h"
#include "fleet/machine.h"
#include "fleet/team.h"
#include "store/record.h"
#include "util/file.h"
#include "util/json.h"
#include "util/paths.h"

namespace ravo::fleet {

namespace {

constexpr int64_t kMaxEndpointFile = 1 << 20;
constexpr auto kReceiptWait = std::chrono::seconds(5);
// 24 hours, or 86,400,000,000,000 ns; Enroll uses it when the given cadence is zero or less.
constexpr int64_t kDefaultEvery = 24 * kHour;

// Set by testing::SetNewKey; while it is null, newKey falls back to NewKeyPair.
Result<KeyPair> (*gNewKey)() = nullptr;

Result<KeyPair> newKey() { return gNewKey ? gNewKey() : NewKeyPair(); }

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Stops at the first member of the wrong type, so e may be half filled on an error; DecodeEndpoint
// then drops it. An unknown key matches no branch and leaves st at its default, which passes.
Status decodeInto(const json::Value& v, Endpoint* e) {
  if (auto st = rec::ObjectOrNull(v, "endpoint"); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    if (rec::KeyIs(k, "team")) st = rec::Str(m, "team", &e->team);
    else if (rec::KeyIs(k, "id")) st = rec::Str(m, "id", &e->id);
    else if (rec::KeyIs(k, "name")) st = rec::Str(m, "name", &e->name);
    else if (rec::KeyIs(k, "pub")) st = rec::Str(m, "pub", &e->pub);
    else if (rec::KeyIs(k, "priv")) st = rec::Str(m, "priv", &e->priv);
    else if (rec::KeyIs(k, "dest")) st = rec::Str(m, "dest", &e->dest);
    else if (rec::KeyIs(k, "every")) st = ReadDuration(m, &e->every);
    else if (rec::KeyIs(k, "joined")) st = rec::When(m, "joined", &e->joined);
    else if (rec::KeyIs(k, "seq")) st = rec::Int(m, "seq", &e->seq);
    else if (rec::KeyIs(k, "prev")) st = rec::Str(m, "prev", &e->prev);
    if (!st) return st;
  }
  return Ok();
}

// Both name the same folder as clean absolute paths.
bool sameFolder(const std::string& a, const std::string& b) {
  // A path that cannot be made absolute counts as a different folder, so Enroll then starts a new
  // identity instead of reusing the chain.
  auto x = store::Absolute(a), y = store::Absolute(b);
  return x && y && *x == *y;
}

}  // namespace

const Error& ErrNotEnrolled() {
  static const Error e = Error::Named("this machine is not enrolled in a fleet");
  return e;
}

// Decodes the key on each call, so a damaged priv shows up when a line is signed, not when the
// identity is loaded. The 64 bytes take 88 characters in padded base64.
Result<std::string> Endpoint::privateKey() const {
  auto raw = UnB64Std(priv);
  if (!raw) return Error::Wrap("this machine's key is not readable", Error("illegal base64 data"));
  if (raw->size() != kPrivateKeySize) return Error("this machine's key is the wrong length");
  return *raw;
}

// The text includes the private key, so it belongs only in an owner-only file, as SaveEndpoint
// writes it.
std::string EncodeEndpoint(const Endpoint& e) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("team"), w.String(e.team);
  w.Key("id"), w.String(e.id);
  w.Key("name"), w.String(e.name);
  w.Key("pub"), w.String(e.pub);
  w.Key("priv"), w.String(e.priv);
  w.Key("dest"), w.String(e.dest);
  w.Key("every"), WriteDuration(w, e.every);
  w.Key("joined"), WriteTime(w, e.joined);
  w.Key("seq"), w.Int(e.seq);
  // prev is empty until appendSigned has filed a line; an absent member decodes back to the empty
  // string.
  if (!e.prev.empty()) w.Key("prev"), w.String(e.prev);
  w.EndObject();
  return w.take() + "\n";
}

// Checks JSON types only: an empty id, a negative seq or a bad key still loads, and appendSigned
// refuses it later.
Result<Endpoint> DecodeEndpoint(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  Endpoint e;
  if (auto st = decodeInto(*v, &e); !st) return st.error();
  return e;
}

// A candidate whose folder is unknown is left out, so the list may be empty; LoadEndpoint then
// reports not enrolled.
std::vector<std::string> EndpointPaths() {
  std::vector<std::string> out;
  if (std::string m = store::MachineDir(); !m.empty()) out.push_back(joinClean(m, "endpoint.json"));
  if (auto u = userDir()) out.push_back(joinClean(*u, "endpoint.json"));
  return out;
}

Result<Endpoint> LoadEndpoint() {
  for (const auto& path : EndpointPaths()) {
    auto text = ReadFileNoFollow(path, kMaxEndpointFile);
    // Any read failure, not just a missing file, moves on to the next candidate. A file that reads
    // but does not decode ends the search, since going on could pick up another identity and hide
    // the damage.
    if (!text) continue;
    auto e = DecodeEndpoint(*text);
    if (!e) return Error::Wrap(fmt::format("{} is not readable", path), e.error());
    return e;
  }
  return ErrNotEnrolled();
}

Status SaveEndpoint(const Endpoint& e) {
  const std::string data = EncodeEndpoint(e);
  std::optional<Error> last;
  const std::string machine = store::MachineDir();
  for (const auto& path : EndpointPaths()) {
    // The machine folder is every account's way to the machine-wide
    // schedules, so it keeps its own mode; the identity in it is 0600.
    Status st = !machine.empty() && dirName(path) == machine ? store::MakeMachineDir()
                                                               : store::MakeDirs(dirName(path), 0700);
    if (st) st = writeFilePrivate(path, data);
    if (st) return Ok();
    last = st.error();
  }
  if (last) return *last;
  return Error("nowhere to write this machine's identity");
}

std::string receiptName(std::string_view id) { return std::string(id) + ".jsonl"; }

bool validMachineID(std::string_view id) {
  // The empty test comes first because id[0] needs a character. Refusing '/' and a leading '.'
  // keeps the id a plain file name: "mac-01" passes, "../x" and "a/b" do not.
  if (id.empty() || id.size() > 64 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Error badMachineID() { return Error("a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'"); }

// Overwrites format, version, team, id, seq, prev and sig, so callers set only the kind and the
// fields that go with it; when is filled in just if it is zero.
Status appendSigned(Endpoint& ep, Line& line) {
  auto priv = ep.privateKey();
  if (!priv) return priv.error();
  // The id names the log file: nothing else may reach the path.
  if (!validMachineID(ep.id)) return badMachineID();
  line.format = std::string(kFleetFormat);
  line.formatVersion = 1;
  line.team = ep.team;
  line.id = ep.id;
  if (ep.seq < 0 || ep.seq == INT64_MAX) return Error("this machine's identity holds no usable line count");
  line.seq = ep.seq + 1;
  line.prev = ep.prev;
  if (line.when.IsZero()) line.when = fleetNow();
  // Has to come before signable: the signature covers the encoded text, so the strings must
  // already be in the form that is written and read back.
  Sanitize(line);
  auto sig = Sign(*priv, line.signable());
  if (!sig) return sig.error();
  line.sig = B64Std(*sig);
  const std::string encoded = EncodeLine(line) + "\n";
  auto dir = Dir(ep.dest, true);
  if (!dir) return dir.error();
  if (auto st = appendShared(joinClean(*dir, receiptName(ep.id)), encoded); !st) return st;
  // Moves on only once the append has reported success, so after an error ep still holds its
  // former count and link.
  ep.seq = line.seq;
  ep.prev = line.sig;
  return Ok();
}

Result<Endpoint> Enroll(std::string_view token, std::string_view receipts, std::string_view name, Duration every,
                        std::string_view machineID) {
  auto tok = ParseToken(token);
  if (!tok) return tok.error();
  const std::string dest = trimSpace(receipts);
  if (dest.empty()) return Error("no folder to write receipts into. Pass --to");
  auto team = ReadTeamPublic(dest);
  if (!team) return team.error();
  std::string nm = trimSpace(name);
  if (nm.empty()) nm = trimSpace(machine::Hostname());
  std::string id = trimSpace(machineID);
  if (id.empty()) id = machine::Fingerprint();
  if (!validMachineID(id)) return badMachineID();
  if (every.ns <= 0) every.ns = kDefaultEvery;
  const std::string shownName = nm.empty() ? "unnamed machine" : nm;

  auto cur = LoadEndpoint();
  // Not enrolled is the one load failure that lets enrolment go on. An identity that exists but
  // does not decode is returned as an error, so no new key replaces it.
  if (!cur && !Is(cur.error(), ErrNotEnrolled())) return cur.error();
  // A repeat keeps its key and chain; another folder is another log, whose
  // lines would never be read under the old chain, so it enrols anew.
  if (cur && cur->team == team->id && cur->id == id && sameFolder(cur->dest, dest)) {
    // Nothing is appended here: a new name or cadence reaches the log with the next line from
    // Report, which copies both.
    cur->name = shownName;
    cur->dest = dest;
    cur->every = every;
    if (auto st = SaveEndpoint(*cur); !st) return st.error();
    return *cur;
  }
  auto kp = newKey();
  if (!kp) return kp.error();
  Endpoint ep;
  ep.team = team->id;
  ep.id = id;
  ep.name = shownName;
  ep.pub = B64Std(kp->pub);
  ep.priv = B64Std(kp->priv);
  ep.dest = dest;
  ep.every = every;
  ep.joined = fleetNow();
  Line l;
  l.kind = "enroll";
  l.name = ep.name;
  l.when = ep.joined;
  l.key = ep.pub;
  l.join = joinProof(tok->id, tok->secret, ep.id, ep.pub);
  l.every = ep.every;
  if (auto st = appendSigned(ep, l); !st) return st.error();
  // Saved after the append so that the file holds seq 1 and the enrol line's signature, which the
  // next line needs as its prev.
  if (auto st = SaveEndpoint(ep); !st) return st.error();
  return ep;
}

Status Report(const RunBody& body) {
  std::string lockDir;
  for (const auto& path : EndpointPaths()) {
    if (fileExists(path)) {
      lockDir = joinClean(dirName(path), "receipt-lock");
      break;
    }
  }
  if (lockDir.empty()) return ErrNotEnrolled();
  store::Held held = store::HoldWait(lockDir, std::chrono::duration_cast<std::chrono::milliseconds>(kReceiptWait));
  if (!held.mayGoOn) return Error("another fleet receipt is being written");
  // Loaded only now, under the lock: a copy read before the wait could hold an old seq and prev,
  // and two runs would then sign the same number.
  auto ep = LoadEndpoint();
  if (!ep) return ep.error();
  Line l;
  l.kind = "run";
  l.name = ep->name;
  l.every = ep->every;
  l.run = body;
  if (auto st = appendSigned(*ep, l); !st) return st;
  return SaveEndpoint(*ep);
}

namespace testing {
void SetNewKey(Result<KeyPair> (*make)()) { gNewKey = make; }
}  // namespace testing

}  // namespace ravo::fleet
