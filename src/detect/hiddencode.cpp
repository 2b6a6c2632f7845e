/*
 * Picks a format reader from a file's first bytes and reports whether that reader is left without
 * usable structure; a file of neither format gives false, and so does an exception on the way.
 */
#include "detect/hiddencode.h"

#include <exception>

#include "formats/elffile.h"
#include "formats/pefile.h"
#include "util/bytereader.h"

namespace ravo::detect {

using namespace ravo::formats;

bool looksLikePE(const ReaderAt& r) {
  std::string h;
  if (!r.readAt(0, 64, &h) || h.size() < 64 || h[0] != 'M' || h[1] != 'Z') return false;
  ByteReader b(h);
  b.seek(60);
  const uint32_t off = b.u32le();
  if (off < 1 || off > (1u << 20)) return false;
  std::string sig;
  // The explicit length 4 keeps the two zero bytes, which a bare literal would lose.
  return r.readAt(off, 4, &sig) && sig == std::string_view("PE\0\0", 4);
}

bool HiddenCode(const ReaderAt& r) {
  try {
    std::string magic;
    if (!r.readAt(0, 4, &magic)) return false;
    if (magic == "\x7F" "ELF") {
      auto f = elf::ElfFile::Parse(r);
      if (!f || (f->type() != elf::kEtExec && f->type() != elf::kEtDyn)) return false;
      // No section headers, or none that could be read.
      return f->sections().empty();
    }
    if (looksLikePE(r)) return !pe::PeFile::Parse(r);
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace ravo::detect
