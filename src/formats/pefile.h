// Our PE reader (PE32 and PE32+), over one random-access source: the headers
// the system's loader needs, the data directories, the section headers, each
// section's raw data as a stream, the imported function names and the file
// offset of the .NET metadata root.
//
// Acceptance, what the loader needs: "MZ"; e_lfanew (byte 60) pointing inside
// the file at "PE\0\0" and a whole 20-byte file header; an optional header of
// magic 0x10B (PE32) or 0x20B (PE32+) whose fixed part lies within
// SizeOfOptionalHeader and the file; the section table (NumberOfSections
// headers of 40 bytes after the optional header) within the file. Anything
// else rejects the file. The COFF string table, which the loader ignores, is
// read only to resolve section names of the form "/123".
//
// Limits: at most 16 data directories; the import table is walked for at most
// kMaxImportDescriptors descriptors and kMaxImportThunks name slots in all,
// each name at most 4,096 bytes. The reader keeps a reference to the source,
// which must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/execread.h"
#include "formats/stream.h"
#include "util/readerat.h"
#include "util/result.h"

namespace ravo::formats::pe {

inline constexpr uint64_t kMaxImportDescriptors = 1 << 16;
inline constexpr uint64_t kMaxImportThunks = 1 << 18;
inline constexpr int kDirImport = 1;
inline constexpr int kDirSecurity = 4;
inline constexpr int kDirCli = 14;

struct SectionHeader {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

struct DataDirectory {
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
};

class PeFile {
 public:
  // Reads the headers and the section table; an error when the source is not
  // a PE file by the acceptance rules above.
  static Result<PeFile> Parse(const ReaderAt& r);

  bool is64() const { return is64_; }  // PE32+
  uint16_t machine() const { return machine_; }
  uint64_t imageBase() const { return imageBase_; }
  uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  const std::vector<DataDirectory>& directories() const { return dirs_; }
  const std::vector<SectionHeader>& sections() const { return sections_; }

  // The file offset of an RVA: inside a section's raw data, or inside the
  // headers; -1 when no part of the file holds it.
  int64_t OffsetOf(uint32_t rva) const;

  // A section's raw data (PointerToRawData, SizeOfRawData) as a stream; raw
  // bytes count against budget (may be null).
  StreamPtr Open(size_t index, RawBudget* budget) const;

  // The imported function names as "name:dll", in table order; ordinals are
  // left out. No import directory: no names and no error. A table that
  // cannot be read, or passes a limit, is an error; the names read before
  // stay in out.
  Status ImportedSymbols(std::vector<std::string>* out) const;

  // The file offset of the .NET metadata root named by the CLI header (data
  // directory 14), or -1 when there is none or it lies outside the file.
  int64_t DotNetRoot() const;

  // The source the file was parsed from.
  const ReaderAt& source() const { return *r_; }

 private:
  const ReaderAt* r_ = nullptr;
  bool is64_ = false;
  uint16_t machine_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  std::vector<DataDirectory> dirs_;
  std::vector<SectionHeader> sections_;
};

}  // namespace ravo::formats::pe
