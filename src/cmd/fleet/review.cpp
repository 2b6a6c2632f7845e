// `team review`: the manager's signed word on one exact file with one exact
// set of powers, picked from a same-change group of the fleet or from a
// completed coverage file; the review note the fleet views show beside a
// finding; and the receipt of a default run that ended without a verdict.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "cmd/console/flags.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/fleet/fleetcmd.h"
#include "cmd/fleet/views.h"
#include "fleet/endpoint.h"
#include "fleet/jsonrec.h"
#include "fleet/review.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "util/file.h"
#include "util/jsonparse.h"

namespace ravo::cmd {

namespace {

// A coverage file lists every executable and text with powers of a walk; a
// large tree makes a large file, but not one past this.
constexpr int64_t kMaxCoverageFile = 512LL * 1024 * 1024;

// The actor members a review reads.
struct CoverageActor {
  std::string archive, path, sha256;
  std::optional<std::vector<std::string>> caps;
};

// The three actor lists of a coverage file a review may pick from.
struct CoverageRecord {
  bool complete = false;
  std::vector<CoverageActor> standout, compiled, text;
};

using fleet::rec::KeyIs;
using fleet::rec::TypeError;

Status checkActor(const json::Value& v, std::string_view list, CoverageActor* out) {
  if (auto st = fleet::rec::ObjectOrNull(v, list); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    std::string ignored;
    int64_t n = 0;
    bool b = false;
    if (KeyIs(k, "Archive")) st = fleet::rec::Str(m, "Archive", &out->archive);
    else if (KeyIs(k, "SHA256")) st = fleet::rec::Str(m, "SHA256", &out->sha256);
    else if (KeyIs(k, "Path")) st = fleet::rec::Str(m, "Path", &out->path);
    else if (KeyIs(k, "Caps")) st = fleet::rec::Strs(m, "Caps", &out->caps);
    else if (KeyIs(k, "Format") || KeyIs(k, "Note")) st = fleet::rec::Str(m, k, &ignored);
    else if (KeyIs(k, "Size")) st = fleet::rec::Int(m, "Size", &n);
    else if (KeyIs(k, "Powers")) st = fleet::rec::Bool(m, "Powers", &b);
    if (!st) return st;
  }
  return Ok();
}

Status readActors(const json::Value& v, std::string_view list, std::vector<CoverageActor>* out) {
  if (v.isNull()) return Ok();
  if (!v.isArray()) return TypeError(list);
  out->clear();
  for (const auto& item : v.items()) {
    CoverageActor a;
    if (auto st = checkActor(item, list, &a); !st) return st;
    out->push_back(std::move(a));
  }
  return Ok();
}

// An object from names to whole numbers (Formats, UnreadFormats...).
Status checkCounts(const json::Value& v, std::string_view field) {
  if (auto st = fleet::rec::ObjectOrNull(v, field); !st) return st;
  for (const auto& member : v.members()) {
    int64_t n = 0;
    if (auto st = fleet::rec::Int(member.second, field, &n); !st) return st;
  }
  return Ok();
}

Status checkUnclassified(const json::Value& v) {
  if (v.isNull()) return Ok();
  if (!v.isArray()) return TypeError("Unclassified");
  for (const auto& item : v.items()) {
    if (auto st = fleet::rec::ObjectOrNull(item, "Unclassified"); !st) return st;
    for (const auto& [k, m] : item.members()) {
      Status st;
      std::string s;
      std::optional<std::vector<std::string>> list;
      if (KeyIs(k, "ext") || KeyIs(k, "guess") || KeyIs(k, "hash")) st = fleet::rec::Str(m, k, &s);
      else if (KeyIs(k, "missed")) st = fleet::rec::Strs(m, "missed", &list);
      if (!st) return st;
    }
  }
  return Ok();
}

Status readProfile(const json::Value& v, CoverageRecord* out) {
  if (auto st = fleet::rec::ObjectOrNull(v, "profile"); !st) return st;
  std::vector<CoverageActor> skipped;
  for (const auto& [k, m] : v.members()) {
    Status st;
    int64_t n = 0;
    if (KeyIs(k, "Files")) st = fleet::rec::Int(m, "Files", &n);
    else if (KeyIs(k, "Standout")) st = readActors(m, "Standout", &out->standout);
    else if (KeyIs(k, "Compiled")) st = readActors(m, "Compiled", &out->compiled);
    else if (KeyIs(k, "Text")) st = readActors(m, "Text", &out->text);
    else if (KeyIs(k, "Opaque") || KeyIs(k, "Unread") || KeyIs(k, "Partial")) st = readActors(m, k, &skipped);
    else if (KeyIs(k, "Formats")) st = checkCounts(m, "Formats");
    if (!st) return st;
  }
  return Ok();
}

Status checkDetails(const json::Value& v) {
  if (auto st = fleet::rec::ObjectOrNull(v, "details"); !st) return st;
  for (const auto& [k, m] : v.members()) {
    Status st;
    int64_t n = 0;
    if (KeyIs(k, "UnreadFormats") || KeyIs(k, "PartialFailures")) st = checkCounts(m, k);
    else if (KeyIs(k, "BytesScanned") || KeyIs(k, "BytesSkipped") || KeyIs(k, "MembersUnopened"))
      st = fleet::rec::Int(m, k, &n);
    else if (KeyIs(k, "Unclassified")) st = checkUnclassified(m);
    if (!st) return st;
  }
  return Ok();
}

// The coverage file decoded whole: a member of the wrong type anywhere in
// the record fails it, as the file's other readers would.
Result<CoverageRecord> decodeCoverage(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (auto st = fleet::rec::ObjectOrNull(*v, "coverage"); !st) return st.error();
  CoverageRecord r;
  for (const auto& [k, m] : v->members()) {
    Status st;
    std::string s;
    if (KeyIs(k, "complete")) st = fleet::rec::Bool(m, "complete", &r.complete);
    else if (KeyIs(k, "basis") || KeyIs(k, "scope") || KeyIs(k, "error")) st = fleet::rec::Str(m, k, &s);
    else if (KeyIs(k, "profile")) st = readProfile(m, &r);
    else if (KeyIs(k, "details")) st = checkDetails(m);
    if (!st) return st.error();
  }
  return r;
}

// The files of a coverage file that match the typed path (and archive),
// once per archive and path, the first seen kept.
Result<std::vector<fleet::Finding>> coverageCandidates(const std::string& file, const std::string& archive,
                                                      const std::string& wanted) {
  auto text = ReadFileFollow(file, kMaxCoverageFile);
  if (!text) return text.error();
  auto rec = decodeCoverage(*text);
  if (!rec) return rec.error();
  if (!rec->complete) return Error("this scan did not finish; it cannot supply a setup review");
  std::vector<fleet::Finding> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto* list : {&rec->standout, &rec->compiled, &rec->text}) {
    for (const auto& a : *list) {
      if (a.path != wanted || (!archive.empty() && a.archive != archive)) continue;
      if (!seen.emplace(a.archive, a.path).second) continue;
      fleet::Finding f;
      f.path = a.path;
      f.powers = a.caps;
      f.sha256 = a.sha256;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The findings of a same-change group's first machine that match the typed
// path (all of them without one).
Result<std::vector<fleet::Finding>> groupCandidates(const std::string& dest, const std::string& same,
                                                   const std::string& wanted) {
  auto f = fleet::Read(dest, std::nullopt, fleet::fleetNow());
  if (!f) return f.error();
  auto g = fleet::findGroup(*f, same);
  if (!g || !g->Exact) return Error("choose a group backed by exact file hashes");
  const fleet::Machine& first = *g->Machines.front();
  std::vector<fleet::Finding> all(first.Denied);
  all.insert(all.end(), first.Gained.begin(), first.Gained.end());
  if (all.empty()) all = first.Setup;
  std::vector<fleet::Finding> out;
  for (auto& finding : all)
    if (wanted.empty() || finding.path == wanted) out.push_back(std::move(finding));
  return out;
}

}  // namespace

Status teamReview(std::vector<std::string> args) {
  std::string to, same, coverage, file, archive, verdict, by, note;
  FlagSet fs("team review");
  fs.Path("to", &to, "", "fleet folder");
  fs.String("same", &same, "", "change group from the fleet page");
  fs.Path("coverage", &coverage, "", "completed coverage JSON from setup or profile");
  fs.String("file", &file, "", "exact file path to review");
  fs.String("archive", &archive, "", "containing archive, when the path occurs in more than one");
  fs.String("verdict", &verdict, "", "cleared or confirmed");
  fs.String("by", &by, "", "your name");
  fs.String("note", &note, "", "what you checked and why");
  fs.Exclusive({"same", "coverage"});
  auto words = fs.TryParse(args);
  if (!words) return words.error();
  if (!words->empty() || same.empty() == coverage.empty() || fleet::isBlank(by) || fleet::isBlank(note) ||
      (verdict != "cleared" && verdict != "confirmed"))
    return Error(
        "review needs --same <group> or --coverage <file.json>, --file <path>, --verdict cleared|confirmed, "
        "--by <name> and --note <reason>");

  // A coverage file is refused before the key is touched.
  Result<std::vector<fleet::Finding>> candidates = std::vector<fleet::Finding>{};
  if (!coverage.empty()) {
    if (file.empty()) return Error("choose one file with --file; there is no review-all action");
    candidates = coverageCandidates(coverage, archive, file);
    if (!candidates) return candidates.error();
  }
  auto team = fleet::LoadTeam();
  if (!team) return team.error();
  auto dest = teamDest(to);
  if (!dest) return dest.error();
  if (!same.empty()) {
    candidates = groupCandidates(*dest, same, file);
    if (!candidates) return candidates.error();
  }
  if (candidates->size() != 1)
    return Error(fmt::format(
        "the selection matched {} files; choose exactly one with --file and, for a coverage export, --archive",
        candidates->size()));
  const fleet::Finding& chosen = candidates->front();
  if (auto st = fleet::ReviewFinding(*dest, *team, verdict, by, note, chosen); !st) return st;
  out(fmt::format("Review saved: {} by {} for {}.\n", verdict, screenSafe(by), screenSafe(chosen.path)));
  out("The note follows these exact bytes and capabilities across the fleet. Findings and exit codes stay visible.\n");
  return Ok();
}

std::string findingReviewText(const fleet::Finding& f) {
  std::string text;
  if (f.sameBytes > 1)
    text = fmt::format("Same bytes reported by {} machines. This count does not establish safety.", f.sameBytes);
  if (f.review) {
    // The date as the review recorded it (its writer records UTC).
    const Civil c = ToCivil(f.review->when);
    if (!text.empty()) text += " ";
    text += fmt::format("Reviewed {} by {} on {:04d}-{:02d}-{:02d}: {}. Finding retained.", f.review->verdict,
                        f.review->by, c.year, c.month, c.day, f.review->note);
  }
  return text;
}

}  // namespace ravo::cmd
