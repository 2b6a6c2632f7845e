// The registrations of this build's openers and decoders, one line each.
#include "containers/readers.h"

#include "containers/appimage.h"
#include "containers/argeneric.h"
#include "containers/asar.h"
#include "containers/cab.h"
#include "containers/cfb.h"
#include "containers/crx.h"
#include "containers/gem.h"
#include "containers/iso9660.h"
#include "containers/rar.h"
#include "containers/sevenzip.h"
#include "containers/squashfs.h"
#include "containers/xar.h"
#include "formats/compressz.h"
#include "formats/lz4.h"
#include "formats/xz.h"
#include "formats/zstd.h"

namespace ravo::containers {

using namespace ravo::formats;

Readers builtInReaders() {
  using namespace std::string_view_literals;
  // The magics of the formats whose bytes pick their reader under any name.
  const Sniff kSevenZip{{{0, "7z\xBC\xAF\x27\x1C"sv}}, true};
  const Sniff kRar{{{0, "Rar!\x1A\x07\x00"sv}, {0, "Rar!\x1A\x07\x01\x00"sv}}, true};
  const Sniff kCab{{{0, "MSCF"sv}}, true};
  const Sniff kXar{{{0, "xar!"sv}}, true};
  const Sniff kIso{{{32769, "CD001"sv}}, true};
  const Sniff kSquashfs{{{0, "hsqs"sv}}, true};
  const Sniff kAr{{{0, "!<arch>\n"sv}}, true};
  // The magics that only keep what the name picked: a gem is a plain tar and
  // an AppImage an ELF file; a compound file is also every old office
  // document, and neither it nor an extension counts as holding files when
  // identified, so under other names both stay plain files.
  const Sniff kGem{{{257, "ustar"sv}}, false};
  const Sniff kAppImage{{{0, "\x7F" "ELF"sv}}, false};
  const Sniff kCfb{{{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}}, false};
  const Sniff kCrx{{{0, "Cr24"sv}}, false};

  Readers r;
  // Openers: r.containers.push_back({".suffix", openSomething, itsSniff});
  r.containers.push_back({".a", arGenericOpen, kAr});
  r.containers.push_back({".asar", asarOpen, {}});
  r.containers.push_back({".crx", crxOpen, kCrx});
  r.containers.push_back({".gem", gemOpen, kGem});
  r.containers.push_back({".xar", xarOpen, kXar});
  r.containers.push_back({".pkg", xarOpen, kXar});
  r.containers.push_back({".xip", xarOpen, kXar});
  r.containers.push_back({".7z", sevenzipOpen, kSevenZip});
  r.containers.push_back({".rar", rarOpen, kRar});
  r.containers.push_back({".iso", isoOpen, kIso});
  r.containers.push_back({".squashfs", squashfsOpen, kSquashfs});
  r.containers.push_back({".sqsh", squashfsOpen, kSquashfs});
  r.containers.push_back({".sfs", squashfsOpen, kSquashfs});
  r.containers.push_back({".snap", squashfsOpen, kSquashfs});
  r.containers.push_back({".appimage", appImageOpen, kAppImage});
  r.containers.push_back({".cab", cabOpen, kCab});
  r.containers.push_back({".msi", cfbOpen, kCfb});
  r.containers.push_back({".msp", cfbOpen, kCfb});
  r.containers.push_back({".cfb", cfbOpen, kCfb});
  r.visitors.push_back({".gem", gemVisit});
  r.decoders.push_back({"lz4", lz4DecodeFrame});
  r.decoders.push_back({"zstd", zstdDecode});
  r.decoders.push_back({"xz", xzStream});
  r.decoders.push_back({"lzma", lzmaStream});
  r.decoders.push_back({"compress", dotZStream});
  return r;
}

}  // namespace ravo::containers
