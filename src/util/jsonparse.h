// The program's one JSON parsing module: a document becomes a small tree of
// Values (objects keep their key order). Parsing is done by simdjson; nothing
// outside this module sees it, so the heavy header stays out of the build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace ravo::json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };

  Value() = default;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Double; }

  // The member of an object with this key (the last one when repeated), or null.
  const Value* get(std::string_view key) const;

  const std::string& str() const { return str_; }
  bool boolean() const { return b_; }
  // Whole numbers in range; false for any other value.
  bool toInt64(int64_t* out) const;
  bool toUint64(uint64_t* out) const;
  double toDouble() const;

  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

 private:
  friend class Builder;
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string str_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses one JSON document; the error says what is wrong with it.
Result<Value> Parse(std::string_view text);

// Kind-checked readers for decoders of records: a type mismatch is an error
// that names the key, as a strict decoder would.
Status ReadString(const Value& obj, std::string_view key, std::string* out);
Status ReadInt(const Value& obj, std::string_view key, int64_t* out);
Status ReadUint(const Value& obj, std::string_view key, uint64_t* out);
Status ReadBool(const Value& obj, std::string_view key, bool* out);
Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>* out);

}  // namespace ravo::json
