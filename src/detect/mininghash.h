// Mining fingerprints: whether a window holds one of the byte strings that
// mark mining software (pool protocols, pool hosts, miner settings). Only the
// length and a base-257 hash of each string are stored, so the program itself
// carries none of them: a string s of length n hashes to
//   h = s[0]*257^(n-1) + s[1]*257^(n-2) + ... + s[n-1]   (mod 2^64)
// and a window matches when some n bytes of it hash to a stored value.
//
// The search is exact (it answers as the plain rolling hash over every
// position would) but fast: since 257 = 1 + 256, the low 16 bits of the hash
// are fixed by the byte sum and the position-weighted byte sum of the n
// bytes, which SIMD lanes compute for many positions at once; only positions
// that pass that test get the full 64-bit hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

struct MiningFingerprint {
  uint32_t len;   // bytes of the marked string
  uint64_t hash;  // miningHash of it
};

// The eight stored fingerprints, in stored order.
std::span<const MiningFingerprint> miningFingerprints();

// The base-257 hash above, modulo 2^64.
uint64_t miningHash(std::string_view s);

// Whether some substring of window matches one of the stored fingerprints.
// False for an empty window.
bool scanMiningHash(std::string_view window);

// The stored strings short enough to be read back from their hash (the hash
// of at most 7 bytes is their base-257 digits), so that a literal search can
// find them beside the markers. Together with scanMiningHashLong it answers
// as scanMiningHash.
std::vector<std::string> miningShortStrings();

// scanMiningHash for the fingerprints longer than that; where the fast search
// for those alone is not built, for all of them.
bool scanMiningHashLong(std::string_view window);

// The same test against the given fingerprints (lengths 1 to 255).
bool scanMiningHashWith(std::string_view window, std::span<const MiningFingerprint> fps);

// scanMiningHashWith with lanes of the given width in bytes (16, 32 or 64);
// false when this processor lacks that width. For tests of every path.
bool scanMiningHashLanes(std::string_view window, std::span<const MiningFingerprint> fps,
                         int width, bool* ran);

// scanMiningHash with lanes of the given width (16, 32 or 64; 65 is the
// 64-byte search gated by the bytes the stored strings are made of); *ran is
// false when this processor lacks that width. For tests of every path.
bool scanMiningHashStoredLanes(std::string_view window, int width, bool* ran);

// The plain rolling hash over every position, one length at a time: the
// reference that scanMiningHashWith must agree with.
bool scanMiningHashRolling(std::string_view window, std::span<const MiningFingerprint> fps);

}  // namespace ravo::detect
