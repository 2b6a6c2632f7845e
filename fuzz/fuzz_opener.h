// Fuzz helper for the registered openers: list the input, then open and read
// the first members, at most a megabyte of each, so a member's reader is
// fuzzed along with the listing while a run stays cheap. A fault thrown out
// of a reader ends that listing or member, as the registry's safeOpen and
// safeMemberOpen end it; caught here, so a target can link its reader alone.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "containers/registry.h"
#include "fuzz_file.h"

namespace ravo::fuzz {

// f's result, or nothing when f throws.
template <class F>
auto guarded(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (...) {
    return std::nullopt;
  }
}

inline void listAndRead(const uint8_t* data, size_t size, const char* suffix, const containers::ContainerOpener& opener) {
  auto f = inputFile(data, size, suffix);
  if (!f) return;
  // Inputs of odd size are read from memory, as a walk reads a container it
  // read whole, so members lend the held bytes in place.
  if (size % 2 == 1) std::const_pointer_cast<File>(f)->Hold({reinterpret_cast<const char*>(data), size});
  auto listed = guarded([&] { return opener(f); });
  if (!listed || !*listed) return;
  const containers::Listing& l = **listed;
  std::vector<char> buf(64 << 10);
  size_t opened = 0;
  for (const auto& m : l.Members) {
    if (++opened > 64) break;
    if (!m.Open) continue;
    auto got = guarded([&] { return m.Open(); });
    if (!got || !*got || !**got) continue;
    formats::StreamPtr& s = **got;
    // Every other member is first asked for its bytes in place, as a
    // recording asks, and what it lends is read through.
    if (opened % 2 == 0) {
      if (auto whole = s->TakeWhole(size_t{1} << 20)) {
        unsigned char sum = 0;
        for (const char c : whole->bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        asm volatile("" : : "r"(sum));
      }
    }
    for (int64_t total = 0; total < (int64_t{1} << 20);) {
      auto r = formats::ReadGuarded(*s, buf.data(), buf.size());
      if (!r || *r == 0) break;
      total += static_cast<int64_t>(*r);
    }
  }
}

}  // namespace ravo::fuzz
