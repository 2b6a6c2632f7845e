/*
 * Builds JSON text by appending to one string. Each value first passes through beforeValue, which
 * uses the stack of open containers and the after-key flag to decide on a comma and a line break.
 * Strings are copied in long unchanged runs, broken only where a byte or rune needs an escape.
 * Begin and end calls must pair up, and inside an object a key must come before each value, since
 * nothing here checks either.
 */
#include "util/json.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/utf8.h"

namespace ravo::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes a string literal holds unchanged.
constexpr std::array<bool, 256> kAsIs = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 on stay false, so the scan stops at them and AppendString decodes them as
  // UTF-8.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

void appendU(std::string& out, unsigned c) {
  const char u[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
  out.append(u, sizeof u);
}

// Where, from i on, the first byte of p[0, n) lies that a string literal does
// not hold unchanged; n when there is none. Paths and digests are mostly such
// bytes, so they are passed over sixteen at a time.
size_t asIsUntil(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed, so bytes from 0x80 on count as below 0x20 too.
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash))),
        _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    // Bit k of the mask stands for byte p[i + k], so the lowest set bit is the first hit: mask
    // 0x0008 returns i + 3.
    if (const int m = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (i < n && kAsIs[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes written as they are go out in one append each.
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  for (;;) {
    i = asIsUntil(s.data(), i, s.size());
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendU(out, c);  // "<", ">", "&" and the other control bytes
      }
      run = ++i;
      continue;
    }
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(s.substr(i), &n);
    // Only an error of width one is a bad byte; a longer rune equal to kRuneError is kept as it
    // stands.
    if (r == utf8::kRuneError && n == 1) {
      flush();
      out += "\\ufffd";
      run = i += n;
    } else if (r == 0x2028 || r == 0x2029) {
      // These two separators are legal in JSON but ended a line in older JavaScript, so they are
      // escaped.
      flush();
      appendU(out, r);
      run = i += n;
    } else {
      // run stays behind, so the rune goes out with the next flush.
      i += n;
    }
  }
  flush();
  out.push_back('"');
}

void Writer::newline(size_t depth) {
  if (indent_ == 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // The key already wrote the comma and indentation and counted the member, so its value adds
  // neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_.push_back(',');
  newline(stack_.size());
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void Writer::EndObject() {
  // Read before the pop; the closing bracket then stands at the outer depth, and an empty
  // container stays "{}".
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) newline(stack_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void Writer::EndArray() { EndObject(); out_.back() = ']'; }

void Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::Key(const Fixed& k) {
  beforeValue();
  // No colon is added here, so quoted() must already end with it.
  out_.append(k.quoted());
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
}

// Counts n values without writing them, so the next one gets its comma; a container must be open.
void Writer::Skip(size_t n) { stack_.back().count += n; }

void Writer::Reuse(std::string&& room) {
  // Copies the text so far into room's buffer to use its capacity; the caller gets the old buffer
  // back.
  room.assign(out_);
  out_.swap(room);
}

std::string Writer::takePart() {
  std::string part = std::move(out_);
  // A moved-from string has unspecified content. The stack is left alone, so writing goes on in
  // the same container.
  out_.clear();
  return part;
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view encoded) {
  beforeValue();
  // Must be one complete JSON value; it is neither checked nor indented again.
  out_.append(encoded);
}

void WriteStringsOrNull(Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

}  // namespace ravo::json
