// Ed25519 and HMAC-SHA256 against the RFC vectors and the openssl tool.
#include <fstream>

#include "fleet/crypto.h"
#include "fleet/team.h"
#include "fleettest.h"
#include "util/hash.h"

namespace ravo::fleet {
namespace {

using testenv::unhex;

// Checks the key, signature, HMAC and Base64 helpers in two ways: against fixed vectors, and
// against the openssl command as an independent second opinion. The first three tests are pure
// computation on constants. The Peer test writes a key, a message and a signature as files in the
// fixture's folder, runs shell commands over them and judges by exit status or by the MAC that
// openssl prints.
struct EdVector {
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1, tests 1 to 3.
const EdVector kEd25519[] = {
    {"empty", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
     "2aeeb00d291612bb0c00"},
    {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
     "d28dc027beceea1ec40a"},
};

// Ed25519 signatures are deterministic, so one seed and message have a single right signature and
// it can be compared as text, not just verified.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEd25519) {
    SCOPED_TRACE(v.name);
    auto kp = KeyFromSeed(unhex(v.seed));
    ASSERT_TRUE(kp.ok());
    EXPECT_EQ(HexEncode(kp->pub), v.pub);
    // The private key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
    EXPECT_EQ(kp->priv, unhex(v.seed) + unhex(v.pub));
    auto sig = Sign(kp->priv, unhex(v.msg));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(HexEncode(*sig), v.sig);
    EXPECT_TRUE(Verify(kp->pub, unhex(v.msg), *sig));
    std::string bad = *sig;
    // A single flipped bit in the first half of the 64-byte signature must be enough for a
    // refusal.
    bad[10] ^= 1;
    EXPECT_FALSE(Verify(kp->pub, unhex(v.msg), bad));
    EXPECT_FALSE(Verify(kp->pub, unhex(v.msg) + "x", *sig));
    EXPECT_FALSE(Verify(kp->pub.substr(1), unhex(v.msg), *sig));  // 31-byte key
    // A 63-byte signature must give false, not an error or a read past its end.
    EXPECT_FALSE(Verify(kp->pub, unhex(v.msg), sig->substr(1)));
  }
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    // Keys and data are std::string so that runs of raw bytes can be built by count. The 131-byte
    // key is longer than SHA-256's 64-byte block, so HMAC hashes it first.
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Base64, FormsRoundTripAndRefuseOthers) {
  // The length is passed because the third byte is NUL and would otherwise end the string. Bytes
  // fb ff encode to the two characters on which the alphabets differ, and seven bytes leave one
  // over after two groups of three, hence "==".
  const std::string bytes("\xfb\xff\x00\x01xyz", 7);
  EXPECT_EQ(B64Std(bytes), "+/8AAXh5eg==");
  EXPECT_EQ(B64RawStd(bytes), "+/8AAXh5eg");
  EXPECT_EQ(B64RawURL(bytes), "-_8AAXh5eg");
  EXPECT_EQ(UnB64Std("+/8AAXh5eg=="), bytes);
  EXPECT_EQ(UnB64RawURL("-_8AAXh5eg"), bytes);
  EXPECT_FALSE(UnB64Std("+/8AAXh5eg"));    // padding missing
  EXPECT_FALSE(UnB64RawURL("-_8AAXh5eg=="));  // padding present
  EXPECT_FALSE(UnB64Std("-_8AAXh5eg=="));  // URL alphabet
  EXPECT_TRUE(SameBytes("abc", "abc"));
  EXPECT_FALSE(SameBytes("abc", "abd"));
  EXPECT_FALSE(SameBytes("abc", "ab"));
}

class Peer : public testenv::FleetTest {};

// openssl accepts our signatures, and its HMAC gives our join proof.
TEST_F(Peer, OpensslVerifiesSignaturesAndJoinProofs) {
  if (!testenv::have("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto kp = KeyFromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(kp.ok());
  const std::string msg = "{\"format\":\"ravo-fleet\",\"sig\":\"\"}";
  auto sig = Sign(kp->priv, msg);
  ASSERT_TRUE(sig.ok());
  // The stream is a temporary, closed at the end of the statement, so the data is on disk before a
  // command reads it.
  auto put = [&](const std::string& name, const std::string& data) {
    std::ofstream(path(name), std::ios::binary) << data;
    return path(name);
  };
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the 32 bytes.
  put("pub.der", unhex("302a300506032b6570032100") + kp->pub);
  put("msg", msg);
  put("sig", *sig);
  // With -rawin openssl takes the message itself and not a digest, as Ed25519 does its own
  // hashing.
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + path("pub.der") +
                             " -in " + path("msg") + " -sigfile " + path("sig") + " >/dev/null 2>&1";
  EXPECT_EQ(testenv::sh(verify), 0);
  // The same command must fail once the message gains a space, which shows that the success above
  // depended on the content.
  put("msg", msg + " ");
  EXPECT_NE(testenv::sh(verify), 0);

  const std::string secret = B64RawURL(std::string(32, '\x11'));
  const std::string keyText = B64Std(kp->pub);
  const std::string proof = joinProof("a1b2c3d4e5f6", secret, "web-01", keyText);
  // The NULs are added as single characters, since a literal would be cut short at one. They keep
  // the field borders apart: without them "ab" and "c" would give the same MAC input as "a" and
  // "bc".
  put("join", std::string("ravo-join") + '\0' + "a1b2c3d4e5f6" + '\0' + "web-01" + '\0' + keyText);
  // The MAC key is the 32 decoded bytes, not the Base64 text that joinProof is given.
  const std::string mac = "openssl mac -digest SHA256 -macopt hexkey:" + HexEncode(std::string(32, '\x11')) +
                          " -in " + path("join") + " HMAC > " + path("mac.out") + " 2>/dev/null";
  ASSERT_EQ(testenv::sh(mac), 0);
  std::string hex = trimSpace(testutil::readFile(path("mac.out")));
  // Hex digits are folded to lower case before decoding. The cast to unsigned char matters, as
  // tolower is undefined for negative values.
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(proof, "a1b2c3d4e5f6:" + B64RawStd(unhex(hex)));
}

}  // namespace
}  // namespace ravo::fleet
