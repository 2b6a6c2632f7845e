// The program's one JSON parsing module: a document becomes a small tree of
// Values (objects keep their key order), or, for large records, a Document
// read in place through Nodes. Parsing is done by simdjson; nothing outside
// this module sees it, so the heavy header stays out of the build.
#pragma once

#include <cstdint>
#include <memory>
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

// A node of a Document: a view into the parsed form, valid while its
// Document lives. A default Node is null (an absent member reads as one).
class Node {
 public:
  using Kind = Value::Kind;

  Node() = default;
  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isBool() const { return kind() == Kind::Bool; }

  // The text of a string; empty for any other value.
  std::string_view str() const;
  bool boolean() const;
  // Whole numbers in range; false for any other value.
  bool toInt64(int64_t* out) const;
  bool toUint64(uint64_t* out) const;
  // The number of items of an array or members of an object; 0 otherwise.
  size_t size() const;

  // Calls f(Node) for each item of an array, f(std::string_view key, Node)
  // for each member of an object, in document order; the first failing
  // Status f returns stops the loop and is returned. Other values: none.
  template <class F>
  Status eachItem(F&& f) const {
    return eachItem([](void* fp, Node n) -> Status { return (*static_cast<F*>(fp))(n); }, &f);
  }
  template <class F>
  Status eachMember(F&& f) const {
    return eachMember([](void* fp, std::string_view k, Node n) -> Status { return (*static_cast<F*>(fp))(k, n); },
                      &f);
  }

 private:
  friend class Document;
  friend struct NodeAccess;
  Status eachItem(Status (*call)(void*, Node), void* f) const;
  Status eachMember(Status (*call)(void*, std::string_view, Node), void* f) const;

  // simdjson's element, kept opaque so its header stays in this module.
  alignas(8) unsigned char raw_[16] = {};
  bool set_ = false;
};

// A document in simdjson's compact parsed form, read in place through Nodes:
// no tree of Values is built, which matters for large records.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Parses a document the caller gives up, in place; the text is freed as
  // soon as it is parsed. Errors and limits are those of Parse.
  static Result<Document> ParseOwned(std::string text);

  Node root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one document after another with the same working buffers and
// parsed form, for a reader that cuts a large file into many small
// documents: the buffers are allocated (and their pages touched) once, not
// per document. Each parse ends the Nodes of the one before.
class BatchParser {
 public:
  // Bytes that must be readable after a text given to parsePadded.
  static constexpr size_t kPadding = 64;

  // maxDepth: documents nested deeper are refused as a parse error.
  explicit BatchParser(size_t maxDepth = 0);
  ~BatchParser();
  BatchParser(const BatchParser&) = delete;
  BatchParser& operator=(const BatchParser&) = delete;

  // Parses text, which may grow by the parser's padding (and is otherwise
  // left as it was); the root lasts until the next parse or until this
  // parser goes. Errors and limits are those of Document::ParseOwned.
  Result<Node> parse(std::string& text);
  // The same for text the caller keeps, with kPadding readable bytes after
  // it: parsed where it lies, never copied.
  Result<Node> parsePadded(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Readers of one member's value (a default Node when the member is absent)
// for decoders that look members up themselves: absent and null keep *out;
// a type mismatch is the same error as the Read* readers give for key.
Status StringOf(const Node& v, std::string_view key, std::string* out);
Status IntOf(const Node& v, std::string_view key, int64_t* out);
Status UintOf(const Node& v, std::string_view key, uint64_t* out);
Status BoolOf(const Node& v, std::string_view key, bool* out);
Status StringsOf(const Node& v, std::string_view key, std::vector<std::string>* out);

// Kind-checked readers for decoders of records: a type mismatch is an error
// that names the key, as a strict decoder would.
Status ReadString(const Value& obj, std::string_view key, std::string* out);
Status ReadInt(const Value& obj, std::string_view key, int64_t* out);
Status ReadUint(const Value& obj, std::string_view key, uint64_t* out);
Status ReadBool(const Value& obj, std::string_view key, bool* out);
Status ReadStrings(const Value& obj, std::string_view key, std::vector<std::string>* out);

// ---- JSON as JavaScript reads it ----------------------------------------------
// Some files must be read the way the program that acts on them reads them:
// npm reads package.json with JavaScript's JSON.parse, which takes numbers of
// any size and lone surrogate escapes that Parse refuses, nests as deep as the
// text goes, and keeps the last of a repeated key. A Raw is one value of such
// a text, read in place: the whole text is checked once, then values are read
// one level at a time, so no depth makes the reader recurse. The text must
// outlive every Raw taken from it.
class Raw {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Raw() = default;

  // Checks text against JSON's grammar (white space allowed around the
  // value) as JSON.parse does; the error says where it stops. Bytes that are
  // not UTF-8 pass through strings unchanged: a caller that reads as a
  // JavaScript program would replaces them first (utf8::Sanitize).
  static Result<Raw> Read(std::string_view text);

  Kind kind() const;
  bool isString() const { return kind() == Kind::String; }
  bool isObject() const { return kind() == Kind::Object; }
  // The value as written, without surrounding white space.
  std::string_view text() const { return text_; }
  // A string's text with its escapes decoded (a lone surrogate escape as
  // U+FFFD); empty for any other value.
  std::string str() const;
  // An object's members in document order, keys decoded; empty for any
  // other value.
  std::vector<std::pair<std::string, Raw>> members() const;
  // An array's items in order; empty for any other value.
  std::vector<Raw> items() const;
  // The last member with this key (as JSON.parse keeps it), or a Raw whose
  // text is empty.
  Raw get(std::string_view key) const;
  bool present() const { return !text_.empty(); }

 private:
  explicit Raw(std::string_view t) : text_(t) {}
  std::string_view text_;
};

}  // namespace ravo::json
