/*
 * Signs a manager's verdict on a finding, stores it in the fleet folder and later matches stored
 * verdicts to findings. ReviewFinding fills a Review, signs its payload() and renames a finished
 * temporary file into place. readReviews decodes each .json file, encodes the payload again to
 * check the signature, and files the record under its reviewKey; reviewedFinding then searches
 * that map. Both directions share writeReview, reviewKey and reviewFileName, so changing their
 * output makes reviews already on disk fail the read.
 */
#include "fleet/review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "fleet/crypto.h"
#include "fleet/fleet.h"
#include "fleet/jsonrec.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::fleet {

namespace {

// Lower case only: the hash is compared byte by byte with a finding's and goes into the review
// key, where upper-case digits would give the same file a second key.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Field order is part of the signed bytes. The payload leaves sig out, since a signature cannot
// cover itself.
void writeReview(json::Writer& w, const Review& r, bool withSig) {
  w.BeginObject();
  w.Key("format"), w.String(r.format);
  w.Key("team"), w.String(r.team);
  w.Key("sha256"), w.String(r.sha256);
  w.Key("powers");
  w.BeginArray();
  for (const auto& p : r.powers) w.String(p);
  w.EndArray();
  w.Key("verdict"), w.String(r.verdict);
  w.Key("by"), w.String(r.by);
  w.Key("note"), w.String(r.note);
  w.Key("when"), WriteTime(w, r.when);
  if (withSig && !r.sig.empty()) w.Key("sig"), w.String(r.sig);
  w.EndObject();
}

Error refused() {
  return Error("review needs an exact SHA-256, capabilities, cleared or confirmed, your name and a note");
}

}  // namespace

bool Review::valid() const {
  if (!isLowerHex64(sha256)) return false;
  if (powers.empty()) return false;
  std::set<std::string> seen;
  // A comma or bar inside a power would blur the review key: {"a,b"} and {"a","b"} would both join
  // to "a,b". Order is not checked, because reviewKey sorts its own copy.
  for (const auto& p : powers) {
    if (p.empty() || p.find_first_of(",|\r\n") != std::string::npos) return false;
    if (!seen.insert(p).second) return false;
  }
  if (format != kReviewFormat || team.empty() || when.IsZero() || isBlank(by)) return false;
  if (isBlank(note)) return false;
  return verdict == "cleared" || verdict == "confirmed";
}

std::string Review::payload() const {
  json::Writer w(0);
  writeReview(w, *this, false);
  return w.take();
}

std::string reviewKey(std::string_view sha256, const std::vector<std::string>& powers) {
  std::vector<std::string> sorted = powers;
  std::sort(sorted.begin(), sorted.end());
  std::string key(sha256);
  key += "|";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) key += ",";
    key += sorted[i];
  }
  return key;
}

std::string reviewFileName(std::string_view key) { return Sha256Hex(key) + ".json"; }

std::string EncodeReviewFile(const Review& r) {
  json::Writer w(2);
  writeReview(w, r, true);
  return w.take() + "\n";
}

// A missing field stays empty here without an error; valid() is what turns such a record away.
Result<Review> DecodeReview(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (auto st = rec::ObjectOrNull(*v, "review"); !st) return st.error();
  Review r;
  std::optional<std::vector<std::string>> powers;
  for (const auto& [k, m] : v->members()) {
    Status st;
    if (rec::KeyIs(k, "format")) st = rec::Str(m, "format", &r.format);
    else if (rec::KeyIs(k, "team")) st = rec::Str(m, "team", &r.team);
    else if (rec::KeyIs(k, "sha256")) st = rec::Str(m, "sha256", &r.sha256);
    else if (rec::KeyIs(k, "powers")) st = rec::Strs(m, "powers", &powers);
    else if (rec::KeyIs(k, "verdict")) st = rec::Str(m, "verdict", &r.verdict);
    else if (rec::KeyIs(k, "by")) st = rec::Str(m, "by", &r.by);
    else if (rec::KeyIs(k, "note")) st = rec::Str(m, "note", &r.note);
    else if (rec::KeyIs(k, "when")) st = rec::When(m, "when", &r.when);
    else if (rec::KeyIs(k, "sig")) st = rec::Str(m, "sig", &r.sig);
    if (!st) return st.error();
  }
  if (powers) r.powers = std::move(*powers);
  return r;
}

Status ReviewFinding(std::string_view receipts, const Team& team, std::string_view verdict, std::string_view by,
                     std::string_view note, const Finding& f) {
  auto priv = team.privateKey();
  if (!priv) return priv.error();
  Review r;
  r.format = std::string(kReviewFormat);
  r.team = team.id;
  r.sha256 = f.sha256;
  // A finding without powers leaves the list empty, and valid() below refuses it.
  if (f.powers) r.powers = *f.powers;
  std::sort(r.powers.begin(), r.powers.end());
  r.verdict = std::string(verdict);
  r.by = trimSpace(by);
  r.note = trimSpace(note);
  r.when = fleetNow();
  // Valid UTF-8 before signing, so a reader encodes the same bytes.
  for (std::string* s : {&r.by, &r.note}) *s = utf8::Sanitize(*s);
  for (auto& p : r.powers) p = utf8::Sanitize(p);
  std::string payload = r.payload();
  // Refused before anything is signed or written. The file adds indentation and the signature to
  // these bytes, and the payload limit is half of kMaxReviewFile.
  if (!r.valid() || payload.size() > kMaxReviewPayload) return refused();
  auto sig = Sign(*priv, payload);
  if (!sig) return sig.error();
  r.sig = B64Std(*sig);

  auto dir = Dir(receipts, true);
  if (!dir) return dir.error();
  const std::string reviews = joinClean(*dir, "reviews");
  if (auto st = store::MakeDirs(reviews, 0755); !st) return st;
  // Made in the target folder so that rename stays on one file system and swaps the old review for
  // the new in one step. The name does not end in ".json", so readReviews skips a leftover.
  std::string tmpl = reviews + "/.review-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", reviews + "/.review-*");
  Status st = WriteAll(fd, EncodeReviewFile(r), tmpl);
  // The descriptor is closed even after a failed write, but the write's error is the one kept.
  if (::close(fd) != 0 && st) st = Error::Sys(errno, "close", tmpl);
  if (st && ::rename(tmpl.c_str(), joinClean(reviews, reviewFileName(reviewKey(r.sha256, r.powers))).c_str()) != 0)
    st = Error::Sys(errno, "rename", tmpl);
  if (!st) ::unlink(tmpl.c_str());
  return st;
}

Result<Reviews> readReviews(const std::string& fleetDir, const TeamPublic& team, std::string_view pub) {
  const std::string dir = joinClean(fleetDir, "reviews");
  Reviews out;
  auto names = ReadDirNames(dir);
  if (!names) {
    if (IsNotExist(names.error())) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = joinClean(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxReviewFile)
      return Error(fmt::format("invalid fleet review {}", name));
    auto text = ReadFileNoFollow(path, kMaxReviewFile);
    if (!text) return text.error();
    auto r = DecodeReview(*text);
    auto sig = r ? UnB64Std(r->sig) : std::nullopt;
    // The order matters: r and sig are tested before they are dereferenced. The payload keeps the
    // powers in the file's order, which is the order that was signed.
    if (!r || !r->valid() || r->team != team.id || !sig || !Verify(pub, r->payload(), *sig))
      return Error(fmt::format("fleet review {} failed verification", name));
    std::string key = reviewKey(r->sha256, r->powers);
    // Ties each file to its content, so a signed review copied under another name is refused and
    // two files cannot claim the same key.
    if (name != reviewFileName(key)) return Error("fleet review filename does not match its fingerprint");
    out[key] = std::move(*r);
  }
  return out;
}

std::shared_ptr<const Review> reviewedFinding(const Reviews& reviews, const Finding& f) {
  // all_of is true for an empty list, so without this test a finding with no powers would match
  // any review of its hash.
  if (!f.powers || f.powers->empty()) return nullptr;
  const Review* best = nullptr;
  for (const auto& entry : reviews) {
    const Review& r = entry.second;
    if (r.sha256 != f.sha256) continue;
    // The review may list more powers than the finding: {exec,net} covers {net}, but {net} does
    // not cover {exec,net}.
    bool covers = std::all_of(f.powers->begin(), f.powers->end(), [&](const std::string& p) {
      return std::find(r.powers.begin(), r.powers.end(), p) != r.powers.end();
    });
    // The verdict plays no part: a later "confirmed" wins over an earlier "cleared". On equal
    // times the first in key order stays.
    if (covers && (!best || best->when < r.when)) best = &r;
  }
  return best ? std::make_shared<const Review>(*best) : nullptr;
}

}  // namespace ravo::fleet
