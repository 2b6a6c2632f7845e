// Compiled executables and libraries (PE, ELF, Mach-O thin or universal),
// read without running them: each section hashed on its own, so that a later
// comparison can say which part of a program changed, and the imported
// function names turned into powers through the import-prefix table. What
// could not be read is named by partial-read markers, never passed over:
// "pe:imports", "elf:imports", "macho:imports" when an import table could not
// be read, "pe:sections", "elf:sections", "macho:sections" when a bound,
// damage or an undecodable compression left section bytes unread.
//
// Bounds per file: raw section bytes at most twice the file's size in all; a
// compressed section decompressed to at most its stated size and 256 MiB;
// 1 GiB hashed in all. The same bytes always give the same answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/stream.h"
#include "inv/inventory.h"
#include "util/readerat.h"

namespace ravo {
class Hasher;
}

namespace ravo::formats::elf {
class ElfFile;
}

namespace ravo::detect {

// Hashed bytes per file at most.
inline constexpr int64_t kMaxHashedPerFile = int64_t{1} << 30;

struct BinaryAnswer {
  std::vector<inv::Section> sections;  // sorted by name; equal names in header order
  std::vector<std::string> powers;     // import (and managed-code) powers
  std::vector<std::string> partial;    // partial-read markers
  bool ok = false;                     // false when no reader accepts the file
};

// Tries PE (with the managed-code reader on its .NET metadata), ELF, Mach-O
// (thin, then universal), then the managed-code reader alone; the first that
// accepts the file answers. Not ok, with empty lists, when none does. Never
// fails: a fault inside a reader counts as that reader not accepting.
BinaryAnswer ReadBinary(const ReaderAt& r, int64_t size);

// One format each: not ok when the file is not of that format.
BinaryAnswer readPE(const ReaderAt& r);
BinaryAnswer readELF(const ReaderAt& r);
BinaryAnswer readMachO(const ReaderAt& r);

struct SectionHash {
  inv::HexDigest sha256;  // of the bytes read
  int64_t size = 0;       // bytes read
  bool complete = true;   // the stream ended cleanly within limit
};

// A hasher's SHA-256 as a digest (the hasher is finished), and that of bytes.
inv::HexDigest DigestOf(Hasher& h);
inv::HexDigest DigestOf(std::string_view bytes);

// Copies the stream into SHA-256, at most limit bytes. A read error ends the
// copy: what was read is hashed and counted and complete is false; so is it
// when the stream holds more than limit bytes.
SectionHash hashSection(formats::Stream& s, int64_t limit = kMaxHashedPerFile);

// readELF over a file already parsed from its source. known[i], when set,
// is the hash of section i's raw bytes, read whole by a caller (the code
// walk of a file not held in memory): it is taken where hashing the section
// would read exactly those bytes within the bounds, so the bytes are not
// read again. The answer is readELF's.
BinaryAnswer readParsedELF(const formats::elf::ElfFile& f, const std::vector<std::optional<SectionHash>>& known);

// The powers the imported names give, in the import-prefix table's row order.
// Each name is lower-cased, cut before a ':' that is not its first byte,
// stripped of one leading '_', and cut before an '@' that is not its first
// byte, then tested against the row's prefixes (an entry the table marks
// whole must be the whole name: "system" is not "SystemTimeToFileTime").
std::vector<std::string> capsForImports(const std::vector<std::string>& names);

// capsForImports of each name alone: powers[power] += count for every
// power of every {name, count}, without a list made per name.
void addImportPowers(const std::map<std::string, int64_t>& counts, std::map<std::string, int64_t>& powers);

}  // namespace ravo::detect
