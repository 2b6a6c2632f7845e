// The registrations of this build's openers and decoders, one line each.
#include "inv/formats/readers.h"

namespace ravo::inv {

Readers builtInReaders() {
  Readers r;
  // Openers: r.containers.push_back({".suffix", openSomething});
  // Decoders: r.decoders.push_back({"name", decodeSomething});
  return r;
}

}  // namespace ravo::inv
