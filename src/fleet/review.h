// Reviews: the manager's signed word on one file's exact bytes. Each lives in
// fleet/reviews/<sha256 of its key>.json, JSON with a two-space indent, signed
// with the team key over its canonical encoding without "sig":
//   {"format":"ravo-review-1","team","sha256","powers":[sorted],"verdict",
//    "by","note","when","sig"?}
// The review key is "<sha256>|<powers sorted, joined by ','>": one file per
// key, so a new review of the same bytes and powers replaces the old one.
// A review annotates findings of the same bytes with the same or fewer
// powers; it never removes one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/line.h"
#include "fleet/team.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

inline constexpr std::string_view kReviewFormat = "ravo-review-1";
// The signed bytes of a new review, and a review file read back.
inline constexpr size_t kMaxReviewPayload = 512 * 1024;
inline constexpr int64_t kMaxReviewFile = 1024 * 1024;

struct Review {
  std::string format, team, sha256;
  std::vector<std::string> powers;
  std::string verdict, by, note;
  Time when;
  std::string sig;

  bool valid() const;
  // The signed bytes: the canonical encoding without "sig".
  std::string payload() const;
};

using Reviews = std::map<std::string, Review>;

std::string reviewKey(std::string_view sha256, const std::vector<std::string>& powers);
// The file name of a review key: hex SHA-256 of the key, ".json".
std::string reviewFileName(std::string_view key);
std::string EncodeReviewFile(const Review& r);
Result<Review> DecodeReview(std::string_view text);

// Writes the signed review of a finding's bytes and powers.
Status ReviewFinding(std::string_view receipts, const Team& team, std::string_view verdict, std::string_view by,
                     std::string_view note, const Finding& f);

// The valid reviews of a fleet folder by key; none without a reviews folder;
// any bad review fails the whole read.
Result<Reviews> readReviews(const std::string& fleetDir, const TeamPublic& team, std::string_view pub);

// The latest review covering f, or null.
std::shared_ptr<const Review> reviewedFinding(const Reviews& reviews, const Finding& f);

}  // namespace ravo::fleet
