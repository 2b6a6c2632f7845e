#include "util/jsonparse.h"

#include <simdjson.h>

#include <fmt/format.h>

namespace ravo::json {

class Builder {
 public:
  static Status build(simdjson::dom::element e, Value* out, int depth) {
    if (depth > 512) return Error("json: nesting too deep");
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::ARRAY: {
        out->kind_ = Value::Kind::Array;
        simdjson::dom::array a = e.get_array().value_unsafe();
        out->items_.reserve(a.size());
        for (simdjson::dom::element x : a) {
          out->items_.emplace_back();
          Status s = build(x, &out->items_.back(), depth + 1);
          if (!s) return s;
        }
        return Ok();
      }
      case T::OBJECT: {
        out->kind_ = Value::Kind::Object;
        simdjson::dom::object o = e.get_object().value_unsafe();
        out->members_.reserve(o.size());
        for (auto field : o) {
          out->members_.emplace_back(std::string(field.key), Value());
          Status s = build(field.value, &out->members_.back().second, depth + 1);
          if (!s) return s;
        }
        return Ok();
      }
      case T::INT64:
        out->kind_ = Value::Kind::Int;
        out->i_ = e.get_int64().value_unsafe();
        return Ok();
      case T::UINT64:
        out->kind_ = Value::Kind::Uint;
        out->u_ = e.get_uint64().value_unsafe();
        return Ok();
      case T::DOUBLE:
        out->kind_ = Value::Kind::Double;
        out->d_ = e.get_double().value_unsafe();
        return Ok();
      case T::STRING:
        out->kind_ = Value::Kind::String;
        out->str_ = std::string(e.get_string().value_unsafe());
        return Ok();
      case T::BOOL:
        out->kind_ = Value::Kind::Bool;
        out->b_ = e.get_bool().value_unsafe();
        return Ok();
      case T::NULL_VALUE:
        out->kind_ = Value::Kind::Null;
        return Ok();
    }
    return Error("json: unknown value");
  }
};

const Value* Value::get(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) found = &v;
  }
  return found;
}

bool Value::toInt64(int64_t* out) const {
  if (kind_ == Kind::Int) {
    *out = i_;
    return true;
  }
  if (kind_ == Kind::Uint && u_ <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(u_);
    return true;
  }
  return false;
}

bool Value::toUint64(uint64_t* out) const {
  if (kind_ == Kind::Uint) {
    *out = u_;
    return true;
  }
  if (kind_ == Kind::Int && i_ >= 0) {
    *out = static_cast<uint64_t>(i_);
    return true;
  }
  return false;
}

double Value::toDouble() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Uint: return static_cast<double>(u_);
    case Kind::Double: return d_;
    default: return 0;
  }
}

Result<Value> Parse(std::string_view text) {
  // One parser per thread: parsing allocates its buffers once.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  auto err = parser.parse(padded).get(root);
  if (err) return Error(fmt::format("json: {}", simdjson::error_message(err)));
  Value v;
  Status s = Builder::build(root, &v, 0);
  if (!s) return s.error();
  return v;
}

namespace {
Error mismatch(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: field \"{}\" is not {}", key, want));
}
}  // namespace

Status ReadString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = obj.get(key);
  if (!v || v->isNull()) return Ok();
  if (!v->isString()) return mismatch(key, "a string");
  *out = v->str();
  return Ok();
}

Status ReadInt(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = obj.get(key);
  if (!v || v->isNull()) return Ok();
  if (!v->toInt64(out)) return mismatch(key, "a whole number");
  return Ok();
}

Status ReadUint(const Value& obj, std::string_view key, uint64_t* out) {
  const Value* v = obj.get(key);
  if (!v || v->isNull()) return Ok();
  if (!v->toUint64(out)) return mismatch(key, "a whole number");
  return Ok();
}

Status ReadBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = obj.get(key);
  if (!v || v->isNull()) return Ok();
  if (!v->isBool()) return mismatch(key, "true or false");
  *out = v->boolean();
  return Ok();
}

Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  const Value* v = obj.get(key);
  if (!v || v->isNull()) return Ok();
  if (!v->isArray()) return mismatch(key, "a list");
  out->clear();
  for (const Value& x : v->items()) {
    if (!x.isString()) return mismatch(key, "a list of strings");
    out->push_back(x.str());
  }
  return Ok();
}

}  // namespace ravo::json
