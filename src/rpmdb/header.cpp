/*
 * Reads an rpm package header, a table of tagged entries followed by a data store, and lists the
 * files it records with their digests. parseHeader checks the sizes and indexes the entries by
 * tag. The readers look a tag up, check its type and keep within the store, giving an empty result
 * or the default if the tag is absent or of another type. files then joins several of these lists
 * by position. strings and bytes return views into the store, not copies, so its bytes must
 * outlive them.
 */
#include "rpmdb/header.h"

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/bytereader.h"
#include "util/utf8.h"

namespace ravo::rpmdb {

namespace {

constexpr std::string_view kIntro{"\x8e\xad\xe8\x01", 4};

// Data types.
constexpr int32_t kChar = 1;
constexpr int32_t kInt8 = 2;
constexpr int32_t kInt16 = 3;
constexpr int32_t kInt32 = 4;
constexpr int32_t kString = 6;
constexpr int32_t kStringArray = 8;
constexpr int32_t kI18NString = 9;

constexpr int64_t kGhost = 0x40;

// File states rpm records per file. Only normal files, and files without a
// recorded state (none in the list, or "missing" data), are compared: rpm's
// own verify checks no digest for replaced, not installed (--excludedocs),
// net-shared or wrong-colour files.
constexpr uint8_t kStateNormal = 0;
constexpr uint8_t kStateMissing = 0xff;

// Reads the four bytes as signed, so 0xffffffff becomes -1 and the checks for negative values
// catch it.
int32_t s32(ByteReader& r) { return static_cast<int32_t>(r.u32be()); }

// Compares only the type bits: 0x81A4, a regular file with mode 0644, passes, and 0x41ED, a
// folder, does not.
bool isRegular(int64_t mode) { return (mode & 0xF000) == 0x8000; }

}  // namespace

Result<Header> parseHeader(std::string_view blob) {
  // The intro is optional: four marker bytes and four more that are skipped unread. Without it the
  // blob starts at the two counts.
  if (blob.size() >= 8 && blob.substr(0, 4) == kIntro) blob.remove_prefix(8);
  if (blob.size() < 8) return Error(fmt::format("a header is {} bytes, too short to hold its own counts", blob.size()));
  ByteReader r(blob);
  const int64_t n = s32(r);
  const int64_t s = s32(r);
  // The limits come before the size sum and the loop, so neither works with an unchecked count.
  if (n < 0 || s < 0 || n > kMaxHeaderEntries || s > kMaxHeaderStore) {
    return Error(fmt::format("a header claims {} entries and a {} byte store", n, s));
  }
  // Two counts of 4 bytes, 16 bytes per entry, then the store: 2 entries and a 10 byte store need
  // 50. Bytes beyond that are ignored.
  const int64_t need = 8 + 16 * n + s;
  if (static_cast<int64_t>(blob.size()) < need) {
    return Error(fmt::format("a header needs {} bytes and holds {}", need, blob.size()));
  }
  Header h;
  h.store_ = blob.substr(static_cast<size_t>(8 + 16 * n), static_cast<size_t>(s));
  for (int64_t i = 0; i < n; ++i) {
    HeaderEntry e;
    const int32_t tag = s32(r);
    e.kind = s32(r);
    e.offset = s32(r);
    e.count = s32(r);
    // A bad entry is dropped and the rest of the header stays usable. Whether count fits is left
    // to the readers, as the width depends on the type. If a tag repeats, the last entry wins.
    if (e.offset < 0 || e.count < 0 || e.offset > s) continue;
    h.entries_[tag] = e;
  }
  return h;
}

const HeaderEntry* Header::find(int32_t tag) const {
  auto it = entries_.find(tag);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Header::strings(int32_t tag) const {
  std::vector<std::string_view> out;
  const HeaderEntry* e = find(tag);
  if (!e || (e->kind != kString && e->kind != kStringArray && e->kind != kI18NString)) return out;
  size_t at = static_cast<size_t>(e->offset);
  // Ends early when the store runs out or a text has no closing zero byte, so the result can be
  // shorter than count.
  for (int32_t i = 0; i < e->count && at < store_.size(); ++i) {
    const size_t nul = store_.find('\0', at);
    if (nul == std::string_view::npos) break;
    out.push_back(store_.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

std::vector<int64_t> Header::ints(int32_t tag) const {
  std::vector<int64_t> out;
  const HeaderEntry* e = find(tag);
  if (!e || (e->kind != kInt16 && e->kind != kInt32)) return out;
  const int64_t width = e->kind == kInt16 ? 2 : 4;
  // All or nothing, unlike strings. The sum is done in 64 bits, so a huge count cannot wrap round
  // and pass.
  if (e->offset + width * e->count > static_cast<int64_t>(store_.size())) return out;
  ByteReader r(store_.substr(static_cast<size_t>(e->offset)));
  out.reserve(static_cast<size_t>(e->count));
  for (int32_t i = 0; i < e->count; ++i) out.push_back(width == 2 ? int64_t{r.u16be()} : int64_t{s32(r)});
  return out;
}

std::string_view Header::bytes(int32_t tag) const {
  const HeaderEntry* e = find(tag);
  if (!e || (e->kind != kChar && e->kind != kInt8)) return {};
  if (int64_t{e->offset} + e->count > static_cast<int64_t>(store_.size())) return {};
  return store_.substr(static_cast<size_t>(e->offset), static_cast<size_t>(e->count));
}

std::string Header::str(int32_t tag) const {
  auto v = strings(tag);
  return v.empty() ? std::string() : std::string(v.front());
}

int64_t Header::one(int32_t tag, int64_t def) const {
  auto v = ints(tag);
  return v.empty() ? def : v.front();
}

// The text is empty on success; otherwise it says why the lists cannot be used, and no files are
// returned.
std::pair<std::vector<PackageFile>, std::string> Header::files() const {
  const auto base = strings(kTagBaseNames);
  const auto dirs = strings(kTagDirNames);
  const auto dirIdx = ints(kTagDirIndexes);
  const auto digests = strings(kTagFileDigests);
  const auto modes = ints(kTagFileModes);
  const auto flags = ints(kTagFileFlags);
  const auto sizes = ints(kTagFileSizes);
  const std::string_view states = bytes(kTagFileStates);
  if (base.empty()) return {};
  // Names, folder numbers and hashes must match one to one, or a file would get another's hash.
  // The other lists may be short, so they are checked per file.
  if (dirIdx.size() != base.size()) {
    return {{}, fmt::format("it lists {} files and {} folder numbers", base.size(), dirIdx.size())};
  }
  if (digests.empty()) return {{}, "it records no hashes for its files"};
  if (digests.size() != base.size()) {
    return {{}, fmt::format("it lists {} files and {} hashes", base.size(), digests.size())};
  }
  const int64_t algo = one(kTagFileDigestAlgo, 1);
  std::vector<PackageFile> out;
  for (size_t i = 0; i < base.size(); ++i) {
    const int64_t d = dirIdx[i];
    // One bad folder number rejects the whole package, including files already collected.
    if (d < 0 || d >= static_cast<int64_t>(dirs.size())) {
      return {{}, fmt::format("file {} points at folder {}, and it lists {} folders", utf8::Quoted(base[i]), d,
                              dirs.size())};
    }
    if (digests[i].empty()) continue;
    if (i < flags.size() && (flags[i] & kGhost)) continue;
    if (i < modes.size() && !isRegular(modes[i])) continue;
    if (i < states.size()) {
      const uint8_t st = static_cast<uint8_t>(states[i]);
      if (st != kStateNormal && st != kStateMissing) continue;
    }
    PackageFile f;
    // No separator is added: "/usr/bin/" and "ls" give "/usr/bin/ls", so the folder text has to
    // end in its slash.
    f.Path = std::string(dirs[static_cast<size_t>(d)]) + std::string(base[i]);
    f.Digest = asciiLower(digests[i]);
    f.Algo = algo;
    f.Size = i < sizes.size() ? sizes[i] : 0;
    out.push_back(std::move(f));
  }
  return {std::move(out), std::string()};
}

}  // namespace ravo::rpmdb
