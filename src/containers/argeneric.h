// Static libraries (".a"): a Unix ar archive (GNU "//" long-name table and
// "/123" references, BSD "#1/n" names), a single thin Mach-O object, or a
// universal file (CA FE BA BE with 20-byte slice records, CA FE BA BF with
// 32-byte ones; 1 to 64 slices) whose slices are each one of those two.
// Every object becomes a member, named "arch-N/NAME" in slice N of a
// universal file; symbol tables and the long-name table are not members. Only
// headers and names are read while listing; a member's Open reads its
// stretch of the shared open file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Member headers read from one archive or slice at most, skipped ones included.
inline constexpr int64_t kArMaxHeaders = 1000000;
// Members of a universal file at most, all slices together.
inline constexpr int64_t kArMaxUniversalMembers = 1000000;
// The GNU long-name table at most (real ones hold a few KiB).
inline constexpr int64_t kArMaxNameTable = int64_t{64} << 20;
// A BSD long name at most.
inline constexpr int64_t kArMaxBsdName = 4096;

// The registered opener for ".a". Any error fails the whole file; a read
// error of the file is returned unchanged, a short read as "unexpected EOF".
Result<Listing> arGenericOpen(std::shared_ptr<const File> file);

// The members of the slice [off, off+size) of file: an ar archive or a thin
// Mach-O file (one member "object.o" over the whole slice).
Result<std::vector<Member>> arSlice(const std::shared_ptr<const File>& file, int64_t off, int64_t size);

// The name at off in a GNU long-name table: up to the next newline or the
// table's end, trailing blanks removed, then one trailing "/". Nothing when
// off is outside the table or the name is empty.
std::optional<std::string> arTableName(std::string_view table, uint64_t off);

// Whether s is one or more decimal digits and nothing else.
bool arAllDigits(std::string_view s);

// Whether a resolved member name is not a member: empty, or a BSD symbol
// table ("__.SYMDEF", "__.SYMDEF SORTED").
bool arSkipName(std::string_view name);

}  // namespace ravo::containers
