#include "inv/interned.h"

#include <array>
#include <mutex>
#include <ostream>
#include <unordered_set>

#include "inv/hexdigest.h"

namespace ravo::inv {
namespace {

size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A text with its hash, worked out once per lookup: the hash picks the
// thread's slot and the table's shard, and the shard's set reads it back
// instead of hashing the text again (and again when it grows).
struct Stored {
  size_t hash;
  std::string text;
};
struct Key {
  size_t hash;
  std::string_view text;
};
struct StoredHash {
  using is_transparent = void;
  size_t operator()(const Stored& s) const noexcept { return s.hash; }
  size_t operator()(const Key& k) const noexcept { return k.hash; }
};
struct StoredEqual {
  using is_transparent = void;
  bool operator()(const Stored& a, const Stored& b) const { return a.text == b.text; }
  bool operator()(const Key& a, const Stored& b) const { return a.text == b.text; }
  bool operator()(const Stored& a, const Key& b) const { return a.text == b.text; }
};

// The table in shards by hash, each under its own lock: executables built
// with a section per function bring texts by the million that no thread has
// seen before, and one lock (held too while a set grows) would have every
// worker queue on it. Node-based sets: texts keep their addresses.
constexpr size_t kShards = 64;
struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_set<Stored, StoredHash, StoredEqual> texts;
};

Shard* shards() {
  static Shard* t = new Shard[kShards];  // never freed: entries may outlive any static
  return t;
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
  const size_t h = hashOf(text);
  const std::string*& slot = recent[h % kRecent];
  if (slot != nullptr && *slot == text) return slot;
  // The top bits pick the shard; the slot took the low ones.
  static_assert(sizeof(size_t) == 8 && kShards == 64);
  Shard& sh = shards()[h >> 58];
  std::lock_guard<std::mutex> lock(sh.mu);
  auto it = sh.texts.find(Key{h, text});
  if (it == sh.texts.end()) it = sh.texts.emplace(Stored{h, std::string(text)}).first;
  slot = &it->text;
  return slot;
}

const std::string& Interned::empty_() {
  static const std::string none;
  return none;
}

std::ostream& operator<<(std::ostream& os, const Interned& s) { return os << s.str(); }

std::ostream& operator<<(std::ostream& os, const HexDigest& d) { return os << d.str(); }

}  // namespace ravo::inv
