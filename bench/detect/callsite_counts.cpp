// Prints the call-site counts of each file named on the command line, one
// "path<TAB>name<TAB>count" line per counted imported name; a file without
// counts prints "path<TAB>-". scripts/check-callsites compares these with the
// disassembler's.
#include <cstdio>
#include <string>

#include "detect/callsites.h"
#include "formats/elffile.h"
#include "formats/pefile.h"
#include "util/file.h"
#include "util/readerat.h"

namespace {

std::optional<ravo::detect::CallCounts> countsOf(const ravo::ReaderAt& r) {
  using namespace ravo::formats;
  using namespace ravo::detect;
  if (isELF(r)) {
    auto f = elf::ElfFile::Parse(r);
    return f ? elfCallCounts(*f) : std::nullopt;
  }
  if (isMachO(r)) return machoCallCounts(r);
  auto p = pe::PeFile::Parse(r);
  return p ? peCallCounts(*p) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto f = ravo::File::OpenFollow(argv[i]);
    if (!f) {
      std::fprintf(stderr, "%s: %s\n", argv[i], f.error().what().c_str());
      continue;
    }
    ravo::FileAt r(*f, f->size());
    auto counts = countsOf(r);
    if (!counts) {
      std::printf("%s\t-\n", argv[i]);
      continue;
    }
    for (const auto& [name, n] : *counts) std::printf("%s\t%s\t%lld\n", argv[i], name.c_str(), static_cast<long long>(n));
  }
  return 0;
}
