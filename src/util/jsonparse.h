// The program's one JSON parsing module: a document becomes a small tree of
// Values (objects keep their key order). Parsing is done by simdjson; nothing
// outside this module sees it, so the heavy header stays out of the build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace ravo::json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;

  // The alternatives stand in Kind's order, so the index is the kind.
  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Double; }

  // The member of an object with this key (the last one when repeated), or null.
  const Value* get(std::string_view key) const;

  // The text of a string; empty for any other value.
  const std::string& str() const;
  bool boolean() const { return isBool() && std::get<bool>(v_); }
  // Whole numbers in range; false for any other value.
  bool toInt64(int64_t* out) const;
  bool toUint64(uint64_t* out) const;
  double toDouble() const;

  // The items of an array, the members of an object; empty for other values.
  const Array& items() const;
  const Object& members() const;

 private:
  friend class Builder;
  // One alternative at a time keeps a large document's tree small.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Parses one JSON document; the error says what is wrong with it.
Result<Value> Parse(std::string_view text);

// The same for a document the caller gives up: it is parsed in place, without
// a padded copy, which matters for large inventories.
Result<Value> ParseOwned(std::string text);

// Kind-checked readers for decoders of records: a type mismatch is an error
// that names the key, as a strict decoder would.
Status ReadString(const Value& obj, std::string_view key, std::string* out);
Status ReadInt(const Value& obj, std::string_view key, int64_t* out);
Status ReadUint(const Value& obj, std::string_view key, uint64_t* out);
Status ReadBool(const Value& obj, std::string_view key, bool* out);
Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>* out);

}  // namespace ravo::json
