// Team records, join tokens, their files and the join proof.
#include <sys/stat.h>

#include "fleet/crypto.h"
#include "fleet/team.h"
#include "fleettest.h"

namespace ravo::fleet {
namespace {

// Supplies home_, dir_ and path() to the tests that save, damage and reload key, team and token
// files. The Tokens tests only parse strings or compute proofs, so they do without it.
class TeamTest : public testenv::FleetTest {};

TEST_F(TeamTest, NewTeamNamesAndIdentifiesItsKey) {
  // A name made only of blanks is trimmed to nothing and replaced by "fleet"; a real name such as
  // " Ops " only loses its outer spaces.
  auto t = NewTeam("  \t ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name, "fleet");
  EXPECT_EQ(t->id.size(), 16u);
  // The id is recomputed here from the decoded public key, so it must depend on that key and not
  // on the name.
  EXPECT_EQ(t->id, fingerprint(*UnB64Std(t->pub)));
  // Padded base64 turns every 3 bytes into 4 characters, so a 32-byte public key takes 44 and a
  // 64-byte private key takes 88.
  EXPECT_EQ(t->pub.size(), 44u);
  EXPECT_EQ(t->priv.size(), 88u);
  // The private key ends with its own public key: the bytes from offset 32 on must equal what
  // Public() hands out.
  EXPECT_EQ(t->privateKey()->substr(32), *t->Public().publicKey());
  EXPECT_EQ(NewTeam(" Ops ")->name, "Ops");
}

TEST_F(TeamTest, KeyFilesAreSavedPrivatelyAndLoaded) {
  // This has to run before SaveTeam, while the home holds no key. A missing file gives its own
  // error, which the damaged files below must not give.
  EXPECT_TRUE(Is(LoadTeam().error(), ErrNoTeamKey()));
  // The half second shows that fractions of a second survive saving and loading.
  testenv::setClock("2026-03-01T10:00:00.5Z");
  auto t = TeamFromSeed(std::string(32, '\x01'), "Ops", testenv::fixedNow());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(SaveTeam(*t).ok());
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.ravo/team.json").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so the
  // comparison is exact: the owner alone may read or write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_ + "/.ravo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto back = LoadTeam();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->priv, t->priv);
  EXPECT_EQ(FormatRFC3339Nano(back->made), "2026-03-01T10:00:00.5Z");

  struct {
    const char* text;
    // Matched as a prefix, because the parser's own detail may follow it.
    const char* error;
  } bad[] = {
      {"{\"id\":\"x\",\"pub\":\"y\"}", "the team key file holds no key"},
      {"not json", "the team key file is not readable: "},
      {"{\"id\":5}", "the team key file is not readable: "},
  };
  for (const auto& b : bad) {
    dir_.write("home/.ravo/team.json", b.text);
    auto r = LoadTeam();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what().rfind(b.error, 0), 0u) << r.error().what();
    EXPECT_FALSE(Is(r.error(), ErrNoTeamKey()));
  }
}

TEST_F(TeamTest, PublishedTeamMustMatchItsKey) {
  auto t = TeamFromSeed(std::string(32, '\x02'), "Ops", *ParseRFC3339("2026-03-01T10:00:00Z"));
  const std::string r = path("r");
  // Read before anything is published, so the error has to name the folder and the command that
  // fills it.
  auto missing = ReadTeamPublic(r);
  EXPECT_EQ(missing.error().what(), r + "/fleet holds no fleet. Run 'ravo team init' and point it here");
  ASSERT_TRUE(PublishTeam(r, *t).ok());
  // Compared byte for byte, which fixes the field order, the indentation and the final newline,
  // and shows that no private key is published.
  EXPECT_EQ(testutil::readFile(r + "/fleet/team.json"),
            "{\n  \"id\": \"" + t->id + "\",\n  \"name\": \"Ops\",\n  \"pub\": \"" + t->pub +
                "\",\n  \"made\": \"2026-03-01T10:00:00Z\"\n}\n");
  auto back = ReadTeamPublic(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, t->id);
  // Another team's key under this id.
  auto other = TeamFromSeed(std::string(32, '\x03'), "Ops", t->made);
  // The copy keeps the first team's id but carries a key grown from another seed. PublishTeam
  // writes it without complaint; the mismatch is found on reading.
  Team forged = *t;
  forged.pub = other->pub;
  ASSERT_TRUE(PublishTeam(r, forged).ok());
  EXPECT_EQ(ReadTeamPublic(r).error().what(), "the fleet's team file does not match its key");
  // This is valid JSON but not an object, so it fails as unreadable and not as a mismatch.
  dir_.write("r/fleet/team.json", "[1]");
  EXPECT_EQ(ReadTeamPublic(r).error().what().rfind("the fleet's team file is not readable: ", 0), 0u);
  // 31 bytes decode well but are one short, while "!!!" below does not decode at all; the two
  // cases give different errors.
  TeamPublic shortKey{"x", "n", B64Std(std::string(31, 'k')), {}};
  EXPECT_EQ(shortKey.publicKey().error().what(), "the team key is the wrong length");
  shortKey.pub = "!!!";
  EXPECT_EQ(shortKey.publicKey().error().what().rfind("the team key is not readable: ", 0), 0u);
}

// Outer white space goes first, then the first dot divides id from secret, so a secret may hold
// dots itself. Both halves must be non-empty.
TEST(Tokens, ParseTokenSplitsAtTheFirstDot) {
  auto t = ParseToken("  \n a1b2.sec.ret \n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->id, "a1b2");
  EXPECT_EQ(t->secret, "sec.ret");
  for (const char* bad : {"", "nodot", ".secret", "id.", "  .  "})
    EXPECT_EQ(ParseToken(bad).error().what(), "that join token is not in the right shape") << bad;
}

TEST(Tokens, CheckJoinTable) {
  const Time made = *ParseRFC3339("2026-03-01T00:00:00Z");
  const Time expires = *ParseRFC3339("2026-03-31T00:00:00Z");
  Token tok{"a1b2c3d4e5f6", B64RawURL(std::string(32, 's')), false, expires, made, ""};
  Token other{"ffffffffffff", B64RawURL(std::string(32, 'o')), false, expires, made, ""};
  // Shares tok's id but has another secret and no expiry. Placed after tok in a list it must be
  // ignored: if it decided, the proof made with tok's secret would fail.
  Token sameIDLater{"a1b2c3d4e5f6", B64RawURL(std::string(32, 'x')), false, {}, made, ""};
  const std::string key = B64Std(std::string(32, 'k'));
  // The proof covers the token's secret, the machine id and the machine's key, so the cases below
  // change one of them at a time and expect a refusal.
  const std::string proof = joinProof(tok.id, tok.secret, "web-01", key);
  const Time inside = *ParseRFC3339("2026-03-10T00:00:00Z");
  const Time late = *ParseRFC3339("2026-04-01T00:00:00Z");
  struct {
    const char* name;
    std::string proof, id, key;
    std::vector<Token> tokens;
    // Expiry is judged at this moment, which the caller passes in. With an expiry of 31 March, 10
    // March passes and 1 April does not.
    Time when;
    bool want;
  } cases[] = {
      {"matches", proof, "web-01", key, {tok}, inside, true},
      {"first of two with the id decides", proof, "web-01", key, {other, tok, sameIDLater}, inside, true},
      {"no colon", "a1b2c3d4e5f6" + proof.substr(proof.find(':') + 1), "web-01", key, {tok}, inside, false},
      {"unknown token", proof, "web-01", key, {other}, inside, false},
      {"expired at the line's time", proof, "web-01", key, {tok}, late, false},
      {"another machine id", proof, "web-02", key, {tok}, inside, false},
      {"another key", proof, "web-01", B64Std(std::string(32, 'K')), {tok}, inside, false},
      {"cut proof", proof.substr(0, proof.size() - 1), "web-01", key, {tok}, inside, false},
      {"no expiry never expires", joinProof(sameIDLater.id, sameIDLater.secret, "web-01", key), "web-01", key,
       {sameIDLater}, late, true},
  };
  for (const auto& c : cases) EXPECT_EQ(checkJoin(c.proof, c.id, c.key, c.tokens, c.when), c.want) << c.name;
  // The 12-character token id, a colon, and 43 characters, the length of 32 bytes in unpadded
  // base64url.
  EXPECT_EQ(proof.size(), 12u + 1 + 43);
  // A secret that is not base64url keys the MAC with its own bytes, alike on both sides.
  Token odd{"0123456789ab", "not*base64!", false, expires, made, ""};
  EXPECT_TRUE(checkJoin(joinProof(odd.id, odd.secret, "m", key), "m", key, {odd}, inside));
}

TEST_F(TeamTest, TokenFilesTellNoListFromAnEmptyOne) {
  auto none = LoadTokens();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A file holding null reads like no file at all: success without a list. An empty array is a
  // list with nothing in it, and an object is an error.
  dir_.write("home/.ravo/team-tokens.json", "null");
  EXPECT_FALSE(LoadTokens()->has_value());
  dir_.write("home/.ravo/team-tokens.json", "[]");
  ASSERT_TRUE(LoadTokens()->has_value());
  EXPECT_TRUE(LoadTokens()->value().empty());
  dir_.write("home/.ravo/team-tokens.json", "{}");
  EXPECT_EQ(LoadTokens().error().what().rfind("the token file is not readable: ", 0), 0u);

  testenv::setClock("2026-03-01T10:00:00Z");
  auto t = NewToken(30 * 24 * kHour, true, "  for the lab ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->id.size(), 12u);
  EXPECT_EQ(t->secret.size(), 43u);
  EXPECT_EQ(t->note, "for the lab");
  // Thirty days counted from the set clock, 1 March 10:00, end on 31 March at the same hour.
  EXPECT_EQ(FormatRFC3339Nano(t->expires), "2026-03-31T10:00:00Z");
  EXPECT_EQ(t->String(), t->id + "." + t->secret);
  ASSERT_TRUE(SaveTokens(std::vector<Token>{*t}).ok());
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.ravo/team-tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = LoadTokens();
  ASSERT_TRUE(back.ok() && back->has_value());
  ASSERT_EQ((*back)->size(), 1u);
  EXPECT_EQ((**back)[0].secret, t->secret);
  EXPECT_TRUE((**back)[0].once);
  // With false as its second argument EncodeTokens leaves the secret out, whereas the saved file
  // must keep it, as the reload above shows.
  EXPECT_EQ(EncodeTokens(*back, false).find(t->secret), std::string::npos);
}

}  // namespace
}  // namespace ravo::fleet
