// Small pieces the registered openers share: a decoded stream that owns what
// it decodes, and a name from inside a container joined under its folder
// without leaving it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/stream.h"

namespace ravo::containers {

// A decoded stream together with the streams it reads from, which it owns
// and destroys after itself (the decoder borrows them).
class OwningStream final : public formats::Stream {
 public:
  // inner are the streams below decoded, outermost last.
  OwningStream(std::vector<formats::StreamPtr> inner, formats::StreamPtr decoded)
      : inner_(std::move(inner)), decoded_(std::move(decoded)) {}
  ~OwningStream() override { decoded_.reset(); }
  Result<size_t> Read(char* buf, size_t n) override { return ReadGuarded(*decoded_, buf, n); }

 private:
  std::vector<formats::StreamPtr> inner_;
  formats::StreamPtr decoded_;
};

// prefix and name joined with "/" and cleaned lexically, when the result
// stays inside prefix (inside the top when prefix is empty); else the raw
// joined text, so "../x" under "data" can never pose as a member outside it.
std::string joinInside(std::string_view prefix, std::string_view name);

}  // namespace ravo::containers
