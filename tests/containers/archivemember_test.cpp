// One member read out of zip and tar files made by zip, tar and gzip: which
// member answers, the cut at the limit, and what a damaged archive or a
// member that cannot be read gives.
#include "containers/archivemember.h"

#include <string>
#include <vector>

#include "formats/fixture.h"

namespace ravo::containers {

namespace {

using namespace testfx;

bool wanted(std::string_view name) { return name == "want" || name.ends_with("/want"); }

// Bytes that do not repeat, so a cut in the wrong place shows.
std::string noise(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7919u) ^ (i >> 5)));
  return s;
}

// Flips the byte at offset of a file.
void flipByte(const TempDir& d, const std::string& rel, size_t offset) {
  std::string bytes = d.read(rel);
  bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x55);
  d.write(rel, bytes);
}

class ArchiveMember : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.write("src/other.txt", "other\n");
    d_.write("src/first/want", "first\n");
    d_.write("src/second/want", "second\n");
    d_.write("src/top/seal.json", "not the one\n");
    d_.write("src/big/want", noise(5000));
    d_.write("src/orig", "original\n");
    d_.write("src/dup/want", "one\n");
    run("cd src && mkdir link hard && ln -s ../orig link/want && ln orig hard/want");
  }

  void run(const std::string& cmd) const { sh(d_.path(), cmd); }

  Result<std::optional<std::string>> read(const std::string& rel, MemberArchive kind, size_t limit = 1 << 20) {
    return readArchiveMember(d_.path(rel), kind, wanted, limit);
  }

  TempDir d_;
};

TEST_F(ArchiveMember, FirstAcceptedMemberInArchiveOrder) {
  run("cd src && zip -q ../two.zip other.txt second/want first/want");
  run("cd src && tar -cf ../two.tar other.txt second/want first/want && gzip -c ../two.tar > ../two.tgz");
  // A gzip file of several members reads as one stream: the tar is split
  // inside the wanted member's header and each half compressed on its own.
  run("head -c 1200 two.tar | gzip > split.tgz && tail -c +1201 two.tar | gzip >> split.tgz");
  // The same name twice: the first copy answers.
  run("cd src && tar -cf ../dup.tar dup/want && echo two > dup/want && tar -rf ../dup.tar dup/want");
  run("/usr/bin/python3 -W ignore -c 'import zipfile; z = zipfile.ZipFile(\"dup.zip\", \"w\");"
      " z.writestr(\"dup/want\", \"one\\n\"); z.writestr(\"dup/want\", \"two\\n\"); z.close()'");
  // zip passes over nothing: a link stored as a link answers, with no bytes
  // (its target is not its data).
  run("cd src && zip -qy ../link.zip link/want");
  // A symbolic link and a hard link named as the member: tar passes over
  // both and answers the regular file after them.
  run("cd src && tar -cf ../links.tar orig link/want hard/want second/want");
  run("cd src && tar -cf ../onlylinks.tar orig link/want hard/want");
  // A hard link that carries data of its own (pax allows it), which a
  // reader that only looks at the type would take for a regular file.
  run("/usr/bin/python3 -c 'import io, tarfile\n"
      "t = tarfile.open(\"hardwithdata.tar\", \"w\", format=tarfile.PAX_FORMAT)\n"
      "h = tarfile.TarInfo(\"hard/want\"); h.type = tarfile.LNKTYPE; h.linkname = \"orig\"; h.size = 5\n"
      "t.addfile(h, io.BytesIO(b\"bytes\")); t.close()'");

  struct Case {
    std::string file;
    MemberArchive kind;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two.zip", MemberArchive::Zip, "second\n"},
      {"two.tar", MemberArchive::Tar, "second\n"},
      {"two.tgz", MemberArchive::GzipTar, "second\n"},
      {"split.tgz", MemberArchive::GzipTar, "second\n"},
      {"dup.tar", MemberArchive::Tar, "one\n"},
      {"dup.zip", MemberArchive::Zip, "one\n"},
      {"link.zip", MemberArchive::Zip, ""},
      {"links.tar", MemberArchive::Tar, "second\n"},
      {"onlylinks.tar", MemberArchive::Tar, std::nullopt},
      {"hardwithdata.tar", MemberArchive::Tar, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read(c.file, c.kind);
    ASSERT_TRUE(got) << c.file << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

TEST_F(ArchiveMember, NoAcceptedMemberIsNone) {
  run("cd src && zip -q ../top.zip top/seal.json other.txt && tar -czf ../top.tgz top/seal.json other.txt");
  run("cd src && tar -cf ../top.tar top/seal.json other.txt");
  for (auto [file, kind] : {std::pair{"top.zip", MemberArchive::Zip}, {"top.tgz", MemberArchive::GzipTar},
                            {"top.tar", MemberArchive::Tar}}) {
    auto got = read(file, kind);
    ASSERT_TRUE(got) << file << ": " << got.error().what();
    EXPECT_FALSE(got->has_value()) << file;
  }
}

TEST_F(ArchiveMember, ALongerMemberIsCutAtTheLimit) {
  run("cd src && zip -q ../big.zip big/want && tar -czf ../big.tgz big/want");
  const std::string whole = d_.read("src/big/want");
  for (auto [file, kind] : {std::pair{"big.zip", MemberArchive::Zip}, {"big.tgz", MemberArchive::GzipTar}}) {
    for (size_t limit : {size_t{1}, size_t{4999}, size_t{5000}, size_t{70000}}) {
      auto got = read(file, kind, limit);
      ASSERT_TRUE(got && got->has_value()) << file << " " << limit;
      EXPECT_EQ(**got, whole.substr(0, limit)) << file << " " << limit;
    }
  }
}

TEST_F(ArchiveMember, DamagedArchivesAndUnreadableMembers) {
  d_.write("garbage.zip", "PK\3\4 this is not a zip file at all");
  d_.write("garbage.tar", std::string(2000, 'g'));
  d_.write("notgzip.tgz", "plain text, not gzip");
  run("cd src && tar -czf ../cut.tgz other.txt big/want && head -c 40 ../cut.tgz > ../cutgz.tgz");
  // A tar whose member data ends early: the header reads, the data fails.
  run("cd src && tar -cf ../full.tar big/want && head -c 3000 ../full.tar > ../short.tar");
  // A stored zip member whose data no longer matches its checksum.
  run("cd src && zip -q -0 ../crc.zip big/want");
  flipByte(d_, "crc.zip", 2000);
  // Not there at all: a zip that does not open is none, a tar is an error.
  struct Case {
    std::string file;
    MemberArchive kind;
    bool error;
  };
  const std::vector<Case> cases = {
      {"garbage.zip", MemberArchive::Zip, false},  {"garbage.tar", MemberArchive::Tar, false},
      {"notgzip.tgz", MemberArchive::GzipTar, false}, {"cutgz.tgz", MemberArchive::GzipTar, false},
      {"short.tar", MemberArchive::Tar, false},    {"missing.zip", MemberArchive::Zip, false},
      {"crc.zip", MemberArchive::Zip, true},       {"missing.tar", MemberArchive::Tar, true},
      {"missing.tgz", MemberArchive::GzipTar, true},
  };
  for (const Case& c : cases) {
    auto got = read(c.file, c.kind);
    if (c.error) {
      ASSERT_FALSE(got) << c.file;
      continue;
    }
    ASSERT_TRUE(got) << c.file << ": " << got.error().what();
    EXPECT_FALSE(got->has_value()) << c.file;
  }
  // A zip member that fails part way names the archive before the reader's
  // reason.
  auto crc = read("crc.zip", MemberArchive::Zip);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().what().rfind(d_.path("crc.zip") + ": ", 0), 0u) << crc.error().what();
}

}  // namespace

}  // namespace ravo::containers
