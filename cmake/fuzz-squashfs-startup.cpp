// The start-up of the squashfs fuzz target's ThreadSanitizer build, which
// links the reader alone (fuzz/CMakeLists.txt): the decoder registry and the
// two stream decoders the reader asks it for; gzip and zstd blocks are
// decoded by the reader itself.
#include "formats/decoders.h"
#include "formats/xz.h"
#include "util/startup.h"

namespace ravo {

void Startup() {
  static const bool done = [] {
    formats::StartupDecoderRegistry();
    formats::RegisterDecoder("xz", formats::xzStream);
    formats::RegisterDecoder("lzma", formats::lzmaStream);
    return true;
  }();
  (void)done;
}

}  // namespace ravo
