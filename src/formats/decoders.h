// The decoder registry: stream decoders looked up by compression name, filled
// at start-up and only read afterwards, and the guarded call that turns a
// fault inside a decoder into an error on that one stream. The container
// openers have a registry of their own (containers/registry.h), which fills
// this one with the build's decoders.
#pragma once

#include <functional>
#include <string>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

// Starts decompressing in; the result borrows in, which must outlive it.
using StreamDecoder = std::function<Result<StreamPtr>(Stream& in)>;

// Stores the decoder under the lower-cased compression name, replacing any.
void RegisterDecoder(const std::string& name, StreamDecoder decoder);

// The decoder registered under the lower-cased name.
bool decoderFor(const std::string& name, StreamDecoder* out);

// The compression name a file name's ending implies ("xz", "zstd", "lz4",
// "lzma", "compress"), or "".
std::string compressionOf(const std::string& name);

// A fault (an exception) escaping from the decoder becomes the error "a
// decoder fault on this stream: ...".
Result<StreamPtr> safeDecode(const StreamDecoder& decoder, Stream& in);

// Makes the registry, empty: part of the start-up step that makes the
// container registry.
void StartupDecoderRegistry();

// Empties the registry (tests only).
void ResetDecodersForTest();

}  // namespace ravo::formats
