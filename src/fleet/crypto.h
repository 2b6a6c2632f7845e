// The fleet's cryptography through OpenSSL's EVP: pure Ed25519 (no digest)
// from a 32-byte seed, HMAC-SHA256, the system's random source, a
// comparison without an early exit, and the base64 forms the fleet files use.
// A private key is 64 bytes: the seed, then the public key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace ravo::fleet {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kSignatureSize = 64;

// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

struct KeyPair {
  std::string pub;   // 32 bytes
  std::string priv;  // 64 bytes: seed, public key
};

// The key pair of a 32-byte seed.
Result<KeyPair> KeyFromSeed(std::string_view seed);
// A new key pair from the random source.
Result<KeyPair> NewKeyPair();

// The 64-byte signature of msg under a 64-byte private key.
Result<std::string> Sign(std::string_view priv, std::string_view msg);
// Whether sig is a valid signature of msg under pub; false for a key that
// is not 32 bytes or a signature that is not 64.
bool Verify(std::string_view pub, std::string_view msg, std::string_view sig);

// A public key parsed once, for checking many signatures made with it.
class PublicKey {
 public:
  PublicKey() = default;
  // An empty key (every Verify false) when pub is not 32 bytes.
  explicit PublicKey(std::string_view pub);
  ~PublicKey();
  PublicKey(PublicKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  PublicKey& operator=(PublicKey&& o) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // As the free Verify with this key.
  bool Verify(std::string_view msg, std::string_view sig) const;

 private:
  ::evp_pkey_st* key_ = nullptr;
};

// HMAC-SHA256 of msg under key (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view msg);

// Equal bytes, compared without stopping at the first difference (texts of
// different lengths differ at once).
bool SameBytes(std::string_view a, std::string_view b);

// Padded standard base64.
std::string B64Std(std::string_view bytes);
// Unpadded standard base64.
std::string B64RawStd(std::string_view bytes);
// Unpadded URL-safe base64.
std::string B64RawURL(std::string_view bytes);
// Decoders of the same forms (line breaks skipped); nullopt when the text is
// not of that form.
std::optional<std::string> UnB64Std(std::string_view text);
std::optional<std::string> UnB64RawURL(std::string_view text);

}  // namespace ravo::fleet
