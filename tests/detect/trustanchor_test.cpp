// Trust anchors: the tokens of keys and certificates a file carries, and the
// paths exempt from them.
#include "detect/trustanchor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil/certs.h"

#include "compare/gained.h"
#include "detect/assembled.h"
#include "detect/gaps_rules.h"
#include "util/hash.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::compare;

namespace {

using testutil::kCertA;
using testutil::kCertB;


// The body of a PEM block rewrapped at another line width.
std::string rewrap(const std::string& pem, size_t width) {
  const size_t b = pem.find('\n') + 1, e = pem.find("-----END");
  std::string body;
  for (char c : pem.substr(b, e - b))
    if (c != '\n') body += c;
  std::string out = pem.substr(0, b);
  for (size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\r\n";
  return out + pem.substr(e);
}

std::string only(const std::vector<std::string>& tokens) {
  return tokens.size() == 1 ? tokens[0] : "(" + std::to_string(tokens.size()) + " tokens)";
}

TEST(TrustAnchors, PemTokensFollowTheCertificateNotItsWrapping) {
  const std::string a = only(trustAnchors("config/ca.pem", kCertA));
  EXPECT_EQ(a.rfind("trust-anchor:pem/certificate=", 0), 0u) << a;
  EXPECT_EQ(a.size(), std::string("trust-anchor:pem/certificate=").size() + 16);
  EXPECT_EQ(only(trustAnchors("config/ca.pem", rewrap(kCertA, 76))), a);
  EXPECT_EQ(only(trustAnchors("config/ca.pem", rewrap(kCertA, 40))), a);
  EXPECT_NE(only(trustAnchors("config/ca.pem", kCertB)), a);
  // Two under one label: the last one wins.
  EXPECT_EQ(trustAnchors("config/ca.pem", kCertA + kCertB), trustAnchors("config/ca.pem", kCertB));
  // The same certificate written into a C string keeps a token of its own.
  std::string embedded = "static const char ca[] =\n";
  size_t pos = 0;
  for (size_t nl; (nl = kCertA.find('\n', pos)) != std::string::npos; pos = nl + 1)
    embedded += "  \"" + kCertA.substr(pos, nl - pos) + "\\n\"\n";
  embedded += ";\n";
  EXPECT_EQ(only(trustAnchors("src/tls.c", embedded)).rfind("trust-anchor:pem/certificate=", 0), 0u);
}

// The PEM kind reads a block's label and body from its layout where that
// leaves one reading, else through RE2's groups: both give the plain rule's
// tokens, also where dashes and "-----END " inside the labels leave several
// places the groups could end.
TEST(TrustAnchors, PemLayoutsReadAsThePlainRule) {
  const std::string body = "MIIBgTCCASegAwIBAgIUZjy2ccrej6RBuNdONfyMXT7ip\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY\n";
  const std::string rows[] = {
      "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n",
      "-----BEGIN A-B-----C-----\n" + body + "-----END X-----\n",            // the label may end at two places
      "-----BEGIN AB-----\n" + body + "-----END X-----END Y-----\n",         // the body likewise
      "-----BEGIN AB-----\n" + body + "-----END CERT-------\n",              // dashes beyond five
      "-----BEGIN AB-------\n" + body + "-----END AB-----\n",               // a body cannot begin with them
      "-----BEGIN X 1\t2-----\n" + body + "-----END X 1\t2-----",
      "-----BEGIN AB-----DEK-Info: -----END Z-----\n" + body + "-----END AB-----",
      "-----BEGIN " + std::string(64, 'L') + "-----\n" + body + "-----END " + std::string(64, 'E') + "-----",
      "-----BEGIN " + std::string(65, 'L') + "-----\n" + body + "-----END E-----",  // too long a label: no block
      "x-----BEGIN -----BEGIN AB-----\n" + body + "-----END AB-----",
      "\"-----BEGIN KEY-----\\n\"\n\"" + body.substr(0, 45) + "\\n\"\n\"-----END KEY-----\\n\"",
  };
  int found = 0;
  for (const auto& text : rows) {
    const auto fast = trustAnchors("config/keys.pem", text);
    textrules_testing::SetPlain(true);
    const auto plain = trustAnchors("config/keys.pem", text);
    textrules_testing::SetPlain(false);
    EXPECT_EQ(fast, plain) << text;
    found += !fast.empty();
  }
  EXPECT_EQ(found, 9);  // all but the two that are no block
}

// An encrypted key in the traditional layout: header lines between the
// begin line and the base64. Its token digests the whole body, headers
// included (a new passphrase or salt is a new anchor), however the key is
// written: as a file, in C string literals, or in one JavaScript string.
TEST(TrustAnchors, EncryptedPemWithHeaderLines) {
  std::string key;
  if (FILE* p = ::popen("openssl genrsa -traditional -aes128 -passout pass:ravo-test 512 2>/dev/null", "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) key.append(buf, n);
    ::pclose(p);
  }
  if (key.find("Proc-Type: 4,ENCRYPTED\n") == std::string::npos) GTEST_SKIP() << "openssl missing";
  const size_t b = key.find("-----\n") + 6, e = key.find("-----END");
  std::string body;
  for (char c : key.substr(b, e - b))
    if (c != '\n' && c != ' ') body += c;
  const std::string want = "trust-anchor:pem/rsa-private-key=" + anchorDigest(body);

  std::string cLiteral = "static const char *k =\n", jsLiteral = "const k = \"";
  size_t pos = 0;
  for (size_t nl; (nl = key.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    cLiteral += "  \"" + key.substr(pos, nl - pos) + "\\n\"\n";
    jsLiteral += key.substr(pos, nl - pos) + "\\n";
  }
  cLiteral += ";\n";
  jsLiteral += "\";\n";
  const std::string crlf = [&] {
    std::string out;
    for (char c : key) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }();
  struct Row {
    std::string path, text;
  } rows[] = {{"config/server.key", key}, {"config/server.key", crlf}, {"src/tls.c", cLiteral}, {"src/tls.js", jsLiteral}};
  for (const auto& r : rows) {
    const auto fast = trustAnchors(r.path, r.text);
    textrules_testing::SetPlain(true);
    const auto plain = trustAnchors(r.path, r.text);
    textrules_testing::SetPlain(false);
    EXPECT_EQ(fast, plain) << r.text;
    ASSERT_EQ(fast.size(), 1u) << r.text;
    EXPECT_EQ(fast[0].rfind("trust-anchor:pem/rsa-private-key=", 0), 0u) << fast[0];
  }
  EXPECT_EQ(only(trustAnchors("config/server.key", key)), want);
  EXPECT_EQ(only(trustAnchors("config/server.key", crlf)), want);
  // A header line alone, with no base64 after it, is no block.
  EXPECT_TRUE(
      trustAnchors("config/x.key", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n-----END RSA PRIVATE KEY-----\n")
          .empty());
}

TEST(TrustAnchors, KeysOfEachKind) {
  const std::string pubkey =
      "-----BEGIN Public key-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEfakeFAKEfakeFAKEfake\n-----END PUBLIC KEY-----\n";
  const std::string ssh = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl ci@build\n";
  const std::string pin = "pins: sha256/" + std::string(43, 'A') + "=\n";
  const std::string hexUpper =
      "// verify release signatures\nconst RELEASE_PUBKEY = \"" + std::string(32, 'A') + std::string(32, 'B') + "\"\n";
  const std::string hexLower =
      "// verify release signatures\nconst RELEASE_PUBKEY = \"" + std::string(32, 'a') + std::string(32, 'b') + "\"\n";
  const std::string constKey =
      "// signature check\nconst UPDATE_KEY = \"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\"\n";

  auto t = trustAnchors("src/update.go", pubkey + ssh + pin + hexUpper + constKey);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].rfind("trust-anchor:const/UPDATE_KEY=", 0), 0u) << t[0];
  EXPECT_EQ(t[1].rfind("trust-anchor:hex/RELEASE_PUBKEY=", 0), 0u) << t[1];
  EXPECT_EQ(t[2].rfind("trust-anchor:pem/public-key=", 0), 0u) << t[2];
  EXPECT_EQ(t[3].rfind("trust-anchor:pin=", 0), 0u) << t[3];
  EXPECT_EQ(t[4].rfind("trust-anchor:ssh/ssh-ed25519=", 0), 0u) << t[4];
  // Hex digits in either case give one digest; the key material never
  // stands in a token.
  EXPECT_EQ(trustAnchors("src/update.go", hexUpper), trustAnchors("src/update.go", hexLower));
  for (const auto& tok : t) EXPECT_EQ(tok.find("AAAAC3Nza"), std::string::npos) << tok;
  EXPECT_EQ(anchorDigest("abc"), Sha256Hex("abc").substr(0, 16));
  // Constants are read only where the file (or its path) is about keys.
  const std::string bare = "const SESSION_KEY = \"" + std::string(64, 'a') + "\"\n";
  EXPECT_TRUE(trustAnchors("src/config.go", bare).empty());
  EXPECT_EQ(trustAnchors("src/verify/config.go", bare).size(), 1u);
}

TEST(TrustAnchors, ExemptPaths) {
  struct Case {
    const char* path;
    bool exempt;
  } cases[] = {
      {"src/vendor/x/ca.pem", true},   {"lib/cacert.pem", true},       {"crypto/testvectors.c", true},
      {"app.spec.js", true},           {"pkg/x_test.go", true},        {"etc/ssl/certs/ca-certificates.crt", true},
      {"a\\Tests\\keys.pem", true},    {"src/Fixtures/k.pem", true},   {"crypto/aes_kat.c", true},
      {"test/keys.pem", false},        {"config/ca.pem", false},       {"src/update.go", false},
      {"latest/x.pem", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustExempt(c.path), c.exempt) << c.path;
  EXPECT_TRUE(trustAnchors("lib/cacert.pem", kCertA).empty());
  EXPECT_FALSE(trustAnchors("test/keys.pem", kCertA).empty());
}

TEST(TrustAnchors, ACertificateBundleIsANegativeForTheOtherRules) {
  // A bundle is exempt here, and holds nothing the other rules read.
  const std::string bundle = "# Mozilla roots\n" + kCertA + "\n# next\n" + kCertB;
  EXPECT_TRUE(gapCaps("etc/ssl/certs/ca-certificates.crt", bundle).empty());
  auto own = gapCaps("config/roots.pem", bundle);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].rfind("trust-anchor:pem/certificate=", 0), 0u);
}

TEST(TrustAnchors, SplitAnchor) {
  auto s = splitAnchor("trust-anchor:const/A=B=0123456789abcdef");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "const/A=B");
  EXPECT_EQ(s->second, "0123456789abcdef");
  EXPECT_FALSE(splitAnchor("trust-anchor:pin"));
  EXPECT_FALSE(splitAnchor("pin=0123"));
}

}  // namespace
}  // namespace ravo::detect
