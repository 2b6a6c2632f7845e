// Format identification: what a file is by its content. The first 64 KiB of a
// file are matched against the built-in table of magic-byte signatures
// (data/signatures.tsv, embedded gzip-compressed and decoded once at start-up);
// the longest matching magic wins, and among equally long ones the row stored
// first. On top of that stand the questions the per-file analysis and the
// unpack step ask: does the file hold files, can this build open it, and, when
// it cannot, the plain note that says why its content was not read.
//
// Identification works on bytes already held (the file's buffer, or one read
// through the descriptor the analysis has open); only the path forms open the
// file themselves, without following a final link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Bytes of a file that identification looks at.
inline constexpr size_t kIdentifyWindow = 65536;

// One row of the signature table.
struct Signature {
  std::string Magic;   // the bytes that must stand at Offset
  int64_t Offset = 0;  // from the start of the file
  std::string Type;    // short format name; becomes the entry's format
  std::string Desc;    // description, often empty
  std::string Cat;     // category word
  std::vector<std::string> Exts;  // usual suffixes without the dot; never consulted

  // True when the category is one that holds files (archive, package,
  // firmware, installer, compressed, filesystem) and the magic is longer than
  // 3 bytes.
  bool HoldsFiles() const;
};

// Decodes a stored table block (gzip-compressed serialised rows) and keeps the
// rows that are not dropped (a magic without a non-zero byte; a "COFF" row
// described as VxWorks). Errors: "inv: signature table unreadable: ..." when
// the block does not decompress, "inv: signature table decode failed: ..."
// when the rows do not decode.
Result<std::vector<Signature>> DecodeSignatureBlock(std::string_view block);

// The kept rows of the built-in table, in stored order. A table that cannot be
// read stops the program with the error's text on standard error.
std::vector<Signature> decodeSignatures();

// The start-up step that builds the process's table (util/startup.h).
void InitSignatures();

// The process's read-only table.
const std::vector<Signature>& Signatures();

// The row that matches the first bytes of a file (the window; only its first
// 64 KiB are looked at), or null. Rows that reach past the window never match.
const Signature* IdentifyBytes(std::string_view window);

// The same with one read of up to 64 KiB at offset 0 through f; a read error
// only shortens the window.
const Signature* IdentifyFile(const File& f);

// The same opening path (no final link followed); null when it cannot be
// opened.
const Signature* Identify(const std::string& path);

// Bytes at the start of a file that BuiltInMagic looks at.
inline constexpr size_t kMagicHead = 512;

// The format the first bytes of a file name by a magic that one of this
// build's own readers (unpack.h) takes: "zip", "tar", "gzip", "bzip2", "xz",
// "zstd", "lz4", "compress", "rpm", "cpio" (the new ASCII forms) or "deb" (an
// ar archive that begins with debian-binary); empty for none. An lzma
// stream's header is too weak to say what a file is and counts as none.
std::string_view BuiltInMagic(std::string_view head);

// Whether the lower-cased name ends with one of the suffixes this build's own
// unpack step opens (the zip family, plain/gzip/bzip2 tar, ar packages, cpio,
// RPM).
bool hasOpenableSuffix(std::string_view name);

// Whether this build can open a file of that name identified as sig.
bool canOpen(const std::string& name, const Signature& sig);

// Whether a file holds files: by its name (openable suffix, registered
// opener), else by the row it was identified as (sig, null when it was not
// identified). The path form identifies the file only when the name does not
// decide.
bool holdsFiles(const Signature* sig, const std::string& name);
bool holdsFiles(const std::string& path, const std::string& name);

// The note that the content of a file will not be opened, from the row it was
// identified as (null when not identified) and its name; nullopt when it will
// be opened or nothing can be said. A row that holds files and can be opened
// gives no note whatever the name says.
std::optional<std::string> SealedByContent(const Signature* sig, const std::string& name);
std::optional<std::string> SealedByContent(const std::string& path, const std::string& name);

// The note from the name alone (".dmg", ".exe", ".wim" that no opener or
// decoder takes), or nullopt.
std::optional<std::string> Sealed(const std::string& name);

namespace testing {
// Makes every identification answer "not identified": the baseline against
// which the identification benchmark measures what identifying adds to a walk.
void SetIdentifyOff(bool off);
}  // namespace testing

}  // namespace ravo::containers
