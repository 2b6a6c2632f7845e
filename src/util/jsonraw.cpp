// JSON read as JavaScript's JSON.parse reads it, in place (jsonparse.h).
// The grammar check walks the text once with an explicit stack of open
// containers; after it, values are only skipped and decoded, never checked
// again.
#include <fmt/format.h>

#include "util/jsonparse.h"
#include "util/utf8.h"

namespace ravo::json {

namespace {

// Just the four characters JSON allows; the library's isspace would also let vertical tab and form
// feed through.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error fault(std::string_view what, size_t at) { return Error(fmt::format("json: {} at byte {}", what, at)); }

// Checks the string that opens at t[i] == '"'; *end gets the position after
// its closing quote.
Status checkString(std::string_view t, size_t i, size_t* end) {
  for (++i; i < t.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 text
    // would be taken for control characters below.
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      *end = i + 1;
      return Ok();
    }
    if (c < 0x20) return fault("control character in a string", i);
    if (c != '\\') continue;
    if (++i >= t.size()) break;
    switch (t[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (t.size() - i < 5) return fault("short \\u escape", i);
        for (size_t k = 1; k <= 4; ++k)
          if (hexVal(t[i + k]) < 0) return fault("bad \\u escape", i);
        // Stops on the last digit; the loop's own step goes past it.
        i += 4;
        break;
      default:
        return fault("bad escape", i);
    }
  }
  return fault("unterminated string", t.size());
}

// Checks the number that starts at t[i]; *end gets the position after it.
Status checkNumber(std::string_view t, size_t i, size_t* end) {
  // Faults name the start of the number, not the byte where it went wrong.
  const size_t start = i;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !isDigit(t[i])) return fault("bad number", start);
  // A leading zero ends the whole part. For 012 the number ends after the 0, and Read then refuses
  // the 1 because it expects a separator or the end.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !isDigit(t[i])) return fault("bad number", start);
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !isDigit(t[i])) return fault("bad number", start);
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  *end = i;
  return Ok();
}

// The end of the value that starts at t[i], in text already checked.
size_t skipValue(std::string_view t, size_t i) {
  auto skipStr = [&](size_t j) {
    for (++j; j < t.size(); ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        return j + 1;
      }
    }
    return t.size();
  };
  const char c = t[i];
  if (c == '"') return skipStr(i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, because the check has already matched them. It can't
    // go below zero: the first byte counted is the opening one.
    size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      // Strings are passed whole, so a bracket inside one, as in {"a":"}"}, is not counted.
      if (d == '"') {
        i = skipStr(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

Result<Raw> Raw::Read(std::string_view t) {
  // One state per open container: whether a value, a key or a separator is
  // expected is read from the byte before, so the stack keeps only kinds.
  std::string open;
  size_t i = skipSpace(t, 0);
  const size_t first = i;
  // The OrClose states for keys and values hold only right after an opening bracket. That is how
  // {} and [] pass while [1,] fails: after a comma plain Value is wanted, and ']' can't start one.
  enum class Want { Value, KeyOrClose, Key, ValueOrClose, CommaOrClose, Colon };
  Want want = Want::Value;
  for (;;) {
    i = skipSpace(t, i);
    // Must come before the end-of-text test, or a text that ends right after its value would be
    // refused.
    if (want == Want::CommaOrClose && open.empty()) break;
    if (i >= t.size()) return fault("unexpected end of text", i);
    const char c = t[i];
    switch (want) {
      case Want::Colon:
        if (c != ':') return fault("expected ':'", i);
        ++i;
        want = Want::Value;
        continue;
      case Want::CommaOrClose:
        if (c == ',') {
          ++i;
          want = open.back() == '{' ? Want::Key : Want::Value;
          continue;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return fault("expected ',' or a closing bracket", i);
        ++i;
        open.pop_back();
        // want stays CommaOrClose, since the container just closed is itself a finished value of
        // the one around it: in [[1]] the second ']' is handled in the same state.
        continue;
      case Want::KeyOrClose:
      case Want::Key:
        if (c == '}' && want == Want::KeyOrClose) {
          ++i;
          open.pop_back();
          want = Want::CommaOrClose;
          continue;
        }
        if (c != '"') return fault("expected a key", i);
        // i goes in by value as the start and is written as the end only on success; a fault
        // carries its own position.
        if (auto st = checkString(t, i, &i); !st) return st.error();
        want = Want::Colon;
        continue;
      case Want::ValueOrClose:
      case Want::Value:
        break;
    }
    if (c == ']' && want == Want::ValueOrClose) {
      ++i;
      open.pop_back();
      want = Want::CommaOrClose;
      continue;
    }
    if (c == '{' || c == '[') {
      // One byte on the heap for each open level, so 100,000 nested arrays take about that many
      // bytes and no call stack.
      open.push_back(c);
      ++i;
      want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
      continue;
    }
    if (c == '"') {
      if (auto st = checkString(t, i, &i); !st) return st.error();
    } else if (c == '-' || isDigit(c)) {
      if (auto st = checkNumber(t, i, &i); !st) return st.error();
    } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
      // What follows the word is not looked at here: for truex, the x is refused on the next
      // round. Near the end of the text substr just gives a shorter view, which matches nothing.
      i += 4;
    } else if (t.substr(i, 5) == "false") {
      i += 5;
    } else {
      return fault("unexpected character", i);
    }
    want = Want::CommaOrClose;
  }
  const size_t last = i;
  if (skipSpace(t, i) != t.size()) return fault("text after the value", skipSpace(t, i));
  return Raw(t.substr(first, last - first));
}

// The first byte is enough because Read has checked the grammar. Empty text, as get returns for an
// absent key, also counts as Null, so present() is needed to tell it from a written null.
Raw::Kind Raw::kind() const {
  if (text_.empty()) return Kind::Null;
  switch (text_[0]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

std::string Raw::str() const {
  std::string out;
  if (!isString()) return out;
  const std::string_view t = text_.substr(1, text_.size() - 2);
  out.reserve(t.size());
  // Reads four hex digits starting at position at; checkString has made sure that they are digits,
  // so hexVal's -1 does not come up.
  auto unit = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 4 | static_cast<uint32_t>(hexVal(t[at + k]));
    return v;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out.push_back(t[i]);
      continue;
    }
    const char e = t[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t u = unit(i + 1);
        i += 4;
        // i is on the last digit of the first escape, so a second one takes up i + 1 to i + 6, all
        // of which must lie in the text.
        if (u >= 0xD800 && u <= 0xDBFF && i + 6 < t.size() && t[i + 1] == '\\' && t[i + 2] == 'u') {
          const uint32_t lo = unit(i + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left alone is no character: AppendRune writes U+FFFD.
        utf8::AppendRune(out, u);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  return out;
}

// Reads one level only: nested values are skipped over and kept as views, to be walked again when
// their own members or items are asked for.
std::vector<std::pair<std::string, Raw>> Raw::members() const {
  std::vector<std::pair<std::string, Raw>> out;
  if (!isObject()) return out;
  const std::string_view t = text_;
  size_t i = skipSpace(t, 1);
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = skipValue(t, i);
    std::string key = Raw(t.substr(i, keyEnd - i)).str();
    i = skipSpace(t, keyEnd) + 1;  // past ':'
    i = skipSpace(t, i);
    const size_t valEnd = skipValue(t, i);
    out.emplace_back(std::move(key), Raw(t.substr(i, valEnd - i)));
    i = skipSpace(t, valEnd);
    // After the last member i is at '}', which is no quote, so the loop ends.
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

std::vector<Raw> Raw::items() const {
  std::vector<Raw> out;
  if (kind() != Kind::Array) return out;
  const std::string_view t = text_;
  size_t i = skipSpace(t, 1);
  // An item can start with many different bytes, so the loop looks for the closing bracket instead
  // of a quote as members does.
  while (i < t.size() && t[i] != ']') {
    const size_t end = skipValue(t, i);
    out.push_back(Raw(t.substr(i, end - i)));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

// Builds the whole member list at each call, so a caller after several keys does better to go
// through members() once. The result views the original text, not that temporary list.
Raw Raw::get(std::string_view key) const {
  Raw found;
  for (auto& [k, v] : members())
    if (k == key) found = v;
  return found;
}

}  // namespace ravo::json
