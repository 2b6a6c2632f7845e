// Hand-built hostile executables: every one keeps its entry (ReadBinary
// answers, HiddenCode and SignedFromFile answer) in bounded time, and says what
// it could not read.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "detect/hiddencode.h"
#include "detect/sign.h"
#include "exec_fixture.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

using namespace execfx;

// Builds a byte string with every integer stored low byte first, whatever the byte order of the
// host. The ELF, PE and thin Mach-O builders use it; universal() has its own big-endian writer.
struct Le {
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { n(v, 2); }
  void u32(uint32_t v) { n(v, 4); }
  void u64(uint64_t v) { n(v, 8); }
  // Writes the k low bytes of v, lowest first: n(0x0102, 2) appends 02 01. Higher bytes are
  // dropped without notice.
  void n(uint64_t v, int k) {
    for (int i = 0; i < k; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  }
  // Overwrites bytes already in b and never extends it, so pos + 4 must not pass the current size.
  void at32(size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<char>(v >> (8 * i));
  }
};

// ---- ELF ----------------------------------------------------------------------

struct ElfSec {
  std::string name;
  uint32_t type = 1;
  uint64_t flags = 0;
  uint64_t offset = 0;  // 0 with data: placed after the header
  // With data present, 0 means the length of data. A nonzero size is written to the table as it
  // stands, which lets a section claim more than it holds.
  uint64_t size = 0;
  uint32_t link = 0;
  std::string data;
};

// The defaults give a consistent file; the last three fields make the header disagree with what
// was written. secs[i] becomes section i + 1, and the name table comes after them all.
struct ElfSpec {
  uint16_t type = 3;
  std::vector<ElfSec> secs;  // index 0 is added as the null section
  bool extended = false;     // counts through section 0
  int64_t shstrndx = -1;     // -1: the name table built here
  int64_t shoff = -1;        // -1: where it is written
};

// Declared ahead because the overload below calls it before its definition.
std::string elf64(const ElfSpec& s);
std::string elf64(std::vector<ElfSec> secs) {
  ElfSpec s;
  s.secs = std::move(secs);
  return elf64(s);
}

// Lays the file out as header space, section data, names, padding to 8 bytes, then the section
// table. The header is filled in last, since it needs the table's offset and count.
std::string elf64(const ElfSpec& s) {
  Le e;
  e.b.assign(64, '\0');
  std::vector<ElfSec> secs = s.secs;
  std::vector<uint64_t> offs;
  for (auto& x : secs) {
    // A section without data keeps its stated offset and size, even 0 or far outside the file.
    // That is how several sections can cover one range.
    if (!x.data.empty() && x.offset == 0) {
      x.offset = e.b.size();
      if (x.size == 0) x.size = x.data.size();
      e.b += x.data;
    }
  }
  std::string names(1, '\0');
  std::vector<uint32_t> nameOff;
  for (auto& x : secs) {
    nameOff.push_back(static_cast<uint32_t>(names.size()));
    names += x.name + '\0';
  }
  const uint32_t shstrOff = static_cast<uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  const uint64_t namesAt = e.b.size();
  e.b += names;
  while (e.b.size() % 8) e.b.push_back('\0');
  const uint64_t shoff = e.b.size();
  // Two more than the caller's sections: the null section in front and the name table at the end.
  // One section in secs gives a count of 3 and a name index of 2.
  const uint64_t count = secs.size() + 2;
  const uint64_t strIndex = count - 1;
  // null section (holds the counts when extended)
  e.u32(0), e.u32(0), e.u64(0), e.u64(0), e.u64(0), e.u64(s.extended ? count : 0);
  // In extended numbering the null section's link field carries the name table index, as its size
  // field carries the count.
  e.u32(s.extended ? static_cast<uint32_t>(strIndex) : 0), e.u32(0), e.u64(0), e.u64(0);
  for (size_t i = 0; i < secs.size(); ++i) {
    const auto& x = secs[i];
    e.u32(nameOff[i]), e.u32(x.type), e.u64(x.flags), e.u64(0), e.u64(x.offset), e.u64(x.size);
    e.u32(x.link), e.u32(0), e.u64(1), e.u64(0);
  }
  e.u32(shstrOff), e.u32(3), e.u64(0), e.u64(0), e.u64(namesAt), e.u64(names.size());
  e.u32(0), e.u32(0), e.u64(1), e.u64(0);

  // The explicit length keeps the trailing zero byte, and the split literal stops the E from being
  // read as part of the hex escape.
  e.b.replace(0, 8, std::string("\x7F" "ELF\x02\x01\x01\x00", 8));
  Le h;
  h.u16(s.type), h.u16(62), h.u32(1), h.u64(0), h.u64(0);
  h.u64(s.shoff < 0 ? shoff : static_cast<uint64_t>(s.shoff));
  h.u32(0), h.u16(64), h.u16(56), h.u16(0), h.u16(64);
  // Without extended numbering the count must fit 16 bits; the largest case here, 65,533 sections
  // plus two, gives exactly 65,535.
  h.u16(s.extended ? 0 : static_cast<uint16_t>(count));
  // An explicit index wins over both other forms. 0xFFFF sends the reader to the link field of
  // section 0 for the real index.
  h.u16(s.shstrndx >= 0 ? static_cast<uint16_t>(s.shstrndx) : s.extended ? 0xFFFF : static_cast<uint16_t>(strIndex));
  // h holds 48 bytes, so with the 16 identification bytes it fills the 64 reserved at the start
  // exactly, and no later offset moves.
  e.b.replace(16, h.b.size(), h.b);
  return e.b;
}

// A zlib stream of n zero bytes, made a megabyte at a time.
std::string zlibZeros(uint64_t n) {
  z_stream z{};
  deflateInit(&z, Z_BEST_SPEED);
  std::string in(1 << 20, '\0'), out;
  std::string buf(1 << 16, '\0');
  for (uint64_t done = 0;;) {
    // The last round takes only what is left, so n need not be a multiple of a megabyte: for n =
    // 10 the first round is the last and feeds 10 bytes.
    const bool last = done + in.size() >= n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(last ? n - done : in.size());
    done += z.avail_in;
    // A full output buffer may mean more is pending, so deflate runs again until it leaves room.
    // On the last round this also drains the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// The 24-byte header that precedes the data of a compressed ELF section. The declared size is
// independent of the stream appended to it, so the two can disagree.
std::string chdr64(uint64_t declared) {
  Le c;
  c.u32(1), c.u32(0), c.u64(declared), c.u64(1);
  return c.b;
}

// ---- PE -----------------------------------------------------------------------

// A PE32+ file: headers, then one section ".idata" (VA 0x1000, raw at 0x400)
// holding `idata`, with the import directory at `importRva`; `extra` more
// sections over the whole file.
std::string pe64(const std::string& idata, uint32_t importRva, uint32_t extra = 0, uint32_t rawSize = 0) {
  Le e;
  e.b.assign(64, '\0');
  e.b[0] = 'M', e.b[1] = 'Z';
  // Offset 60 of the DOS header says where the PE signature starts, here straight after those 64
  // bytes.
  e.at32(60, 64);
  e.b += std::string("PE\0\0", 4);
  const uint16_t nsec = static_cast<uint16_t>(1 + extra);
  e.u16(0x8664), e.u16(nsec), e.u32(0), e.u32(0), e.u32(0), e.u16(240), e.u16(0x22);
  const size_t opt = e.b.size();
  e.b += std::string(240, '\0');
  e.b[opt] = 0x0B, e.b[opt + 1] = 0x02;
  e.at32(opt + 60, 0x400);        // SizeOfHeaders
  e.at32(opt + 108, 16);          // NumberOfRvaAndSizes
  // Data directories start at 112 in the optional header, 8 bytes each; the import directory is
  // the second. Its size is stated as 40 whatever idata holds.
  e.at32(opt + 112 + 8, importRva);
  e.at32(opt + 112 + 12, 40);
  const size_t headersEnd = e.b.size() + 40 * size_t{nsec};
  // Raw data starts at the first multiple of 0x200 after the section table, but not below 0x400.
  // One section ends the headers at 368, giving 0x400; 65,535 sections push it to 2,621,952.
  const uint32_t rawAt = static_cast<uint32_t>(std::max<size_t>(0x400, (headersEnd + 0x1FF) & ~size_t{0x1FF}));
  auto section = [&](const char* name, uint32_t vsize, uint32_t va, uint32_t raw, uint32_t ptr) {
    std::string n(name);
    n.resize(8, '\0');
    e.b += n;
    e.u32(vsize), e.u32(va), e.u32(raw), e.u32(ptr), e.u32(0), e.u32(0), e.u16(0), e.u16(0), e.u32(0xC0000040);
  };
  // A nonzero rawSize changes only what the section header claims; the bytes written are still
  // those of idata.
  const uint32_t raw = rawSize ? rawSize : static_cast<uint32_t>(idata.size());
  section(".idata", static_cast<uint32_t>(idata.size()), 0x1000, raw, rawAt);
  // Each extra section starts at byte 1 and claims as many bytes as the whole file has, so it
  // reaches one byte past the end.
  for (uint32_t i = 0; i < extra; ++i) section(".x", 0x1000, 0x100000, static_cast<uint32_t>(rawAt + idata.size()), 1);
  e.b.resize(rawAt, '\0');
  e.b += idata;
  return e.b;
}

// ---- Mach-O -------------------------------------------------------------------

std::string thinMachO(uint32_t ncmds, uint32_t cmdsize) {
  // Writes a 32-byte header and a single 16-byte load command. ncmds and cmdsize go in unchecked,
  // so the header can promise commands that are not there.
  Le m;
  m.u32(0xFEEDFACF), m.u32(0x01000007), m.u32(3), m.u32(2), m.u32(ncmds), m.u32(16), m.u32(0), m.u32(0);
  m.u32(0x26), m.u32(cmdsize), m.u32(0), m.u32(0);
  return m.b;
}

// count is written apart from slices, so the header can state more slices than are described. The
// header is padded to 4096 bytes and tail is added once, so slices at offset 4096 share the same
// bytes.
std::string universal(const std::vector<std::pair<uint32_t, uint64_t>>& slices, uint32_t count, uint64_t size,
                      const std::string& tail) {
  std::string b("\xCA\xFE\xBA\xBE", 4);
  auto be = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  be(count);
  for (const auto& [cpu, off] : slices) be(cpu), be(3), be(static_cast<uint32_t>(off)), be(static_cast<uint32_t>(size)), be(12);
  b.resize(4096, '\0');
  return b + tail;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(HostileExecutables, EachKeepsItsEntryInBoundedTime) {
  const std::string thin = [] {
    // A thin x86-64 file of one segment with one section.
    Le m;
    m.u32(0xFEEDFACF), m.u32(0x01000007), m.u32(3), m.u32(2), m.u32(1), m.u32(152), m.u32(0), m.u32(0);
    m.u32(0x19), m.u32(152);
    m.b += std::string("__TEXT\0\0\0\0\0\0\0\0\0\0", 16);
    m.u64(0), m.u64(0), m.u64(0), m.u64(0), m.u32(7), m.u32(5), m.u32(1), m.u32(0);
    m.b += std::string("__text\0\0\0\0\0\0\0\0\0\0", 16) + std::string("__TEXT\0\0\0\0\0\0\0\0\0\0", 16);
    // The section's 4 bytes lie at 184: 32 for the header plus 152 for the load command, which is
    // 72 for the segment and 80 for its section.
    m.u64(0), m.u64(4), m.u32(184), m.u32(0), m.u32(0), m.u32(0), m.u32(0), m.u32(0), m.u32(0), m.u32(0);
    return m.b + "code";
  }();

  std::vector<ElfSec> many;
  // With no data the offset stays 0, so each section claims the first 4 MiB of a file of about 4.4
  // MB. Together they claim some 256 GiB.
  for (int i = 0; i < 65533; ++i) many.push_back({".s", 1, 0, 0, 1 << 22, 0, ""});  // each over the whole file
  // Declares 1 TiB while the stream really expands to 300 MiB, so neither figure may decide how
  // much is unpacked.
  std::vector<ElfSec> bomb{{".debug_info", 1, 0x800, 0, 0, 0, chdr64(uint64_t{1} << 40) + zlibZeros(uint64_t{300} << 20)}};
  std::vector<ElfSec> shortZ{{".debug_info", 1, 0x800, 0, 0, 0, chdr64(1000) + zlibZeros(10)}};
  std::vector<ElfSec> longZ{{".debug_info", 1, 0x800, 0, 0, 0, chdr64(10) + zlibZeros(1000)}};

  // Import descriptors: thousands on one table, all naming one long list.
  std::string idata;
  {
    Le d;
    const uint32_t n = 4000, names = 200;
    // The extra descriptor is the zero one that ends the table: 0x1000 + 4001 * 20 puts the list
    // at 84116, and 201 entries of 8 bytes put the DLL name at 85724.
    const uint32_t listRva = 0x1000 + (n + 1) * 20;
    const uint32_t nameRva = listRva + (names + 1) * 8;
    for (uint32_t i = 0; i < n; ++i) d.u32(listRva), d.u32(0), d.u32(0), d.u32(nameRva), d.u32(listRva);
    d.b += std::string(20, '\0');
    // Every entry points 16 bytes past the DLL name, at the one hint and function name written
    // below. Following each descriptor in full would mean 4000 * 200 = 800,000 lookups.
    for (uint32_t i = 0; i < names; ++i) d.u64(nameRva + 16);
    d.u64(0);
    d.b += std::string("KERNEL32.dll\0\0\0\0", 16);
    d.u16(0);
    d.b += std::string("CreateProcessW\0", 15);
    idata = d.b;
  }

  // ok is the expected verdict of ReadBinary. partial lists markers that must appear, though
  // others may too; more holds further checks and may be null.
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::vector<std::string> partial;  // markers that must be there
    std::function<void(const BinaryAnswer&)> more;
  };
  std::vector<Case> cases;
  // Offset plus size wraps round 64 bits to 0x100, so a bounds check on the bare sum would accept
  // this section.
  cases.push_back({"ELF section offset that overflows",
                   elf64(std::vector<ElfSec>{{".a", 1, 0, 0xFFFFFFFFFFFFFF00, 0x200, 0, ""}}), true, {"elf:sections"}, nullptr});
  cases.push_back({"ELF section size past the end", elf64(std::vector<ElfSec>{{".a", 1, 0, 0, uint64_t{1} << 40, 0, "abcd"}}), true,
                   {"elf:sections"}, [](const BinaryAnswer& a) {
                     auto it = std::find_if(a.sections.begin(), a.sections.end(), [](const Section& s) { return s.Name == ".a"; });
                     ASSERT_NE(it, a.sections.end());
                     EXPECT_GT(it->Size, 4);  // read as far as the file goes
                   }});
  // The expected count includes the null section and the name table.
  cases.push_back({"65,535 ELF sections over one range", elf64(many), true, {"elf:sections"},
                   [](const BinaryAnswer& a) { EXPECT_EQ(a.sections.size(), 65535u); }});
  cases.push_back({"zlib bomb", elf64(bomb), true, {"elf:sections"}, [](const BinaryAnswer& a) {
                     for (const auto& s : a.sections)
                       if (s.Name == ".debug_info") {
                         EXPECT_EQ(s.Size, int64_t{256} << 20);
                       }
                   }});
  cases.push_back({"compressed section shorter than stated", elf64(shortZ), true, {"elf:sections"}, nullptr});
  // The hash must cover just the 10 declared bytes, and the surplus output does not count as an
  // unread section.
  cases.push_back({"compressed section longer than stated", elf64(longZ), true, {"elf:imports"},
                   [](const BinaryAnswer& a) {
                     EXPECT_FALSE(has(a.partial, "elf:sections"));
                     for (const auto& s : a.sections)
                       if (s.Name == ".debug_info") {
                         EXPECT_EQ(s, (Section{".debug_info", Sha256Hex(std::string(10, '\0')), 10}));
                       }
                   }});
  {
    ElfSpec x{3, {{".text", 1, 0, 0, 0, 0, "code"}}, true};
    cases.push_back({"extended ELF numbering", elf64(x), true, {"elf:imports"}, [](const BinaryAnswer& a) {
                       EXPECT_FALSE(has(a.partial, "elf:sections"));
                       EXPECT_TRUE(std::any_of(a.sections.begin(), a.sections.end(), [](const Section& s) {
                         return s == Section{".text", Sha256Hex("code"), 4};
                       }));
                     }});
    ElfSpec badNames{3, {{".text", 1, 0, 0, 0, 0, "code"}}, false, 200};
    cases.push_back({"name table index out of range", elf64(badNames), true, {"elf:sections"}, nullptr});
    ElfSpec badLink{3, {{".dynsym", 11, 0, 0, 0, 999, std::string(48, '\0')}}};
    cases.push_back({"dynamic symbols naming no string table", elf64(badLink), true, {"elf:imports"}, nullptr});
    ElfSpec past{3, {{".text", 1, 0, 0, 0, 0, "code"}}, false, -1, 1 << 30};
    cases.push_back({"ELF section table past the end", elf64(past), true, {"elf:sections"}, nullptr});
  }
  cases.push_back({"ELF header cut short", std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(33, '\0'), false, {}, nullptr});
  // A walk that advances by cmdsize would stay on this command for ever.
  cases.push_back({"Mach-O cmdsize 0", thinMachO(1, 0), false, {}, nullptr});
  cases.push_back({"Mach-O 2^32-1 load commands", thinMachO(0xFFFFFFFF, 16), false, {}, nullptr});
  cases.push_back({"65 universal slices", universal({{0x01000007, 4096}}, 65, thin.size(), thin), false, {}, nullptr});
  // Both slices name the same bytes, and each still yields its own section, hence two.
  cases.push_back({"overlapping universal slices",
                   universal({{0x01000007, 4096}, {0x0100000C, 4096}}, 2, thin.size(), thin), true, {},
                   [](const BinaryAnswer& a) {
                     EXPECT_FALSE(has(a.partial, "macho:sections"));
                     EXPECT_EQ(a.sections.size(), 2u);
                   }});
  cases.push_back({"universal slice outside the file",
                   universal({{0x01000007, 4096}, {0x0100000C, 0x7FFF0000}}, 2, thin.size(), thin), true,
                   {"macho:sections"}, nullptr});
  // Giving up on part of the table must not lose the power already found in it.
  cases.push_back({"thousands of import descriptors on one table", pe64(idata, 0x1000), true, {"pe:imports"},
                   [](const BinaryAnswer& a) { EXPECT_TRUE(has(a.powers, "exec")); }});
  cases.push_back({"import directory outside the file", pe64("x", 0x7000000), true, {"pe:imports"}, nullptr});
  cases.push_back({"PE section raw data past the end", pe64("abc", 0, 0, 1 << 30), true, {"pe:sections"}, nullptr});
  cases.push_back({"65,535 PE sections over one range", pe64("abc", 0, 65534), true, {"pe:sections"},
                   [](const BinaryAnswer& a) { EXPECT_EQ(a.sections.size(), 65535u); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    BytesAt src(c.bytes);
    const BinaryAnswer a = ReadBinary(src, static_cast<int64_t>(c.bytes.size()));
    // The answers of these two calls are not checked: they only have to return, within the 10
    // seconds that all three calls share.
    HiddenCode(src);
    SignedFromFile(src);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(secs, 10.0);
    EXPECT_EQ(a.ok, c.ok);
    for (const auto& m : c.partial) EXPECT_TRUE(has(a.partial, m)) << m;
    if (c.more) c.more(a);
  }
}

// The same unreachable section table gives opposite answers by file type alone: hidden code for
// type 3, not for a relocatable object.
TEST(HostileExecutables, ElfWithoutReadableSectionsIsHiddenCode) {
  ElfSpec past{3, {{".text", 1, 0, 0, 0, 0, "code"}}, false, -1, 1 << 30};
  EXPECT_TRUE(HiddenCode(BytesAt(elf64(past))));
  past.type = 1;  // a relocatable object
  EXPECT_FALSE(HiddenCode(BytesAt(elf64(past))));
}

}  // namespace
}  // namespace ravo::detect
