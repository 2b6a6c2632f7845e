#include "inv/inventory.h"

#include <unistd.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "util/file.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/parallel.h"

namespace ravo::inv {

void Coverage::merge(const Coverage& o) {
  for (const auto& [k, v] : o.UnreadFormats) UnreadFormats[k] += v;
  for (const auto& [k, v] : o.PartialFailures) PartialFailures[k] += v;
  BytesScanned += o.BytesScanned;
  BytesSkipped += o.BytesSkipped;
  MembersUnopened += o.MembersUnopened;
  Unclassified.insert(Unclassified.end(), o.Unclassified.begin(), o.Unclassified.end());
}

namespace {

// Entries per range when a record is encoded in parallel: fewer are quicker
// on one thread than the thread costs.
constexpr size_t kEntriesPerRange = 2048;

void writeStrings(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeEntry(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("path");
  w.String(e.Path);
  w.Key("sha256");
  w.String(e.SHA256);
  w.Key("size");
  w.Int(e.Size);
  w.Key("text");
  w.Bool(e.Text);
  if (!e.Archive.empty()) {
    w.Key("archive");
    w.String(e.Archive);
  }
  if (!e.Caps.empty()) {
    w.Key("caps");
    writeStrings(w, e.Caps);
  }
  if (e.CannotRun) {
    w.Key("cannot_run");
    w.Bool(true);
  }
  if (!e.Dests.empty()) {
    w.Key("dests");
    writeStrings(w, e.Dests);
  }
  if (!e.Counts.empty()) {
    w.Key("counts");
    w.BeginObject();
    for (const auto& [k, v] : e.Counts) {
      w.Key(k);
      w.Int(v);
    }
    w.EndObject();
  }
  if (!e.Triggers.empty()) {
    w.Key("triggers");
    w.BeginObject();
    for (const auto& [k, v] : e.Triggers) {
      w.Key(k);
      writeStrings(w, v);
    }
    w.EndObject();
  }
  if (!e.Bands.empty()) {
    w.Key("bands");
    w.BeginObject();
    for (const auto& [k, v] : e.Bands) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (!e.Sections.empty()) {
    w.Key("sections");
    w.BeginArray();
    for (const auto& s : e.Sections) {
      w.BeginObject();
      w.Key("name");
      w.String(s.Name);
      w.Key("sha256");
      w.String(s.SHA256);
      w.Key("size");
      w.Int(s.Size);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!e.Partial.empty()) {
    w.Key("partial");
    writeStrings(w, e.Partial);
  }
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto flag = [&](const char* k, bool v) {
    if (v) {
      w.Key(k);
      w.Bool(true);
    }
  };
  str("format", e.Format);
  str("sealed", e.Sealed);
  flag("container", e.Container);
  if (e.Mode != 0) {
    w.Key("mode");
    w.Uint(e.Mode);
  }
  str("link", e.Link);
  flag("signed", e.Signed);
  flag("minified", e.Minified);
  flag("inert", e.Inert);
  str("note", e.Note);
  w.EndObject();
}

#define RAVO_TRY_STATUS(expr)      \
  do {                             \
    ::ravo::Status _s = (expr);    \
    if (!_s) return _s.error();    \
  } while (0)

Status decodeEntry(const json::Value& v, Entry* e) {
  if (!v.isObject()) return Error("json: an entry is not an object");
  RAVO_TRY_STATUS(json::ReadString(v, "path", &e->Path));
  RAVO_TRY_STATUS(json::ReadString(v, "sha256", &e->SHA256));
  RAVO_TRY_STATUS(json::ReadInt(v, "size", &e->Size));
  RAVO_TRY_STATUS(json::ReadBool(v, "text", &e->Text));
  RAVO_TRY_STATUS(json::ReadString(v, "archive", &e->Archive));
  RAVO_TRY_STATUS(json::ReadStrings(v, "caps", &e->Caps));
  RAVO_TRY_STATUS(json::ReadBool(v, "cannot_run", &e->CannotRun));
  RAVO_TRY_STATUS(json::ReadStrings(v, "dests", &e->Dests));
  if (const json::Value* c = v.get("counts"); c && !c->isNull()) {
    if (!c->isObject()) return Error("json: field \"counts\" is not an object");
    for (const auto& [k, x] : c->members()) {
      int64_t n;
      if (!x.toInt64(&n)) return Error("json: a count is not a whole number");
      e->Counts[k] = n;
    }
  }
  if (const json::Value* t = v.get("triggers"); t && !t->isNull()) {
    if (!t->isObject()) return Error("json: field \"triggers\" is not an object");
    for (const auto& [k, x] : t->members()) {
      std::vector<std::string>& out = e->Triggers[k];
      out.clear();
      if (x.isNull()) continue;
      if (!x.isArray()) return Error("json: a trigger list is not a list");
      for (const auto& s : x.items()) {
        if (!s.isString()) return Error("json: a trigger is not a string");
        out.push_back(s.str());
      }
    }
  }
  if (const json::Value* b = v.get("bands"); b && !b->isNull()) {
    if (!b->isObject()) return Error("json: field \"bands\" is not an object");
    for (const auto& [k, x] : b->members()) {
      if (!x.isString()) return Error("json: a band is not a string");
      e->Bands[k] = x.str();
    }
  }
  if (const json::Value* s = v.get("sections"); s && !s->isNull()) {
    if (!s->isArray()) return Error("json: field \"sections\" is not a list");
    for (const auto& x : s->items()) {
      if (!x.isObject()) return Error("json: a section is not an object");
      Section sec;
      RAVO_TRY_STATUS(json::ReadString(x, "name", &sec.Name));
      RAVO_TRY_STATUS(json::ReadString(x, "sha256", &sec.SHA256));
      RAVO_TRY_STATUS(json::ReadInt(x, "size", &sec.Size));
      e->Sections.push_back(std::move(sec));
    }
  }
  RAVO_TRY_STATUS(json::ReadStrings(v, "partial", &e->Partial));
  RAVO_TRY_STATUS(json::ReadString(v, "format", &e->Format));
  RAVO_TRY_STATUS(json::ReadString(v, "sealed", &e->Sealed));
  RAVO_TRY_STATUS(json::ReadBool(v, "container", &e->Container));
  uint64_t mode = 0;
  RAVO_TRY_STATUS(json::ReadUint(v, "mode", &mode));
  if (mode > UINT32_MAX) return Error("json: field \"mode\" is out of range");
  e->Mode = static_cast<uint32_t>(mode);
  RAVO_TRY_STATUS(json::ReadString(v, "link", &e->Link));
  RAVO_TRY_STATUS(json::ReadBool(v, "signed", &e->Signed));
  RAVO_TRY_STATUS(json::ReadBool(v, "minified", &e->Minified));
  RAVO_TRY_STATUS(json::ReadBool(v, "inert", &e->Inert));
  RAVO_TRY_STATUS(json::ReadString(v, "note", &e->Note));
  return Ok();
}

Status decodeInventory(const json::Value& v, Inventory* inv) {
  if (!v.isObject()) return Error("json: an inventory is not an object");
  RAVO_TRY_STATUS(json::ReadString(v, "step", &inv->Step));
  RAVO_TRY_STATUS(json::ReadString(v, "root", &inv->Root));
  if (const json::Value* es = v.get("entries"); es && !es->isNull()) {
    if (!es->isArray()) return Error("json: field \"entries\" is not a list");
    inv->Entries.resize(es->items().size());
    for (size_t i = 0; i < es->items().size(); ++i) RAVO_TRY_STATUS(decodeEntry(es->items()[i], &inv->Entries[i]));
  }
  if (const json::Value* ds = v.get("dirs"); ds && !ds->isNull()) {
    if (!ds->isArray()) return Error("json: field \"dirs\" is not a list");
    for (const auto& x : ds->items()) {
      if (!x.isObject()) return Error("json: a folder stamp is not an object");
      DirStamp d;
      RAVO_TRY_STATUS(json::ReadString(x, "path", &d.Path));
      RAVO_TRY_STATUS(json::ReadInt(x, "when", &d.When));
      RAVO_TRY_STATUS(json::ReadInt(x, "changed", &d.Changed));
      uint64_t mode = 0;
      RAVO_TRY_STATUS(json::ReadUint(x, "mode", &mode));
      if (mode > UINT32_MAX) return Error("json: field \"mode\" is out of range");
      d.Mode = static_cast<uint32_t>(mode);
      inv->Dirs.push_back(std::move(d));
    }
  }
  RAVO_TRY_STATUS(json::ReadUint(v, "journalId", &inv->JournalID));
  RAVO_TRY_STATUS(json::ReadUint(v, "journalNext", &inv->JournalNext));
  return Ok();
}

}  // namespace

std::string Inventory::Encode() const {
  json::Writer w(2);
  w.BeginObject();
  w.Key("step");
  w.String(Step);
  w.Key("root");
  w.String(Root);
  w.Key("entries");
  // The entries are written in parallel ranges, each by a writer standing
  // where the whole document's writer would stand, and joined in order.
  std::vector<std::string> parts;
  if (Entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    parts.push_back(w.takePart());
    const std::vector<size_t> bounds = SplitRanges(Entries.size(), kEntriesPerRange);
    parts.resize(bounds.size());
    RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
      json::Writer pw(2);
      pw.BeginObject();
      pw.Key("entries");
      pw.BeginArray();
      pw.takePart();
      pw.Skip(begin);
      for (size_t i = begin; i < end; ++i) writeEntry(pw, Entries[i]);
      parts[part + 1] = pw.takePart();
    });
    w.Skip(Entries.size());
    w.EndArray();
  }
  if (!Dirs.empty()) {
    w.Key("dirs");
    w.BeginArray();
    for (const DirStamp& d : Dirs) {
      w.BeginObject();
      w.Key("path");
      w.String(d.Path);
      w.Key("when");
      w.Int(d.When);
      if (d.Changed != 0) {
        w.Key("changed");
        w.Int(d.Changed);
      }
      if (d.Mode != 0) {
        w.Key("mode");
        w.Uint(d.Mode);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (JournalID != 0) {
    w.Key("journalId");
    w.Uint(JournalID);
  }
  if (JournalNext != 0) {
    w.Key("journalNext");
    w.Uint(JournalNext);
  }
  w.EndObject();
  parts.push_back(w.take());
  size_t size = 1;
  for (const std::string& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string& p : parts) {
    out += p;
    std::string().swap(p);  // each part goes as soon as it is copied
  }
  out.push_back('\n');
  return out;
}

Status Inventory::Write(const std::string& path) const {
  std::string data = Encode();
  if (path == "-") return WriteAll(STDOUT_FILENO, data, "standard output");
  return WriteFileAtomic(path, data, WriteOptions{0644, true});
}

std::set<std::string> Inventory::Hashes() const {
  std::set<std::string> out;
  for (const Entry& e : Entries) out.insert(e.SHA256);
  return out;
}

void Inventory::sort() {
  // Sort positions, then move each entry once: an Entry is large, and moving
  // it at every step of the sort costs more than the comparisons.
  std::vector<size_t> order(Entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [this](size_t x, size_t y) {
    const Entry& a = Entries[x];
    const Entry& b = Entries[y];
    if (int c = a.Path.compare(b.Path); c != 0) return c < 0;
    return a.Archive < b.Archive;
  });
  std::vector<Entry> sorted;
  sorted.reserve(Entries.size());
  for (size_t i : order) sorted.push_back(std::move(Entries[i]));
  Entries = std::move(sorted);
}

namespace {

Result<Inventory> fromTree(Result<json::Value> v, const std::string& name) {
  if (!v) return Error::Wrap(name, v.error());
  Inventory inv;
  if (Status s = decodeInventory(*v, &inv); !s) return Error::Wrap(name, s.error());
  return inv;
}

}  // namespace

Result<Inventory> Decode(std::string_view text, const std::string& name) { return fromTree(json::Parse(text), name); }

Result<Inventory> Load(const std::string& path) {
  // Inventories can be large; 4 GiB is far beyond any real one.
  auto data = ReadFileFollow(path, int64_t{4} << 30);
  if (!data) return data.error();
  // Parsed in place: a large record is not copied once more.
  return fromTree(json::ParseOwned(std::move(*data)), path);
}

std::string extOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string out(last.substr(dot));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint32_t modeBits(mode_t mode) {
  uint32_t bits = 0;
  if (mode & S_ISUID) bits += 1;
  if (mode & S_ISGID) bits += 2;
  if (mode & 0111) bits += 4;
  return bits;
}

}  // namespace ravo::inv
