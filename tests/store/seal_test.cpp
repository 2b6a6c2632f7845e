/*
 * Checks seals, the small JSON receipts that tie a release to its inputs, its output and the seal
 * before it. Helpers build short inventories and chains, and tests then change one thing and
 * compare the exact findings. Changing a field without recomputing the id tests the id check;
 * recomputing it afterwards lets the edit through to the link and height checks. Slow, simple
 * digests serve as the reference for the real ones on large generated inventories. The last tests
 * write ledgers and pack archives in a temporary folder, which needs the zip, tar and gzip
 * commands.
 */
#include "store/seal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "compare/reconcile.h"
#include "testutil/tempdir.h"
#include "util/hash.h"

namespace ravo::store {

using namespace ravo::inv;

using namespace ravo::compare;

namespace {

namespace fs = std::filesystem;

// A temporary folder that can also run a shell line inside itself.
class SealDir : public testutil::TempDir {
 public:
  // Returns void because ASSERT needs that. A failed command ends this function alone; the calling
  // test carries on with the failure recorded.
  void run(const std::string& cmd) const {
    ASSERT_EQ(std::system(("cd " + path() + " && " + cmd).c_str()), 0) << cmd;
  }
};

// Builds an inventory from path and hash pairs. The hashes may be short made-up words, as the
// digests treat them as plain text.
Inventory invOf(std::vector<std::pair<std::string, std::string>> files) {
  Inventory inv;
  inv.Step = "ravo";
  for (auto& [p, h] : files) {
    Entry e;
    e.Path = p;
    e.SHA256 = h;
    inv.Entries.push_back(e);
  }
  return inv;
}

// Makes n linked seals, each with the inventory before it as its only cause. File "a" differs in
// every release and "b" stays the same, so outputs differ: v1 holds "h1" and "shared", v2 holds
// "h2" and "shared". The first seal has no cause and no predecessor.
std::vector<Seal> chainOf(int n) {
  std::vector<Seal> out;
  Inventory prev;
  for (int i = 1; i <= n; ++i) {
    Inventory cur = invOf({{"a", "h" + std::to_string(i)}, {"b", "shared"}});
    std::vector<const Inventory*> causes;
    if (i > 1) causes.push_back(&prev);
    // The new seal is complete before push_back can move the vector's storage, so the pointer to
    // the last seal is still good while it is read.
    out.push_back(NewSeal("v" + std::to_string(i), cur, causes, out.empty() ? nullptr : &out.back()));
    // Must come after the seal is made, because causes points at prev.
    prev = cur;
  }
  return out;
}

// Turns findings into "path | hash | reason" lines. Findings about seals use the same two fields
// differently: the path holds the release name, and the hash holds an id or a digest.
std::vector<std::string> reasons(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Entry.Path + " | " + f.Entry.SHA256.str() + " | " + f.Reason);
  return out;
}

TEST(Seal, DigestCountsEachContentOnceAndSkipsTheShippedSeal) {
  Inventory a = invOf({{"x", "1"}, {"y", "2"}, {".ravo/seal.json", "s"}});
  Inventory b = invOf({{"z", "2"}, {"rel/.ravo/seal.json", "t"}, {"notravo/seal.json", "3"}});
  // The inventories are taken as one set of contents: a brings 1 and 2, b brings 2 and 3, and both
  // shipped seals are left out. "notravo/seal.json" is an ordinary file and counts. The distinct
  // values are sorted, and each is followed by a new line.
  EXPECT_EQ(Digest({&a, &b}), Sha256Hex("1\n2\n3\n"));
  // Writing the seal into the release leaves the output digest unchanged.
  Inventory plain = invOf({{"x", "1"}, {"y", "2"}});
  EXPECT_EQ(Digest(a), Digest(plain));
  EXPECT_EQ(Digest(std::vector<const Inventory*>{}), Sha256Hex(""));
}

// Fixes the exact text behind the digest, since any change to it would make every stored record
// digest stop matching.
TEST(Seal, RecordDigestLines) {
  Inventory inv;
  Entry e;
  e.Path = "bin/run";
  e.Archive = "pkg.tar";
  e.SHA256 = "ab";
  e.Mode = 5;
  e.Link = "../x";
  e.Sealed = "encrypted";
  e.Size = 42;
  e.Caps = {"exec", "fetch"};
  e.Dests = {"a.example", "b.example"};
  // Given out of order on purpose: the line must list counts by name, "exec=2,fetch=3".
  e.Counts = {{"fetch", 3}, {"exec", 2}};
  e.Container = true;
  inv.Entries.push_back(e);
  // Added second but expected first, because the finished lines are sorted. With its empty fields
  // it also shows that each separator stays in place.
  Entry f;
  f.Path = "a";
  inv.Entries.push_back(f);
  // Of the folder stamp, only the path and the first number reach the line; 99 and the mode do
  // not.
  inv.Dirs.push_back(DirStamp{"bin", 1700000000123456789, 99, 0755});
  inv.JournalID = 7;
  inv.JournalNext = 900;
  std::string want = Sha256Hex(
      "a|||0|||0||||false\n"
      "bin/run|pkg.tar|ab|5|../x|encrypted|42|exec,fetch|a.example,b.example|exec=2,fetch=3|true\n"
      "dir|bin|1700000000123456789\n"
      "usn|7|900\n");
  EXPECT_EQ(RecordDigest(&inv), want);
  EXPECT_EQ(RecordDigest(nullptr), "");
  EXPECT_EQ(countLine({}), "");
}

TEST(Seal, RecordDigestSeesOnlyItsFields) {
  struct Case {
    const char* name;
    std::function<void(Inventory&)> change;
    // Whether the edit must change the digest. The false rows matter as much: a field that slipped
    // into the digest would make untouched records look edited.
    bool counts;
  };
  // The last row changes JournalNext while JournalID is still 0. The journal line is written only
  // for a nonzero id, so the digest stays the same.
  const Case cases[] = {
      {"mode", [](Inventory& i) { i.Entries[0].Mode = 1; }, true},
      {"sealed note", [](Inventory& i) { i.Entries[0].Sealed = "x"; }, true},
      {"powers", [](Inventory& i) { i.Entries[0].Caps = {"exec"}; }, true},
      {"counts", [](Inventory& i) { i.Entries[0].Counts["exec"] = 1; }, true},
      {"container", [](Inventory& i) { i.Entries[0].Container = true; }, true},
      {"folder time", [](Inventory& i) { i.Dirs[0].When = 5; }, true},
      {"journal", [](Inventory& i) { i.JournalID = 1; }, true},
      {"folder change time", [](Inventory& i) { i.Dirs[0].Changed = 5; }, false},
      {"folder mode", [](Inventory& i) { i.Dirs[0].Mode = 0700; }, false},
      {"text flag", [](Inventory& i) { i.Entries[0].Text = true; }, false},
      {"format", [](Inventory& i) { i.Entries[0].Format = "elf"; }, false},
      {"note", [](Inventory& i) { i.Entries[0].Note = "n"; }, false},
      {"signed", [](Inventory& i) { i.Entries[0].Signed = true; }, false},
      {"journal position alone", [](Inventory& i) { i.JournalNext = 3; }, false},
  };
  // One entry and one folder are needed, because the edits reach for element 0 of each list.
  Inventory base = invOf({{"a", "1"}});
  base.Dirs.push_back(DirStamp{"d", 1, 2, 0755});
  for (const Case& c : cases) {
    Inventory changed = base;
    c.change(changed);
    EXPECT_EQ(RecordDigest(&changed) != RecordDigest(&base), c.counts) << c.name;
  }
}

// The digests as first defined, one string per line and an ordered set: the
// reference the faster forms must match byte for byte.
std::string referenceLines(std::vector<std::string> lines) {
  // std::string compares bytes as unsigned, so 0xff sorts after every ASCII letter. A faster sort
  // has to keep that order.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return Sha256Hex(all);
}

std::string referenceRecordDigest(const Inventory& inv) {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
  };
  std::vector<std::string> lines;
  for (const Entry& e : inv.Entries) {
    lines.push_back(e.Path + "|" + e.Archive + "|" + e.SHA256.str() + "|" + std::to_string(e.Mode) + "|" + e.Link + "|" +
                    e.Sealed + "|" + std::to_string(e.Size) + "|" + join(e.Caps) + "|" + join(e.Dests) + "|" +
                    countLine(e.Counts.toMap()) + "|" + (e.Container ? "true" : "false"));
  }
  for (const DirStamp& d : inv.Dirs) lines.push_back("dir|" + d.Path + "|" + std::to_string(d.When));
  // An id of 0 means no journal, so no line is added.
  if (inv.JournalID != 0) lines.push_back("usn|" + std::to_string(inv.JournalID) + "|" + std::to_string(inv.JournalNext));
  return referenceLines(std::move(lines));
}

// Works on contents alone: paths serve only to leave out shipped seals, and the set drops repeats
// across all inventories. Its values are already in order, so the sort in referenceLines changes
// nothing.
std::string referenceDigest(const std::vector<const Inventory*>& invs) {
  std::set<std::string> values;
  for (const Inventory* inv : invs)
    for (const Entry& e : inv->Entries)
      if (!isSeal(e.Path)) values.insert(e.SHA256);
  return referenceLines(std::vector<std::string>(values.begin(), values.end()));
}

// Enough entries that the lines are built and sorted in several parts, with
// repeated contents, paths that differ only after a "|" or a new line, bytes
// above 0x7f and negative numbers, so the order of lines is put to the test.
Inventory manyEntries(uint32_t seed, size_t n) {
  // The standard fixes the number sequence of this generator for a given seed, so a failing size
  // can be run again with the same entries.
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {"a", "a|", "a\n", "\xc3\xa9", "\xff", "b", "/", "|", ".ravo/seal.json", ""};
  const std::vector<std::string> caps = {"exec", "fetch", "url", "persist"};
  Inventory inv;
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    for (int k = 0; k < 4; ++k) e.Path += pieces[rng() % pieces.size()];
    if (rng() % 3 == 0) e.Archive = pieces[rng() % pieces.size()];
    // Draws from about half as many contents as there are entries, which forces repeats: 40000
    // entries share at most 20001 values. The + 1 keeps the divisor above zero when n is 1.
    e.SHA256 = Sha256Hex(std::to_string(rng() % (n / 2 + 1)));
    if (rng() % 50 == 0) e.SHA256 = "";
    // The cast comes before the subtraction because the generator's numbers are unsigned and would
    // wrap. Sizes run from -10 to 1989.
    e.Size = static_cast<int64_t>(rng() % 2000) - 10;
    e.Mode = rng() % 8;
    if (rng() % 4 == 0) e.Caps = {caps[rng() % caps.size()], caps[rng() % caps.size()]};
    if (rng() % 7 == 0) e.Dests = {"x.example", pieces[rng() % pieces.size()]};
    if (rng() % 5 == 0) e.Counts = {{caps[rng() % caps.size()], rng() % 9}, {"exec", -1}};
    if (rng() % 9 == 0) e.Link = "../" + pieces[rng() % pieces.size()];
    if (rng() % 11 == 0) e.Sealed = "encrypted";
    e.Container = rng() % 6 == 0;
    inv.Entries.push_back(std::move(e));
  }
  for (size_t i = 0; i < n / 4; ++i)
    inv.Dirs.push_back(DirStamp{pieces[rng() % pieces.size()] + "d", static_cast<int64_t>(rng()) - 5, 0, 0});
  return inv;
}

TEST(Seal, DigestsMatchTheirFirstDefinition) {
  // The largest is made and hashed in more than one group of lines.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{40000}, size_t{100000}}) {
    // The two inventories differ, yet both hash small decimal numbers, so they have contents in
    // common and the combined digest must drop repeats across inventories as well as within one.
    Inventory a = manyEntries(static_cast<uint32_t>(n), n);
    Inventory b = manyEntries(static_cast<uint32_t>(n + 1), n / 2);
    b.JournalID = 12;
    // The largest unsigned 64-bit value; printed as a signed number it would come out as -1 and
    // the digests would differ.
    b.JournalNext = 18446744073709551615u;
    EXPECT_EQ(RecordDigest(&a), referenceRecordDigest(a)) << n;
    EXPECT_EQ(RecordDigest(&b), referenceRecordDigest(b)) << n;
    EXPECT_EQ(Digest(a), referenceDigest({&a})) << n;
    EXPECT_EQ(Digest({&a, &b}), referenceDigest({&a, &b})) << n;
  }
}

TEST(Seal, IdCoversEveryFieldWithNulSeparators) {
  Seal s{"rel", "in", "out", 3, "", 1, "", ""};
  // The length is given because the text contains NULs: "rel", "in" and "out" with one each make
  // 11 bytes, and the empty previous id and record add one each, 13 in all. The "3" is a separate
  // literal, since "\03" would be read as a single character.
  EXPECT_EQ(s.computeID(), Sha256Hex(std::string("rel\0in\0out\0\0\0", 13) + "3|1"));
  // Each edit must give a new id. In the last one, "rel" + "in" and "re" + "lin" join to the same
  // letters, so only the separator tells them apart.
  const std::function<void(Seal&)> edits[] = {
      [](Seal& x) { x.Release = "rel2"; }, [](Seal& x) { x.Inputs = "i"; },  [](Seal& x) { x.Output = "o"; },
      [](Seal& x) { x.Prev = "p"; },       [](Seal& x) { x.Record = "r"; }, [](Seal& x) { x.Files = 4; },
      [](Seal& x) { x.Height = 2; },
      // Moving text between neighbouring fields must not keep the id.
      [](Seal& x) { x.Release = "re"; x.Inputs = "lin"; },
  };
  for (const auto& edit : edits) {
    Seal t = s;
    edit(t);
    EXPECT_NE(t.computeID(), s.computeID());
  }
}

TEST(Seal, NewSealChainsOnThePrevious) {
  auto chain = chainOf(2);
  EXPECT_EQ(chain[0].Height, 1);
  EXPECT_EQ(chain[0].Prev, "");
  EXPECT_EQ(chain[0].Inputs, Sha256Hex(""));
  EXPECT_EQ(chain[1].Height, 2);
  EXPECT_EQ(chain[1].Prev, chain[0].ID);
  // Counts the entries of the sealed inventory, here "a" and "b".
  EXPECT_EQ(chain[1].Files, 2);
  EXPECT_EQ(chain[1].ID, chain[1].computeID());
  EXPECT_TRUE(VerifyChain(chain).empty());
  EXPECT_TRUE(CheckLedger(chain).empty());
}

TEST(Seal, ChainFindingsNameTheEditedSealOrBrokenLink) {
  {
    auto chain = chainOf(3);
    // The stored id is left alone, so it no longer fits the contents. The link from v3 compares
    // with that stored id and still holds, which is why there is just one finding.
    chain[1].Files = 99;  // an edited seal
    EXPECT_EQ(reasons(VerifyChain(chain)),
              std::vector<std::string>{"v2 | " + chain[1].ID +
                                       " | seal contents do not match its own id, someone edited this receipt"});
  }
  {
    auto chain = chainOf(3);
    chain[2].Record = std::string(64, 'e');  // an edited record digest
    EXPECT_EQ(VerifyChain(chain).size(), 1u);
    EXPECT_EQ(VerifyChain(chain)[0].Entry.Path, "v3");
  }
  {
    auto chain = chainOf(3);
    chain[2].Prev = std::string(64, '0');  // a link to something else, id recomputed
    // With a fresh id the seal agrees with itself, leaving the broken link as the only thing to
    // report.
    chain[2].ID = chain[2].computeID();
    EXPECT_EQ(reasons(CheckLedger(chain)),
              std::vector<std::string>{"v3 | " + std::string(64, '0') + " | does not point at v2, the chain breaks here"});
  }
}

// The number missing is the newest height less the seals present: 5 - 3 = 2, and 4 - 3 = 1 with
// the singular wording.
TEST(Seal, LedgerCountsMissingSeals) {
  struct Case {
    int64_t newestHeight;
    std::string want;
  };
  const Case cases[] = {
      {5, "this ledger holds 3 seals, but the newest claims to be number 5, so 2 seals are missing"},
      {4, "this ledger holds 3 seals, but the newest claims to be number 4, so 1 seal is missing"},
  };
  for (const Case& c : cases) {
    auto chain = chainOf(3);
    chain[2].Height = c.newestHeight;
    // Without this the edited height would be reported as an id mismatch too.
    chain[2].ID = chain[2].computeID();
    auto got = CheckLedger(chain);
    ASSERT_EQ(got.size(), 1u);  // only the missing-seals finding
    EXPECT_EQ(got[0].Reason, c.want);
    EXPECT_EQ(got[0].Entry.Path, "v3");
  }
  // A seal taken out of the middle leaves a gap that is named.
  auto chain = chainOf(3);
  // The first and third seals remain. The third still points at the removed one, but the gap in
  // heights already explains that, so one finding is expected and not a broken link besides.
  chain.erase(chain.begin() + 1);
  ASSERT_EQ(CheckLedger(chain).size(), 1u);
  EXPECT_EQ(CheckLedger(chain)[0].Reason,
            "this ledger holds 2 seals, but the newest claims to be number 3, so 1 seal is missing");
  EXPECT_TRUE(CheckLedger({}).empty());
}

// Reports only a changed output with equal inputs, the sign of a build that cannot be repeated.
// Once the inputs differ, a new output is to be expected.
TEST(Seal, CompareSeals) {
  Seal a{"r", "in", "out", 1, "", 1, "", ""};
  Seal sameOut = a, otherOut = a, otherIn = a;
  otherOut.Output = "out2";
  otherIn.Inputs = "in2";
  otherIn.Output = "out2";
  EXPECT_TRUE(CompareSeals(a, sameOut).empty());
  EXPECT_TRUE(CompareSeals(a, otherIn).empty());
  EXPECT_EQ(reasons(CompareSeals(a, otherOut)),
            std::vector<std::string>{"<build output> | out2 | the output changed while every input stayed the same"});
}

TEST(Seal, Audit) {
  auto chain = chainOf(2);
  Inventory v2 = invOf({{"a", "h2"}, {"b", "shared"}});
  // With an empty ledger the seal is judged by itself; its height of 2 is not taken as a missing
  // seal.
  EXPECT_TRUE(Audit(v2, chain[1], {}).empty());
  // The shipped seal already in the ledger is not added a second time.
  EXPECT_TRUE(Audit(v2, chain[1], chain).empty());
  // Appended to a ledger that lacks it, it extends the chain.
  EXPECT_TRUE(Audit(v2, chain[1], {chain[0]}).empty());

  Inventory tampered = invOf({{"a", "evil"}, {"b", "shared"}});
  Seal edited = chain[1];
  // The id is not recomputed, so two separate checks fail, the arrived files against the output
  // and the seal against its id, and both are reported in that order.
  edited.Files = 7;
  auto got = Audit(tampered, edited, {});
  EXPECT_EQ(reasons(got), (std::vector<std::string>{
                              "v2 | " + Digest(tampered) + " | the files that arrived do not match the seal shipped with them",
                              "v2 | " + edited.ID + " | the shipped seal does not match its own id"}));
}

// The files are named c, a, b for heights 1, 2, 3. Loading by file name would give v2, v3, v1, so
// getting the chain back proves that height sets the order.
TEST(Seal, FileRoundTripAndLedger) {
  SealDir d;
  auto chain = chainOf(3);
  // Emptied so that the text below shows both optional fields left out; the id covers the record
  // digest and has to follow.
  chain[0].Record.clear();
  chain[0].ID = chain[0].computeID();
  fs::create_directories(d.path("ledger"));
  ASSERT_TRUE(WriteSeal(chain[0], d.path("ledger/c.json")));
  ASSERT_TRUE(WriteSeal(chain[1], d.path("ledger/a.json")));
  ASSERT_TRUE(WriteSeal(chain[2], d.path("ledger/b.json")));
  d.write("ledger/notes.txt", "ignored");
  // A folder whose name ends in ".json" must be passed over, not opened as a seal.
  fs::create_directories(d.path("ledger/dir.json"));
  std::string text;
  {
    std::ifstream in(d.path("ledger/c.json"));
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // prev and record are left out when empty; two-space indent, final newline.
  EXPECT_EQ(text, "{\n  \"release\": \"v1\",\n  \"inputs\": \"" + chain[0].Inputs + "\",\n  \"output\": \"" +
                      chain[0].Output + "\",\n  \"files\": 2,\n  \"height\": 1,\n  \"id\": \"" + chain[0].ID + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(d.path("ledger/c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto ledger = LoadLedger(d.path("ledger"));
  ASSERT_TRUE(ledger) << ledger.error().what();
  EXPECT_EQ(*ledger, chain);

  // Equal heights come back in file-name order, whatever the listing order.
  Seal twin = chain[1];
  twin.Release = "v2-twin";
  ASSERT_TRUE(WriteSeal(twin, d.path("ledger/0.json")));
  ledger = LoadLedger(d.path("ledger"));
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 4u);
  EXPECT_EQ((*ledger)[1].Release, "v2-twin");
  EXPECT_EQ((*ledger)[2].Release, "v2");

  // A record folder's own seals are never read through a link.
  fs::create_symlink(d.path("ledger/a.json"), d.path("ledger/link.json"));
  EXPECT_TRUE(LoadLedger(d.path("ledger")));
  // With links refused, one link makes the whole load fail instead of being skipped.
  EXPECT_FALSE(LoadLedger(d.path("ledger"), false));
  fs::remove(d.path("ledger/link.json"));

  // A folder that does not exist is an empty ledger, not an error, so a first release needs no
  // setup.
  EXPECT_TRUE(LoadLedger(d.path("none")));
  EXPECT_TRUE(LoadLedger(d.path("none"))->empty());
  // Comes last because one unreadable seal fails the whole load. The error starts with the path of
  // the file at fault.
  d.write("ledger/bad.json", "{\"height\": \"two\"}");
  auto bad = LoadLedger(d.path("ledger"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind(d.path("ledger/bad.json") + ": ", 0), 0u) << bad.error().what();
}

// EmbeddedSeal has three outcomes: an error, a success without a seal, and a success with one.
// Files that are not what their name says, or of a kind it does not read, fall under the second; a
// missing path is an error.
TEST(Seal, EmbeddedSealInFoldersAndArchives) {
  SealDir d;
  auto chain = chainOf(1);
  std::string seal = EncodeSeal(chain[0]);
  d.write("rel/.ravo/seal.json", seal);
  d.write("rel/a.txt", "a");
  // A "seal.json" outside a ".ravo" folder is not a shipped seal, either in a folder or in a zip.
  d.write("top/seal.json", seal);
  d.run("zip -qr nested.zip rel && cd top && zip -q ../top.zip seal.json");
  // Puts 5000 bytes ahead of the seal, ten tar blocks of 512, so the reader has to step over
  // another file's data to reach it.
  d.write("t/a.txt", std::string(5000, 'x'));
  d.write("t/.ravo/seal.json", seal);
  d.run("cd t && tar -cf ../later.tar a.txt .ravo/seal.json && cd .. && gzip -c later.tar > later.tgz");
  d.write("notgz.tgz", "plain text, not gzip");
  d.write("odd.tar.bz2", "whatever");
  // Blanks before a value are legal JSON, so what makes this seal unreadable is its size, 2097152
  // bytes of padding.
  d.write("big/.ravo/seal.json", std::string(2 << 20, ' ') + seal);
  d.run("cd big && tar -czf ../big.tar.gz .ravo/seal.json");

  struct Case {
    std::string path;
    bool found;
  };
  const Case cases[] = {
      {"rel", true},       {"nested.zip", true},  {"top.zip", false}, {"later.tar", true},
      {"later.tgz", true}, {"notgz.tgz", false}, {"odd.tar.bz2", false}, {"top", false},
  };
  for (const Case& c : cases) {
    auto got = EmbeddedSeal(d.path(c.path));
    ASSERT_TRUE(got) << c.path << ": " << got.error().what();
    ASSERT_EQ(got->has_value(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(**got, chain[0]) << c.path;
    }
  }
  auto big = EmbeddedSeal(d.path("big.tar.gz"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what().rfind("the seal inside " + d.path("big.tar.gz") + " is not readable: ", 0), 0u)
      << big.error().what();
  EXPECT_FALSE(EmbeddedSeal(d.path("missing")));
}

// The path must end in exactly ".ravo/seal.json", at the start or after a slash.
// "x.ravo/seal.json" has the right ending as text but names another folder.
TEST(Seal, IsSeal) {
  EXPECT_TRUE(isSeal(".ravo/seal.json"));
  EXPECT_TRUE(isSeal("release/.ravo/seal.json"));
  EXPECT_FALSE(isSeal("x.ravo/seal.json"));
  EXPECT_FALSE(isSeal(".ravo/seal.json/"));
  EXPECT_FALSE(isSeal("seal.json"));
}

}  // namespace
}  // namespace ravo::store
