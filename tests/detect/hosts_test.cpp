// Destination hosts: URLs after the nine schemes in plain and UTF-16LE text,
// IPv4 addresses, plausible names, known top-level domains, schema hosts,
// and user information that never reaches the result.
#include "detect/hosts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "detect/tlds.h"

namespace ravo::detect {

namespace {

using Hosts = std::vector<std::string>;

Hosts hostsOf(std::string_view text, bool more = false) {
  std::set<std::string> set;
  hostsIn(text, set, more);
  return sortedHosts(set);
}

std::string utf16le(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(HostsIn, UrlsInText) {
  struct Row {
    const char* name;
    std::string text;
    Hosts want;
  };
  const std::vector<Row> rows = {
      {"https", "see https://example.com/path?q=1", {"example.com"}},
      {"upper-case scheme and host", "HTTPS://API.GitHub.COM/repos", {"api.github.com"}},
      {"wss with a port", "new WebSocket('wss://stream.example.net:8443/ws')", {"stream.example.net"}},
      {"ws", "ws://10.1.2.3:9000", {"10.1.2.3"}},
      {"ftp with user and password", "ftp://user:s3cret@files.example.org:21/pub", {"files.example.org"}},
      {"token before @", "git clone https://ghp_abcDEF123@github.com/o/r.git", {"github.com"}},
      {"ssh with user and port", "ssh://git@gitlab.example.io:2222/g/r.git", {"gitlab.example.io"}},
      {"git, leading and trailing dots", "git://.mirror.example.org./r", {"mirror.example.org"}},
      {"ftps", "ftps://upload.example.co.uk/", {"upload.example.co.uk"}},
      {"sftp found once", "sftp://backup.example.com/d", {"backup.example.com"}},
      {"bare local name with port", "http://buildbox:8080/job", {}},
      {"dotted local name", "http://printer.local/status", {"printer.local"}},
      {"IPv4", "curl http://192.168.10.254:8000/x", {"192.168.10.254"}},
      {"IPv4 part over 255", "http://10.0.0.256/", {}},
      {"underscore", "https://my_host.example.com/", {}},
      {"tilde", "https://a~b.example.com/", {}},
      {"unknown top-level domain", "https://cdn.example.notatld/x.js", {}},
      {"non-ASCII top-level label", "http://пример.рф/", {"пример.рф"}},
      {"non-ASCII letters lower-cased", "https://BÜCHER.example/", {"bücher.example"}},
      {"xn-- top-level label", "http://example.xn--p1ai/", {}},
      {"schema host", "xmlns=\"http://www.w3.org/2000/svg\"", {}},
      {"below a schema host", "http://mirror.purl.org/x", {"mirror.purl.org"}},
      {"several schemes", "http://a.example.com https://b.example.net wss://c.example.org",
       {"a.example.com", "b.example.net", "c.example.org"}},
      {"no scheme", "example.com and //cdn.example.com", {}},
      {"scheme name inside a word", "xhttp://a.example.com", {"a.example.com"}},
      {"empty", "", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(hostsOf(r.text), r.want) << r.name;
}

TEST(HostsIn, Utf16leTextGivesTheSameHosts) {
  const std::string plain = "Update from https://Updates.Example.com:443/feed and ftp://u:p@10.0.0.1/";
  const Hosts want = {"10.0.0.1", "updates.example.com"};
  EXPECT_EQ(hostsOf(plain), want);
  EXPECT_EQ(hostsOf(utf16le(plain)), want);
  EXPECT_EQ(hostsOf("\x01" + utf16le(plain)), want);  // at an odd offset
  // A character that is not ASCII (non-zero high byte) ends the host.
  EXPECT_EQ(hostsOf(utf16le("http://a.example.com") + "\x41\x30"), Hosts{"a.example.com"});
}

TEST(HostsIn, LongAndCutHosts) {
  // Longer than 253 bytes: tested in its first 253 bytes.
  const std::string label(60, 'a');
  const std::string longName = label + "." + label + "." + label + "." + label + ".com";  // 247
  EXPECT_EQ(hostsOf("https://" + longName + "/"), Hosts{longName});
  const std::string tooLong = label + "." + label + "." + label + "." + label + ".abcdef.com";
  EXPECT_EQ(hostsOf("https://" + tooLong), Hosts{tooLong.substr(0, 253)});

  // User information longer than the cut is still dropped: only the host after
  // the last "@" is kept.
  const std::string secret = std::string(300, 'k') + ".name";
  EXPECT_EQ(hostsOf("https://" + secret + "@api.example.com/"), Hosts{"api.example.com"});

  // A host cut by the window's end is tested in its cut form, unless the next
  // window will see it whole.
  EXPECT_EQ(hostsOf("fetch https://github.co"), Hosts{"github.co"});
  EXPECT_EQ(hostsOf("fetch https://github.co", true), Hosts{});
  const std::string far = "https://github.co" + std::string(700, ' ') + "https://gitlab.co";
  EXPECT_EQ(hostsOf(far, true), Hosts{"github.co"});
}

TEST(HostTests, IPv4) {
  for (const char* yes : {"1.2.3.4", "001.002.003.004", "255.255.255.255", "0.0.0.0"})
    EXPECT_TRUE(isIPv4(yes)) << yes;
  for (const char* no : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4.", ".1.2.3",
                         "a.b.c.d", "1234.1.1.1", "1.2.3.-4", ""})
    EXPECT_FALSE(isIPv4(no)) << no;
}

TEST(HostTests, PlausibleHost) {
  for (const char* yes : {"example.com", "a-b.example.com", "xn--mnchen-3ya.de", "münchen.de",
                          "пример.рф", "١٢٣.com", "1.example"})
    EXPECT_TRUE(plausibleHost(yes)) << yes;
  for (const char* no : {"example", "example..com", ".example.com", "ex_ample.com", "ex ample.com",
                         "host.c0m", "example.xn--p1ai", "host.١٢٣", "\xFF.com", "EXAMPLE.com",
                         "a.b-c", "a.€"})
    EXPECT_FALSE(plausibleHost(no)) << no;
}

TEST(HostTests, KnownTopLevelDomains) {
  for (const char* tld : {"com", "org", "uk", "de", "io", "dev", "app", "aaa", "zw", "xn--p1ai",
                          "xn--fiqs8s", "local", "localhost", "internal", "home", "corp", "lan",
                          "intranet", "onion", "test", "example", "invalid"})
    EXPECT_TRUE(isTLD(tld)) << tld;
  for (const char* tld : {"exe", "dll", "txt", "json", "notatld", "", "COM"})
    EXPECT_FALSE(isTLD(tld)) << tld;

  EXPECT_TRUE(knownTLD("a.example.com"));
  EXPECT_TRUE(knownTLD("a.ελ"));  // a byte of 0x80 or more: no lookup
  EXPECT_FALSE(knownTLD("a.example.com."));
  EXPECT_FALSE(knownTLD("localhost"));
  EXPECT_FALSE(knownTLD("a.b.txt"));
}

TEST(HostTests, AcceptHost) {
  EXPECT_EQ(acceptHost(":..Host.Example.COM.-"), "host.example.com");
  EXPECT_EQ(acceptHost("alice:pw@db.example.com:5432"), "db.example.com");
  EXPECT_EQ(acceptHost("a@b@c.example.com"), "c.example.com");
  EXPECT_EQ(acceptHost("x.co"), "x.co");
  EXPECT_EQ(acceptHost("a.b"), "");  // shorter than 4 bytes
  EXPECT_EQ(acceptHost("schemas.microsoft.com"), "");
  EXPECT_EQ(acceptHost("alice.smith@"), "");  // nothing after the user part
}

TEST(SortedHosts, SortsAndIsEmptyForNothing) {
  EXPECT_TRUE(sortedHosts(std::set<std::string>{}).empty());
  EXPECT_EQ(sortedHosts(std::vector<std::string>{"b.example.com", "a.example.com", "b.example.com"}),
            (Hosts{"a.example.com", "b.example.com"}));
}

}  // namespace
}  // namespace ravo::detect
