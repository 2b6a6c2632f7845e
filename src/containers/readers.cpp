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
  Readers r;
  // Openers: r.containers.push_back({".suffix", openSomething});
  r.containers.push_back({".a", arGenericOpen});
  r.containers.push_back({".asar", asarOpen});
  r.containers.push_back({".crx", crxOpen});
  r.containers.push_back({".gem", gemOpen});
  r.containers.push_back({".xar", xarOpen});
  r.containers.push_back({".pkg", xarOpen});
  r.containers.push_back({".xip", xarOpen});
  r.containers.push_back({".7z", sevenzipOpen});
  r.containers.push_back({".rar", rarOpen});
  r.containers.push_back({".iso", isoOpen});
  r.containers.push_back({".squashfs", squashfsOpen});
  r.containers.push_back({".sqsh", squashfsOpen});
  r.containers.push_back({".sfs", squashfsOpen});
  r.containers.push_back({".snap", squashfsOpen});
  r.containers.push_back({".appimage", appImageOpen});
  r.containers.push_back({".cab", cabOpen});
  r.containers.push_back({".msi", cfbOpen});
  r.containers.push_back({".msp", cfbOpen});
  r.containers.push_back({".cfb", cfbOpen});
  r.visitors.push_back({".gem", gemVisit});
  r.decoders.push_back({"lz4", lz4DecodeFrame});
  r.decoders.push_back({"zstd", zstdDecode});
  r.decoders.push_back({"xz", xzStream});
  r.decoders.push_back({"lzma", lzmaStream});
  r.decoders.push_back({"compress", dotZStream});
  return r;
}

}  // namespace ravo::containers
