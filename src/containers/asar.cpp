// asar archives: header, JSON table of contents, members in place.
#include "containers/asar.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "containers/openerkit.h"
#include "containers/unpack.h"
#include "util/bytereader.h"
#include "util/jsonparse.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

using json::Raw;

// A decimal integer of at least 0 that fits in 64 signed bits, with an
// optional sign as a strict integer parser takes it.
std::optional<int64_t> nonNegative(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty string and a lone sign.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v never wraps. For the maximum 9223372036854775807, v is
    // 922337203685477580 ahead of the last digit: a 7 gives exactly that bound and passes, while
    // an 8 lowers it to 922337203685477579 and is refused.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // "-0" is accepted as 0; any other negative number is refused.
  if (neg && v != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The fields of one node that the walk reads, type-checked as a strict
// decoder would: a wrong type anywhere fails the whole header.
struct Node {
  Raw files;  // present only on a folder
  std::optional<std::string> offset;
  std::optional<int64_t> size;
  bool unpacked = false;
  bool link = false;
};

Result<Node> decodeNode(const Raw& v, std::string_view name) {
  Node n;
  // A null node decodes to one with no fields. At the root that gives an empty listing; as an
  // entry it becomes a member whose Open fails. The keys below likewise treat null as absent.
  if (v.kind() == Raw::Kind::Null) return n;
  if (!v.isObject()) return Error(fmt::format("entry {} is not an object", utf8::Quoted(name)));
  auto wrong = [&](std::string_view key) {
    return Error(fmt::format("entry {}: {} has the wrong type", utf8::Quoted(name), key));
  };
  if (Raw f = v.get("files"); f.present() && f.kind() != Raw::Kind::Null) {
    if (!f.isObject()) return wrong("\"files\"");
    n.files = f;
  }
  if (Raw o = v.get("offset"); o.present() && o.kind() != Raw::Kind::Null) {
    if (!o.isString()) return wrong("\"offset\"");
    // Kept as text and parsed only in Walk::member, so an offset that is not a number spoils that
    // one entry and not the whole header.
    n.offset = o.str();
  }
  if (Raw s = v.get("size"); s.present() && s.kind() != Raw::Kind::Null) {
    if (s.kind() != Raw::Kind::Number) return wrong("\"size\"");
    auto z = nonNegative(s.text());
    if (!z) {
      // Negative whole numbers are read, and make the entry unreadable.
      if (s.text().size() > 1 && s.text()[0] == '-' && nonNegative(s.text().substr(1))) {
        // Any negative whole number becomes -1, which member() takes as not placed. Numbers such
        // as 1.5 or 1e3 do not parse as integers and fail the header.
        n.size = -1;
      } else {
        return wrong("\"size\"");
      }
    } else {
      n.size = *z;
    }
  }
  if (Raw u = v.get("unpacked"); u.present() && u.kind() != Raw::Kind::Null) {
    if (u.kind() != Raw::Kind::Bool) return wrong("\"unpacked\"");
    n.unpacked = u.text() == "true";
  }
  if (Raw l = v.get("link"); l.present() && l.kind() != Raw::Kind::Null) {
    if (!l.isString()) return wrong("\"link\"");
    // An empty link string does not count as a link, so such a node is still listed as a file.
    n.link = !l.str().empty();
  }
  return n;
}

// State shared by the whole recursion: folder() appends to out, and member() places each file
// against dataStart and fileSize. All three inputs must be set before the first call.
struct Walk {
  std::shared_ptr<const File> file;
  int64_t dataStart = 0;
  int64_t fileSize = 0;
  Listing out;

  Member member(std::string name, const Node& n) {
    Member m;
    const bool placed = n.offset && n.size && *n.size >= 0;
    const auto off = placed ? nonNegative(*n.offset) : std::nullopt;
    m.Size = n.size && *n.size > 0 ? *n.size : 0;
    // The order keeps every subtraction at or above zero and avoids adding values from the header.
    // With fileSize 1000, dataStart 200 and offset 700, a size of 100 just fits and 101 does not.
    if (off && dataStart <= fileSize && *off <= fileSize - dataStart && *n.size <= fileSize - dataStart - *off) {
      const int64_t at = dataStart + *off;
      const int64_t len = *n.size;
      m.Open = [f = file, at, len]() -> Result<StreamPtr> { return FileStream(f, at, len); };
    } else {
      // Not left out: a file the application holds whose bytes cannot be
      // found was not read, and must not pass for absent.
      m.Open = [e = Error(fmt::format("asar: {} lies outside the archive", utf8::Quoted(name)))]() -> Result<StreamPtr> {
        return e;
      };
    }
    // Moved last, since the error built above still quotes the name.
    m.Name = std::move(name);
    return m;
  }

  // The entries of one folder, JSON.parse's way: in the order of their first
  // appearance, each with its last value.
  static std::vector<std::pair<std::string, Raw>> entries(const Raw& files) {
    auto all = files.members();
    // Maps each key to its index in out, so {"a":1,"b":2,"a":3} yields a with 3, then b with 2.
    std::map<std::string, size_t> at;
    std::vector<std::pair<std::string, Raw>> out;
    for (auto& [k, v] : all) {
      auto [it, fresh] = at.emplace(k, out.size());
      if (fresh) {
        out.emplace_back(std::move(k), v);
      } else {
        // The replaced value is never decoded, so a wrong type inside it does not fail the header.
        out[it->second].second = v;
      }
    }
    return out;
  }

  Status folder(const Raw& files, const std::string& prefix, int depth) {
    const auto list = entries(files);
    // Returns Ok, so the folders beside this one are still walked. An empty folder leaves no note
    // because nothing was left out, and a note already set is kept.
    if (depth > kAsarMaxDepth) {
      if (!list.empty() && out.Stop.empty()) out.Stop = kTooDeepNote;
      return Ok();
    }
    for (const auto& [name, value] : list) {
      // Checked ahead of every entry, so once the list is full even a folder or link that follows
      // is an error.
      if (out.Members.size() >= kAsarMaxMembers) return Error("asar: too many members");
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      auto n = decodeNode(value, path);
      if (!n) return Error::Wrap("asar: parse header", n.error());
      // "files" decides first: a node that has it is walked as a folder whatever its other fields
      // say.
      if (n->files.present()) {
        Status s = folder(n->files, path, depth + 1);
        if (!s) return s;
        continue;
      }
      if (n->link || n->unpacked) continue;
      // Removes a single leading slash, so a top-level key "/a/b" is listed as "a/b".
      if (!path.empty() && path[0] == '/') path.erase(0, 1);
      out.Members.push_back(member(std::move(path), *n));
    }
    return Ok();
  }
};

}  // namespace

Result<Listing> asarOpen(std::shared_ptr<const File> file) {
  const int64_t size = file->size();
  char head[16];
  auto got = file->ReadAt(head, sizeof head, 0);
  if (!got) return Error::Wrap("asar: read header", got.error());
  if (*got != sizeof head) return Error(*got == 0 ? "asar: read header: EOF" : "asar: read header: unexpected EOF");
  ByteReader h(std::string_view(head, sizeof head));
  if (h.u32le() != 4) return Error("asar: not an asar header");
  const uint32_t headerSize = h.u32le();
  h.skip(4);
  const uint32_t jsonLen = h.u32le();
  // Bounds the length before ReadRange is asked for that many bytes.
  if (jsonLen < 1 || jsonLen > kAsarMaxJson) return Error(fmt::format("asar: header length {} out of range", jsonLen));
  if (16 + static_cast<int64_t>(jsonLen) > size) return Error("asar: read json: unexpected EOF");
  auto text = file->ReadRange(16, jsonLen);
  if (!text) return Error::Wrap("asar: read json", text.error());
  if (text->size() != jsonLen) return Error("asar: read json: unexpected EOF");

  auto root = Raw::Read(*text);
  if (!root) return Error::Wrap("asar: parse header", root.error());
  // The root goes through the same type checks as any entry. Without "files" it gives an empty
  // listing, not an error.
  auto top = decodeNode(*root, "");
  if (!top) return Error::Wrap("asar: parse header", top.error());
  Walk w;
  w.file = std::move(file);
  // Widened before adding, so a large headerSize cannot wrap. A header size of 1000 puts offset
  // "0" at byte 1008. A start past the end of the file does not fail here; member() then gives the
  // files an Open that returns an error.
  w.dataStart = 8 + static_cast<int64_t>(headerSize);
  w.fileSize = size;
  if (top->files.present()) {
    Status s = w.folder(top->files, "", 1);
    if (!s) return s.error();
  }
  return std::move(w.out);
}

}  // namespace ravo::containers
