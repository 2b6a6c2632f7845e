#include "detect/binary.h"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "detect/caps.h"
#include "detect/managed.h"
#include "formats/elffile.h"
#include "formats/execread.h"
#include "formats/machofile.h"
#include "formats/pefile.h"
#include "util/ascii.h"
#include "util/hash.h"

namespace ravo::detect {

using namespace ravo::formats;
using namespace ravo::inv;

namespace {

// The section bounds of one file: raw bytes at most twice its size, hashed
// bytes at most kMaxHashedPerFile, shared by all its sections (and slices).
struct FileBounds {
  RawBudget raw;
  int64_t hashedLeft = kMaxHashedPerFile;
  explicit FileBounds(int64_t size) { raw.left = size > INT64_MAX / 2 ? INT64_MAX : 2 * std::max<int64_t>(size, 0); }
};

// The hashed sections of one file (or slice), in header order until sorted.
// Anything a bound or damage leaves unread sets unread.
struct SectionList {
  explicit SectionList(FileBounds& b) : bounds(b) {}
  FileBounds& bounds;
  bool unread = false;
  std::vector<Section> sections;

  // Hashes one section's stream, or no bytes when it did not open.
  void add(std::string name, Result<StreamPtr> stream) {
    if (!stream) {
      unread = true;
      sections.push_back(Section{std::move(name), Sha256Hex({}), 0});
      return;
    }
    SectionHash h = hashSection(**stream, std::max<int64_t>(bounds.hashedLeft, 0));
    bounds.hashedLeft -= h.size;
    if (!h.complete) unread = true;
    sections.push_back(Section{std::move(name), std::move(h.sha256), h.size});
  }
  uint64_t cap() const { return static_cast<uint64_t>(std::max<int64_t>(bounds.hashedLeft, 0)); }
};

// Sorted by name; equal names keep header order.
void sortSections(std::vector<Section>& s) {
  std::stable_sort(s.begin(), s.end(), [](const Section& a, const Section& b) { return a.Name < b.Name; });
}

// A hash a caller made of section s's raw bytes stands for what hashing the
// section's stream would give only when the stream is those bytes (not
// compressed) and neither bound cuts them; the bounds then spend the same.
bool takeKnown(const elf::SectionHeader& s, const SectionHash& h, FileBounds& bounds) {
  if ((s.flags & elf::kShfCompressed) || h.size < 0 || static_cast<uint64_t>(h.size) != s.size) return false;
  if (h.size > bounds.raw.left || h.size > bounds.hashedLeft) return false;
  bounds.raw.left -= h.size;
  bounds.hashedLeft -= h.size;
  return true;
}

BinaryAnswer readELFFrom(const elf::ElfFile& f, const std::vector<std::optional<SectionHash>>* known) {
  BinaryAnswer out;
  const ReaderAt& r = f.source();
  const std::string_view* mem = r.inMemory();
  FileBounds bounds(r.size());
  SectionList rd(bounds);
  if (f.sectionsDamaged()) rd.unread = true;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (s.type == elf::kShtNobits) continue;
    if (known && i < known->size() && (*known)[i] && takeKnown(s, *(*known)[i], bounds)) {
      rd.sections.push_back(Section{s.name, (*known)[i]->sha256, (*known)[i]->size});
      continue;
    }
    // Bytes held in memory are hashed where they lie, not copied through a
    // stream first, when the stream would give exactly them.
    if (mem && fitsIn(s.offset, s.size, static_cast<int64_t>(mem->size())) &&
        takeKnown(s, SectionHash{{}, static_cast<int64_t>(s.size), true}, bounds)) {
      const auto size = static_cast<int64_t>(s.size);
      rd.sections.push_back(
          Section{s.name, DigestOf(mem->substr(static_cast<size_t>(s.offset), static_cast<size_t>(s.size))), size});
      continue;
    }
    rd.add(s.name, f.Open(i, &bounds.raw, std::min(rd.cap(), elf::kMaxDecompressed)));
  }
  std::vector<std::string> names;
  if (!f.ImportedSymbols(&names)) out.partial.push_back("elf:imports");
  if (rd.unread) out.partial.push_back("elf:sections");
  out.sections = std::move(rd.sections);
  sortSections(out.sections);
  out.powers = capsForImports(names);
  out.ok = true;
  return out;
}

BinaryAnswer readELFUnguarded(const ReaderAt& r) {
  auto parsed = elf::ElfFile::Parse(r);
  if (!parsed) return {};
  return readELFFrom(*parsed, nullptr);
}

BinaryAnswer readPEUnguarded(const ReaderAt& r) {
  BinaryAnswer out;
  auto parsed = pe::PeFile::Parse(r);
  if (!parsed) return out;
  const pe::PeFile& p = *parsed;
  FileBounds bounds(r.size());
  SectionList rd(bounds);
  for (size_t i = 0; i < p.sections().size(); ++i) rd.add(p.sections()[i].name, p.Open(i, &bounds.raw));
  std::vector<std::string> names;
  if (!p.ImportedSymbols(&names)) out.partial.push_back("pe:imports");
  if (rd.unread) out.partial.push_back("pe:sections");
  out.sections = std::move(rd.sections);
  sortSections(out.sections);
  out.powers = capsForImports(names);
  // Managed code inside the PE: its powers join the import powers; its
  // section does not join the PE's.
  const int64_t root = p.DotNetRoot();
  ManagedAnswer m = ReadManaged(r, r.size(), root < 0 ? kNoDotNetRoot : root);
  if (m.ok) out.powers = mergeCaps(out.powers, m.powers);
  out.ok = true;
  return out;
}

// One thin Mach-O file (or slice): its sections by segment and section name,
// the powers of its imports; always ok.
BinaryAnswer machoParts(const macho::MachOFile& m, FileBounds& bounds) {
  BinaryAnswer out;
  SectionList rd(bounds);
  for (size_t i = 0; i < m.sections().size(); ++i) {
    const auto& s = m.sections()[i];
    rd.add(s.segname + "," + s.sectname, m.Open(i, &bounds.raw));
  }
  auto names = m.ImportedSymbols();
  if (!names) out.partial.push_back("macho:imports");
  if (rd.unread) out.partial.push_back("macho:sections");
  out.sections = std::move(rd.sections);
  sortSections(out.sections);
  if (names) out.powers = capsForImports(*names);
  out.ok = true;
  return out;
}

BinaryAnswer readMachOUnguarded(const ReaderAt& r) {
  FileBounds bounds(r.size());
  if (auto thin = macho::MachOFile::Parse(r)) return machoParts(*thin, bounds);
  auto slices = macho::ParseUniversal(r);
  if (!slices || !macho::AnySliceMayBeThin(r, *slices)) return {};
  BinaryAnswer out;
  std::set<std::string> seen;
  bool unread = false;
  for (const auto& sl : *slices) {
    // A slice that passes the file's end is read as far as the file goes.
    if (!fitsIn(sl.offset, sl.size, r.size())) unread = true;
    if (sl.offset > static_cast<uint64_t>(INT64_MAX) || sl.size > static_cast<uint64_t>(INT64_MAX)) continue;
    SliceAt slice(r, static_cast<int64_t>(sl.offset), static_cast<int64_t>(sl.size));
    auto thin = macho::MachOFile::Parse(slice);
    if (!thin) {
      unread = true;
      continue;
    }
    BinaryAnswer part = machoParts(*thin, bounds);
    out.partial.insert(out.partial.end(), part.partial.begin(), part.partial.end());
    const std::string cpu = macho::CpuName(sl.cpu);
    for (auto& s : part.sections) {
      if (!seen.insert(cpu + "|" + s.Name.str()).second) continue;
      s.Name = cpu + "," + s.Name.str();
      out.sections.push_back(std::move(s));
    }
    out.powers = mergeCaps(out.powers, part.powers);
  }
  if (out.sections.empty() && out.powers.empty()) return {};
  if (unread) out.partial.push_back("macho:sections");
  sortSections(out.sections);
  out.ok = true;
  return out;
}

// A fault escaping a reader counts as the reader not accepting the file.
template <class F>
BinaryAnswer guarded(F&& read) {
  try {
    return read();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

HexDigest DigestOf(Hasher& h) {
  unsigned char md[64];
  h.FinalTo(md);
  return HexDigest::OfBytes(md);
}

HexDigest DigestOf(std::string_view bytes) {
  Hasher h;
  h.Update(bytes);
  return DigestOf(h);
}

SectionHash hashSection(Stream& s, int64_t limit) {
  Hasher sha;
  SectionHash out;
  // One buffer per worker: a file of many sections is not many allocations.
  thread_local std::string buf(64 << 10, '\0');
  for (;;) {
    const int64_t room = limit - out.size;
    if (room <= 0) {
      // One byte more shows whether anything was left unread.
      char probe;
      auto n = ReadGuarded(s, &probe, 1);
      if (!n || *n > 0) out.complete = false;
      break;
    }
    auto n = ReadGuarded(s, buf.data(), static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size()))));
    if (!n) {
      out.complete = false;
      break;
    }
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    out.size += static_cast<int64_t>(*n);
  }
  out.sha256 = DigestOf(sha);
  return out;
}

namespace {

// The import prefixes by their first byte, each with its power's place in
// the table: a library imports thousands of names, and each is compared
// only with the few prefixes that begin as it does. An empty prefix would
// match every name: it stands in every list and in the one for empty names.
// An entry marked whole matches only the name it spells.
struct ImportPrefixes {
  struct Entry {
    size_t row;
    std::string_view text;
    bool whole;
    bool matches(std::string_view name) const { return whole ? name == text : name.starts_with(text); }
  };
  std::array<std::vector<Entry>, 256> byFirst;
  std::vector<Entry> ofEmpty;

  ImportPrefixes() {
    const auto& table = importCapPrefixes();
    for (size_t i = 0; i < table.size(); ++i) {
      for (size_t k = 0; k < table[i].names.size(); ++k) {
        const Entry e{i, table[i].names[k], k < table[i].whole.size() && table[i].whole[k]};
        if (e.text.empty()) {
          ofEmpty.push_back(e);
          if (!e.whole)
            for (auto& l : byFirst) l.push_back(e);
        } else {
          byFirst[static_cast<unsigned char>(e.text[0])].push_back(e);
        }
      }
    }
  }
};

const ImportPrefixes& importPrefixes() {
  static const ImportPrefixes prefixes;
  return prefixes;
}

// The rows of the import-prefix table a name matches, each once, in row
// order: fn(row). The name is normalised into n as capsForImports says.
template <class Fn>
void eachImportRow(std::string_view name, std::string& n, Fn&& fn) {
  const ImportPrefixes& prefixes = importPrefixes();
  n.assign(name);
  asciiLowerInPlace(n);
  if (auto colon = n.find(':'); colon != std::string::npos && colon > 0) n.resize(colon);
  std::string_view v = n;
  if (!v.empty() && v[0] == '_') v.remove_prefix(1);
  if (auto at = v.find('@'); at != std::string_view::npos && at > 0) v = v.substr(0, at);
  const auto& candidates = v.empty() ? prefixes.ofEmpty : prefixes.byFirst[static_cast<unsigned char>(v[0])];
  // A row's prefixes stand together in the list, rows in order: a row
  // already matched is the one matched last.
  size_t last = ~size_t{0};
  for (const auto& c : candidates) {
    if (c.row != last && c.matches(v)) {
      fn(c.row);
      last = c.row;
    }
  }
}

}  // namespace

std::vector<std::string> capsForImports(const std::vector<std::string>& names) {
  const auto& table = importCapPrefixes();
  std::vector<bool> given(table.size(), false);
  size_t left = table.size();
  std::string n;
  for (const auto& name : names) {
    if (left == 0) break;
    eachImportRow(name, n, [&](size_t i) {
      if (!given[i]) {
        given[i] = true;
        --left;
      }
    });
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < table.size(); ++i)
    if (given[i]) out.push_back(table[i].cap);
  return out;
}

void addImportPowers(const std::map<std::string, int64_t>& counts, std::map<std::string, int64_t>& powers) {
  const auto& table = importCapPrefixes();
  std::string n;
  for (const auto& kv : counts) {
    const int64_t k = kv.second;
    eachImportRow(kv.first, n, [&](size_t i) { powers[table[i].cap] += k; });
  }
}

BinaryAnswer readELF(const ReaderAt& r) {
  return guarded([&] { return readELFUnguarded(r); });
}

BinaryAnswer readParsedELF(const elf::ElfFile& f, const std::vector<std::optional<SectionHash>>& known) {
  return guarded([&] { return readELFFrom(f, &known); });
}

BinaryAnswer readPE(const ReaderAt& r) {
  return guarded([&] { return readPEUnguarded(r); });
}

BinaryAnswer readMachO(const ReaderAt& r) {
  return guarded([&] { return readMachOUnguarded(r); });
}

BinaryAnswer ReadBinary(const ReaderAt& r, int64_t size) {
  if (BinaryAnswer a = readPE(r); a.ok) return a;
  if (BinaryAnswer a = readELF(r); a.ok) return a;
  if (BinaryAnswer a = readMachO(r); a.ok) return a;
  BinaryAnswer out;
  try {
    ManagedAnswer m = ReadManaged(r, size, 0);
    if (!m.ok) return out;
    out.sections = std::move(m.sections);
    out.powers = std::move(m.powers);
    out.ok = true;
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

}  // namespace ravo::detect
