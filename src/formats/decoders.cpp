// The decoder registry and the guarded call around a decoder.
#include "formats/decoders.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "util/ascii.h"
#include "util/startup.h"

namespace ravo::formats {

namespace {

struct Decoders {
  std::shared_mutex mu;
  std::map<std::string, StreamDecoder> byName;
};

// Published empty by the start-up step, as the container registry is, so a
// thread that finds it while another thread's start-up is still running
// waits for the whole start-up and the decoders it registers.
StartupTable<std::unique_ptr<Decoders>> g_decoders;

Decoders& decoders() {
  Startup();
  return **g_decoders;
}

}  // namespace

void StartupDecoderRegistry() { g_decoders.set(std::make_unique<Decoders>()); }

void RegisterDecoder(const std::string& name, StreamDecoder decoder) {
  auto& r = decoders();
  std::unique_lock lock(r.mu);
  r.byName[asciiLower(name)] = std::move(decoder);
}

bool decoderFor(const std::string& name, StreamDecoder* out) {
  auto& r = decoders();
  std::shared_lock lock(r.mu);
  auto it = r.byName.find(asciiLower(name));
  if (it == r.byName.end()) return false;
  if (out) *out = it->second;
  return true;
}

void ResetDecodersForTest() {
  auto& r = decoders();
  std::unique_lock lock(r.mu);
  r.byName.clear();
}

std::string compressionOf(const std::string& name) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".xz", "xz"},     {".txz", "xz"},    {".zst", "zstd"},     {".zstd", "zstd"}, {".tzst", "zstd"},
      {".lz4", "lz4"},   {".lzma", "lzma"}, {".z", "compress"}, {".taz", "compress"},
  };
  const std::string n = asciiLower(name);
  for (const auto& [suffix, comp] : kTable) {
    if (n.ends_with(suffix)) return std::string(comp);
  }
  return "";
}


Result<StreamPtr> safeDecode(const StreamDecoder& decoder, Stream& in) {
  try {
    return decoder(in);
  } catch (const std::exception& e) {
    return Error(std::string("a decoder fault on this stream: ") + e.what());
  } catch (...) {
    return Error("a decoder fault on this stream: unknown fault");
  }
}

}  // namespace ravo::formats
