/*
 * Turns parsed JSON values into typed record fields and names the field when a value does not fit.
 * A record decoder loops over an object's members, picks the field with KeyIs, hands the value to
 * the reader of its type and stops at the first failed Status. Nothing is remembered between
 * calls.
 */
#include "fleet/jsonrec.h"

#include "util/ascii.h"

namespace ravo::fleet::rec {

bool KeyIs(std::string_view key, std::string_view field) {
  // Equal lengths also keep field[i] in range below.
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (asciiLower(key[i]) != asciiLower(field[i])) return false;
  return true;
}

Error TypeError(std::string_view field) {
  return Error("json: cannot unmarshal a value of the wrong type into the field " + std::string(field));
}

Status Str(const json::Value& v, std::string_view field, std::string* out) {
  // Returning without a write lets null keep an earlier value: {"id":"a","ID":null} leaves "a".
  if (v.isNull()) return Ok();
  if (!v.isString()) return TypeError(field);
  *out = v.str();
  return Ok();
}

Status Int(const json::Value& v, std::string_view field, int64_t* out) {
  if (v.isNull()) return Ok();
  // Only whole numbers written as such: 1.0 and 1e3 are no integers.
  if (v.kind() != json::Value::Kind::Int && v.kind() != json::Value::Kind::Uint) return TypeError(field);
  // A whole number that does not fit int64_t fails as a wrong type.
  if (!v.toInt64(out)) return TypeError(field);
  return Ok();
}

Status Bool(const json::Value& v, std::string_view field, bool* out) {
  if (v.isNull()) return Ok();
  if (!v.isBool()) return TypeError(field);
  *out = v.boolean();
  return Ok();
}

Status When(const json::Value& v, std::string_view field, Time* out) {
  if (v.isNull()) return Ok();
  if (!v.isString()) return TypeError(field);
  auto t = ParseRFC3339(v.str());
  if (!t) return Error::Wrap("parsing time " + std::string(field), t.error());
  *out = *t;
  return Ok();
}

Status Strs(const json::Value& v, std::string_view field, std::optional<std::vector<std::string>>* out) {
  if (v.isNull()) {
    out->reset();
    return Ok();
  }
  if (!v.isArray()) return TypeError(field);
  // Built apart, so a bad item leaves *out as it was. A null item becomes an empty string because
  // Str does not touch s: ["a",null] gives "a" and "".
  std::vector<std::string> list;
  list.reserve(v.items().size());
  for (const auto& item : v.items()) {
    std::string s;
    if (auto st = Str(item, field, &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return Ok();
}

Status ObjectOrNull(const json::Value& v, std::string_view what) {
  if (v.isObject() || v.isNull()) return Ok();
  return TypeError(what);
}

}  // namespace ravo::fleet::rec
