// The RPM header structure as rpm stores it in a row of its database, and the
// tags the file check needs.
//
// The blob (integers big-endian, signed 32-bit): an optional 8-byte intro
// (8E AD E8 01 and 4 reserved bytes), the index entry count N, the store
// size S, N index entries of 16 bytes (tag, data type, offset into the
// store, item count), then the S-byte store. Every read of the store is
// bounded by S; counts are never trusted for sizing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace ravo::rpmdb {

// Header tags read here.
inline constexpr int32_t kTagName = 1000;
inline constexpr int32_t kTagVersion = 1001;
inline constexpr int32_t kTagRelease = 1002;
inline constexpr int32_t kTagFileSizes = 1028;
inline constexpr int32_t kTagFileStates = 1029;
inline constexpr int32_t kTagFileModes = 1030;
inline constexpr int32_t kTagFileDigests = 1035;
inline constexpr int32_t kTagFileFlags = 1037;
inline constexpr int32_t kTagDirIndexes = 1116;
inline constexpr int32_t kTagBaseNames = 1117;
inline constexpr int32_t kTagDirNames = 1118;
inline constexpr int32_t kTagFileDigestAlgo = 5011;

// Limits a damaged or hostile header cannot pass.
inline constexpr int64_t kMaxHeaderEntries = 1048576;
inline constexpr int64_t kMaxHeaderStore = 536870912;

// One file to check.
struct PackageFile {
  std::string Path;    // folder name followed by base name, as recorded
  std::string Digest;  // recorded digest, ASCII letters lower-cased
  int64_t Algo = 1;    // the package's digest algorithm (tag 5011), 1 when absent
  int64_t Size = 0;    // recorded size, 0 when the list has none for this file

  bool operator==(const PackageFile&) const = default;
};

struct HeaderEntry {
  int32_t kind = 0;
  int32_t offset = 0;
  int32_t count = 0;
};

// A parsed header; store is a view into the blob it was parsed from.
class Header {
 public:
  // Strings of an entry of type STRING, STRING_ARRAY or I18NSTRING: up to
  // count NUL-ended strings from its offset, stopping where the store ends.
  std::vector<std::string_view> strings(int32_t tag) const;
  // Numbers of an entry of type INT16 (unsigned) or INT32 (sign-extended);
  // empty when the items would run past the store.
  std::vector<int64_t> ints(int32_t tag) const;
  // Bytes of an entry of type CHAR or INT8 (one byte per item); empty when
  // they would run past the store.
  std::string_view bytes(int32_t tag) const;
  // The first string, or empty.
  std::string str(int32_t tag) const;
  // The first number, or def.
  int64_t one(int32_t tag, int64_t def) const;
  // The files to compare, and the reason (empty when the list is complete)
  // why none can be: a list whose parts disagree is refused whole.
  std::pair<std::vector<PackageFile>, std::string> files() const;

 private:
  friend Result<Header> parseHeader(std::string_view blob);
  const HeaderEntry* find(int32_t tag) const;

  std::map<int32_t, HeaderEntry> entries_;
  std::string_view store_;
};

// Parses a header blob, or gives the sentence that says why it cannot be read.
Result<Header> parseHeader(std::string_view blob);

}  // namespace ravo::rpmdb
