#include "inv/interned.h"

#include <array>
#include <mutex>
#include <ostream>
#include <unordered_set>

#include "inv/hexdigest.h"

namespace ravo::inv {
namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A node-based set: its texts keep their addresses as it grows.
struct Table {
  std::mutex mu;
  std::unordered_set<std::string, TextHash, TextEqual> texts;
};

Table& table() {
  static Table* t = new Table;  // never freed: entries may outlive any static
  return *t;
}

}  // namespace

const std::string* Interned::intern(std::string_view text) {
  if (text.empty()) return nullptr;
  // Each thread keeps the table's copies of the texts it asked for last, one
  // per slot of the text's hash: the members of one container and the
  // sections of like executables find their text without taking the shared
  // lock that every worker would otherwise queue on.
  constexpr size_t kRecent = 256;
  thread_local std::array<const std::string*, kRecent> recent{};
  const std::string*& slot = recent[TextHash{}(text) % kRecent];
  if (slot != nullptr && *slot == text) return slot;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.texts.find(text);
  if (it == t.texts.end()) it = t.texts.emplace(text).first;
  slot = &*it;
  return slot;
}

const std::string& Interned::empty_() {
  static const std::string none;
  return none;
}

std::ostream& operator<<(std::ostream& os, const Interned& s) { return os << s.str(); }

std::ostream& operator<<(std::ostream& os, const HexDigest& d) { return os << d.str(); }

}  // namespace ravo::inv
