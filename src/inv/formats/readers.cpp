// The registrations of this build's openers and decoders, one line each.
#include "inv/formats/readers.h"

#include "inv/formats/appimage.h"
#include "inv/formats/argeneric.h"
#include "inv/formats/asar.h"
#include "inv/formats/cab.h"
#include "inv/formats/cfb.h"
#include "inv/formats/compressz.h"
#include "inv/formats/crx.h"
#include "inv/formats/gem.h"
#include "inv/formats/iso9660.h"
#include "inv/formats/lz4.h"
#include "inv/formats/rar.h"
#include "inv/formats/xar.h"
#include "inv/formats/sevenzip.h"
#include "inv/formats/squashfs.h"
#include "inv/formats/xz.h"
#include "inv/formats/zstd.h"

namespace ravo::inv {

// Builds a new table on each call and only stores function pointers; no input is read here.
// Containers and visitors are keyed by suffix with its dot, decoders by a bare name.
Readers builtInReaders() {
  Readers r;
  // Openers: r.containers.push_back({".suffix", openSomething});
  r.containers.push_back({".a", arGenericOpen});
  r.containers.push_back({".asar", asarOpen});
  r.containers.push_back({".crx", crxOpen});
  r.containers.push_back({".gem", gemOpen});
  r.containers.push_back({".xar", xarOpen});
  // One opener may serve several suffixes, each with its own row.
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
  // The suffix .gem has a row here as well as among the containers, so a change to it concerns
  // both lists.
  r.visitors.push_back({".gem", gemVisit});
  r.decoders.push_back({"lz4", lz4DecodeFrame});
  r.decoders.push_back({"zstd", zstdDecode});
  r.decoders.push_back({"xz", xzStream});
  r.decoders.push_back({"lzma", lzmaStream});
  // dotZStream reads and checks the 3-byte header before it returns a stream, so a bad header
  // fails at opening and not at the first read.
  r.decoders.push_back({"compress", dotZStream});
  return r;
}

}  // namespace ravo::inv
