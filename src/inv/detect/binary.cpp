/*
 * Reads an executable's sections and imported names and turns them into section hashes and a list
 * of powers. ReadBinary asks the native format readers in a fixed order, keeps the first answer
 * marked ok, and turns to the managed reader only when none accepts the file. For ELF, one
 * SectionReading carries the byte budgets from section to section, so a large early section leaves
 * less for later ones. Whatever a budget or damage cuts short is named in the answer's partial
 * list rather than failing the whole read.
 */
#include "inv/detect/binary.h"

#include <algorithm>
#include <exception>

#include "inv/detect/caps.h"
#include "inv/detect/managed.h"
#include "inv/formats/elffile.h"
#include "inv/formats/execread.h"
#include "util/hash.h"

namespace ravo::inv {

namespace {

// The section bounds of one file: raw bytes at most twice its size, hashed
// bytes at most kMaxHashedPerFile. Anything a bound or damage leaves unread
// sets unread.
struct SectionReading {
  RawBudget raw;
  int64_t hashedLeft = kMaxHashedPerFile;
  bool unread = false;
  std::vector<Section> sections;

  explicit SectionReading(int64_t size) {
    // Doubling a size above INT64_MAX / 2 would overflow, so such sizes get the largest budget
    // instead; a negative size counts as zero.
    raw.left = size > INT64_MAX / 2 ? INT64_MAX : 2 * std::max<int64_t>(size, 0);
  }

  // Hashes one section's stream, or no bytes when it did not open.
  void add(std::string name, Result<StreamPtr> stream) {
    if (!stream) {
      unread = true;
      // The section stays in the list with the hash of no bytes and size 0, so its name is not
      // lost.
      sections.push_back(Section{std::move(name), Sha256Hex({}), 0});
      return;
    }
    SectionHash h = hashSection(**stream, hashedLeft);
    // hashSection counts at most hashedLeft bytes, so the budget does not drop below zero. Once it
    // is spent, later sections are still listed, and only those with bytes left to read set
    // unread.
    hashedLeft -= h.size;
    if (!h.complete) unread = true;
    sections.push_back(Section{std::move(name), std::move(h.sha256), h.size});
  }

  // Sorted by name; equal names keep header order.
  std::vector<Section> sorted() {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.Name < b.Name; });
    // Moves the list out, so this may be called only once, after the last add.
    return std::move(sections);
  }
};

BinaryAnswer readELFUnguarded(const ReaderAt& r) {
  BinaryAnswer out;
  auto parsed = elf::ElfFile::Parse(r);
  if (!parsed) return out;
  const elf::ElfFile& f = *parsed;
  SectionReading rd(r.size());
  if (f.sectionsDamaged()) rd.unread = true;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    // A NOBITS section takes up no bytes in the file, so there is nothing to hash.
    if (s.type == elf::kShtNobits) continue;
    rd.add(s.name, f.Open(i, &rd.raw, static_cast<uint64_t>(std::max<int64_t>(rd.hashedLeft, 0))));
  }
  std::vector<std::string> names;
  if (!f.ImportedSymbols(&names)) out.partial.push_back("elf:imports");
  if (rd.unread) out.partial.push_back("elf:sections");
  out.sections = rd.sorted();
  out.powers = capsForImports(names);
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

// Hashes up to limit bytes. When complete is false, the digest and size cover only the bytes read
// before the stop.
SectionHash hashSection(Stream& s, int64_t limit) {
  Hasher sha;
  SectionHash out;
  std::string buf(64 << 10, '\0');
  for (;;) {
    const int64_t room = limit - out.size;
    if (room <= 0) {
      // One byte more shows whether anything was left unread.
      char probe;
      // A section that ends exactly at the limit is still complete; only a further byte or a read
      // error makes it incomplete. With a limit of 0 an empty stream therefore counts as complete.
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
  out.sha256 = sha.HexFinal();
  return out;
}

// Reduces each name to a bare lower-case form and compares it with the table's prefixes.
// "_Connect@8" becomes "connect", which a prefix "conn" would match. Each table row is given at
// most once, and the result follows the table's order, not that of the imports.
std::vector<std::string> capsForImports(const std::vector<std::string>& names) {
  const auto& table = importCapPrefixes();
  std::vector<bool> given(table.size(), false);
  size_t left = table.size();
  std::string n;
  for (const auto& name : names) {
    // Once every row is given, further names cannot change the answer.
    if (left == 0) break;
    n.assign(name);
    for (char& c : n)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Keeps what stands before the first colon; a colon at the very start is left alone, as
    // cutting there would empty the name. The "@" below follows the same rule.
    if (auto colon = n.find(':'); colon != std::string::npos && colon > 0) n.resize(colon);
    std::string_view v = n;
    // Only one underscore is dropped, so "__x" is compared as "_x".
    if (!v.empty() && v[0] == '_') v.remove_prefix(1);
    if (auto at = v.find('@'); at != std::string_view::npos && at > 0) v = v.substr(0, at);
    for (size_t i = 0; i < table.size(); ++i) {
      if (given[i]) continue;
      for (const auto& p : table[i].names) {
        if (v.substr(0, p.size()) == p) {
          given[i] = true;
          --left;
          break;
        }
      }
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < table.size(); ++i)
    if (given[i]) out.push_back(table[i].cap);
  return out;
}

// An exception part way through also discards the sections and names gathered so far, so no
// half-read answer gets out.
BinaryAnswer readELF(const ReaderAt& r) {
  return guarded([&] { return readELFUnguarded(r); });
}

BinaryAnswer readPE(const ReaderAt&) { return {}; }

BinaryAnswer readMachO(const ReaderAt&) { return {}; }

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

}  // namespace ravo::inv
