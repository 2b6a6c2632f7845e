// The registrations of this build's openers and decoders, one line each.
#include "inv/formats/readers.h"

#include "inv/formats/lz4.h"
#include "inv/formats/zstd.h"

namespace ravo::inv {

Readers builtInReaders() {
  Readers r;
  // Openers: r.containers.push_back({".suffix", openSomething});
  r.decoders.push_back({"lz4", lz4DecodeFrame});
  r.decoders.push_back({"zstd", zstdDecode});
  return r;
}

}  // namespace ravo::inv
