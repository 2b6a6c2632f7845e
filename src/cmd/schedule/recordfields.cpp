/*
 * Copies the members of a JSON object into a caller's variables through a table that pairs key
 * names with setter functions. The setters keep plain pointers, so the variables must outlive the
 * table. Members are applied one by one, so a failure can leave earlier fields already set, and
 * the caller should drop the half-filled result.
 */
#include "cmd/schedule/recordfields.h"

namespace ravo::cmd {

namespace {

bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds only A to Z, so Kind matches kind while bytes outside ASCII must be equal.
  auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lo(a[i]) != lo(b[i])) return false;
  return true;
}

}  // namespace

FieldSetter textField(std::string* dst) {
  return [dst](const json::Value& v) {
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    *dst = v.str();
    return true;
  };
}

FieldSetter boolField(bool* dst) {
  return [dst](const json::Value& v) {
    if (v.isNull()) return true;
    if (!v.isBool()) return false;
    *dst = v.boolean();
    return true;
  };
}

FieldSetter timeField(Time* dst) {
  return [dst](const json::Value& v) {
    if (v.isNull()) return true;
    if (!v.isString()) return false;
    auto t = ParseRFC3339(v.str());
    if (!t) return false;
    *dst = *t;
    return true;
  };
}

bool decodeFields(const json::Value& obj, const RecordFields& fields) {
  if (!obj.isObject()) return false;
  for (const auto& [key, value] : obj.members()) {
    const FieldSetter* set = nullptr;
    for (const auto& f : fields)
      if (f.first == key) set = &f.second;
    // The looser match is tried only after the whole table has been searched for an exact one.
    if (!set)
      for (const auto& f : fields)
        if (foldEq(f.first, key)) {
          set = &f.second;
          break;
        }
    if (set && !(*set)(value)) return false;
  }
  return true;
}

}  // namespace ravo::cmd
