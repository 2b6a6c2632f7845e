/*
 * Keeps three kinds of map, from a text to a list of texts, to one text or to a number, each
 * packed into a single heap block with its counts at the front and its entries behind them. An
 * empty map assigned in drops the block altogether. Lookups walk the entries from the front.
 * Changing a list or text map unpacks it into an ordinary Map, edits that and packs a new block,
 * while the number map can also change a value in place or splice in a key. Whenever a block is
 * replaced, pointers and views into the old one end.
 */
#include "inv/flatmaps.h"

#include <algorithm>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace ravo::inv {

bool operator==(const TriggerMap::Texts& a, const TriggerMap::Texts& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const TriggerMap::Texts& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Interned& x, const std::string& y) { return x.str() == y; });
}

// Rows start straight after the Head, so a block must exist before this is called.
const TriggerMap::Row* TriggerMap::rows() const {
  return std::launder(reinterpret_cast<const Row*>(block_.get() + sizeof(Head)));
}

// All lists share one run of texts behind the last row, so its start depends on the key count in
// the Head.
const Interned* TriggerMap::texts() const {
  return std::launder(reinterpret_cast<const Interned*>(block_.get() + sizeof(Head) + head()->keys * sizeof(Row)));
}

// Returns size() when the key is absent, which at() tests for.
size_t TriggerMap::find(std::string_view key) const {
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    if (rows()[i].key.view() == key) return i;
  }
  return n;
}

// A row stores only where its list ends; it begins where the previous row's ends. Lists of 2, 0
// and 3 texts store the ends 2, 2 and 5, so item 1 spans [2, 2), which is empty, and item 2 spans
// [2, 5).
TriggerMap::Item TriggerMap::item(size_t i) const {
  const Row* r = rows();
  const Interned* t = texts();
  return Item{r[i].key, Texts(t + (i == 0 ? 0 : r[i - 1].end), t + r[i].end)};
}

// The result points into the block, so it must not be kept across assign, set or erase.
TriggerMap::Texts TriggerMap::at(std::string_view key) const {
  const size_t i = find(key);
  if (i >= size()) throw std::out_of_range("TriggerMap::at");
  return item(i).second;
}

// The new block is filled completely before it replaces the old one, so an exception on the way
// leaves the map as it was.
void TriggerMap::assign(const Map& m) {
  if (m.empty()) {
    block_.reset();
    return;
  }
  size_t n = 0;
  for (const auto& [k, v] : m) n += v.size();
  // The byte array is aligned for max_align_t, and the Head's size is a multiple of Row's
  // alignment, so the first row lands aligned.
  static_assert(alignof(Row) <= alignof(std::max_align_t) && sizeof(Head) % alignof(Row) == 0);
  auto block = std::make_unique<std::byte[]>(sizeof(Head) + m.size() * sizeof(Row) + n * sizeof(Interned));
  new (block.get()) Head{static_cast<uint32_t>(m.size()), static_cast<uint32_t>(n)};
  auto* row = reinterpret_cast<Row*>(block.get() + sizeof(Head));
  auto* text = reinterpret_cast<Interned*>(block.get() + sizeof(Head) + m.size() * sizeof(Row));
  uint32_t end = 0;
  for (const auto& [k, v] : m) {
    // The texts go in before their row because the row records end after it has moved past them.
    for (const std::string& t : v) new (text + end++) Interned(t);
    new (row++) Row{Interned(k), end};
  }
  block_ = std::move(block);
}

void TriggerMap::copyFrom(const TriggerMap& o) {
  if (!o.block_) {
    block_.reset();
    return;
  }
  // Interned texts are plain pointers: the block copies as its bytes.
  const size_t bytes = sizeof(Head) + o.head()->keys * sizeof(Row) + o.head()->texts * sizeof(Interned);
  // Copied before block_ is replaced, so assigning a map to itself keeps its contents.
  auto block = std::make_unique<std::byte[]>(bytes);
  std::copy(o.block_.get(), o.block_.get() + bytes, block.get());
  block_ = std::move(block);
}

TriggerMap::Map TriggerMap::toMap() const {
  Map out;
  for (const auto& [k, v] : *this) out.emplace(k.str(), v.strings());
  return out;
}

// Replaces the key's whole list rather than adding to it, at the cost of repacking every entry.
void TriggerMap::set(std::string_view key, const std::vector<std::string>& texts) {
  Map m = toMap();
  m[std::string(key)] = texts;
  assign(m);
}

// An absent key returns 0 without repacking, so views into the block stay valid in that case.
size_t TriggerMap::erase(std::string_view key) {
  if (!count(key)) return 0;
  Map m = toMap();
  m.erase(std::string(key));
  assign(m);
  return 1;
}

// Rows are compared by position, which works because both maps hold their keys in the same order.
// The size check comes first since the loop watches only a's end.
bool operator==(const TriggerMap& a, const TriggerMap& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    const TriggerMap::Item i = *x, j = *y;
    if (!(i.first == j.first) || !(i.second == j.second)) return false;
  }
  return true;
}

// Keys sit in the even slots with their values right after them, hence the step of two: a value
// equal to key is never taken for one. The result points at the key, and p[1] is its value.
const Interned* BandMap::find(std::string_view key) const {
  for (auto* p = pairs(), *e = pairs() + 2 * size(); p != e; p += 2) {
    if (p->view() == key) return p;
  }
  return nullptr;
}

const Interned& BandMap::at(std::string_view key) const {
  const Interned* p = find(key);
  if (!p) throw std::out_of_range("BandMap::at");
  return p[1];
}

void BandMap::assign(const Map& m) {
  if (m.empty()) {
    block_.reset();
    return;
  }
  // A 64-bit count, then key and value in turn: three entries take 8 bytes plus six Interned.
  auto block = std::make_unique<std::byte[]>(sizeof(uint64_t) + 2 * m.size() * sizeof(Interned));
  new (block.get()) uint64_t(m.size());
  auto* p = reinterpret_cast<Interned*>(block.get() + sizeof(uint64_t));
  for (const auto& [k, v] : m) {
    new (p++) Interned(k);
    new (p++) Interned(v);
  }
  block_ = std::move(block);
}

void BandMap::copyFrom(const BandMap& o) {
  if (!o.block_) {
    block_.reset();
    return;
  }
  const size_t bytes = sizeof(uint64_t) + 2 * o.size() * sizeof(Interned);
  auto block = std::make_unique<std::byte[]>(bytes);
  std::copy(o.block_.get(), o.block_.get() + bytes, block.get());
  block_ = std::move(block);
}

BandMap::Map BandMap::toMap() const {
  Map out;
  for (const auto& [k, v] : *this) out.emplace(k.str(), v.str());
  return out;
}

void BandMap::set(std::string_view key, std::string_view band) {
  Map m = toMap();
  m[std::string(key)] = std::string(band);
  assign(m);
}

size_t BandMap::erase(std::string_view key) {
  if (!count(key)) return 0;
  Map m = toMap();
  m.erase(std::string(key));
  assign(m);
  return 1;
}

bool operator==(const BandMap& a, const BandMap& b) {
  // Needed before the comparison, which reads b for a's length without checking where b ends.
  if (a.size() != b.size()) return false;
  return std::equal(a.pairs(), a.pairs() + 2 * a.size(), b.pairs());
}

// Writes only the count; the caller must construct exactly n items behind it. Item being trivially
// copyable is what lets copyFrom duplicate the block as bytes and lets it be freed without
// destructors.
std::unique_ptr<std::byte[]> CountMap::blockFor(size_t n) {
  static_assert(std::is_trivially_copyable_v<Item> && alignof(Item) <= alignof(std::max_align_t) &&
                sizeof(uint64_t) % alignof(Item) == 0);
  auto block = std::make_unique<std::byte[]>(sizeof(uint64_t) + n * sizeof(Item));
  new (block.get()) uint64_t(n);
  return block;
}

// Sorts and shortens the caller's vector in place. The sort is stable so that repeats keep their
// given order: b=1, a=2, b=3 sorts to a=2, b=1, b=3 and leaves a=2, b=3.
CountMap CountMap::fromItems(std::vector<std::pair<std::string_view, int64_t>>& items) {
  CountMap out;
  if (items.empty()) return out;
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a repeated key, the last one given stays.
  size_t n = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
    // n never runs ahead of i, so this overwrites only entries already dealt with.
    items[n++] = items[i];
  }
  items.resize(n);
  out.block_ = blockFor(n);
  Item* p = reinterpret_cast<Item*>(out.block_.get() + sizeof(uint64_t));
  for (const auto& [k, v] : items) new (p++) Item{Interned(k), v};
  return out;
}

CountMap::const_iterator CountMap::find(std::string_view key) const {
  for (const Item* p = begin(); p != end(); ++p) {
    if (p->first.view() == key) return p;
  }
  return end();
}

int64_t CountMap::at(std::string_view key) const {
  const Item* p = find(key);
  if (p == end()) throw std::out_of_range("CountMap::at");
  return p->second;
}

// A missing key is inserted with 0, as std::map does. The reference points into the block and ends
// when another new key is added.
int64_t& CountMap::operator[](std::string_view key) {
  if (const Item* p = find(key); p != end()) return items()[p - begin()].second;
  // Made again with the key in its place.
  const size_t n = size();
  const Item* old = begin();
  // The place of the first key greater than the new one, which relies on ascending order. Adding b
  // to a, c gives 1: a stays in slot 0, b takes slot 1 and c moves to slot 2.
  const size_t at = static_cast<size_t>(
      std::find_if(old, old + n, [&](const Item& i) { return key < i.first.view(); }) - old);
  auto block = blockFor(n + 1);
  Item* p = reinterpret_cast<Item*>(block.get() + sizeof(uint64_t));
  std::copy(old, old + at, p);
  new (p + at) Item{Interned(key), 0};
  std::copy(old + at, old + n, p + at + 1);
  // Only now may the old block go, since old pointed into it during both copies.
  block_ = std::move(block);
  return items()[at].second;
}

// Items are laid down in m's order, and operator[] needs that to be ascending by key.
void CountMap::assign(const Map& m) {
  if (m.empty()) {
    block_.reset();
    return;
  }
  auto block = blockFor(m.size());
  Item* p = reinterpret_cast<Item*>(block.get() + sizeof(uint64_t));
  for (const auto& [k, v] : m) new (p++) Item{Interned(k), v};
  block_ = std::move(block);
}

void CountMap::copyFrom(const CountMap& o) {
  if (!o.block_) {
    block_.reset();
    return;
  }
  const size_t bytes = sizeof(uint64_t) + o.size() * sizeof(Item);
  auto block = std::make_unique<std::byte[]>(bytes);
  std::copy(o.block_.get(), o.block_.get() + bytes, block.get());
  block_ = std::move(block);
}

CountMap::Map CountMap::toMap() const {
  Map out;
  for (const auto& [k, v] : *this) out.emplace(k.str(), v);
  return out;
}

// Both ends are passed, so maps of different sizes compare unequal without a separate check.
bool operator==(const CountMap& a, const CountMap& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// Prints the list as [x, y], and an empty one as [].
std::ostream& operator<<(std::ostream& os, const TriggerMap::Texts& t) {
  os << '[';
  for (size_t i = 0; i < t.size(); ++i) os << (i ? ", " : "") << t[i];
  return os << ']';
}

std::ostream& operator<<(std::ostream& os, const TriggerMap::Item& i) { return os << i.first << ": " << i.second; }

std::ostream& operator<<(std::ostream& os, const BandMap::Item& i) { return os << i.first << ": " << i.second; }

std::ostream& operator<<(std::ostream& os, const CountMap::Item& i) { return os << i.first << ": " << i.second; }

}  // namespace ravo::inv
