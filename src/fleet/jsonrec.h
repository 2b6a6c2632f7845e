// Decoding fleet records from JSON the way every fleet reader does: an object
// key names a field when it equals the field's key or differs only in letter
// case (the last such member wins), unknown keys are dropped, null leaves a
// field as it is (a list becomes absent), and a value of the wrong type
// fails the whole record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/jsonparse.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet::rec {

// Whether a member's key names the field.
bool KeyIs(std::string_view key, std::string_view field);

// "json: cannot unmarshal ... into field": the one error of a wrong type.
Error TypeError(std::string_view field);

Status Str(const json::Value& v, std::string_view field, std::string* out);
Status Int(const json::Value& v, std::string_view field, int64_t* out);
Status Bool(const json::Value& v, std::string_view field, bool* out);
// A time in RFC 3339, its offset and nanoseconds kept.
Status When(const json::Value& v, std::string_view field, Time* out);
// A list of strings; null makes it absent (nullopt), apart from [].
Status Strs(const json::Value& v, std::string_view field, std::optional<std::vector<std::string>>* out);

// Not an object: the wrong type, unless it is null (nothing is set).
Status ObjectOrNull(const json::Value& v, std::string_view what);

}  // namespace ravo::fleet::rec
