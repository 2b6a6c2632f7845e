#include "detect/managed.h"

#include <string.h>

#include <cstring>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "detect/caps.h"
#include "inv/glob.h"
#include "util/hash.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

// Larger files are not read as managed code: the readers hold the whole file.
constexpr int64_t kManagedMaxSize = 32 << 20;
// An unsigned LEB128 number of a WebAssembly module takes at most 10 bytes.
constexpr size_t kMaxLEB = 10;
// The count of a .NET metadata root's streams, 1 to this.
constexpr unsigned kMaxDotNetStreams = 16;

// The names a reader found, lower-cased one by one into one text, each
// followed by a NUL: a class file holds hundreds of names, and the name
// tables are searched once over the text instead of once per name. No table
// fragment holds a NUL, so no match runs from one name into the next.
struct Names {
  std::string text;
  size_t count = 0;

  // Lower-cases the n ASCII letters of in into out (which may be in) and
  // returns every byte or-ed together: from 0x80 on, one was past ASCII.
  static unsigned char lowerASCII(const char* in, char* out, size_t n) {
    unsigned char high = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      high |= c;
      out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
    return high;
  }

  void add(std::string_view name) {
    ++count;
    // Copied and lower-cased in one pass; a name with a byte past ASCII is
    // taken back and lower-cased whole.
    const size_t at = text.size();
    text.resize(at + name.size());
    if (lowerASCII(name.data(), text.data() + at, name.size()) >= 0x80) {
      text.resize(at);
      text += lowerText(name);
    }
    text.push_back('\0');
  }
  bool empty() const { return count == 0; }
};

struct Found {
  Names names;
  std::vector<Section> region;  // one element
  bool ok = false;
};

uint8_t at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

uint32_t le32(std::string_view b, size_t i) {
  return static_cast<uint32_t>(at(b, i)) | static_cast<uint32_t>(at(b, i + 1)) << 8 |
         static_cast<uint32_t>(at(b, i + 2)) << 16 | static_cast<uint32_t>(at(b, i + 3)) << 24;
}

// A class file's pool read and hashed ahead on this thread (RegionHashed),
// if any.
thread_local const JavaPool* knownPool = nullptr;
thread_local const unsigned char* knownDigest = nullptr;

std::vector<Section> namedRegion(std::string name, std::string_view bytes) {
  if (knownPool && knownPool->region.data() == bytes.data() && knownPool->region.size() == bytes.size()) {
    return {Section{std::move(name), HexDigest::OfBytes(knownDigest), static_cast<int64_t>(bytes.size())}};
  }
  return {Section{std::move(name), Sha256Hex(bytes), static_cast<int64_t>(bytes.size())}};
}

// Finds a table's fragments in one pass over the names instead of one search
// per fragment. The pass looks at the four bytes at every step-th position
// only, step being the fewest windows of four bytes a fragment has, so of any
// step consecutive windows of an occurrence exactly one is looked at. A
// fragment's last step windows go into a small filter, with where they stand
// in it; only where the filter's bit is set are the fragments of that bucket
// compared. The last ones and no others: the prefixes Java names share
// ("java/", "/lang") would otherwise pass the filter at most positions.
// Fragments shorter than four bytes (no table has any) are searched one by
// one.
class NameMatcher {
 public:
  explicit NameMatcher(const std::vector<CapNames>& table) : table_(table) {
    for (const auto& row : table)
      for (const auto& frag : row.names)
        if (frag.size() >= 4) step_ = std::min(step_, frag.size() - 3);
    std::vector<std::vector<Gram>> buckets(kBuckets);
    for (size_t row = 0; row < table.size(); ++row) {
      for (const auto& frag : table[row].names) {
        if (frag.size() < 4) {
          short_.push_back({frag, row});
          continue;
        }
        const size_t windows = frag.size() - 3;  // at least step_
        for (size_t d = windows - step_; d < windows; ++d) {
          const uint32_t k = key(frag.data() + d);
          filter_[k / 64] |= uint64_t{1} << (k % 64);
          buckets[k].push_back({frag, row, d, load4(frag.data() + frag.size() - 4)});
        }
      }
    }
    starts_.reserve(kBuckets + 1);
    for (const auto& b : buckets) {
      starts_.push_back(static_cast<uint32_t>(grams_.size()));
      grams_.insert(grams_.end(), b.begin(), b.end());
    }
    starts_.push_back(static_cast<uint32_t>(grams_.size()));
  }

  // The powers whose rows have a fragment anywhere in text, in row order.
  std::vector<std::string> powers(std::string_view text) const {
    std::vector<std::string> out;
    std::vector<char> found(table_.size(), 0);
    size_t left = table_.size();
    for (const auto& f : short_) {
      if (!found[f.row] && ::memmem(text.data(), text.size(), f.text.data(), f.text.size()) != nullptr) {
        found[f.row] = 1;
        --left;
      }
    }
    const char* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; !grams_.empty() && left > 0 && i + 4 <= n; i += step_) {
      const uint32_t k = key(p + i);
      if ((filter_[k / 64] >> (k % 64) & 1) == 0) continue;
      for (uint32_t j = starts_[k]; j < starts_[k + 1]; ++j) {
        const Gram& g = grams_[j];
        // The fragment's last four bytes first: Java names share prefixes
        // ("java/", "/lang") with many fragments, and most windows that pass
        // the filter would otherwise each cost a full compare per fragment.
        if (found[g.row] || g.at > i || g.text.size() > n - (i - g.at) ||
            load4(p + i - g.at + g.text.size() - 4) != g.tail ||
            std::memcmp(p + i - g.at, g.text.data(), g.text.size() - 4) != 0)
          continue;
        found[g.row] = 1;
        --left;
      }
    }
    for (size_t row = 0; row < table_.size(); ++row)
      if (found[row]) out.push_back(table_[row].cap);
    return out;
  }

 private:
  static constexpr unsigned kBits = 12;
  static constexpr size_t kBuckets = size_t{1} << kBits;
  static uint32_t load4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint32_t key(const char* p) { return (load4(p) * 0x9E3779B1u) >> (32 - kBits); }
  struct Frag {
    std::string_view text;
    size_t row;
  };
  struct Gram {
    std::string_view text;  // the whole fragment
    size_t row;
    size_t at;  // where the four bytes stand in it
    uint32_t tail;  // its last four bytes
  };
  const std::vector<CapNames>& table_;
  size_t step_ = SIZE_MAX;  // stays so when no fragment has four bytes: nothing to look at
  uint64_t filter_[kBuckets / 64] = {};
  std::vector<uint32_t> starts_;  // bucket k's windows are grams_[starts_[k], starts_[k+1])
  std::vector<Gram> grams_;
  std::vector<Frag> short_;
};

const NameMatcher& javaMatcher() {
  static const NameMatcher m(javaCapNames());
  return m;
}
const NameMatcher& wasmMatcher() {
  static const NameMatcher m(wasmCapNames());
  return m;
}
const NameMatcher& dotnetMatcher() {
  static const NameMatcher m(dotnetCapNames());
  return m;
}

// The powers the names give, in the table's row order: a row's power is given
// when one of its fragments occurs anywhere in a lower-cased name.
std::vector<std::string> capsForNames(const Names& names, const NameMatcher& matcher) {
  if (names.empty()) return {};
  return matcher.powers(names.text);
}

// ---- Java class files ----

// Walks the constant pool of the class file b (magic checked, count not 0)
// and returns where it ends; each UTF-8 name goes to onName.
template <class OnName>
size_t javaPoolEnd(std::string_view b, unsigned count, OnName&& onName) {
  size_t pos = 10;
  for (unsigned idx = 1; idx < count && pos < b.size();) {
    const uint8_t tag = at(b, pos);
    size_t len = 0;  // the whole entry, tag included
    switch (tag) {
      case 1: {
        if (b.size() - pos < 3) {
          pos += 1;  // through the tag: the length does not fit
          goto done;
        }
        const size_t n = static_cast<size_t>(at(b, pos + 1)) << 8 | at(b, pos + 2);
        if (b.size() - pos - 3 < n) {
          pos += 3;  // through the tag and the length: the text does not fit
          goto done;
        }
        onName(b.substr(pos + 3, n));
        len = 3 + n;
        break;
      }
      case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
        len = 5;
        break;
      case 5: case 6:
        len = 9;
        ++idx;  // a long or double takes two index slots
        break;
      case 7: case 8: case 16: case 19: case 20:
        len = 3;
        break;
      case 15:
        len = 4;
        break;
      default:
        pos += 1;  // through the bad tag
        goto done;
    }
    pos += len;
    ++idx;
  }
done:
  return std::min(pos, b.size());  // an entry cut by the file's end ends there
}

unsigned javaPoolCount(std::string_view b) {
  if (b.size() < 10 || b.substr(0, 4) != "\xCA\xFE\xBA\xBE") return 0;
  return static_cast<unsigned>(at(b, 8)) << 8 | at(b, 9);
}

// Reads the constant pool of the class file b into pool: false when b is not
// a class file or its pool's count is 0.
bool readJavaPool(std::string_view b, JavaPool& pool) {
  const unsigned count = javaPoolCount(b);
  if (count == 0) return false;
  // A class holds hundreds of short names: they are copied as they are and
  // lower-cased afterwards in one pass over them all, which costs far less
  // than a pass per name. The names and their NULs fit in the pool.
  // Names are copied 16 bytes at a time where the class has that many bytes
  // after them; the text has room for the last copy's overshoot, which the
  // next name overwrites or the final resize drops.
  constexpr size_t kStep = 16;
  Names names;
  names.text.resize(b.size() - 10 + kStep);
  char* out = names.text.data();
  const char* end = b.data() + b.size();
  const size_t pos = javaPoolEnd(b, count, [&](std::string_view name) {
    ++names.count;
    const char* from = name.data();
    const size_t n = name.size();
    if (static_cast<size_t>(end - from) >= n + kStep) {
      for (size_t k = 0; k < n; k += kStep) std::memcpy(out + k, from + k, kStep);
    } else {
      std::memcpy(out, from, n);
    }
    out += n;
    *out++ = '\0';
  });
  names.text.resize(static_cast<size_t>(out - names.text.data()));
  if (Names::lowerASCII(names.text.data(), names.text.data(), names.text.size()) >= 0x80) {
    // A name past ASCII: they are taken again one by one, such a name
    // lower-cased whole.
    names = Names{};
    names.text.reserve(b.size() - 10);
    javaPoolEnd(b, count, [&](std::string_view name) { names.add(name); });
  }
  pool.file = b;
  pool.region = b.substr(10, pos - 10);
  pool.names = std::move(names.text);
  pool.count = names.count;
  return true;
}

// The answer for the class file b: from the pool read ahead when it was read
// from b, else from a walk of its own. Not ok when the pool holds no name.
ManagedAnswer javaAnswer(std::string_view b) {
  JavaPool own;
  const JavaPool* pool = nullptr;
  if (knownPool && knownPool->file.data() == b.data() && knownPool->file.size() == b.size()) {
    pool = knownPool;
  } else if (readJavaPool(b, own)) {
    pool = &own;
  }
  if (!pool || pool->count == 0) return {};
  ManagedAnswer a;
  a.powers = javaMatcher().powers(pool->names);
  a.sections = namedRegion("constant-pool", pool->region);
  a.ok = true;
  return a;
}

// ---- WebAssembly modules ----

// An unsigned LEB128 number of at most 10 bytes at the start of b, and the
// bytes it took; nothing when it is cut off or longer.
std::optional<std::pair<uint64_t, size_t>> leb128(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxLEB && i < b.size(); ++i) {
    const uint8_t c = at(b, i);
    v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);  // the tenth byte's high bits fall off
    if ((c & 0x80) == 0) return std::make_pair(v, i + 1);
  }
  return std::nullopt;
}

// One length-prefixed name and the bytes it took.
std::optional<std::pair<std::string_view, size_t>> wasmName(std::string_view b) {
  auto n = leb128(b);
  if (!n || n->first > b.size() - n->second) return std::nullopt;
  return std::make_pair(b.substr(n->second, static_cast<size_t>(n->first)), n->second + static_cast<size_t>(n->first));
}

// The length of one limits structure at the start of b, or 0 when it does not fit.
size_t limitsLen(std::string_view b) {
  if (b.empty()) return 0;
  const uint8_t flags = at(b, 0);
  size_t pos = 1;
  auto min = leb128(b.substr(pos));
  if (!min) return 0;
  pos += min->second;
  if (flags & 1) {
    auto max = leb128(b.substr(pos));
    if (!max) return 0;
    pos += max->second;
  }
  return pos;
}

// The names of an import section's payload, "module.field" each.
Names wasmImports(std::string_view p) {
  Names names;
  auto count = leb128(p);
  if (!count) return names;
  size_t pos = count->second;
  // However large the count, no import takes less than 3 bytes.
  const uint64_t most = std::min<uint64_t>(count->first, p.size() / 3 + 1);
  for (uint64_t i = 0; i < most; ++i) {
    auto mod = wasmName(p.substr(pos));
    if (!mod) break;
    auto field = wasmName(p.substr(pos + mod->second));
    if (!field) break;
    pos += mod->second + field->second;
    std::string name;
    name.reserve(mod->first.size() + 1 + field->first.size());
    name.append(mod->first).append(".").append(field->first);
    names.add(name);
    if (pos >= p.size()) break;
    const uint8_t kind = at(p, pos++);
    const std::string_view desc = p.substr(pos);
    size_t used = 0;
    switch (kind) {
      case 0:
        if (auto idx = leb128(desc)) used = idx->second;
        break;
      case 1:
        if (!desc.empty())
          if (size_t l = limitsLen(desc.substr(1))) used = 1 + l;
        break;
      case 2:
        used = limitsLen(desc);
        break;
      case 3:
        if (desc.size() >= 2) used = 2;
        break;
      default:
        break;
    }
    if (used == 0) break;
    pos += used;
  }
  return names;
}

Found readWasm(std::string_view b) {
  Found f;
  if (b.size() < 8 || b.substr(0, 4) != std::string_view("\0asm", 4)) return f;
  f.ok = true;
  size_t pos = 8;
  std::optional<std::string_view> imports;
  while (pos < b.size()) {
    const uint8_t id = at(b, pos);
    auto size = leb128(b.substr(pos + 1));
    if (!size) break;
    const size_t start = pos + 1 + size->second;
    if (size->first > b.size() - start) break;
    if (id == 0 && size->first == 0) break;
    if (id == 2) {
      imports = b.substr(start, static_cast<size_t>(size->first));
      break;
    }
    pos = start + static_cast<size_t>(size->first);
  }
  if (imports) f.names = wasmImports(*imports);
  f.region = namedRegion("imports", imports.value_or(std::string_view()));
  return f;
}

// ---- .NET metadata ----

// b begins at the metadata root; every offset in it counts from the root, and
// a heap must lie within b.
Found readDotNet(std::string_view b) {
  Found f;
  if (b.size() < 20 || b.substr(0, 4) != "BSJB") return f;
  const uint64_t versionLen = le32(b, 12);
  if (versionLen > b.size() - 20) return f;
  const size_t v = static_cast<size_t>(versionLen);
  const unsigned streams = static_cast<unsigned>(at(b, 18 + v)) | static_cast<unsigned>(at(b, 19 + v)) << 8;
  if (streams < 1 || streams > kMaxDotNetStreams) return f;
  size_t pos = 20 + v;
  for (unsigned i = 0; i < streams && b.size() - pos >= 8; ++i) {
    const uint64_t off = le32(b, pos);
    const uint64_t size = le32(b, pos + 4);
    const size_t nameAt = pos + 8;
    size_t nameEnd = b.find('\0', nameAt);
    if (nameEnd == std::string_view::npos) nameEnd = b.size();
    const std::string_view name = b.substr(nameAt, nameEnd - nameAt);
    if (name == "#Strings") {
      if (off > b.size() || size > b.size() - off) return f;
      const std::string_view heap = b.substr(static_cast<size_t>(off), static_cast<size_t>(size));
      for (size_t s = 0; s <= heap.size();) {
        size_t e = heap.find('\0', s);
        if (e == std::string_view::npos) e = heap.size();
        if (e - s > 2) f.names.add(heap.substr(s, e - s));
        s = e + 1;
      }
      f.region = namedRegion("#Strings", heap);
      f.ok = !f.names.empty();
      return f;
    }
    // The name and its NUL, padded to a multiple of 4 from the header's start.
    const uint64_t next = pos + 8 + ((nameEnd - nameAt + 1 + 3) & ~uint64_t{3});
    if (next >= b.size()) break;
    pos = static_cast<size_t>(next);
  }
  return f;
}

ManagedAnswer answer(Found f, const NameMatcher& matcher) {
  ManagedAnswer a;
  a.powers = capsForNames(f.names, matcher);
  a.sections = std::move(f.region);
  a.ok = true;
  return a;
}

// Bytes [off, size) of the file: a view when they are in memory, else read
// into *hold. Nothing on a read error.
std::optional<std::string_view> bytesFrom(const ReaderAt& r, int64_t off, int64_t size, std::string* hold) {
  if (const std::string_view* mem = r.inMemory()) {
    const auto end = std::min<uint64_t>(static_cast<uint64_t>(size), mem->size());
    if (static_cast<uint64_t>(off) >= end) return std::string_view();
    return mem->substr(static_cast<size_t>(off), static_cast<size_t>(end - static_cast<uint64_t>(off)));
  }
  if (!r.readAt(off, static_cast<size_t>(size - off), hold)) return std::nullopt;
  return std::string_view(*hold);
}

}  // namespace

ManagedAnswer ReadManaged(const ReaderAt& r, int64_t size, int64_t dotnetRootAt) {
  if (size < 1 || size > kManagedMaxSize) return {};
  std::string hold;
  if (dotnetRootAt != 0) {
    // A PE: only its CLI header's metadata root is read.
    if (dotnetRootAt < 0 || dotnetRootAt >= size) return {};
    auto meta = bytesFrom(r, dotnetRootAt, size, &hold);
    if (!meta) return {};
    Found f = readDotNet(*meta);
    return f.ok ? answer(std::move(f), dotnetMatcher()) : ManagedAnswer{};
  }
  // Any other file is read whole only after one of the three magics.
  std::string magic;
  if (!r.readAt(0, 4, &magic) || magic.size() < 4) return {};
  const bool java = magic == "\xCA\xFE\xBA\xBE";
  const bool wasm = magic == std::string_view("\0asm", 4);
  const bool dotnet = magic == "BSJB";
  if (!java && !wasm && !dotnet) return {};
  auto bytes = bytesFrom(r, 0, size, &hold);
  if (!bytes) return {};
  if (java) {
    if (ManagedAnswer a = javaAnswer(*bytes); a.ok) return a;
  }
  if (wasm) {
    if (Found f = readWasm(*bytes); f.ok) return answer(std::move(f), wasmMatcher());
  }
  if (dotnet) {
    if (Found f = readDotNet(*bytes); f.ok) return answer(std::move(f), dotnetMatcher());
  }
  return {};
}

std::optional<JavaPool> JavaConstantPool(std::string_view b) {
  if (b.empty() || static_cast<int64_t>(b.size()) > kManagedMaxSize) return std::nullopt;
  JavaPool pool;
  if (!readJavaPool(b, pool)) return std::nullopt;
  return pool;
}

RegionHashed::RegionHashed(const JavaPool& pool, const unsigned char* digest) {
  knownPool = &pool;
  knownDigest = digest;
}

RegionHashed::~RegionHashed() {
  knownPool = nullptr;
  knownDigest = nullptr;
}

namespace testing {
std::vector<std::string> PowersInNames(std::string_view names, const std::vector<CapNames>& table) {
  return NameMatcher(table).powers(names);
}
}  // namespace testing

}  // namespace ravo::detect
