// The quick way to a zip member's data. libarchive's seekable zip reader still
// decides the entries (order, names, modes, encryption, damage); for a plain
// member it names, the data is taken straight from the file and inflated in
// one call with libdeflate, which is several times faster than the zlib
// stream inside libarchive. The quick way is taken only when it gives exactly
// the bytes libarchive would give without a warning; on anything else the
// caller reads the member through libarchive as before, so damaged members
// keep their notes. One gap is known: libdeflate takes a few streams zlib
// refuses (the reserved length codes 286 and 287, a code-length repeat that
// runs past the lengths). Such a member is read whole here where libarchive
// stops with a note, but only when its recorded CRC-32 is that of what
// libdeflate makes of it, which takes a zip forged for the purpose.
//
// A ZipDirectory is the archive's central directory read the way the seekable
// reader reads it: the end record found in the last 16 KiB, the entries from
// the recorded start to the first end signature, and one entry per local
// header offset (the first in directory order) in offset order, which is the
// order the reader hands them out. An archive with anything unusual (zip64
// records, bytes before the archive, a directory that does not read) has no
// directory, and none of its members takes the quick way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"

namespace ravo::formats {

// Members larger than this (either size) are read through libarchive: the
// quick way holds a member's compressed and inflated bytes at once.
inline constexpr int64_t kZipQuickMax = int64_t{8} << 20;

// The buffers a reader's members are read into the quick way, kept from one
// member to the next; a buffer that grew past 1 MiB for a large member is let
// go after it.
class ZipScratch {
 public:
  // A buffer of n bytes, contents unspecified.
  char* raw(size_t n) { return grow(raw_, rawCap_, n); }
  char* out(size_t n) { return grow(out_, outCap_, n); }
  void release();

 private:
  static char* grow(std::unique_ptr<char[]>& buf, size_t& cap, size_t n);
  std::unique_ptr<char[]> raw_, out_;
  size_t rawCap_ = 0, outCap_ = 0;
};

class ZipDirectory {
 public:
  // The directory of f, or null when the quick way must not be taken for any
  // of its members. Reads at most the last 16 KiB and the directory itself,
  // which must be under 64 MiB; never allocates more than those bytes justify.
  static std::unique_ptr<const ZipDirectory> Read(const File& f);

  // The data of the entry the seekable reader hands out as its index-th
  // (from 0), named name (as libarchive gives it), whose data libarchive
  // would start reading at dataAt, with size as libarchive's entry size, when
  // it is a plain member (stored or deflated, not encrypted, no zip64 sizes,
  // within kZipQuickMax) whose local header agrees with the directory and
  // whose bytes inflate whole to that size with the recorded CRC-32. data is
  // then set to the bytes, held in scratch until its next use. False when any
  // of that fails; the member must then be read through libarchive. held is
  // what the caller already holds of f from offset heldAt (its reader's last
  // block): a member wholly inside it is taken from there, not read again;
  // data may then point into held. With lent given, a deflated member is
  // inflated into a buffer of its own, handed over in *lent (data then starts
  // it), so that its analysis can share the bytes instead of copying them.
  bool Take(const File& f, int64_t index, std::string_view name, int64_t dataAt, int64_t size,
            ZipScratch& scratch, std::string_view* data, std::string_view held = {}, int64_t heldAt = 0,
            std::shared_ptr<const char[]>* lent = nullptr) const;

  // Entries in the order the reader hands them out.
  size_t size() const { return members_.size(); }

  // A reader that needs only the entries [from, to) (to < 0: to the end)
  // need not take in the whole directory: read through the file with
  // *bytes laid over it from offset *at, it finds a directory of just those
  // entries, where the archive's own ends, and hands them out as the
  // from-th, from+1-th... entries would be handed out by a reader of the
  // whole. False when that cannot be promised (the entries' bytes could
  // reach the laid-over stretch, a zip64 size, a search for the end record
  // that could stop elsewhere); such a reader then takes the whole directory.
  bool Slice(int64_t from, int64_t to, std::string* bytes, int64_t* at) const;

 private:
  struct Member {
    uint64_t offset = 0;  // of the local header
    uint32_t entryAt = 0;   // of its directory entry in dir_
    uint32_t entryLen = 0;  // of that entry, name, extra field and comment
    uint32_t crc = 0;
    uint32_t csize = 0;
    uint32_t usize = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    bool quick = false;  // nothing rules the quick way out before the local header is read
  };
  std::vector<Member> members_;
  std::string dir_;   // the directory's bytes
  std::string end_;   // the end record and up to 3 bytes after it
  int64_t endAt_ = 0; // where the end record starts
};

}  // namespace ravo::formats
