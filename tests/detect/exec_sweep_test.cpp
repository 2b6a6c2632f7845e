// The sweep behind scripts/check-executables: every ELF file under the folders
// named by RAVO_CHECK_EXECUTABLES_DIRS compared with readelf: the section table
// (names in order, types, sizes; NOBITS sections left out of the hashed list;
// compressed sections by their decompressed size), the UND entries of the
// dynamic symbols (versions stripped), and sampled section hashes checked
// against the bytes at readelf's offsets. Skipped unless the variable is set.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "exec_fixture.h"
#include "formats/elffile.h"
#include "util/file.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

namespace fs = std::filesystem;

// Returns what the command prints. A failed start gives an empty string, which the callers then
// parse as a listing without rows.
std::string run(const std::string& cmd) {
  std::string out;
  // pclose as the deleter closes the pipe and waits for the child on each way out; a null pointer
  // is not passed to it.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Inside single quotes the shell treats everything but a single quote literally. That one is
// written by closing the quotes, adding an escaped quote and opening them again, so a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Maps readelf's type names to the numbers in the section header. A name that is absent here is
// left uncompared by checkOne. The map is a static local, whose first construction is thread-safe,
// as the worker threads share it.
const std::map<std::string, uint32_t>& typeNumbers() {
  static const std::map<std::string, uint32_t> t{
      {"NULL", 0},       {"PROGBITS", 1},       {"SYMTAB", 2},        {"STRTAB", 3},       {"RELA", 4},
      {"HASH", 5},       {"DYNAMIC", 6},        {"NOTE", 7},          {"NOBITS", 8},       {"REL", 9},
      {"DYNSYM", 11},    {"INIT_ARRAY", 14},    {"FINI_ARRAY", 15},   {"PREINIT_ARRAY", 16}, {"GROUP", 17},
      {"GNU_HASH", 0x6FFFFFF6}, {"VERDEF", 0x6FFFFFFD}, {"VERNEED", 0x6FFFFFFE}, {"VERSYM", 0x6FFFFFFF}};
  return t;
}

std::vector<std::string> listElf(const std::string& dirs) {
  std::vector<std::string> out;
  std::stringstream in(dirs);
  std::string d;
  while (std::getline(in, d, ':')) {
    // With an error code the iterator does not throw: a folder that cannot be opened gives the end
    // iterator, and the loop goes on to the next folder.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The link test comes first because is_regular_file follows links, and a linked file would
      // be taken once more under another name.
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const std::string p = it->path().string();
      // Each mismatch is reported on one line and the path goes into a shell command, so names
      // with a newline or a quote are left out.
      if (p.find_first_of("\n'") != std::string::npos) continue;
      std::FILE* f = std::fopen(p.c_str(), "rb");
      if (!f) continue;
      char m[4] = {};
      // The literal is split because E is a hexadecimal digit and would otherwise be read as part
      // of the \x7F escape. A file shorter than four bytes fails the length test.
      const bool elf = std::fread(m, 1, 4, f) == 4 && std::string_view(m, 4) == "\x7F" "ELF";
      std::fclose(f);
      if (elf) out.push_back(p);
    }
  }
  return out;
}

// The mismatches of one file, one line each.
std::vector<std::string> checkOne(const std::string& path) {
  std::vector<std::string> bad;
  auto opened = File::OpenRead(path);
  if (!opened) return {path + ": cannot open"};
  const File& file = *opened;
  FileAt src(file, file.size());
  auto f = elf::ElfFile::Parse(src);
  if (!f) return {path + ": not read as ELF: " + f.error().what()};

  // The groups are index, name, type, address, offset, size, entry size and flags. A row with
  // offset 001000 and size 0002a0 gives 4096 and 672. The name may be empty, as it is for the null
  // section.
  static const std::regex line(
      R"(^\s*\[\s*(\d+)\] (\S*)\s+(\S+)\s+([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)\s+([A-Za-z]*)\s)");
  std::vector<execfx::PeerSection> peer;
  {
    std::istringstream in(run("readelf -S -W " + quoted(path) + " 2>/dev/null"));
    std::string l;
    while (std::getline(in, l)) {
      std::smatch m;
      if (std::regex_search(l, m, line))
        peer.push_back({m[2], m[3], std::stoull(m[5], nullptr, 16), std::stoull(m[6], nullptr, 16), m[8]});
    }
  }
  const auto& ours = f->sections();
  // Sections are paired by index below, so lists of different length end the check here.
  if (ours.size() != peer.size()) {
    bad.push_back(path + ": " + std::to_string(ours.size()) + " sections, readelf lists " + std::to_string(peer.size()));
    return bad;
  }
  for (size_t i = 0; i < peer.size(); ++i) {
    const auto& o = ours[i];
    const auto& p = peer[i];
    if (o.name != p.name) bad.push_back(path + ": section " + std::to_string(i) + " named " + o.name + ", readelf " + p.name);
    if (o.size != p.size) bad.push_back(path + ": section " + p.name + " size differs");
    auto t = typeNumbers().find(p.type);
    if (t != typeNumbers().end() && t->second != o.type) bad.push_back(path + ": section " + p.name + " type differs");
  }

  const BinaryAnswer a = ReadBinary(src, file.size());
  if (!a.ok) return {path + ": ReadBinary did not accept it"};
  // The pointers refer into a.sections, which must stay unchanged while this map is in use.
  std::multimap<std::string, const Section*> got;
  for (const auto& s : a.sections) got.emplace(s.Name, &s);
  size_t want = 0, sampled = 0;
  for (const auto& p : peer) {
    if (p.type == "NOBITS") {
      if (got.count(p.name)) bad.push_back(path + ": NOBITS section " + p.name + " was hashed");
      continue;
    }
    ++want;
    // A repeated name cannot be matched to one row, but it has already been counted in want.
    if (got.count(p.name) != 1) continue;
    const Section& s = *got.find(p.name)->second;
    if (p.flags.find('C') != std::string::npos) {
      // The compression header's stated size (64-bit: at byte 8, 32-bit: at byte 4).
      std::string chdr;
      // Sixteen bytes reach the end of the size field in both layouts: bytes 8 to 15 in 64-bit
      // files and 4 to 7 in 32-bit ones. After a short read, declared stays 0.
      src.readAt(static_cast<int64_t>(p.offset), 16, &chdr);
      ByteReader b(chdr);
      uint64_t declared = 0;
      if (chdr.size() == 16) {
        if (f->is64()) {
          b.seek(8);
          declared = f->bigEndian() ? b.u64be() : b.u64le();
        } else {
          b.seek(4);
          declared = f->bigEndian() ? b.u32be() : b.u32le();
        }
      }
      if (static_cast<uint64_t>(s.Size) != declared)
        bad.push_back(path + ": compressed section " + p.name + " hashed " + std::to_string(s.Size) + " of " +
                      std::to_string(declared));
      continue;
    }
    if (static_cast<uint64_t>(s.Size) != p.size) bad.push_back(path + ": section " + p.name + " hashed size differs");
    // At most three sections per file, each of 1 byte to 4 MiB, are read again and hashed, which
    // limits the work on large files.
    if (sampled < 3 && p.size > 0 && p.size <= (4u << 20)) {
      ++sampled;
      std::string bytes;
      src.readAt(static_cast<int64_t>(p.offset), static_cast<size_t>(p.size), &bytes);
      if (Sha256Hex(bytes) != s.SHA256) bad.push_back(path + ": section " + p.name + " hash differs");
    }
  }
  if (a.sections.size() != want) bad.push_back(path + ": hashed " + std::to_string(a.sections.size()) + " sections, want " + std::to_string(want));

  std::vector<std::string> imports;
  const bool read = static_cast<bool>(f->ImportedSymbols(&imports));
  std::vector<std::string> peerImports;
  {
    std::istringstream in(run("readelf --dyn-syms -W " + quoted(path) + " 2>/dev/null"));
    std::string l;
    while (std::getline(in, l)) {
      std::istringstream w(l);
      std::vector<std::string> t;
      std::string x;
      while (w >> x) t.push_back(x);
      // The heading row also starts with a word ending in a colon, but has Ndx in the seventh
      // column. The null symbol is UND but has no name, so its row has seven words and is dropped
      // by the length test.
      if (t.size() < 8 || t[0].back() != ':' || t[6] != "UND") continue;
      std::string name = t[7];
      if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
      peerImports.push_back(name);
    }
  }
  // Order matters as well as content, so equal counts in this message mean that names or their
  // order differ.
  if (imports != peerImports)
    bad.push_back(path + ": " + std::to_string(imports.size()) + " imports, readelf lists " + std::to_string(peerImports.size()));
  const bool marked = std::find(a.partial.begin(), a.partial.end(), "elf:imports") != a.partial.end();
  // The two flags must be opposites, so equal values are a mismatch.
  if (marked == read) bad.push_back(path + ": elf:imports marker disagrees with the import read");
  if (std::find(a.partial.begin(), a.partial.end(), "elf:sections") != a.partial.end())
    bad.push_back(path + ": sections partly unread");
  return bad;
}

TEST(ExecutablesSweep, ElfFilesAgreeWithReadelf) {
  const char* dirs = std::getenv("RAVO_CHECK_EXECUTABLES_DIRS");
  if (!dirs || !*dirs) GTEST_SKIP() << "set RAVO_CHECK_EXECUTABLES_DIRS (scripts/check-executables)";
  const auto files = listElf(dirs);
  // Without this, a mistyped folder would pass with no file checked.
  ASSERT_FALSE(files.empty());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::thread> pool;
  // hardware_concurrency may return 0, which max turns into one thread; a 16-core machine gets
  // four.
  const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t) {
    pool.emplace_back([&] {
      // The atomic increment hands each index to one thread. Every thread leaves when its index
      // passes the end, so next finishes above files.size().
      for (size_t i; (i = next++) < files.size();) {
        auto b = checkOne(files[i]);
        // The lock is taken after checkOne, so the slow part runs in parallel and only the merging
        // is serial.
        std::lock_guard<std::mutex> l(mu);
        bad.insert(bad.end(), b.begin(), b.end());
      }
    });
  }
  // Joining first is what allows bad to be read below without the lock.
  for (auto& t : pool) t.join();
  // Threads finish in varying order; sorting makes the report the same from run to run.
  std::sort(bad.begin(), bad.end());
  std::printf("ELF files checked: %zu, mismatches: %zu\n", files.size(), bad.size());
  for (const auto& b : bad) std::printf("  %s\n", b.c_str());
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace ravo::detect
