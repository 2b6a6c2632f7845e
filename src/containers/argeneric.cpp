// Static libraries: ar archives, thin Mach-O objects and universal files.
#include "containers/argeneric.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "containers/ar_deb.h"
#include "formats/execread.h"
#include "formats/machofile.h"
#include "util/readerat.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";

// Reads exactly n bytes at off: a read error is returned unchanged, a short
// read is "unexpected EOF".
Result<std::string> readAtFull(const File& f, int64_t off, size_t n) {
  // Allocates n bytes before reading, so a caller that takes n from the file must bound it first,
  // as arSlice does for name tables and BSD names.
  std::string out(n, '\0');
  auto got = f.ReadAt(out.data(), n, off);
  if (!got) return got.error();
  if (*got != n) return Error("unexpected EOF");
  return out;
}

// The lambda shares ownership of file, so the file stays open as long as a member can still be
// opened. The range is not checked here; arSlice has done that.
Member sliceMember(const std::shared_ptr<const File>& file, std::string name, int64_t off, int64_t size) {
  Member m;
  m.Name = std::move(name);
  m.Size = size;
  m.Open = [file, off, size]() -> Result<StreamPtr> { return FileStream(file, off, size); };
  return m;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A decimal number of at most 18 digits (so it cannot overflow); nothing
// otherwise.
std::optional<uint64_t> decimal(std::string_view s) {
  // An empty string is refused too, so a BSD name field of just "#1/" is an error and not a length
  // of 0.
  if (!arAllDigits(s) || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

}  // namespace

bool arAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool arSkipName(std::string_view name) {
  return name.empty() || name == "__.SYMDEF" || name == "__.SYMDEF SORTED";
}

// In the table "foo.o/\nbar.o/\n", offset 7 gives "bar.o/" up to the newline and "bar.o" once the
// slash is gone. The check on off also keeps substr from throwing.
std::optional<std::string> arTableName(std::string_view table, uint64_t off) {
  if (off >= table.size()) return std::nullopt;
  std::string_view s = table.substr(static_cast<size_t>(off));
  const size_t nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  s = trimRightBlanks(s);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

Result<std::vector<Member>> arSlice(const std::shared_ptr<const File>& file, int64_t off, int64_t size) {
  auto magic = readAtFull(*file, off, kArMagic.size());
  if (!magic) return magic.error();
  std::vector<Member> members;
  if (*magic != kArMagic) {
    FileAt whole(*file, file->size());
    SliceAt slice(whole, off, size);
    // The parse result is used only as a validity test. The member reads the same range from file
    // later, so the two local views need not outlive this block.
    if (!macho::MachOFile::Parse(slice)) return Error("ar: unsupported or invalid archive header");
    members.push_back(sliceMember(file, "object.o", off, size));
    return members;
  }

  const int64_t end = off + size;
  int64_t pos = off + static_cast<int64_t>(kArMagic.size());
  int64_t headers = 0;
  std::optional<std::string> table;
  for (;;) {
    if (pos == end) return members;
    // Also catches a slice shorter than the magic, where pos starts beyond end and the difference
    // is negative. Past this check dataOff is at most end.
    if (end - pos < static_cast<int64_t>(kArHeaderSize)) return Error("ar: truncated member header");
    if (headers == kArMaxHeaders) return Error("ar: too many members");
    char raw[kArHeaderSize];
    auto got = file->ReadAt(raw, kArHeaderSize, pos);
    if (!got) return got.error();
    // Short only when the file shrank since its size was taken.
    if (*got == 0) return members;
    if (*got != kArHeaderSize) return Error(fmt::format("ar: truncated member header at offset {}", pos));
    ++headers;
    const std::string_view h(raw, kArHeaderSize);
    if (h[58] != '`' || h[59] != '\n') return Error(fmt::format("ar: bad header terminator at offset {}", pos));
    const int64_t dataSize = arHeaderSize(h);
    if (dataSize < 0) return Error(fmt::format("ar: bad size field at offset {}", pos));
    const int64_t dataOff = pos + static_cast<int64_t>(kArHeaderSize);
    // Compares with the room left instead of adding dataSize to dataOff, so a huge size field
    // cannot overflow the sum.
    if (dataSize > end - dataOff) return Error("ar: member exceeds archive slice");
    // Kept for error messages, since pos moves on before the name is decoded. Moving it this early
    // lets each continue below land on the next header.
    const int64_t headerAt = pos;
    // Data of odd length is followed by one pad byte: 5 bytes at offset 68 put the next header at
    // 74.
    pos = dataOff + dataSize + (dataSize % 2);

    const std::string_view rawName = trimRightBlanks(h.substr(0, 16));
    if (rawName == "//") {
      // The limit comes before the read, which allocates the whole table at once.
      if (dataSize > kArMaxNameTable) return Error("ar: name table too large");
      auto t = readAtFull(*file, dataOff, static_cast<size_t>(dataSize));
      if (!t) return Error::Wrap("ar: read name table", t.error());
      table = std::move(*t);  // a later table replaces an earlier one
      continue;
    }
    // These are symbol tables or blank names. Dropping an empty rawName here is also what makes
    // rawName[0] and name.back() valid further down.
    if (rawName.empty() || rawName == "/" || rawName == "/SYM64/") continue;

    std::string name;
    int64_t memberOff = dataOff;
    int64_t memberSize = dataSize;
    if (rawName.substr(0, 3) == "#1/") {
      auto n = decimal(rawName.substr(3));
      // The name is stored at the front of the data and counted in its size. With "#1/20" and a
      // data size of 120, the object is the 100 bytes after the name; a length above dataSize
      // would make memberSize negative.
      if (!n || *n > static_cast<uint64_t>(kArMaxBsdName) || *n > static_cast<uint64_t>(dataSize)) {
        return Error(fmt::format("ar: bad BSD name length at offset {}", headerAt));
      }
      auto bsd = readAtFull(*file, dataOff, static_cast<size_t>(*n));
      if (!bsd) return Error::Wrap("ar: read BSD name", bsd.error());
      while (!bsd->empty() && bsd->back() == '\0') bsd->pop_back();
      name = std::move(*bsd);
      memberOff += static_cast<int64_t>(*n);
      memberSize -= static_cast<int64_t>(*n);
    } else if (rawName[0] == '/' && arAllDigits(rawName.substr(1))) {
      auto ref = decimal(rawName.substr(1));
      if (!ref) return Error("ar: invalid name reference");
      // Only a table already met in the walk can resolve a reference, so one that comes before any
      // "//" member fails the slice.
      auto resolved = table ? arTableName(*table, *ref) : std::nullopt;
      if (!resolved) return Error("ar: unresolved name reference");
      name = std::move(*resolved);
    } else {
      name = std::string(rawName);
      if (name.back() == '/') name.pop_back();
    }
    // Tested on the resolved name, because a BSD symbol table can hide behind "#1/20": "__.SYMDEF
    // SORTED" is 16 characters, padded with 4 NULs that were stripped above.
    if (arSkipName(name)) continue;
    members.push_back(sliceMember(file, std::move(name), memberOff, memberSize));
  }
}

Result<Listing> arGenericOpen(std::shared_ptr<const File> file) {
  const int64_t size = file->size();
  auto head = readAtFull(*file, 0, 8);
  if (!head) return head.error();
  const auto* b = reinterpret_cast<const unsigned char*>(head->data());
  // Decides between one slice covering the whole file and a table of slices. The last byte also
  // selects the record size used for tableEnd.
  const bool fat = b[0] == 0xCA && b[1] == 0xFE && b[2] == 0xBA && (b[3] == 0xBE || b[3] == 0xBF);
  Listing out;
  if (!fat) {
    auto members = arSlice(file, 0, size);
    if (!members) return members.error();
    out.Members = std::move(*members);
    return out;
  }

  FileAt whole(*file, size);
  auto slices = macho::ParseUniversal(whole);
  if (!slices) return Error("ar: invalid universal header");
  // The first byte after the slice records: two slices end at 48 with 20-byte records and at 72
  // with 32-byte ones. A slice that starts earlier would overlap the table.
  const uint64_t tableEnd = 8 + slices->size() * (b[3] == 0xBF ? 32 : 20);
  for (size_t i = 0; i < slices->size(); ++i) {
    const auto& s = (*slices)[i];
    // Must come before the casts to int64_t below, as offset and size are unsigned values taken
    // from the file.
    if (s.offset < tableEnd || !fitsIn(s.offset, s.size, size)) {
      return Error("ar: universal slice is outside the file");
    }
    auto members = arSlice(file, static_cast<int64_t>(s.offset), static_cast<int64_t>(s.size));
    if (!members) return members.error();
    if (out.Members.size() + members->size() > static_cast<size_t>(kArMaxUniversalMembers)) {
      return Error("ar: too many members across architectures");
    }
    for (auto& m : *members) {
      // The slice index keeps objects of the same name apart across architectures, as in
      // "arch-0/foo.o" and "arch-1/foo.o".
      m.Name = fmt::format("arch-{}/{}", i, m.Name);
      out.Members.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace ravo::containers
