#include "inv/inventory.h"
#include "inv/loadopen.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/parallel.h"
#include "util/paths.h"
#include "util/utf8.h"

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

using json::Fixed;

// Entries per range when a record is encoded or sorted in parallel: fewer
// are quicker on one thread than the thread costs.
constexpr size_t kEntriesPerRange = 2048;

// A path is its own bytes, but its written text has U+FFFD for each byte
// that is not UTF-8; such a path is also written as hex, so that two names
// that differ only there stay two once the file is read back.
constexpr std::string_view kHexDigits = "0123456789abcdef";

void writeBytesWhereLost(json::Writer& w, const Fixed& key, std::string_view path) {
  if (utf8::Valid(path)) return;
  w.Key(key);
  w.String(HexEncode(path));
}

// Not json::WriteStringsOrNull: an empty list here (a trigger's) is written [].
template <class Texts>
void writeStrings(json::Writer& w, const Texts& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeEntry(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key(Fixed("path"));
  w.String(e.Path);
  writeBytesWhereLost(w, Fixed("path_hex"), e.Path);
  HexDigest::Buffer buf;
  w.Key(Fixed("sha256"));
  w.String(e.SHA256.view(buf));
  w.Key(Fixed("size"));
  w.Int(e.Size);
  w.Key(Fixed("text"));
  w.Bool(e.Text);
  if (!e.Archive.empty()) {
    w.Key(Fixed("archive"));
    w.String(e.Archive);
    writeBytesWhereLost(w, Fixed("archive_hex"), e.Archive.str());
  }
  if (!e.Caps.empty()) {
    w.Key(Fixed("caps"));
    writeStrings(w, e.Caps);
  }
  if (e.CannotRun) {
    w.Key(Fixed("cannot_run"));
    w.Bool(true);
  }
  if (!e.Dests.empty()) {
    w.Key(Fixed("dests"));
    writeStrings(w, e.Dests);
  }
  if (!e.Counts.empty()) {
    w.Key(Fixed("counts"));
    w.BeginObject();
    for (const auto& [k, v] : e.Counts) {
      w.Key(k);
      w.Int(v);
    }
    w.EndObject();
  }
  if (!e.Triggers.empty()) {
    w.Key(Fixed("triggers"));
    w.BeginObject();
    for (const auto& [k, v] : e.Triggers) {
      w.Key(k);
      writeStrings(w, v);
    }
    w.EndObject();
  }
  if (!e.Bands.empty()) {
    w.Key(Fixed("bands"));
    w.BeginObject();
    for (const auto& [k, v] : e.Bands) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (!e.Sections.empty()) {
    w.Key(Fixed("sections"));
    w.BeginArray();
    for (const auto& s : e.Sections) {
      w.BeginObject();
      w.Key(Fixed("name"));
      w.String(s.Name.str());
      w.Key(Fixed("sha256"));
      w.String(s.SHA256.view(buf));
      w.Key(Fixed("size"));
      w.Int(s.Size);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!e.Partial.empty()) {
    w.Key(Fixed("partial"));
    writeStrings(w, e.Partial);
  }
  auto str = [&](const Fixed& k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto flag = [&](const Fixed& k, bool v) {
    if (v) {
      w.Key(k);
      w.Bool(true);
    }
  };
  str(Fixed("format"), e.Format);
  str(Fixed("sealed"), e.Sealed);
  flag(Fixed("container"), e.Container);
  if (e.Mode != 0) {
    w.Key(Fixed("mode"));
    w.Uint(e.Mode);
  }
  str(Fixed("link"), e.Link);
  flag(Fixed("signed"), e.Signed);
  flag(Fixed("minified"), e.Minified);
  flag(Fixed("inert"), e.Inert);
  str(Fixed("note"), e.Note);
  if (e.Ino != 0) {
    w.Key(Fixed("ino"));
    w.Uint(e.Ino);
  }
  if (e.Born != 0) {
    w.Key(Fixed("born"));
    w.Int(e.Born);
  }
  w.EndObject();
}

#define RAVO_TRY_STATUS(expr)      \
  do {                             \
    ::ravo::Status _s = (expr);    \
    if (!_s) return _s.error();    \
  } while (0)

// The members of an object a decoder reads, in the order of keys, each the
// last of its key (a repeated key's last value counts); absent ones are
// null. One pass over the object, whatever its size.
template <size_t N>
std::array<json::Node, N> membersOf(const json::Node& obj, const std::array<std::string_view, N>& keys) {
  std::array<json::Node, N> out{};
  // Keys are written in the order of keys, so the search starts after the
  // last key found and mostly ends at its first try.
  size_t next = 0;
  (void)obj.eachMember([&](std::string_view k, const json::Node& v) -> Status {
    for (size_t j = 0, i = next; j < N; ++j, i = i + 1 == N ? 0 : i + 1) {
      if (keys[i] == k) {
        out[i] = v;
        next = i + 1 == N ? 0 : i + 1;
        break;
      }
    }
    return Ok();
  });
  return out;
}

// An entry's keys, in the order they are checked (the order they are
// written), so the first fault reported does not depend on the document.
enum EntryKey : size_t {
  kPath, kPathHex, kSHA256, kSize, kText, kArchive, kArchiveHex, kCaps, kCannotRun, kDests, kCounts, kTriggers,
  kBands, kSections, kPartial, kFormat, kSealed, kContainer, kMode, kLink, kSigned, kMinified, kInert, kNote,
  kIno, kBorn, kEntryKeys
};
constexpr std::array<std::string_view, kEntryKeys> kEntryKeyNames = {
    "path", "path_hex", "sha256", "size", "text", "archive", "archive_hex", "caps", "cannot_run", "dests",
    "counts", "triggers", "bands", "sections", "partial", "format", "sealed", "container", "mode", "link",
    "signed", "minified", "inert", "note", "ino", "born"};

// A flag of an entry, a bit, so read through a bool; null or absent leaves
// it as it was.
template <class Set>
Status flagOf(const json::Node& v, std::string_view key, bool was, Set set) {
  RAVO_TRY_STATUS(json::BoolOf(v, key, &was));
  set(was);
  return Ok();
}

Status decodeMode(const json::Node& v, uint32_t* out) {
  uint64_t mode = 0;
  RAVO_TRY_STATUS(json::UintOf(v, "mode", &mode));
  if (mode > UINT32_MAX) return Error("json: field \"mode\" is out of range");
  *out = static_cast<uint32_t>(mode);
  return Ok();
}

// A user or group number; absent leaves it 0.
Status decodeID(const json::Node& v, std::string_view key, uint32_t* out) {
  uint64_t id = 0;
  RAVO_TRY_STATUS(json::UintOf(v, key, &id));
  if (id > UINT32_MAX) return Error(fmt::format("json: field \"{}\" is out of range", key));
  *out = static_cast<uint32_t>(id);
  return Ok();
}

// A text field held in a compact form (a digest, interned or sparse); null
// or absent leaves it empty.
template <class Text>
Status textOf(const json::Node& v, std::string_view key, Text* out) {
  if (v.isNull()) return Ok();
  if (!v.isString()) {
    std::string text;
    return json::StringOf(v, key, &text);  // its own error for the wrong kind
  }
  *out = Text(v.str());
  return Ok();
}

// What textOf says of v, without keeping the text.
Status checkText(const json::Node& v, std::string_view key) {
  if (v.isNull() || v.isString()) return Ok();
  std::string text;
  return json::StringOf(v, key, &text);
}

// A list of texts held sparse; null or absent leaves it empty.
Status listOf(const json::Node& v, std::string_view key, Sparse<std::vector<std::string>>* out) {
  if (v.isNull()) return Ok();
  std::vector<std::string> items;
  RAVO_TRY_STATUS(json::StringsOf(v, key, &items));
  *out = std::move(items);
  return Ok();
}

// What decodeEntry reads of an entry: all of it, all but its detail
// (checked as always, not kept), or its detail alone.
enum class EntryPart { All, Brief, Detail };

// An entry's triggers, bands, sections and partial list (its detail), each
// checked as always; kept only when keep.
Status decodeDetail(const std::array<json::Node, kEntryKeys>& m, Entry* e, bool keep) {
  if (const json::Node& t = m[kTriggers]; !t.isNull()) {
    if (!t.isObject()) return Error("json: field \"triggers\" is not an object");
    TriggerMap::Map triggers;
    RAVO_TRY_STATUS(t.eachMember([&](std::string_view k, const json::Node& x) -> Status {
      std::vector<std::string>* out = keep ? &triggers[std::string(k)] : nullptr;
      if (out) out->clear();
      if (x.isNull()) return Ok();
      if (!x.isArray()) return Error("json: a trigger list is not a list");
      return x.eachItem([&](const json::Node& item) -> Status {
        if (!item.isString()) return Error("json: a trigger is not a string");
        if (out) out->emplace_back(item.str());
        return Ok();
      });
    }));
    if (keep) e->Triggers = triggers;
  }
  if (const json::Node& b = m[kBands]; !b.isNull()) {
    if (!b.isObject()) return Error("json: field \"bands\" is not an object");
    BandMap::Map bands;
    RAVO_TRY_STATUS(b.eachMember([&](std::string_view k, const json::Node& x) -> Status {
      if (!x.isString()) return Error("json: a band is not a string");
      if (keep) bands[std::string(k)] = x.str();
      return Ok();
    }));
    if (keep) e->Bands = bands;
  }
  if (const json::Node& s = m[kSections]; !s.isNull()) {
    if (!s.isArray()) return Error("json: field \"sections\" is not a list");
    if (keep) e->Sections.mut().reserve(e->Sections.size() + s.size());
    RAVO_TRY_STATUS(s.eachItem([&](const json::Node& x) -> Status {
      if (!x.isObject()) return Error("json: a section is not an object");
      static constexpr std::array<std::string_view, 3> kSectionKeys = {"name", "sha256", "size"};
      const auto f = membersOf(x, kSectionKeys);
      Section sec;
      if (!keep) {
        // Checked only: interning the name and packing the digest of
        // sections by the million would be work thrown away.
        RAVO_TRY_STATUS(checkText(f[0], "name"));
        RAVO_TRY_STATUS(checkText(f[1], "sha256"));
        return json::IntOf(f[2], "size", &sec.Size);
      }
      RAVO_TRY_STATUS(textOf(f[0], "name", &sec.Name));
      RAVO_TRY_STATUS(textOf(f[1], "sha256", &sec.SHA256));
      RAVO_TRY_STATUS(json::IntOf(f[2], "size", &sec.Size));
      e->Sections.mut().push_back(std::move(sec));
      return Ok();
    }));
  }
  if (keep) return listOf(m[kPartial], "partial", &e->Partial);
  Sparse<std::vector<std::string>> partial;
  return listOf(m[kPartial], "partial", &partial);
}

// The bytes of a path written as hex beside its text (writeBytesWhereLost);
// null or absent leaves out as it was.
Status bytesOf(const json::Node& v, std::string_view key, std::string* out) {
  std::string hex;
  RAVO_TRY_STATUS(json::StringOf(v, key, &hex));
  if (v.isNull()) return Ok();
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const size_t at = kHexDigits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  if (bytes.size() * 2 != hex.size()) return Error(fmt::format("json: field \"{}\" is not hex", key));
  *out = std::move(bytes);
  return Ok();
}

Status decodeEntry(const json::Node& v, Entry* e, EntryPart part = EntryPart::All) {
  if (!v.isObject()) return Error("json: an entry is not an object");
  const auto m = membersOf(v, kEntryKeyNames);
  if (part == EntryPart::Detail) return decodeDetail(m, e, true);
  RAVO_TRY_STATUS(json::StringOf(m[kPath], "path", &e->Path));
  RAVO_TRY_STATUS(bytesOf(m[kPathHex], "path_hex", &e->Path));
  RAVO_TRY_STATUS(textOf(m[kSHA256], "sha256", &e->SHA256));
  RAVO_TRY_STATUS(json::IntOf(m[kSize], "size", &e->Size));
  RAVO_TRY_STATUS(flagOf(m[kText], "text", e->Text, [e](bool b) { e->Text = b; }));
  RAVO_TRY_STATUS(textOf(m[kArchive], "archive", &e->Archive));
  if (!m[kArchiveHex].isNull()) {
    std::string label;
    RAVO_TRY_STATUS(bytesOf(m[kArchiveHex], "archive_hex", &label));
    e->Archive = Interned(label);
  }
  RAVO_TRY_STATUS(listOf(m[kCaps], "caps", &e->Caps));
  RAVO_TRY_STATUS(flagOf(m[kCannotRun], "cannot_run", e->CannotRun, [e](bool b) { e->CannotRun = b; }));
  RAVO_TRY_STATUS(listOf(m[kDests], "dests", &e->Dests));
  if (const json::Node& c = m[kCounts]; !c.isNull()) {
    if (!c.isObject()) return Error("json: field \"counts\" is not an object");
    thread_local std::vector<std::pair<std::string_view, int64_t>> counts;
    counts.clear();
    RAVO_TRY_STATUS(c.eachMember([&](std::string_view k, const json::Node& x) -> Status {
      int64_t n;
      if (!x.toInt64(&n)) return Error("json: a count is not a whole number");
      counts.emplace_back(k, n);
      return Ok();
    }));
    e->Counts = CountMap::fromItems(counts);
  }
  RAVO_TRY_STATUS(decodeDetail(m, e, part == EntryPart::All));
  RAVO_TRY_STATUS(textOf(m[kFormat], "format", &e->Format));
  RAVO_TRY_STATUS(textOf(m[kSealed], "sealed", &e->Sealed));
  RAVO_TRY_STATUS(flagOf(m[kContainer], "container", e->Container, [e](bool b) { e->Container = b; }));
  RAVO_TRY_STATUS(decodeMode(m[kMode], &e->Mode));
  RAVO_TRY_STATUS(textOf(m[kLink], "link", &e->Link));
  RAVO_TRY_STATUS(flagOf(m[kSigned], "signed", e->Signed, [e](bool b) { e->Signed = b; }));
  RAVO_TRY_STATUS(flagOf(m[kMinified], "minified", e->Minified, [e](bool b) { e->Minified = b; }));
  RAVO_TRY_STATUS(flagOf(m[kInert], "inert", e->Inert, [e](bool b) { e->Inert = b; }));
  RAVO_TRY_STATUS(textOf(m[kNote], "note", &e->Note));
  RAVO_TRY_STATUS(json::UintOf(m[kIno], "ino", &e->Ino));
  RAVO_TRY_STATUS(json::IntOf(m[kBorn], "born", &e->Born));
  return Ok();
}

Status decodeInventory(const json::Node& v, Inventory* inv) {
  if (!v.isObject()) return Error("json: an inventory is not an object");
  static constexpr std::array<std::string_view, 7> kKeys = {"step", "root", "entries", "dirs", "journalId",
                                                            "journalNext", "root_hex"};
  const auto m = membersOf(v, kKeys);
  RAVO_TRY_STATUS(json::StringOf(m[0], "step", &inv->Step));
  RAVO_TRY_STATUS(json::StringOf(m[1], "root", &inv->Root));
  RAVO_TRY_STATUS(bytesOf(m[6], "root_hex", &inv->Root));
  if (const json::Node& es = m[2]; !es.isNull()) {
    if (!es.isArray()) return Error("json: field \"entries\" is not a list");
    inv->Entries.resize(es.size());
    size_t i = 0;
    RAVO_TRY_STATUS(es.eachItem([&](const json::Node& x) { return decodeEntry(x, &inv->Entries[i++]); }));
  }
  if (const json::Node& ds = m[3]; !ds.isNull()) {
    if (!ds.isArray()) return Error("json: field \"dirs\" is not a list");
    inv->Dirs.reserve(ds.size());
    RAVO_TRY_STATUS(ds.eachItem([&](const json::Node& x) -> Status {
      if (!x.isObject()) return Error("json: a folder stamp is not an object");
      static constexpr std::array<std::string_view, 8> kDirKeys = {"path", "when", "changed", "mode",
                                                                   "ino",  "uid",  "gid",     "born"};
      const auto f = membersOf(x, kDirKeys);
      DirStamp d;
      RAVO_TRY_STATUS(json::StringOf(f[0], "path", &d.Path));
      static constexpr std::array<std::string_view, 1> kDirBytesKey = {"path_hex"};
      RAVO_TRY_STATUS(bytesOf(membersOf(x, kDirBytesKey)[0], "path_hex", &d.Path));
      RAVO_TRY_STATUS(json::IntOf(f[1], "when", &d.When));
      RAVO_TRY_STATUS(json::IntOf(f[2], "changed", &d.Changed));
      RAVO_TRY_STATUS(decodeMode(f[3], &d.Mode));
      RAVO_TRY_STATUS(json::UintOf(f[4], "ino", &d.Ino));
      RAVO_TRY_STATUS(decodeID(f[5], "uid", &d.Uid));
      RAVO_TRY_STATUS(decodeID(f[6], "gid", &d.Gid));
      RAVO_TRY_STATUS(json::IntOf(f[7], "born", &d.Born));
      inv->Dirs.push_back(std::move(d));
      return Ok();
    }));
  }
  RAVO_TRY_STATUS(json::UintOf(m[4], "journalId", &inv->JournalID));
  RAVO_TRY_STATUS(json::UintOf(m[5], "journalNext", &inv->JournalNext));
  return Ok();
}

}  // namespace

namespace {

// A buffer no larger than this is not worth handing back for reuse.
constexpr size_t kSmallBuffer = 4096;
// A part's text is never reserved beyond this ahead of its writing.
constexpr size_t kMaxReserve = size_t{64} << 20;

// About how many bytes entry e takes in the record: only to share the
// entries out in parts of like size, so it need not be exact. An object file
// of a static library can hold tens of thousands of sections.
size_t encodedGuess(const Entry& e) {
  return 256 + 176 * e.Sections.size() +
         48 * (e.Caps.size() + e.Dests.size() + e.Partial.size() + e.Counts.size() + e.Bands.size()) +
         96 * e.Triggers.size();
}

// The entries from begin to end as the whole document's writer would write
// them there (each after its comma and new line), in room's storage when it
// has any. guess is encodedGuess summed over them.
std::string encodeEntries(const std::vector<Entry>& entries, size_t begin, size_t end, size_t guess,
                          std::string room = {}) {
  // This thread's last part came out at about this many bytes per guessed
  // byte: room for that, and an eighth more, spares the copies of a text
  // grown by doubling.
  thread_local double perGuessed = 0;
  json::Writer w(2);
  w.BeginObject();
  w.Key(Fixed("entries"));
  w.BeginArray();
  w.takePart();
  if (room.capacity() > kSmallBuffer) w.Reuse(std::move(room));
  w.Skip(begin);
  if (perGuessed > 0) {
    const double want = static_cast<double>(guess) * perGuessed * 1.125;
    w.Reserve(static_cast<size_t>(std::min(want, static_cast<double>(kMaxReserve))));
  }
  for (size_t i = begin; i < end; ++i) writeEntry(w, entries[i]);
  std::string part = w.takePart();
  if (guess > 0) perGuessed = static_cast<double>(part.size()) / static_cast<double>(guess);
  return part;
}

// About how many bytes of record a part holds when a record is encoded for
// writing, and how many bytes of encoded parts may wait for the writer. Parts
// are cut by size, not by a count of entries: one object file's entry can
// take megabytes, and a part holding a few of them kept the writer waiting
// while the parts after it were done.
constexpr size_t kPartBytes = size_t{128} << 10;
constexpr size_t kAheadBytes = size_t{16} << 20;
constexpr size_t kAheadPerWorker = 16;

// The bounds of parts of about kPartBytes each (by encodedGuess) and each
// part's guessed size.
void cutParts(const std::vector<Entry>& entries, std::vector<size_t>& bounds, std::vector<size_t>& guesses) {
  const size_t n = entries.size();
  std::vector<uint32_t> guess(n);
  ForRanges(n, size_t{1} << 14, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      guess[i] = static_cast<uint32_t>(std::min<size_t>(encodedGuess(entries[i]), UINT32_MAX));
    }
  });
  bounds.assign(1, 0);
  guesses.clear();
  size_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += guess[i];
    if (sum >= kPartBytes || i + 1 == n) {
      bounds.push_back(i + 1);
      guesses.push_back(sum);
      sum = 0;
    }
  }
  if (n == 0) {
    bounds.push_back(0);
    guesses.push_back(0);
  }
}

// Encodes the parts of the entries on worker threads and hands each to put in
// order as soon as it is ready (at most kAheadPerWorker parts per worker, and
// kAheadBytes, beyond the last one put, so a slow put never makes the whole
// record pile up in memory). There is no writer thread: the worker that
// finishes the part next in order puts it, and then every part after it that
// is ready, one worker at a time. Its own part is then still in its cache: a
// writer thread copying parts that other cores had just made was the slowest
// step of the record's writing.
Status putEntryParts(const std::vector<Entry>& entries, const std::function<Status(std::string&&)>& put) {
  const size_t workers = static_cast<size_t>(Processors());
  std::vector<size_t> bounds, guesses;
  cutParts(entries, bounds, guesses);
  const size_t parts = guesses.size();
  const size_t ahead = workers * kAheadPerWorker;
  if (parts == 1) return put(encodeEntries(entries, 0, entries.size(), guesses[0]));  // too few to share out

  struct Slot {
    std::string text;
    bool ready = false;
  };
  std::vector<Slot> slots(parts);
  std::mutex mu;
  std::condition_variable workCv;  // workers wait here for room ahead
  std::condition_variable doneCv;  // the caller waits here for the end
  size_t next = 0;       // the next part a worker takes
  size_t taken = 0;      // parts put so far
  size_t held = 0;       // bytes of the parts ready and not yet put
  bool putting = false;  // a worker is putting parts
  // Buffers of parts already put, filled again by the workers: fresh ones
  // for every part cost page faults (and, once freed, the system's work of
  // taking the pages back). Kept only up to kAheadBytes.
  std::vector<std::string> spare;
  size_t spareBytes = 0;
  bool quit = false;
  Status putFailed;
  std::exception_ptr failed;

  auto mayTake = [&] { return next < taken + ahead && held < kAheadBytes; };
  auto finished = [&] { return quit || taken == parts; };
  // Puts the ready parts from taken on, in order, while this worker holds
  // the turn; the lock is held on entry and on return.
  auto putReady = [&](std::unique_lock<std::mutex>& lock) {
    while (!quit && taken < parts && slots[taken].ready) {
      std::string text = std::move(slots[taken].text);
      const bool wasFull = held >= kAheadBytes;
      held -= text.capacity();
      lock.unlock();
      Status s;
      std::exception_ptr err;
      try {
        s = put(std::move(text));
      } catch (...) {
        err = std::current_exception();
      }
      lock.lock();
      ++taken;
      if (!s && !putFailed) putFailed = s;
      if (err && !failed) failed = err;
      if (!s || err) quit = true;
      // A put that only read the text (it was not moved from) leaves its
      // buffer to be filled again, unless a large entry made it far larger
      // than a part: held by a small part, it would count as that many bytes
      // waiting.
      if (text.capacity() > kSmallBuffer && text.capacity() <= 4 * kPartBytes &&
          spareBytes + text.capacity() <= kAheadBytes) {
        spareBytes += text.capacity();
        spare.push_back(std::move(text));
      }
      // One more part fits in the window; if the bytes held were what kept
      // the workers waiting, more than one may go on.
      if (quit || (wasFull && held < kAheadBytes)) workCv.notify_all();
      else workCv.notify_one();
    }
    if (finished()) doneCv.notify_all();
  };
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      workCv.wait(lock, [&] { return quit || next >= parts || mayTake(); });
      if (quit || next >= parts) return;
      const size_t k = next++;
      std::string room;
      if (!spare.empty()) {
        room = std::move(spare.back());
        spare.pop_back();
        spareBytes -= room.capacity();
      }
      lock.unlock();
      std::string text;
      std::exception_ptr err;
      try {
        text = encodeEntries(entries, bounds[k], bounds[k + 1], guesses[k], std::move(room));
      } catch (...) {
        err = std::current_exception();
      }
      lock.lock();
      if (err) {
        if (!failed) failed = err;
        quit = true;
        workCv.notify_all();
        doneCv.notify_all();
        return;
      }
      held += text.capacity();
      slots[k].text = std::move(text);
      slots[k].ready = true;
      // The part next in order, with no worker putting: this one puts it.
      if (k == taken && !putting) {
        putting = true;
        putReady(lock);
        putting = false;
      }
    }
  };
  // Whatever way this ends, the workers are told to stop and are joined.
  struct Crew {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& quit;
    std::vector<std::thread> threads;
    ~Crew() {
      {
        std::lock_guard<std::mutex> lock(mu);
        quit = true;
      }
      cv.notify_all();
      for (auto& t : threads) t.join();
    }
  } crew{mu, workCv, quit, {}};
  try {
    for (size_t i = 0; i < std::min(workers, parts); ++i) crew.threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads (or none) than asked for: see below.
  }
  if (crew.threads.empty()) {
    // No thread to be had: each part is made here, then put.
    for (size_t k = 0; k < parts; ++k) {
      if (Status s = put(encodeEntries(entries, bounds[k], bounds[k + 1], guesses[k])); !s) return s;
    }
    return Ok();
  }
  std::unique_lock<std::mutex> lock(mu);
  doneCv.wait(lock, finished);
  if (failed) std::rethrow_exception(failed);
  if (!putFailed) return putFailed;
  return Ok();
}

// The inventory file's text, handed to put in pieces in order: the head, the
// entries in parts, then the rest with its final new line.
Status encodeTo(const Inventory& inv, const std::function<Status(std::string&&)>& put) {
  json::Writer w(2);
  w.BeginObject();
  w.Key(Fixed("step"));
  w.String(inv.Step);
  w.Key(Fixed("root"));
  w.String(inv.Root);
  writeBytesWhereLost(w, Fixed("root_hex"), inv.Root);
  w.Key(Fixed("entries"));
  if (inv.Entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    if (Status s = put(w.takePart()); !s) return s;
    if (Status s = putEntryParts(inv.Entries, put); !s) return s;
    w.Skip(inv.Entries.size());
    w.EndArray();
  }
  if (!inv.Dirs.empty()) {
    w.Key(Fixed("dirs"));
    w.BeginArray();
    for (const DirStamp& d : inv.Dirs) {
      w.BeginObject();
      w.Key(Fixed("path"));
      w.String(d.Path);
      writeBytesWhereLost(w, Fixed("path_hex"), d.Path);
      w.Key(Fixed("when"));
      w.Int(d.When);
      if (d.Changed != 0) {
        w.Key(Fixed("changed"));
        w.Int(d.Changed);
      }
      if (d.Mode != 0) {
        w.Key(Fixed("mode"));
        w.Uint(d.Mode);
      }
      if (d.Ino != 0) {
        w.Key(Fixed("ino"));
        w.Uint(d.Ino);
        w.Key(Fixed("uid"));
        w.Uint(d.Uid);
        w.Key(Fixed("gid"));
        w.Uint(d.Gid);
      }
      if (d.Born != 0) {
        w.Key(Fixed("born"));
        w.Int(d.Born);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (inv.JournalID != 0) {
    w.Key(Fixed("journalId"));
    w.Uint(inv.JournalID);
  }
  if (inv.JournalNext != 0) {
    w.Key(Fixed("journalNext"));
    w.Uint(inv.JournalNext);
  }
  w.EndObject();
  std::string tail = w.take();
  tail.push_back('\n');
  return put(std::move(tail));
}

}  // namespace

std::string Inventory::Encode() const {
  std::vector<std::string> parts;
  (void)encodeTo(*this, [&parts](std::string&& p) {
    parts.push_back(std::move(p));
    return Status();
  });
  size_t size = 0;
  for (const std::string& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string& p : parts) {
    out += p;
    std::string().swap(p);  // each part goes as soon as it is copied
  }
  return out;
}

Status Inventory::Write(const std::string& path) const {
  // Each piece is written while the next ones are being made.
  auto produce = [this](const PieceSink& sink) {
    return encodeTo(*this, [&sink](std::string&& piece) { return sink(piece); });
  };
  if (path == "-") return produce([](std::string_view p) { return WriteAll(STDOUT_FILENO, p, "standard output"); });
  return WriteStreamAtomic(path, produce, WriteOptions{0644, true});
}

std::set<std::string> Inventory::Hashes() const {
  std::set<std::string> out;
  for (const Entry& e : Entries) out.insert(e.SHA256);
  return out;
}

namespace {

// How far ahead of the entry being moved the entries are fetched.
constexpr size_t kPrefetchSteps = 8;
// Places of the permutation's cycles moved by one thread at a time.
constexpr size_t kPlacesPerPiece = size_t{1} << 14;

void prefetchEntry(const Entry* e) {
  const char* p = reinterpret_cast<const char*>(e);
  for (size_t off = 0; off < sizeof(Entry); off += 64) __builtin_prefetch(p + off, 1, 3);
}

// Moves into each place of places[begin, end) the entry at the place after
// it, then spare into the last.
void moveAlong(std::vector<Entry>& entries, const std::vector<size_t>& places, size_t begin, size_t end,
               Entry&& spare) {
  for (size_t k = begin; k + 1 < end; ++k) {
    if (k + 1 + kPrefetchSteps < end) prefetchEntry(&entries[places[k + 1 + kPrefetchSteps]]);
    entries[places[k]] = std::move(entries[places[k + 1]]);
  }
  entries[places[end - 1]] = std::move(spare);
}

// Applies the permutation order (the entry at order[i] goes to i) in place,
// each entry moved once and no second vector of entries held beside the
// first. Its cycles are traced first, a chase through order no thread can
// share; then the entries are moved along them in parallel, short cycles
// whole and a long one (a walk's order is mostly one) in segments, each
// begun by setting aside the entry at its first place, which the segment
// before it takes at its end.
void applyOrder(std::vector<Entry>& entries, std::vector<size_t>& order) {
  const size_t n = entries.size();
  std::vector<size_t> places;     // each cycle's places in turn: the entry at
  places.reserve(n);              // the next one moves to each
  std::vector<size_t> cycles{0};  // where each cycle begins in places, then the end
  for (size_t first = 0; first < n; ++first) {
    if (order[first] == first) continue;
    size_t k = first;
    do {
      places.push_back(k);
      const size_t next = order[k];
      order[k] = k;
      k = next;
    } while (k != first);
    cycles.push_back(places.size());
  }
  // A piece is whole cycles [firstCycle, endCycle), or one segment
  // [begin, end) of a long cycle ending with spares[spare].
  struct Piece {
    size_t firstCycle = 0, endCycle = 0;
    size_t begin = 0, end = 0, spare = 0;
  };
  std::vector<Piece> pieces;
  std::vector<Entry> spares;
  for (size_t c = 0; c + 1 < cycles.size();) {
    const size_t b = cycles[c], e = cycles[c + 1];
    if (e - b <= kPlacesPerPiece) {
      // Whole cycles up to about a piece's places.
      size_t last = c + 1;
      while (last + 1 < cycles.size() && cycles[last + 1] - b <= kPlacesPerPiece) ++last;
      pieces.push_back({c, last, 0, 0, 0});
      c = last;
      continue;
    }
    const size_t segments = (e - b + kPlacesPerPiece - 1) / kPlacesPerPiece;
    const size_t firstSpare = spares.size();
    for (size_t s = 0; s < segments; ++s) {
      const size_t from = b + (e - b) * s / segments, to = b + (e - b) * (s + 1) / segments;
      spares.push_back(std::move(entries[places[from]]));
      // The segment's last place takes the entry set aside at the next
      // segment's first, the cycle's last place the one at its first.
      pieces.push_back({0, 0, from, to, s + 1 < segments ? firstSpare + s + 1 : firstSpare});
    }
    ++c;
  }
  ForRanges(pieces.size(), 1, [&](size_t, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      const Piece& p = pieces[i];
      if (p.end > p.begin) {
        // The segment's first place was emptied into spares before any moved.
        moveAlong(entries, places, p.begin, p.end, std::move(spares[p.spare]));
        continue;
      }
      for (size_t c = p.firstCycle; c < p.endCycle; ++c) {
        Entry spare = std::move(entries[places[cycles[c]]]);
        moveAlong(entries, places, cycles[c], cycles[c + 1], std::move(spare));
      }
    }
  });
}

}  // namespace

void Inventory::sort() {
  // Positions are sorted (in parallel ranges; the position breaks ties, so
  // the order is the stable one), then the permutation is applied in place,
  // cycle by cycle: each entry moves once, and no second vector of entries
  // is ever held beside the first.
  const size_t n = Entries.size();
  // Sorted as keys beside the entries: a comparison mostly ends on the first
  // sixteen bytes of the paths, held in the key, without reading an entry.
  struct Key {
    uint64_t head[2];
    std::string_view path, archive;
    size_t at;
    bool operator<(const Key& o) const {
      if (head[0] != o.head[0]) return head[0] < o.head[0];
      if (head[1] != o.head[1]) return head[1] < o.head[1];
      if (int c = path.compare(o.path); c != 0) return c < 0;
      if (int c = archive.compare(o.archive); c != 0) return c < 0;
      return at < o.at;
    }
  };
  // Made resident on all cores before it is filled: the faults of tens of
  // megabytes taken on this one thread were a visible part of the sort.
  std::vector<Key> keys;
  keys.reserve(n);
  Prefault(keys.data(), n * sizeof(Key));
  keys.resize(n);
  ForRanges(n, kEntriesPerRange, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const std::string& p = Entries[i].Path;
      Key& k = keys[i];
      // The path's first bytes as two numbers that order as the bytes do (a
      // shorter path padded with zero bytes; equal heads leave it to the paths).
      for (size_t w = 0; w < 2; ++w) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) {
          const size_t at = w * 8 + b;
          v = v << 8 | (at < p.size() ? static_cast<unsigned char>(p[at]) : 0);
        }
        k.head[w] = v;
      }
      k.path = p;
      k.archive = Entries[i].Archive;
      k.at = i;
    }
  });
  ParallelSort(keys, std::less<Key>());
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = keys[i].at;
  std::vector<Key>().swap(keys);
  applyOrder(Entries, order);
}

namespace {

// Decodes a parsed document; the document (and with it the parsed form)
// goes when this returns, so only the inventory is left.
Result<Inventory> fromDocument(Result<json::Document> doc, const std::string& name) {
  if (!doc) return Error::Wrap(name, doc.error());
  Inventory inv;
  if (Status s = decodeInventory(doc->root(), &inv); !s) return Error::Wrap(name, s.error());
  return inv;
}

}  // namespace

Result<Inventory> Decode(std::string_view text, const std::string& name) {
  // With the parser's padding (64 bytes) reserved, so the copy is made once.
  std::string owned;
  owned.reserve(text.size() + 64);
  owned.assign(text);
  return DecodeOwned(std::move(owned), name);
}

Result<Inventory> DecodeOwned(std::string text, const std::string& name) {
  return fromDocument(json::Document::ParseOwned(std::move(text)), name);
}

namespace {

// Where, from i on, the next byte of p[0, n) lies that the scan of an entry
// acts on: a quote, a backslash or a bracket of either kind; n when none
// does. Everything else in an entry (most of it: paths and digests) is only
// copied, so it is passed over sixteen bytes at a time.
size_t nextMark(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'), lower = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // With the 0x20 bit set, '[' and ']' read as '{' and '}', and no other
    // byte does.
    const __m128i folded = _mm_or_si128(v, lower);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    if (const int m = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']') return i;
  }
  return n;
}

// Asks for huge pages in the whole pages of a large block: a large tree's
// entries faulted in a small page at a time cost more than decoding them.
// Pages still come as they are first written, so room never filled is
// never made resident.
void hugeRoom(void* p, size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Where, from `from` on, the first brace lies that closes a line of its own
// at an entry's indent ("\n    }") in p[0, n); n when there is none. In a
// record as this program writes it, that is where an entry ends: its strings
// hold no raw new line, and all that is nested in it is indented further.
// Positions from the returned n less kCloseSpan on are not yet decided.
constexpr size_t kCloseSpan = 5;  // from the new line to the brace
size_t nextEntryEnd(const char* p, size_t from, size_t n) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i line = _mm_set1_epi8('\n'), close = _mm_set1_epi8('}');
  for (; i + kCloseSpan + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kCloseSpan));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, line), _mm_cmpeq_epi8(b, close))));
    for (; m != 0; m &= m - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(m));
      if (std::memcmp(p + at + 1, "    ", 4) == 0) return at + kCloseSpan;
    }
  }
#endif
  for (; i + kCloseSpan < n; ++i) {
    if (p[i] == '\n' && p[i + kCloseSpan] == '}' && std::memcmp(p + i + 1, "    ", 4) == 0) return i + kCloseSpan;
  }
  return n;
}

// How an entry begins in a record as this program writes it.
constexpr std::string_view kEntryHead = "{\n      \"";

// A record read in pieces. The entries list is cut into batches of whole
// entries, each parsed and decoded alone where it was read; everything around
// the list (step, root, folder stamps, journal) becomes a small document of
// its own, with the list replaced by null. Neither the record's text nor its
// parsed form is ever held whole, only the entries grow with the file.
//
// Whatever this reader does not expect (a top-level key with an escape, a
// second "entries" key, deep nesting, a misplaced comma, a document that does
// not parse or decode) makes it give up, and the caller reads the whole text
// as before: a damaged record is refused with exactly the error it always had.
class PieceLoader {
 public:
  // With brief, the entries keep no detail, and brief gets where each batch
  // of them lies in the file.
  PieceLoader(Inventory* inv, int64_t total, Brief* brief = nullptr)
      : inv_(inv), total_(total), brief_(brief), parser_(kStreamDepth - 1) {}

  // Where the next read of up to want bytes goes.
  char* room(size_t want) {
    // One byte before the held bytes for the batch's '[', and after them the
    // parser's padding and one more for its ']'.
    const size_t need = end_ + want + json::BatchParser::kPadding + 1;
    if (buf_.size() < need) buf_.resize(need);
    return buf_.data() + end_;
  }

  // Takes the n bytes just read into room; false: give up.
  bool took(size_t n) {
    char* const b = buf_.data();
    const size_t end = end_ + n;
    end_ = end;
    size_t span = scan_;  // where the head's bytes not yet kept begin
    for (size_t i = scan_; i < end; ++i) {
      if (phase_ == Phase::Item && !escaped_) {
        if (fast_) {
          // An entry as this program writes it: straight to its end. A cut in
          // the wrong place leaves a batch that does not parse (or one too
          // many entries), and the record is then read whole.
          const size_t close = nextEntryEnd(b, fastFrom_, end);
          if (close == end) {
            fastFrom_ = std::max(fastFrom_, end > kCloseSpan ? end - kCloseSpan : 0);
            break;
          }
          endEntry(close);
          i = close;
          continue;
        }
        // Inside an entry only quotes, backslashes and brackets change the
        // state (the byte after a backslash is taken whatever it is).
        i = nextMark(b, i, end);
        if (i == end) break;
      }
      const char c = b[i];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
          if (keyDepth_) keyEscaped_ = true;
        } else if (c == '\\') {
          escaped_ = true;
          if (keyDepth_) keyEscaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          if (keyDepth_) keyDepth_ = false;
        } else if (keyDepth_) {
          if (key_.size() < 16) key_.push_back(c);
          else keyLong_ = true;
        }
        continue;
      }
      switch (phase_) {
        case Phase::Head:
          if (isSpace(c)) continue;
          if (!started_) {
            if (c != '{') return false;
            started_ = true;
          }
          if (listNext_) {
            listNext_ = false;
            if (c == '[') {
              skeleton_.append(b + span, i - span);
              skeleton_ += "null";
              phase_ = Phase::List;
              needComma_ = false;
              afterComma_ = false;
              continue;
            }
          }
          if (c == '"') {
            inString_ = true;
            if (depth_ == 1) {
              keyDepth_ = true;
              key_.clear();
              keyLong_ = keyEscaped_ = false;
            }
          } else if (c == ':' && depth_ == 1) {
            if (keyEscaped_) return false;
            if (!keyLong_ && key_ == "entries") {
              if (sawList_) return false;
              sawList_ = listNext_ = true;
            }
          } else if (c == '{' || c == '[') {
            if (++depth_ > kStreamDepth) return false;
          } else if (c == '}' || c == ']') {
            --depth_;
          }
          continue;
        case Phase::List:
          if (isSpace(c)) continue;
          if (c == ',') {
            if (!needComma_) return false;
            needComma_ = false;
            afterComma_ = true;
          } else if (c == ']') {
            if (afterComma_) return false;
            phase_ = Phase::Head;
            span = i + 1;
          } else {
            if (needComma_ || c != '{') return false;
            if (count_ == 0) batchStart_ = i;
            entryStart_ = i;
            elemDepth_ = 1;
            afterComma_ = false;
            phase_ = Phase::Item;
            // An entry whose head is cut by the read's end is followed the
            // slow way.
            fast_ = end - i >= kEntryHead.size() && std::string_view(b + i, kEntryHead.size()) == kEntryHead;
            fastFrom_ = i + 1;
          }
          continue;
        case Phase::Item:
          if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            if (++elemDepth_ + 2 > kStreamDepth) return false;
          } else if ((c == '}' || c == ']') && --elemDepth_ == 0) {
            endEntry(i);
          }
          continue;
      }
    }
    scan_ = end;
    if (phase_ == Phase::Head) skeleton_.append(b + span, end - span);
    if (count_ > 0 && !flush()) return false;
    // Only an entry not yet whole is still needed: it goes to the front.
    const size_t keep = phase_ == Phase::Item ? entryStart_ : end;
    if (keep > 1) {
      std::memmove(b + 1, b + keep, end - keep);
      const size_t shift = keep - 1;
      base_ += static_cast<int64_t>(shift);
      end_ -= shift;
      scan_ -= shift;
      if (phase_ == Phase::Item) {
        entryStart_ = batchStart_ = 1;
        fastFrom_ = std::max(fastFrom_, keep) - shift;
      }
    }
    return true;
  }

  // After the last bytes: decodes the document around the list; false: give
  // up.
  bool finish() {
    if (phase_ != Phase::Head || inString_ || !started_ || count_ > 0) return false;
    Inventory rest;
    auto doc = json::Document::ParseOwned(std::move(skeleton_));
    if (!doc || !decodeInventory(doc->root(), &rest)) return false;
    inv_->Step = std::move(rest.Step);
    inv_->Root = std::move(rest.Root);
    inv_->Dirs = std::move(rest.Dirs);
    inv_->JournalID = rest.JournalID;
    inv_->JournalNext = rest.JournalNext;
    return true;
  }

 private:
  enum class Phase { Head, List, Item };
  // Deeper documents are read the whole-text way, which says how deep is
  // too deep.
  static constexpr int kStreamDepth = 64;

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Where the byte at buffer place i lies in the file.
  int64_t fileAt(size_t i) const { return base_ + static_cast<int64_t>(i) - 1; }

  // The entry that began at entryStart_ ends with the bracket at i.
  void endEntry(size_t i) {
    ++count_;
    lastEnd_ = i + 1;
    needComma_ = true;
    fast_ = false;
    phase_ = Phase::List;
  }

  // Parses and decodes the whole entries read so far, where they lie: the
  // byte before the first (a comma, a space or the list's '[') and the one
  // after the last stand in for the batch's brackets while it is parsed.
  bool flush() {
    char* const b = buf_.data();
    const size_t open = batchStart_ - 1, close = lastEnd_;
    const char before = b[open], after = b[close];
    b[open] = '[';
    b[close] = ']';
    auto root = parser_.parsePadded(std::string_view(b + open, close + 1 - open));
    b[open] = before;
    b[close] = after;
    const size_t n = count_;
    count_ = 0;
    // An entry count that differs from the parse's means a cut in the wrong
    // place.
    if (!root || root->size() != n) return false;
    const int64_t at = fileAt(lastEnd_);
    std::vector<Entry>& es = inv_->Entries;
    if (es.capacity() < es.size() + n) {
      // Room for what the rest of the file holds at the rate read so far and
      // a quarter more, so the list grows once or twice, not by doubling: room
      // never filled is mostly never touched, while growing again holds the
      // list twice for a moment.
      const double per = static_cast<double>(at) / static_cast<double>(es.size() + n);
      const double left = static_cast<double>(std::max<int64_t>(total_ - at, 0)) / per;
      es.reserve(es.size() + n + static_cast<size_t>(left * 1.25) + 16);
      hugeRoom(es.data(), es.capacity() * sizeof(Entry));
    }
    const size_t first = es.size();
    const EntryPart part = brief_ ? EntryPart::Brief : EntryPart::All;
    Status s = root->eachItem([&](const json::Node& x) { return decodeEntry(x, &es.emplace_back(), part); });
    if (brief_) brief_->batches.push_back(Brief::Batch{fileAt(batchStart_), at, first, n});
    return static_cast<bool>(s);
  }

  Inventory* inv_;
  int64_t total_;
  Brief* brief_;
  // The bytes read and not yet done with, from place 1 (place 0 is kept for
  // a batch's '['), up to end_; base_ is where place 1 lies in the file.
  std::string buf_;
  size_t end_ = 1, scan_ = 1;
  int64_t base_ = 0;
  size_t batchStart_ = 0, entryStart_ = 0, lastEnd_ = 0;  // places in buf_
  size_t count_ = 0;  // whole entries since batchStart_
  bool fast_ = false;
  size_t fastFrom_ = 0;  // where the search for the entry's end goes on
  Phase phase_ = Phase::Head;
  bool started_ = false, inString_ = false, escaped_ = false;
  bool keyDepth_ = false, keyEscaped_ = false, keyLong_ = false;
  bool listNext_ = false, sawList_ = false, needComma_ = false, afterComma_ = false;
  int depth_ = 0, elemDepth_ = 0;
  std::string key_;
  std::string skeleton_;
  json::BatchParser parser_;
};

// How much of a record is read at a time.
constexpr size_t kReadBlock = size_t{4} << 20;

// The whole file, as ReadFileFollow reads it, from the open file: to the end,
// even past the size it had when opened, at most max bytes.
Result<std::string> readWhole(const File& f, const std::string& name, int64_t max) {
  auto tooLarge = [&] { return Error(fmt::format("{} is larger than {} bytes", name, max)); };
  if (max >= 0 && f.size() > max) return tooLarge();
  std::string out;
  // Room for the parser's padding, so the text is not copied to be parsed.
  out.reserve(static_cast<size_t>(f.size()) + 1 + 64);
  char buf[65536];
  for (;;) {
    auto r = f.ReadAt(buf, sizeof buf, static_cast<int64_t>(out.size()));
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
    if (max >= 0 && static_cast<int64_t>(out.size()) > max) return tooLarge();
  }
  return out;
}

}  // namespace

Result<Inventory> LoadOpen(const File& f, const std::string& name, int64_t max, Brief* brief) {
  if (brief) *brief = Brief{};
  if (max < 0 || f.size() <= max) {
    Inventory inv;
    PieceLoader loader(&inv, f.size(), brief);
    int64_t off = 0;
    bool ok = true;
    for (;;) {
      // What is left and a byte more, which finds the end (or a file that
      // grew, read on by blocks): a small record is not given a block's room.
      const int64_t left = f.size() - off;
      const size_t want =
          left >= 0 && left < static_cast<int64_t>(kReadBlock) ? static_cast<size_t>(left) + 1 : kReadBlock;
      auto r = f.ReadAt(loader.room(want), want, off);
      if (!r || (max >= 0 && off + static_cast<int64_t>(*r) > max)) {
        ok = false;
        break;
      }
      if (*r == 0) break;
      if (!loader.took(*r)) {
        ok = false;
        break;
      }
      off += static_cast<int64_t>(*r);
    }
    if (ok && loader.finish()) {
      if (brief) brief->left = true;
      return inv;
    }
    if (brief) *brief = Brief{};
  }
  // Not a record as this program writes them: read whole, so the error is the
  // one the whole text gives.
  auto data = readWhole(f, name, max);
  if (!data) return data.error();
  return fromDocument(json::Document::ParseOwned(std::move(*data)), name);
}

Status FillDetail(const File& f, const std::string& name, Brief& brief, Inventory* inv) {
  if (!brief.left) return Ok();
  // The batches are read again and decoded on all cores, each into its own
  // entries.
  std::vector<Status> failed(brief.batches.size());
  ForRanges(brief.batches.size(), 1, [&](size_t, size_t begin, size_t end) {
    json::BatchParser parser;
    std::string text;
    for (size_t i = begin; i < end; ++i) {
      const Brief::Batch& b = brief.batches[i];
      auto fail = [&] { failed[i] = Error(fmt::format("{}: the record changed while it was read", name)); };
      if (b.to < b.from || b.first + b.count > inv->Entries.size()) return fail();
      const auto size = static_cast<size_t>(b.to - b.from);
      text.reserve(size + 2 + 64);  // the parser's padding
      text.resize(size + 1);
      text[0] = '[';
      for (size_t got = 0; got < size;) {
        auto r = f.ReadAt(text.data() + 1 + got, size - got, b.from + static_cast<int64_t>(got));
        if (!r) {
          failed[i] = r.error();
          return;
        }
        if (*r == 0) return fail();
        got += *r;
      }
      text += ']';
      auto root = parser.parse(text);
      if (!root || root->size() != b.count) return fail();
      size_t k = b.first;
      Status s = root->eachItem(
          [&](const json::Node& x) { return decodeEntry(x, &inv->Entries[k++], EntryPart::Detail); });
      if (!s) return fail();
    }
  });
  for (Status& s : failed) {
    if (!s) return s;
  }
  brief = Brief{};
  return Ok();
}

Result<Inventory> Load(const std::string& path) {
  auto f = File::OpenFollow(path);
  if (!f) return f.error();
  // Inventories can be large; 4 GiB is far beyond any real one.
  return LoadOpen(*f, path, int64_t{4} << 30);
}

std::string extOf(std::string_view path) {
  std::string_view last = baseName(path);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return asciiLower(last.substr(dot));
}

bool NoteSaysWhatWasChecked(std::string_view note) { return note.find("checked") != std::string_view::npos; }

uint32_t modeBits(mode_t mode) {
  uint32_t bits = 0;
  if (mode & S_ISUID) bits += 1;
  if (mode & S_ISGID) bits += 2;
  if (mode & 0111) bits += 4;
  return bits;
}

}  // namespace ravo::inv
