// Reading the small JSON records of schedules and setup: a key names a field
// when it equals the field's name, else when it differs only in ASCII letter
// case (an exact match wins); unknown keys are skipped; null leaves a field
// as it is; a value of the wrong type fails the whole record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/jsonparse.h"
#include "util/timefmt.h"

namespace ravo::cmd {

// Sets one field from its value; false for a value of the wrong type.
using FieldSetter = std::function<bool(const json::Value&)>;
using RecordFields = std::vector<std::pair<std::string_view, FieldSetter>>;

FieldSetter textField(std::string* dst);
FieldSetter boolField(bool* dst);
// A time in RFC 3339.
FieldSetter timeField(Time* dst);

// False when obj is not an object or a field's value has the wrong type.
bool decodeFields(const json::Value& obj, const RecordFields& fields);

}  // namespace ravo::cmd
