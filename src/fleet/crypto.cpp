/*
 * Makes and uses Ed25519 keys, computes HMAC-SHA256 and converts bytes to and from base64, with
 * OpenSSL doing the cryptography. A private key here is the 32-byte seed followed by its public
 * key: KeyFromSeed builds that form and Sign reads the seed back out of it. Verify parses the
 * public key on each call, while a PublicKey keeps the parsed key for many; both end in
 * verifyWith. Failures come back as an Error, false or an empty string, depending on the function.
 */
#include "fleet/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "detect/deobfuscate.h"

namespace ravo::fleet {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error("the random source failed");
  return out;
}

Result<KeyPair> KeyFromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return Error("an Ed25519 seed is 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!k) return Error("cannot make an Ed25519 key");
  std::string pub(kPublicKeySize, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kPublicKeySize)
    return Error("cannot make an Ed25519 key");
  // The private half is seed then public key, 32 + 32 = 64 bytes, the length Sign insists on.
  return KeyPair{pub, std::string(seed) + pub};
}

Result<KeyPair> NewKeyPair() {
  auto seed = RandomBytes(kSeedSize);
  if (!seed) return seed.error();
  auto kp = KeyFromSeed(*seed);
  // Wipes this working copy whether or not KeyFromSeed succeeded; on success the seed lives on
  // inside kp. OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised
  // away.
  OPENSSL_cleanse(seed->data(), seed->size());
  return kp;
}

Result<std::string> Sign(std::string_view priv, std::string_view msg) {
  if (priv.size() != kPrivateKeySize) return Error("an Ed25519 private key is 64 bytes");
  // Only the seed is handed over; OpenSSL derives the public key from it again, so the second half
  // of priv is not consulted.
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(priv), kSeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t n = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the message must go
  // through the one-shot call, not in pieces.
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(msg), msg.size()) != 1 ||
      n != kSignatureSize)
    return Error("cannot sign");
  return sig;
}

namespace {

// Takes a null k as a failed check, so callers can pass on the result of a key parse untested.
bool verifyWith(EVP_PKEY* k, std::string_view msg, std::string_view sig) {
  if (!k || sig.size() != kSignatureSize) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
}

}  // namespace

bool Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size()));
  return verifyWith(k.get(), msg, sig);
}

// A key OpenSSL refuses gives no error here: key_ is then null and each later Verify answers
// false.
PublicKey::PublicKey(std::string_view pub) {
  if (pub.size() == kPublicKeySize)
    key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(pub), pub.size());
}

PublicKey::~PublicKey() { EVP_PKEY_free(key_); }

PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  // Without this test a self-move would free the key and then lose it. Clearing o.key_ leaves one
  // owner, so the key is freed once.
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

bool PublicKey::Verify(std::string_view msg, std::string_view sig) const { return verifyWith(key_, msg, sig); }

std::string HmacSha256(std::string_view key, std::string_view msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the digest name itself, so it must be NUL-terminated.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  std::string out(32, '\0');
  size_t n = 0;
  // An empty key is still a key: OpenSSL wants a non-null pointer for it.
  static const unsigned char kNone = 0;
  const unsigned char* k = key.empty() ? &kNone : bytes(key);
  // The chain stops at the first failure, a null ctx included; both frees below accept null, so
  // one exit path serves every case.
  bool ok = ctx && EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, bytes(msg), msg.size()) == 1 &&
            EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) == 1 && n == 32;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) out.clear();  // never equal to a 43-character proof
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string B64Std(std::string_view b) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 32 bytes that is 4 * 11 + 1 = 45; the resize then keeps 44, and B64RawStd drops
  // the single "=" to leave 43.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(b), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string B64RawStd(std::string_view b) {
  std::string s = B64Std(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string B64RawURL(std::string_view b) {
  std::string s = B64RawStd(b);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> UnB64Std(std::string_view text) { return detect::base64Decode(text, false, true); }
std::optional<std::string> UnB64RawURL(std::string_view text) { return detect::base64Decode(text, true, false); }

}  // namespace ravo::fleet
