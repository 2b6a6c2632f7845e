#include "cmd/report/diffjson.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/decide/policy.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/report.h"
#include "cmd/report/reportpage.h"
#include "cmd/report/sarif.h"
#include "compare/reconcile.h"
#include "store/record.h"
#include "util/json.h"
#include "util/parallel.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

// Findings made on one thread at least; below twice this, one thread.
constexpr size_t kFindingsPerRange = 4096;
// Findings written between two hand-overs of a record's text.
constexpr size_t kFindingsPerPart = 2048;

// Powers that make a loud file "high" when gained, and those that make it
// "medium"; every other power leaves it "low" unless another test applies.
constexpr std::string_view kHighPowers[] = {
    "exec",         "mining",       "wallet",      "secrets",      "input-exec",    "magic-gate",
    "shell-pipe",   "auth-bypass",  "code-inject", "doc-autorun",  "priv-assign",   "install-hook",
    "self-publish", "blockchain-c2", "hijack-loader", "network-shell"};
constexpr std::string_view kMediumPowers[] = {"fetch",      "recon",       "decode-run",
                                              "user-files", "persistence", "encoded-command"};

template <size_t N>
bool anyIn(const std::vector<std::string>& powers, const std::string_view (&set)[N]) {
  return std::any_of(powers.begin(), powers.end(), [&](const std::string& p) {
    return std::find(std::begin(set), std::end(set), p) != std::end(set);
  });
}

// The container a member came from, as a path on disk (its first label part).
std::string containerOf(const std::string& archive) {
  auto cut = archive.find(" :: ");
  return cut == std::string::npos ? archive : archive.substr(0, cut);
}

// The reason sentences as the printed item shows them: the label word the
// item line takes off the first one ("NEW FILE.", "CHANGED.") is not a reason.
std::vector<std::string> shownReasons(std::vector<std::string> lines) {
  if (!lines.empty()) {
    for (std::string_view word : {"NEW FILE.", "CHANGED.", "GONE."}) {
      const std::string& first = lines.front();
      if (first.compare(0, word.size(), word) != 0) continue;
      size_t b = first.find_first_not_of(" \t\r\n\v\f", word.size());
      if (b == std::string::npos) lines.erase(lines.begin());
      else lines.front() = first.substr(b, first.find_last_not_of(" \t\r\n\v\f") - b + 1);
      break;
    }
  }
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  return lines;
}

void stringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void optString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}


}  // namespace

std::string_view loudness(const Decision& d, const compare::Finding& f) {
  const auto& gained = d.listAt(d.gained, f.Entry);
  if (anyIn(gained, kHighPowers)) return "high";
  if (!d.listAt(d.modeGain, f.Entry).empty()) return "high";
  if (anyIn(gained, kMediumPowers)) return "medium";
  if (!d.listAt(d.newDests, f.Entry).empty()) return "medium";
  return "low";
}

namespace {

DiffFinding findingOf(const Decision& d, const compare::Finding& f) {
  const inv::Entry& e = f.Entry;
  DiffFinding x;
  x.Path = e.Path;
  // A member is owned through its container, as the printed report owns it.
  const installedThing owner = ownerOf(d.onDisk(e.Archive.empty() ? e.Path : containerOf(e.Archive)), d.root);
  if (owner.known()) {
    x.Software = owner.label();
    x.SoftwareKind = owner.Kind;
    x.Part = owner.Part;
  }
  x.Archive = e.Archive;
  x.New = d.arrived(f);
  x.Loudness = std::string(loudness(d, f));
  x.SHA256 = e.SHA256;
  x.Size = e.Size;
  x.CapabilityGainedRaw = d.listAt(d.gained, e);
  x.CapabilityGained = meanings(x.CapabilityGainedRaw);
  x.TalksTo = d.listAt(d.newDests, e);
  x.Reasons = shownReasons(reasons(d, f));
  return x;
}

}  // namespace

DiffRecord buildDiffJSON(const Decision& d, const std::string& target) {
  DiffRecord r;
  r.Target = target;
  r.FilesNow = d.curFiles;
  r.FilesBefore = d.prevFiles;
  const bool loud = d.Loud();
  r.Verdict = loud ? "HEADS UP" : "OK";
  r.ExitCode = loud ? 1 : 0;
  const auto& hits = runHits();
  if (!hits.empty()) {
    r.ExitCode = 5;
    r.Denied.reserve(hits.size());
    for (const auto& h : hits) r.Denied.push_back({h.Path, h.Archive, h.Rule.Cap, h.Rule.String()});
  }
  // Each finding is made on its own (the owner lookups read the disk), so
  // large comparisons share the work among the processors, order kept.
  r.Findings.resize(d.LookHere.size());
  ForRanges(d.LookHere.size(), kFindingsPerRange, [&](size_t, size_t begin, size_t end) {
    const ManifestMemo manifests;  // many findings share one project's manifests
    for (size_t i = begin; i < end; ++i) r.Findings[i] = findingOf(d, d.LookHere[i]);
  });
  for (const auto& g : d.GoneLoud) {
    const bool job = inv::IsScheduledJob(g.Entry.Path) && !inv::IsIntegrityArtifact(g.Entry.Path);
    r.DeletedLoud.push_back(
        {g.Path, job ? "A job that ran on a schedule is no longer here" : "It proved the release was untampered"});
  }
  r.Shrank = d.Shrank;
  for (const auto& c : d.Churn) r.ChurnFolders.push_back(c.Dir);
  for (const auto& c : d.Came) r.CameAndWent.push_back({c.Name, c.Dir});
  r.RecordProblem = d.Tampered;
  for (const auto& f : d.CouldNotRead) r.CouldNotRead.push_back({f.Entry.Path, f.Entry.Archive});
  return r;
}

namespace {

// The fields every record opens with.
void beginRecord(json::Writer& w, const std::string& target) {
  w.BeginObject();
  w.Key("format");
  w.String("ravo-diff");
  w.Key("format_version");
  w.Int(1);
  w.Key("target");
  w.String(target);
}

// Ends the process with exit code 2 after a failed write, as "ravo: %v".
void endOnFailure(const Status& st) {
  if (st) return;
  std::fputs(("ravo: " + screenSafe(st.error().what()) + "\n").c_str(), stderr);
  finish(2);
}

}  // namespace

void encodeDiffJSON(const DiffRecord& r, const std::function<void(std::string)>& sink) {
  json::Writer w(2);
  beginRecord(w, r.Target);
  w.Key("files_now");
  w.Int(r.FilesNow);
  w.Key("files_before");
  w.Int(r.FilesBefore);
  w.Key("verdict");
  w.String(r.Verdict);
  w.Key("exit_code");
  w.Int(r.ExitCode);
  w.Key("findings");
  if (r.Findings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    size_t sinceTaken = 0;
    for (const auto& f : r.Findings) {
      // A large record is handed over in parts, so it never sits whole in memory.
      if (++sinceTaken == kFindingsPerPart) {
        sink(w.takePart());
        sinceTaken = 0;
      }
      w.BeginObject();
      w.Key("path");
      w.String(f.Path);
      optString(w, "software", f.Software);
      optString(w, "software_kind", f.SoftwareKind);
      optString(w, "part", f.Part);
      optString(w, "archive", f.Archive);
      w.Key("new");
      w.Bool(f.New);
      w.Key("loudness");
      w.String(f.Loudness);
      optString(w, "sha256", f.SHA256);
      w.Key("size");
      w.Int(f.Size);
      stringList(w, "capability_gained", f.CapabilityGained);
      stringList(w, "capability_gained_raw", f.CapabilityGainedRaw);
      stringList(w, "talks_to", f.TalksTo);
      stringList(w, "reasons", f.Reasons);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.DeletedLoud.empty()) {
    w.Key("deleted_loud");
    w.BeginArray();
    for (const auto& g : r.DeletedLoud) {
      w.BeginObject();
      w.Key("path");
      w.String(g.Path);
      w.Key("why");
      w.String(g.Why);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.Shrank) {
    w.Key("shrank");
    w.Bool(true);
  }
  stringList(w, "churn_folders", r.ChurnFolders);
  if (!r.CameAndWent.empty()) {
    w.Key("came_and_went");
    w.BeginArray();
    for (const auto& c : r.CameAndWent) {
      w.BeginObject();
      w.Key("name");
      w.String(c.Name);
      optString(w, "dir", c.Dir);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!r.Denied.empty()) {
    w.Key("denied");
    w.BeginArray();
    for (const auto& h : r.Denied) {
      w.BeginObject();
      w.Key("path");
      w.String(h.Path);
      optString(w, "archive", h.Archive);
      w.Key("capability");
      w.String(h.Capability);
      w.Key("rule");
      w.String(h.Rule);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.RecordProblem) {
    w.Key("record_problem");
    w.Bool(true);
  }
  if (!r.CouldNotRead.empty()) {
    w.Key("could_not_read");
    w.BeginArray();
    for (const auto& u : r.CouldNotRead) {
      w.BeginObject();
      w.Key("path");
      w.String(u.Path);
      optString(w, "archive", u.Archive);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string text = w.take();
  text += '\n';
  sink(std::move(text));
}

std::string encodeDiffJSON(const DiffRecord& r) {
  std::string text;
  encodeDiffJSON(r, [&](std::string part) { text += part; });
  return text;
}

Status writeDocument(std::string_view text) {
  // Whatever the road printed through stdio goes first, so the document is
  // never interleaved with it; then the document straight to the descriptor.
  if (std::fflush(stdout) != 0) return Error::Wrap("write standard output", Error::Sys(errno));
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Wrap("write standard output", Error::Sys(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void writeDiffJSON(const Decision& d, const std::string& target) {
  // A reader of a half-written record would take a cut document for the
  // answer: a failed write ends the run as an error.
  Status st = Ok();
  encodeDiffJSON(buildDiffJSON(d, target), [&](std::string part) {
    if (st) st = writeDocument(part);
  });
  endOnFailure(st);
}

void writeNotComparedJSON(const std::string& target, const std::string& why) {
  json::Writer w(2);
  beginRecord(w, target);
  w.Key("compared");
  w.Bool(false);
  w.Key("why");
  w.String(why);
  w.EndObject();
  endOnFailure(writeDocument(w.take() + "\n"));
}

}  // namespace ravo::cmd
