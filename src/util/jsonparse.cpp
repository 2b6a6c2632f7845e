/*
 * Turns JSON text into typed values through simdjson, in two shapes, and reads fields out of both.
 * Parse and ParseOwned have Builder copy simdjson's parsed form into a tree of Values that stands
 * on its own. Document and BatchParser keep the parsed form and hand out Nodes, which point into
 * it and end with it. Both ways need readable padding after the text, so an entry point either
 * adds it or asks the caller for it. The StringOf and ReadString families then check kinds and
 * turn a mismatch into an Error naming the key.
 */
#include "util/jsonparse.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace ravo::json {

namespace {
// Shared by both reader families, so their wording stays the same: key "name" and want "a string"
// give: json: field "name" is not a string.
Error mismatch(std::string_view key, std::string_view want) {
  return Error(fmt::format("json: field \"{}\" is not {}", key, want));
}
}  // namespace

// A friend of Value that sets v_ directly. It copies keys and strings out of simdjson's form,
// because the parser that owns them ends with parsePadded.
class Builder {
 public:
  static Status build(simdjson::dom::element e, Value* out, int depth) {
    // The root is at depth 0, so an element inside 512 containers still passes and one inside 513
    // is refused, scalars included. The limit also bounds this function's recursion.
    if (depth > 512) return Error("json: nesting too deep");
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::ARRAY: {
        simdjson::dom::array a = e.get_array().value_unsafe();
        Value::Array& items = out->v_.emplace<Value::Array>();
        // The size is only a hint for room: simdjson's count stops at 16,777,215, while the loop
        // below takes the items however many there are.
        items.reserve(a.size());
        for (simdjson::dom::element x : a) {
          items.emplace_back();
          Status s = build(x, &items.back(), depth + 1);
          // A failure leaves out partly filled; parsePadded then drops the whole tree and returns
          // only the error.
          if (!s) return s;
        }
        return Ok();
      }
      case T::OBJECT: {
        simdjson::dom::object o = e.get_object().value_unsafe();
        Value::Object& members = out->v_.emplace<Value::Object>();
        members.reserve(o.size());
        for (auto field : o) {
          // Repeated keys are all kept here; Value::get settles which one counts.
          members.emplace_back(std::string(field.key), Value());
          Status s = build(field.value, &members.back().second, depth + 1);
          if (!s) return s;
        }
        return Ok();
      }
      case T::INT64:
        out->v_ = e.get_int64().value_unsafe();
        return Ok();
      case T::UINT64:
        // simdjson gives this type only to integers above INT64_MAX, such as 9223372036854775808;
        // smaller ones, negative or not, arrive as INT64.
        out->v_ = e.get_uint64().value_unsafe();
        return Ok();
      case T::DOUBLE:
        out->v_ = e.get_double().value_unsafe();
        return Ok();
      case T::STRING:
        out->v_.emplace<std::string>(e.get_string().value_unsafe());
        return Ok();
      case T::BOOL:
        out->v_ = e.get_bool().value_unsafe();
        return Ok();
      case T::NULL_VALUE:
        out->v_ = std::monostate{};
        return Ok();
    }
    return Error("json: unknown value");
  }

  // Parses len bytes at data, which are followed by at least
  // SIMDJSON_PADDING readable bytes.
  static Result<Value> parsePadded(const char* data, size_t len) {
    // A parser per call: its buffers grow with the document and are given
    // back when it ends, instead of staying with a thread.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The false tells simdjson not to make its own padded copy, which is why the caller must
    // supply the padding.
    auto err = parser.parse(data, len, false).get(root);
    if (err) return Error(fmt::format("json: {}", simdjson::error_message(err)));
    Value v;
    Status s = build(root, &v, 0);
    if (!s) return s.error();
    return v;
  }
};

// Goes through all members instead of stopping at the first match, so {"a":1,"a":2} gives 2 for
// "a". A value that is no object has no members and gives null. The pointer leads into this Value
// and lasts only while its tree is unchanged.
const Value* Value::get(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members()) {
    if (k == key) found = &v;
  }
  return found;
}

// Returns a reference, so other kinds need a shared empty string that outlives the call; items and
// members do the same.
const std::string& Value::str() const {
  static const std::string kNone;
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kNone;
}

const Value::Array& Value::items() const {
  static const Array kNone;
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : kNone;
}

const Value::Object& Value::members() const {
  static const Object kNone;
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kNone;
}

// Goes by how the number was stored, so a Double is refused even when it is whole, as 1.0 is. *out
// is left alone when the answer is false.
bool Value::toInt64(int64_t* out) const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) {
    *out = *i;
    return true;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&v_); u && *u <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

bool Value::toUint64(uint64_t* out) const {
  if (const uint64_t* u = std::get_if<uint64_t>(&v_)) {
    *out = *u;
    return true;
  }
  // A small positive number is stored as Int, so this branch serves ordinary values such as 5; -1
  // is refused rather than wrapped.
  if (const int64_t* i = std::get_if<int64_t>(&v_); i && *i >= 0) {
    *out = static_cast<uint64_t>(*i);
    return true;
  }
  return false;
}

// Whole numbers beyond 2^53 may be rounded, and a value that is no number gives 0, the same as a
// real zero.
double Value::toDouble() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Uint: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::Double: return std::get<double>(v_);
    default: return 0;
  }
}

Result<Value> Parse(std::string_view text) {
  simdjson::padded_string padded(text);
  return Builder::parsePadded(padded.data(), padded.size());
}

Result<Value> ParseOwned(std::string text) {
  // The length is taken before the padding is added, so the added zero bytes are not parsed as
  // part of the document.
  const size_t len = text.size();
  text.resize(len + simdjson::SIMDJSON_PADDING);
  return Builder::parsePadded(text.data(), len);
}

// ---- Documents read in place ----

namespace {

// Deeper than this is refused, as the Value builder refuses an element below
// 512 levels: simdjson's own count at 513 draws the same line.
constexpr size_t kMaxNesting = 513;

// Node holds the element as plain bytes, so it is copied out before use. Callers check set_ first:
// the zero bytes of a default Node are no element to read.
simdjson::dom::element elementOf(const unsigned char* raw) {
  simdjson::dom::element e;
  std::memcpy(static_cast<void*>(&e), raw, sizeof e);
  return e;
}

}  // namespace

static_assert(sizeof(simdjson::dom::element) == 16 && std::is_trivially_copyable_v<simdjson::dom::element>,
              "Node keeps a simdjson element in 16 bytes");

struct NodeAccess {
  static Node make(simdjson::dom::element e) {
    Node n;
    std::memcpy(n.raw_, static_cast<const void*>(&e), sizeof e);
    n.set_ = true;
    return n;
  }
};

Node::Kind Node::kind() const {
  if (!set_) return Kind::Null;
  using T = simdjson::dom::element_type;
  switch (elementOf(raw_).type()) {
    case T::ARRAY: return Kind::Array;
    case T::OBJECT: return Kind::Object;
    case T::INT64: return Kind::Int;
    case T::UINT64: return Kind::Uint;
    case T::DOUBLE: return Kind::Double;
    case T::STRING: return Kind::String;
    case T::BOOL: return Kind::Bool;
    case T::NULL_VALUE: return Kind::Null;
  }
  return Kind::Null;
}

// The view points into the parsed document, not into the Node, so it may outlive the Node but not
// the document. get returns an error code, so "!" means the value was a string.
std::string_view Node::str() const {
  std::string_view s;
  if (set_ && !elementOf(raw_).get_string().get(s)) return s;
  return {};
}

bool Node::boolean() const {
  bool b = false;
  return set_ && !elementOf(raw_).get_bool().get(b) && b;
}

bool Node::toInt64(int64_t* out) const {
  // The kind is tested first, so a Double is refused here just as Value::toInt64 refuses it.
  Kind k = kind();
  if (k == Kind::Int) return !elementOf(raw_).get_int64().get(*out);
  uint64_t u = 0;
  if (k == Kind::Uint && !elementOf(raw_).get_uint64().get(u) && u <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool Node::toUint64(uint64_t* out) const {
  Kind k = kind();
  if (k == Kind::Uint) return !elementOf(raw_).get_uint64().get(*out);
  int64_t i = 0;
  if (k == Kind::Int && !elementOf(raw_).get_int64().get(i) && i >= 0) {
    *out = static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

size_t Node::size() const {
  if (!set_) return 0;
  simdjson::dom::element e = elementOf(raw_);
  simdjson::dom::array a;
  if (!e.get_array().get(a)) return a.size();
  simdjson::dom::object o;
  if (!e.get_object().get(o)) return o.size();
  return 0;
}

// The public template passes its callable as a void pointer with a plain function that casts it
// back, which keeps the simdjson loop out of the header. The pointer is used only during this
// call.
Status Node::eachItem(Status (*call)(void*, Node), void* f) const {
  simdjson::dom::array a;
  if (!set_ || elementOf(raw_).get_array().get(a)) return Ok();
  for (simdjson::dom::element x : a) {
    if (Status s = call(f, NodeAccess::make(x)); !s) return s;
  }
  return Ok();
}

Status Node::eachMember(Status (*call)(void*, std::string_view, Node), void* f) const {
  simdjson::dom::object o;
  if (!set_ || elementOf(raw_).get_object().get(o)) return Ok();
  // Repeated keys are all passed on in order, unlike Value::get; a callback that simply assigns
  // ends with the last one.
  for (auto field : o) {
    if (Status s = call(f, field.key, NodeAccess::make(field.value)); !s) return s;
  }
  return Ok();
}

// root holds a pointer to doc. As both live in one heap block, moving a Document moves only the
// pointer to it, and Nodes taken before stay valid.
struct Document::Impl {
  simdjson::dom::document doc;
  simdjson::dom::element root;
};

// These are defaulted here, where Impl is complete, because unique_ptr needs the full type to
// delete it.
Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Node Document::root() const { return impl_ ? NodeAccess::make(impl_->root) : Node(); }

namespace {

// The error for a parse that failed with err; text holds len bytes and the
// parser's padding.
Error parseError(simdjson::error_code err, const char* text, size_t len) {
  if (err == simdjson::DEPTH_ERROR) {
    // Deeper than the Value builder takes, unless simdjson's own limit,
    // or another fault, stops the document first.
    simdjson::dom::parser deep;
    // The second parse uses simdjson's default limit, 1024 levels. Text nested 600 deep and
    // otherwise sound parses this time and gets our message; text with another fault gets the
    // message for that fault, as Parse would give.
    simdjson::dom::element ignored;
    auto again = deep.parse(text, len, false).get(ignored);
    if (again) return Error(fmt::format("json: {}", simdjson::error_message(again)));
    return Error("json: nesting too deep");
  }
  return Error(fmt::format("json: {}", simdjson::error_message(err)));
}

}  // namespace

Result<Document> Document::ParseOwned(std::string text) {
  const size_t len = text.size();
  text.resize(len + simdjson::SIMDJSON_PADDING);
  Document d;
  // Made before parsing, since root will point at doc and doc must already be at its final
  // address.
  d.impl_ = std::make_unique<Impl>();
  {
    // The parser's working buffers go when this block ends, the text just
    // after: only the parsed document stays.
    simdjson::dom::parser parser;
    auto err = parser.allocate(len, kMaxNesting);
    if (!err) err = parser.parse_into_document(d.impl_->doc, text.data(), len, false).get(d.impl_->root);
    if (err) return parseError(err, text.data(), len);
  }
  // Swapping with an empty string gives the memory back, which clear() need not do. Nodes don't
  // miss it: simdjson has copied the strings into doc.
  std::string().swap(text);
  return d;
}

struct BatchParser::Impl {
  simdjson::dom::parser parser;
  size_t maxDepth = kMaxNesting;
  bool ready = false;
};

static_assert(BatchParser::kPadding >= simdjson::SIMDJSON_PADDING);

BatchParser::BatchParser(size_t maxDepth) : impl_(std::make_unique<Impl>()) {
  // 0 means the usual limit, and a larger request is cut to it: 20 stays 20, while 1000 becomes
  // 513.
  if (maxDepth > 0) impl_->maxDepth = std::min(maxDepth, kMaxNesting);
}
BatchParser::~BatchParser() = default;

Result<Node> BatchParser::parsePadded(std::string_view text) {
  const size_t len = text.size();
  simdjson::error_code err = simdjson::SUCCESS;
  // The depth limit is set once; the buffers then grow with the largest
  // document (parse sees to that) and are kept for the next.
  if (!impl_->ready) {
    err = impl_->parser.allocate(len, impl_->maxDepth);
    // Set only on success, so a failed allocation is tried again at the next parse.
    impl_->ready = !err;
  }
  simdjson::dom::element root;
  if (!err) err = impl_->parser.parse(text.data(), len, false).get(root);
  return err ? Result<Node>(parseError(err, text.data(), len)) : Result<Node>(NodeAccess::make(root));
}

Result<Node> BatchParser::parse(std::string& text) {
  const size_t len = text.size();
  text.resize(len + kPadding);
  Result<Node> out = parsePadded(std::string_view(text.data(), len));
  // Cutting the padding off again doesn't harm the returned root, which reads the parser's own
  // copy of the strings.
  text.resize(len);
  return out;
}

Status StringOf(const Node& v, std::string_view key, std::string* out) {
  if (v.isNull()) return Ok();
  if (!v.isString()) return mismatch(key, "a string");
  *out = v.str();
  return Ok();
}

Status IntOf(const Node& v, std::string_view key, int64_t* out) {
  if (v.isNull()) return Ok();
  // Fractions and numbers out of range fail here too, with the same message as a value of another
  // kind.
  if (!v.toInt64(out)) return mismatch(key, "a whole number");
  return Ok();
}

Status UintOf(const Node& v, std::string_view key, uint64_t* out) {
  if (v.isNull()) return Ok();
  if (!v.toUint64(out)) return mismatch(key, "a whole number");
  return Ok();
}

Status BoolOf(const Node& v, std::string_view key, bool* out) {
  if (v.isNull()) return Ok();
  if (!v.isBool()) return mismatch(key, "true or false");
  *out = v.boolean();
  return Ok();
}

Status StringsOf(const Node& v, std::string_view key, std::vector<std::string>* out) {
  if (v.isNull()) return Ok();
  if (!v.isArray()) return mismatch(key, "a list");
  // Cleared only after the kind check, so null keeps the caller's list while [] empties it. A
  // wrong item, null included, stops the loop with the items before it already in *out.
  out->clear();
  out->reserve(v.size());
  return v.eachItem([&](Node x) -> Status {
    if (!x.isString()) return mismatch(key, "a list of strings");
    out->emplace_back(x.str());
    return Ok();
  });
}


// A missing key, a null and an obj that is no object all give Ok with *out untouched, so a caller
// can set its default beforehand. The readers below follow the same rule.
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
