// One signed line of a fleet log, and the canonical JSON encoding every fleet
// signature is made over: one compact object, keys in the declared order,
// keys marked "omit" left out when empty/zero/false/absent, times in RFC 3339
// with the fraction only when not zero, a Duration as its text, strings with
// exactly the escapes of json::AppendString (quote, backslash, \b \t \n \f \r,
// other control bytes \u00xx, "<" ">" "&", U+2028/9, bad bytes \ufffd).
//
// A line is signed over its encoding with "sig" empty (the key stays); a
// reader decodes a line, encodes the record again and verifies over those
// bytes, so key order, spaces and escapes of the stored text do not matter.
//
//   {"format":"ravo-fleet","format_version":1,"kind":K,"team":T,"id":I,
//    "name"?,"seq":N,"when":W,"key"?,"join"?,"every"?,"run"?,"target"?,
//    "about"?,"by"?,"note"?,"prev"?,"sig":S}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet.h"
#include "util/jsonparse.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

struct Review;

struct Finding {
  std::string path;
  std::optional<std::vector<std::string>> powers;  // null apart from []
  std::string sha256, app, appPath, appKind, part;
  // In memory only: machines reporting the same bytes, and the review that
  // covers this finding.
  int64_t sameBytes = 0;
  std::shared_ptr<const Review> review;
};

struct ScanCoverage {
  std::string basis;
  bool complete = false;
  int64_t opaque = 0, unread = 0, partial = 0;
};

struct RunBody {
  std::optional<ScanCoverage> coverage;
  std::string watched, verdict;
  int64_t files = 0;
  std::vector<Finding> gained, setup, denied;
  std::string tool;
  int64_t exit = 0;
};

inline constexpr std::string_view kFleetFormat = "ravo-fleet";

struct Line {
  std::string format;
  int64_t formatVersion = 0;
  std::string kind, team, id, name;
  int64_t seq = 0;
  Time when;
  std::string key, join;
  Duration every;
  std::optional<RunBody> run;
  std::string target;
  int64_t about = 0;
  std::string by, note, prev, sig;

  // The bytes that are signed: the encoding with sig empty.
  std::string signable() const;
};

// The canonical encoding (no line feed).
std::string EncodeLine(const Line& l);
// Decodes one line (unknown keys dropped, null apart from []); an error for
// text that is no JSON object of the line's types.
Result<Line> DecodeLine(std::string_view text);

// Texts made valid UTF-8 (U+FFFD for bad bytes), so the bytes a writer signs
// are the bytes a reader encodes again.
void Sanitize(Line& l);
void Sanitize(Finding& f);

// Writers and readers of the parts, shared with reviews.
void WriteFinding(json::Writer& w, const Finding& f);
void WriteTime(json::Writer& w, const Time& t);
Status DecodeFinding(const json::Value& v, Finding* f);

}  // namespace ravo::fleet
