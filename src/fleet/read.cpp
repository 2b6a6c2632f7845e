/*
 * Rebuilds the state of a fleet from its signed logs and appends signed manager lines to it. Read
 * loads the published team first, because its key is needed for the manager's lines and the
 * reviews, then has readMachine turn each log into a Machine on several threads. What depends on
 * more than one log, such as retirements, acks, reused tokens and shared file hashes, is settled
 * afterwards on one thread, before the sort and the totals. ManageAt goes the other way: it signs
 * a line, takes the folder's lock and appends to the file that readManager reads.
 */
#include "fleet/read.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "util/file.h"
#include "util/parallel.h"
#include "util/paths.h"

namespace ravo::fleet {

namespace {

constexpr int64_t kDay = 24 * kHour;
// A line dated further ahead than this is the writer's claim, not a time.
constexpr int64_t kFutureSlack = kHour;

struct ManagerLine {
  Time When;
  std::string By;
  int64_t About = 0;
};
struct ManagerState {
  std::map<std::string, ManagerLine> acks, revokes;
};

// Times in a log are the writer's claim and may lie far outside the span a
// 64-bit count of nanoseconds holds: they are compared in 128 bits.
__int128 nanos128(const Time& t) { return static_cast<__int128>(t.sec) * 1000000000 + t.nsec; }

// The difference is clamped to the 64-bit range, about 292 years either way, so an absurd date
// gives a huge silence rather than a wrapped one.
int64_t nanosSince(const Time& from, const Time& to) {
  __int128 d = nanos128(to) - nanos128(from);
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool after(const Time& a, const Time& b) { return b < a; }

bool datedAfter(const Line& l, const Time& at) {
  return nanos128(l.when) > nanos128(at) + kFutureSlack;
}

// Reads a file line by line through a bounded buffer; calls f for each line
// (without its line feed). False when the reading stopped early: a line
// longer than max or a read error.
template <class F>
bool eachLine(int fd, size_t max, F&& f) {
  constexpr size_t kChunk = 64 * 1024;
  std::string line;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  int64_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.get(), kChunk, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    off += n;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // With max 10, a line of 9 bytes passes (0 + 9 + 1) and one of 10 stops the read. Testing
      // before the append keeps the gathered line from outgrowing max.
      if (line.size() + take + 1 > max) return false;  // the line and its line feed must fit
      if (nl != std::string_view::npos && line.empty()) {
        f(chunk.substr(0, nl));  // a whole line inside this chunk needs no copy
      } else {
        // A line split across reads gathers here. When its line feed is the first byte of the next
        // chunk, take is 0 and the text goes to f as gathered.
        line.append(chunk.substr(0, take));
        if (nl == std::string_view::npos) break;
        f(std::string_view(line));
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) f(std::string_view(line));
  return true;
}

std::string_view trimView(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A file that cannot be opened gives empty maps, and a line that fails a check is passed over
// without a message, unlike in readMachine.
ManagerState readManager(const std::string& fleetDir, std::string_view pub, std::string_view teamID) {
  ManagerState ms;
  auto fd = openShared(joinClean(fleetDir, "manager.jsonl"));
  if (!fd) return ms;
  eachLine(*fd, kMaxManagerLine, [&](std::string_view raw) {
    std::string_view text = trimView(raw);
    if (text.empty()) return;
    auto l = DecodeLine(text);
    if (!l || l->format != kFleetFormat || l->team != teamID || l->target.empty()) return;
    if (!verify(pub, l->signable(), l->sig)) return;
    ManagerLine ml{l->when, l->by, l->about};
    if (l->kind == "ack") {
      auto it = ms.acks.find(l->target);
      // The ack covering the most runs wins wherever it stands in the file; for revokes the last
      // line does.
      if (it == ms.acks.end() || l->about > it->second.About) ms.acks[l->target] = ml;
    } else if (l->kind == "revoke") {
      ms.revokes[l->target] = ml;
    }
  });
  ::close(*fd);
  return ms;
}

// Lower ranks sort first and the first matching test decides: a machine both denied and dark gets
// 0, while a retired one gets 5 whatever else holds.
int rank(const Machine& m) {
  if (m.Retired) return 5;
  if (!m.Denied.empty()) return 0;
  if (!m.Gained.empty()) return 1;
  if (!m.Broken.empty()) return 2;
  if (m.Dark) return 3;
  return 4;
}

// The token a join proof names, and the token itself.
const Token* tokenOf(std::string_view join, const std::vector<Token>& tokens) {
  size_t colon = join.find(':');
  if (colon == std::string_view::npos) return nullptr;
  std::string_view id = join.substr(0, colon);
  for (const auto& t : tokens)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace

bool verify(std::string_view pub, std::string_view msg, std::string_view sigText) {
  auto sig = UnB64Std(sigText);
  return sig && Verify(pub, msg, *sig);
}

namespace {

// How long a scope last seen at lastSeen has been silent at time at, when that
// is long enough to call it dark; 0 otherwise.
int64_t darkFor(const Time& lastSeen, int64_t every, const Time& at) {
  // For a daily interval the limit is 49 hours, and exactly 49 still gives 0. The doubling is done
  // in 128 bits because every comes from a log and may be near the 64-bit limit.
  int64_t since = nanosSince(lastSeen, at);
  return since > 2 * static_cast<__int128>(every) + kHour ? since : 0;
}

}  // namespace

// A machine that has reported is measured by darkFor; one that only enrolled gets a single
// interval plus an hour, 25 hours for a daily one. With neither time set, Dark and Silent stay as
// they were.
void settle(Machine& m, const Time& at) {
  if (m.Every < 1) m.Every = kDay;
  const __int128 every = m.Every;
  if (!m.LastSeen.IsZero()) {
    if (int64_t since = darkFor(m.LastSeen, m.Every, at); since != 0) {
      m.Dark = true;
      m.Silent = since;
    }
  } else if (!m.Enrolled.IsZero()) {
    int64_t since = nanosSince(m.Enrolled, at);
    if (since > every + kHour) {
      m.Dark = true;
      m.Silent = since;
    }
  }
}

std::optional<Machine> readMachine(const std::string& path, std::string_view teamID, const TokenList& tokens,
                                   const Time& at) {
  auto fd = openShared(path);
  if (!fd) return std::nullopt;
  const std::string base(baseName(path));

  Machine m;
  int64_t expected = 1;
  std::string prevSig, machineKey;
  PublicKey parsedKey;  // machineKey, parsed once
  std::set<std::string> tools;
  std::map<std::string, ScopeRun> scopes;
  auto broken = [&](std::string msg) { m.Broken.push_back(std::move(msg)); };

  bool whole = eachLine(*fd, kMaxMachineLine, [&](std::string_view raw) {
    std::string_view text = trimView(raw);
    if (text.empty()) return;
    auto dl = DecodeLine(text);
    if (!dl) return broken("a line in this machine's file is not readable");
    Line& l = *dl;
    if (l.format != kFleetFormat || l.formatVersion > 1)
      return broken(fmt::format("a line was written by a newer ravo ({} v{}) and was not read", l.format,
                                l.formatVersion));
    if (l.team != teamID) return broken("a line belongs to a different fleet and was not counted");
    const std::string signedBytes = l.signable();
    const bool future = datedAfter(l, at);
    if (l.kind == "enroll") {
      auto key = UnB64Std(l.key);
      if (!key || key->size() != kPublicKeySize) return broken("the enrolment line carries no usable key");
      // Nothing of an enrolment is taken before it proves itself with its own key.
      if (!verify(*key, signedBytes, l.sig))
        return broken(fmt::format("line {} does not match this machine's key", l.seq));
      if (receiptName(l.id) != base) return broken("an enrolment line names another machine than its file");
      if (!machineKey.empty() && machineKey != *key) broken("this machine enrolled again with a different key");
      m.ID = l.id;
      m.Name = l.name;
      m.Every = l.every.ns;
      if (machineKey != *key) parsedKey = PublicKey(*key);
      machineKey = *key;
      if (!future) m.Enrolled = l.when;
      if (tokens) {
        m.InviteKnown = true;
        const Token* tok = future ? nullptr : tokenOf(l.join, *tokens);
        // An enrolment dated before its token existed was not made with it.
        m.Invited = tok && checkJoin(l.join, l.id, l.key, *tokens, l.when) &&
                    (tok->made.IsZero() || !(l.when < tok->made));
        m.inviteToken = m.Invited ? tok->id : std::string();
        m.inviteWhen = l.when;
      }
    } else {
      if (machineKey.empty()) return broken("a line arrived before this machine ever enrolled");
      auto sig = UnB64Std(l.sig);
      if (!sig || !parsedKey.Verify(signedBytes, *sig))
        return broken(fmt::format("line {} does not match this machine's key", l.seq));
    }
    if (l.seq > expected) broken(fmt::format("lines {} to {} are missing", expected, l.seq - 1));
    else if (l.seq < expected) broken(fmt::format("line {} was written twice", l.seq));
    else if (l.prev != prevSig) broken(fmt::format("line {} does not follow the line before it", l.seq));
    expected = l.seq < INT64_MAX ? l.seq + 1 : INT64_MAX;
    prevSig = l.sig;
    // The sequence and chain have already moved on, so a line dated too far ahead loses its
    // content without making the next one look like a gap.
    if (future) return broken(fmt::format("line {} is dated after this read", l.seq));
    if (!l.name.empty()) m.Name = l.name;
    if (l.every.ns > 0) m.Every = l.every.ns;
    if (l.kind == "run" && l.run) {
      ++m.Runs;
      m.LastSeen = l.when;
      // Copied before the run is moved: the right side of an assignment is evaluated first, so a
      // key taken from l.run there would be read after the move.
      std::string watched = l.run->watched;
      if (!l.run->tool.empty()) tools.insert(l.run->tool);
      // A later run of the same folder replaces the earlier one, so the findings gathered below
      // come from the last counted run of each folder.
      scopes[watched] = ScopeRun{l.when, std::move(*l.run)};
    }
  });
  ::close(*fd);
  if (!whole) m.Broken.push_back("this machine's file could not be read to the end");
  if (m.ID.empty()) return std::nullopt;

  m.Tools.assign(tools.begin(), tools.end());
  m.Verdict = "quiet";
  std::string watched;
  // Folders come in map order, and the last verdict other than quiet stands: incomplete followed
  // by quiet stays incomplete. The lists are copied out through r before sr is moved at the end of
  // the loop.
  for (auto& [folder, sr] : scopes) {
    if (!watched.empty()) watched += "; ";
    watched += folder;
    const RunBody& r = sr.Run;
    m.Gained.insert(m.Gained.end(), r.gained.begin(), r.gained.end());
    m.Denied.insert(m.Denied.end(), r.denied.begin(), r.denied.end());
    m.Setup.insert(m.Setup.end(), r.setup.begin(), r.setup.end());
    if (r.exit == 2 || r.verdict == "incomplete") m.Incomplete.push_back(folder);
    if (r.verdict != "quiet") m.Verdict = r.verdict;
    m.Scopes.push_back(std::move(sr));
  }
  m.Watched = watched;
  return m;
}

Result<Fleet> Read(std::string_view receipts, const TokenList& tokens, const Time& at) {
  auto team = ReadTeamPublic(receipts);
  if (!team) return team.error();
  auto pub = team->publicKey();
  if (!pub) return pub.error();
  auto dir = Dir(receipts, false);
  if (!dir) return dir.error();
  auto names = ReadDirNames(*dir);
  if (!names) return names.error();

  Fleet f;
  f.Team = *team;
  f.Read = at;
  ManagerState ms = readManager(*dir, *pub, team->id);
  auto reviews = readReviews(*dir, *team, *pub);
  if (!reviews) return reviews.error();
  f.reviews = std::move(*reviews);

  std::vector<std::string> logs;
  for (const auto& name : *names) {
    // The length test keeps size() - 6 from wrapping around on names shorter than the suffix.
    if (name == "manager.jsonl" || name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    logs.push_back(joinClean(*dir, name));
  }
  // Verifying signatures is the bulk of a read: logs are read on every
  // processor, each on its own, and taken up below in name order.
  std::vector<std::optional<Machine>> read(logs.size());
  // The shared counter hands each index to a single worker, which writes only that slot of read,
  // so the slots need no lock. The ranges ForRanges passes are ignored; a worker goes on until the
  // counter runs past the last log.
  std::atomic<size_t> next{0};
  const size_t workers = std::min(logs.size(), static_cast<size_t>(Processors()));
  ForRanges(workers, 1, [&](size_t, size_t, size_t) {
    for (size_t i = next++; i < logs.size(); i = next++) read[i] = readMachine(logs[i], team->id, tokens, at);
  });

  f.Machines.reserve(read.size());
  for (auto& mm : read) {
    if (!mm) continue;  // folders, unreadable files and logs without an enrolment
    Machine& m = *mm;
    if (auto it = ms.revokes.find(m.ID); it != ms.revokes.end()) {
      m.Retired = true;
      m.RetiredBy = it->second.By;
      m.RetiredAt = it->second.When;
      m.AfterDeath = !m.LastSeen.IsZero() && after(m.LastSeen, m.RetiredAt);
    }
    // An ack covers a number of runs: one about 5 holds while the log counts 5 or fewer, and the
    // sixth run lifts it.
    if (auto it = ms.acks.find(m.ID); it != ms.acks.end() && it->second.About >= m.Runs) {
      m.Acked = true;
      m.AckedBy = it->second.By;
      m.AckedAt = it->second.When;
    }
    for (auto* list : {&m.Gained, &m.Setup, &m.Denied})
      for (auto& fi : *list) fi.review = reviewedFinding(f.reviews, fi);
    // This has to run before the folder check, because it replaces an interval below 1 that
    // darkFor would otherwise be given.
    settle(m, at);
    // Each watched folder goes dark on its own.
    for (const auto& sc : m.Scopes) {
      if (sc.When.IsZero()) continue;
      if (int64_t since = darkFor(sc.When, m.Every, at); since != 0) {
        m.Dark = true;
        m.Silent = std::max(m.Silent, since);
      }
    }
    f.Machines.push_back(std::move(m));
  }

  // A single-use token admits nobody once two machines share it.
  if (tokens) {
    for (const auto& t : *tokens) {
      if (!t.once) continue;
      std::vector<Machine*> users;
      for (auto& m : f.Machines)
        if (m.Invited && m.inviteToken == t.id) users.push_back(&m);
      if (users.size() > 1)
        for (Machine* m : users) {
          m->Invited = false;
          m->TokenReused = true;
        }
    }
  }

  // A set of ids counts a machine once even when the same bytes turn up in several of its lists or
  // folders. Retired machines are not counted as holders, though their own findings still get the
  // count below.
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& m : f.Machines) {
    if (m.Retired) continue;
    for (const auto* list : {&m.Gained, &m.Denied, &m.Setup})
      for (const auto& fi : *list)
        if (fi.sha256.size() == 64) holders[fi.sha256].insert(m.ID);
  }
  for (auto& m : f.Machines)
    for (auto* list : {&m.Gained, &m.Denied, &m.Setup})
      for (auto& fi : *list) {
        auto it = holders.find(fi.sha256);
        fi.sameBytes = it == holders.end() ? 0 : static_cast<int64_t>(it->second.size());
      }

  // Equal ranks keep the name order in which the logs were taken up.
  std::stable_sort(f.Machines.begin(), f.Machines.end(),
                   [](const Machine& a, const Machine& b) { return rank(a) < rank(b); });
  // A dark machine is not counted as reporting even if it has runs, and one that is neither dark
  // nor has a run adds to Enrolled alone. Gained also counts machines with only denied findings.
  for (const auto& m : f.Machines) {
    if (m.Retired) continue;
    ++f.Enrolled;
    if (m.Dark) ++f.Dark;
    else if (m.Runs > 0) ++f.Reporting;
    if (!m.Gained.empty() || !m.Denied.empty()) ++f.Gained;
  }
  return f;
}

const Error& ErrFolderChanged() {
  static const Error e = Error::Named("the fleet folder changed since it was read, so nothing was written");
  return e;
}

Status ManageAt(std::string_view receipts, const Team& team, std::string_view kind, std::string_view target,
                std::string_view by, std::string_view note, int64_t about, const Fingerprint* expect) {
  if (kind != "revoke" && kind != "ack") return Error("only a revoke or an ack goes in the manager's file");
  auto priv = team.privateKey();
  if (!priv) return priv.error();
  auto dir = Dir(receipts, true);
  if (!dir) return dir.error();
  Line l;
  l.format = std::string(kFleetFormat);
  l.formatVersion = 1;
  l.kind = std::string(kind);
  l.team = team.id;
  l.id = team.id;
  l.when = fleetNow();
  l.target = std::string(target);
  l.by = trimSpace(by);
  l.note = trimSpace(note);
  l.about = about;
  // Cleaning comes before signing, since changing a text afterwards would leave the signature over
  // other bytes.
  Sanitize(l);
  auto sig = Sign(*priv, l.signable());
  if (!sig) return sig.error();
  l.sig = B64Std(*sig);
  const std::string encoded = EncodeLine(l) + "\n";
  // The fingerprint is compared after the lock is taken, so a writer using the same lock cannot
  // slip a change in between the comparison and the append. A null expect skips the comparison.
  auto lock = takeLock(*dir);
  if (!lock) return lock.error();
  if (expect) {
    auto now = FingerprintOf(receipts);
    if (!now) return now.error();
    if (!now->same(*expect)) return ErrFolderChanged();
  }
  return appendShared(joinClean(*dir, "manager.jsonl"), encoded);
}

}  // namespace ravo::fleet
