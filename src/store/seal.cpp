#include "store/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "compare/reconcile.h"
#include "containers/archivemember.h"
#include "util/ascii.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/parallel.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::store {

using namespace ravo::containers;
using namespace ravo::compare;
using namespace ravo::inv;

namespace {

// A shipped seal is small; more than this inside an archive is cut and then
// fails to decode.
constexpr size_t kMaxShippedSeal = 1 << 20;

// Lines per range when a record's lines are built in parallel: fewer are
// quicker on one thread than the thread costs.
constexpr size_t kLinesPerRange = 4096;

// SHA-256 over lines, each followed by "\n", fed to the hasher in large
// blocks as they come, so no caller holds every line at once.
class LineHasher {
 public:
  LineHasher() { block_.reserve(kBlock); }
  void add(std::string_view l) {
    if (block_.size() + l.size() + 1 > kBlock) {
      h_.Update(block_);
      block_.clear();
    }
    if (l.size() + 1 > kBlock) {
      h_.Update(l);
      h_.Update("\n", 1);
      return;
    }
    block_ += l;
    block_ += '\n';
  }
  std::string hexFinal() {
    h_.Update(block_);
    return h_.HexFinal();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  Hasher h_;
  std::string block_;
};

template <class T>
void appendNumber(std::string& out, T v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void appendJoined(std::string& out, const std::vector<std::string>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
}

// One entry's line of the record digest:
// path|archive|sha256|mode|link|sealed|size|caps|dests|counts|container
void appendRecordLine(std::string& out, const Entry& e) {
  out += e.Path;
  out += '|';
  out += e.Archive;
  out += '|';
  HexDigest::Buffer buf;
  out += e.SHA256.view(buf);
  out += '|';
  appendNumber(out, e.Mode);
  out += '|';
  out += e.Link;
  out += '|';
  out += e.Sealed;
  out += '|';
  appendNumber(out, e.Size);
  out += '|';
  appendJoined(out, e.Caps);
  out += '|';
  appendJoined(out, e.Dests);
  out += '|';
  bool first = true;
  for (const auto& [power, count] : e.Counts) {
    if (!first) out += ',';
    first = false;
    out += power;
    out += '=';
    appendNumber(out, count);
  }
  out += e.Container ? "|true" : "|false";
}

Finding sealFinding(const std::string& path, const std::string& sha, std::string reason) {
  Finding f;
  f.Entry.Path = path;
  f.Entry.SHA256 = sha;
  f.Reason = std::move(reason);
  return f;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Seal::computeID() const {
  Hasher h;
  for (const std::string* s : {&Release, &Inputs, &Output, &Prev, &Record}) {
    h.Update(*s);
    h.Update("\0", 1);
  }
  h.Update(fmt::format("{}|{}", Files, Height));
  return h.HexFinal();
}

bool isSeal(std::string_view path) {
  return path == kShippedSealPath || endsWith(path, "/.ravo/seal.json");
}

namespace {

// The content digest, leaving out the shipped seal and the entry skip (may
// be null).
std::string digestWithout(const std::vector<const Inventory*>& invs, const Entry* skip) {
  // Collected over ranges in parallel (reading a large inventory's entries
  // is the slow part), sorted by key, then each distinct value hashed once.
  std::vector<HexDigest> values;
  for (const Inventory* inv : invs) {
    if (!inv) continue;
    const std::vector<size_t> bounds = SplitRanges(inv->Entries.size(), kLinesPerRange);
    std::vector<std::vector<HexDigest>> parts(bounds.size() - 1);
    RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
      parts[part].reserve(end - begin);
      for (size_t i = begin; i < end; ++i) {
        const Entry& e = inv->Entries[i];
        if (!isSeal(e.Path) && &e != skip) parts[part].push_back(e.SHA256);
      }
    });
    size_t total = values.size();
    for (const auto& part : parts) total += part.size();
    values.reserve(total);
    for (auto& part : parts) {
      values.insert(values.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      std::vector<HexDigest>().swap(part);
    }
  }
  // Digests order as their texts do; each distinct one is hashed once, its
  // text made as it is hashed.
  ParallelSort(values, std::less<HexDigest>());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  LineHasher h;
  for (const HexDigest& v : values) {
    HexDigest::Buffer buf;
    h.add(v.view(buf));
  }
  return h.hexFinal();
}

// The package itself when the download is one archive whose members were
// read: the only entry on disk, a container with no note. Its bytes are the
// packaging, not a file of the release the seal describes.
const Entry* packageEntry(const Inventory& download) {
  const Entry* onDisk = nullptr;
  for (const Entry& e : download.Entries) {
    if (!e.Archive.empty()) continue;
    if (onDisk) return nullptr;
    onDisk = &e;
  }
  if (!onDisk || !onDisk->Container || !onDisk->Note.empty()) return nullptr;
  return onDisk;
}

}  // namespace

std::string Digest(const std::vector<const Inventory*>& invs) { return digestWithout(invs, nullptr); }

std::string Digest(const Inventory& inv) { return Digest(std::vector<const Inventory*>{&inv}); }

std::string countLine(const std::map<std::string, int64_t>& counts) {
  std::string out;
  for (const auto& [power, n] : counts) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}", power, n);
  }
  return out;
}

namespace {

// The lines of a record's digest, each made only when it is needed: to be
// hashed, or to be compared with another line that starts the same. Sorting
// them as texts held every line of a large tree at once (hundreds of
// megabytes beside the walk of the next run).
class RecordLines {
 public:
  explicit RecordLines(const Inventory& inv) : inv_(inv), entries_(inv.Entries.size()) {
    if (inv.JournalID != 0) {
      usn_ = "usn|";
      appendNumber(usn_, inv.JournalID);
      usn_ += '|';
      appendNumber(usn_, inv.JournalNext);
    }
  }

  size_t size() const { return entries_ + inv_.Dirs.size() + (usn_.empty() ? 0 : 1); }

  // Appends line i and its new line.
  void append(std::string& out, size_t i) const {
    if (i < entries_) {
      appendRecordLine(out, inv_.Entries[i]);
    } else if (i < entries_ + inv_.Dirs.size()) {
      const DirStamp& d = inv_.Dirs[i - entries_];
      out += "dir|";
      out += d.Path;
      out += '|';
      appendNumber(out, d.When);
    } else {
      out += usn_;
    }
    out += '\n';
  }

  // The texts line i starts with, where they lie: an entry's path, "|", its
  // archive, "|"; a folder's "dir|", path, "|"; the journal's whole line.
  struct Lead {
    std::array<std::string_view, 4> parts;
    size_t n = 0;
  };
  Lead lead(size_t i) const {
    if (i < entries_) {
      const Entry& e = inv_.Entries[i];
      return Lead{{e.Path, "|", e.Archive.view(), "|"}, 4};
    }
    if (i < entries_ + inv_.Dirs.size()) return Lead{{"dir|", inv_.Dirs[i - entries_].Path, "|", {}}, 3};
    return Lead{{usn_, {}, {}, {}}, 1};
  }

  // The first sixteen bytes of line i as two numbers that order as the bytes
  // do (a shorter line padded with zero bytes; its new line left out).
  void head(size_t i, uint64_t out[2]) const {
    thread_local std::string line;
    std::array<unsigned char, 16> b{};
    size_t got = 0;
    const Lead l = lead(i);
    for (size_t k = 0; k < l.n && got < b.size(); ++k) {
      const size_t take = std::min(l.parts[k].size(), b.size() - got);
      std::memcpy(b.data() + got, l.parts[k].data(), take);
      got += take;
    }
    if (got < b.size()) {
      line.clear();
      append(line, i);
      line.pop_back();
      got = std::min(line.size(), b.size());
      std::memcpy(b.data(), line.data(), got);
    }
    for (size_t w = 0; w < 2; ++w) {
      uint64_t v = 0;
      for (size_t k = 0; k < 8; ++k) v = v << 8 | b[w * 8 + k];
      out[w] = v;
    }
  }

  // Whether line a orders before line b in byte order.
  bool less(size_t a, size_t b) const {
    const Lead la = lead(a), lb = lead(b);
    size_t ia = 0, ib = 0, oa = 0, ob = 0;
    while (ia < la.n && ib < lb.n) {
      const std::string_view pa = la.parts[ia].substr(oa), pb = lb.parts[ib].substr(ob);
      const size_t k = std::min(pa.size(), pb.size());
      if (k > 0) {
        if (int c = std::memcmp(pa.data(), pb.data(), k); c != 0) return c < 0;
      }
      oa += k;
      ob += k;
      if (oa == la.parts[ia].size()) ++ia, oa = 0;
      if (ob == lb.parts[ib].size()) ++ib, ob = 0;
    }
    // The same start: the whole lines decide.
    thread_local std::string x, y;
    x.clear();
    y.clear();
    append(x, a);
    append(y, b);
    x.pop_back();
    y.pop_back();
    return x < y;
  }

 private:
  const Inventory& inv_;
  size_t entries_;
  std::string usn_;
};

}  // namespace

std::string RecordDigest(const Inventory* inv) {
  if (!inv) return "";
  // The lines are sorted as small keys (the line's first bytes and its
  // place), then made again in that order, in parallel groups, and hashed.
  const RecordLines lines(*inv);
  const size_t n = lines.size();
  struct Key {
    uint64_t head[2];
    uint32_t at;  // an inventory holds far fewer than 2^32 entries
  };
  std::vector<Key> keys(n);
  ForRanges(n, kLinesPerRange, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      lines.head(i, keys[i].head);
      keys[i].at = static_cast<uint32_t>(i);
    }
  });
  ParallelSort(keys, [&lines](const Key& a, const Key& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return lines.less(a.at, b.at);
  });
  Hasher h;
  // Lines made at once before they are hashed in order: a few megabytes.
  constexpr size_t kHashGroup = size_t{1} << 16;
  std::vector<std::string> text;
  for (size_t from = 0; from < n; from += kHashGroup) {
    const size_t count = std::min(kHashGroup, n - from);
    const std::vector<size_t> bounds = SplitRanges(count, kLinesPerRange);
    text.resize(bounds.size() - 1);
    RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
      std::string& out = text[part];
      out.clear();
      for (size_t i = from + begin; i < from + end; ++i) lines.append(out, keys[i].at);
    });
    for (const std::string& t : text) h.Update(t);
  }
  return h.HexFinal();
}

Seal NewSeal(const std::string& release, const Inventory& output,
             const std::vector<const Inventory*>& causes, const Seal* previous) {
  Seal s;
  s.Release = release;
  // The three digests are independent, and each has a serial part (the
  // hashing): they are made side by side.
  auto inputs = Beside([&causes] { return Digest(causes); });
  auto record = Beside([&output] { return RecordDigest(&output); });
  s.Output = Digest(output);
  s.Inputs = inputs.get();
  s.Record = record.get();
  s.Files = static_cast<int64_t>(output.Entries.size());
  if (previous) {
    s.Prev = previous->ID;
    s.Height = previous->Height + 1;
  } else {
    s.Height = 1;
  }
  s.ID = s.computeID();
  return s;
}

std::string plural(int64_t n, std::string_view singular, std::string_view pluralText) {
  return fmt::format("{} {}", n, n == 1 ? singular : pluralText);
}

std::vector<Finding> VerifyChain(const std::vector<Seal>& seals) {
  std::vector<Finding> out;
  for (size_t i = 0; i < seals.size(); ++i) {
    const Seal& s = seals[i];
    if (s.computeID() != s.ID)
      out.push_back(sealFinding(s.Release, s.ID, "seal contents do not match its own id, someone edited this receipt"));
    if (i > 0 && s.Prev != seals[i - 1].ID)
      out.push_back(sealFinding(s.Release, s.Prev,
                                "does not point at " + seals[i - 1].Release + ", the chain breaks here"));
  }
  return out;
}

std::vector<Finding> CheckLedger(const std::vector<Seal>& seals) {
  if (seals.empty()) return {};
  const Seal& newest = seals.back();
  int64_t count = static_cast<int64_t>(seals.size());
  if (newest.Height > count) {
    return {sealFinding(newest.Release, newest.ID,
                        fmt::format("this ledger holds {} seals, but the newest claims to be number {}, so {} missing",
                                    count, newest.Height, plural(newest.Height - count, "seal is", "seals are")))};
  }
  return VerifyChain(seals);
}

std::vector<Finding> CompareSeals(const Seal& previous, const Seal& current) {
  if (previous.Inputs == current.Inputs && previous.Output != current.Output)
    return {sealFinding("<build output>", current.Output, "the output changed while every input stayed the same")};
  return {};
}

std::vector<Finding> Audit(const Inventory& download, const Seal& shipped, const std::vector<Seal>& ledger) {
  std::vector<Finding> out;
  std::string got = digestWithout({&download}, packageEntry(download));
  if (got != shipped.Output)
    out.push_back(sealFinding(shipped.Release, got, "the files that arrived do not match the seal shipped with them"));
  if (shipped.computeID() != shipped.ID)
    out.push_back(sealFinding(shipped.Release, shipped.ID, "the shipped seal does not match its own id"));
  if (!ledger.empty()) {
    std::vector<Seal> all = ledger;
    bool known = std::any_of(all.begin(), all.end(), [&](const Seal& s) { return s.ID == shipped.ID; });
    if (!known) all.push_back(shipped);
    std::stable_sort(all.begin(), all.end(), [](const Seal& a, const Seal& b) { return a.Height < b.Height; });
    for (Finding& f : CheckLedger(all)) out.push_back(std::move(f));
  }
  return out;
}

std::string EncodeSeal(const Seal& s) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("release");
  w.String(s.Release);
  // The id is made over the release's bytes; a name that is not UTF-8 loses
  // some in the text, so they are kept beside it.
  if (!utf8::Valid(s.Release)) {
    w.Key("release_hex");
    w.String(HexEncode(s.Release));
  }
  w.Key("inputs");
  w.String(s.Inputs);
  w.Key("output");
  w.String(s.Output);
  w.Key("files");
  w.Int(s.Files);
  if (!s.Prev.empty()) {
    w.Key("prev");
    w.String(s.Prev);
  }
  w.Key("height");
  w.Int(s.Height);
  if (!s.Record.empty()) {
    w.Key("record");
    w.String(s.Record);
  }
  w.Key("id");
  w.String(s.ID);
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Result<Seal> DecodeSeal(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->isObject()) return Error("a seal must be a JSON object");
  Seal s;
  for (auto [key, out] : {std::pair{"release", &s.Release}, {"inputs", &s.Inputs}, {"output", &s.Output},
                          {"prev", &s.Prev}, {"record", &s.Record}, {"id", &s.ID}}) {
    if (Status st = json::ReadString(*v, key, out); !st) return st.error();
  }
  if (Status st = json::ReadInt(*v, "files", &s.Files); !st) return st.error();
  if (Status st = json::ReadInt(*v, "height", &s.Height); !st) return st.error();
  std::string hex;
  if (Status st = json::ReadString(*v, "release_hex", &hex); !st) return st.error();
  if (const json::Value* x = v->get("release_hex"); x && !x->isNull()) {
    auto bytes = HexDecode(hex);
    if (!bytes) return Error("json: field \"release_hex\" is not hex");
    s.Release = std::move(*bytes);
  }
  return s;
}

Status WriteSeal(const Seal& seal, const std::string& path) {
  std::string data = EncodeSeal(seal);
  if (path == "-") return WriteAll(STDOUT_FILENO, data, "standard output");
  return WriteFileAtomic(path, data, WriteOptions{0644, true});
}

namespace {
Result<Seal> loadSeal(const std::string& path, bool followLinks) {
  auto text = followLinks ? ReadFileFollow(path, -1) : ReadFileNoFollow(path, -1);
  if (!text) return text.error();
  auto s = DecodeSeal(*text);
  if (!s) return Error::Wrap(path, s.error());
  return s;
}
}  // namespace

Result<Seal> LoadSeal(const std::string& path) { return loadSeal(path, true); }

Result<std::vector<Seal>> LoadLedger(const std::string& dir, bool followLinks) {
  auto names = ReadDirNames(dir);
  if (!names) {
    if (IsNotExist(names.error())) return std::vector<Seal>{};
    return names.error();
  }
  std::vector<Seal> seals;
  for (const std::string& name : *names) {
    if (!endsWith(name, ".json")) continue;
    std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto s = loadSeal(path, followLinks);
    if (!s) return s.error();
    seals.push_back(std::move(*s));
  }
  // Names are in byte order and the sort is stable, so equal heights keep
  // their file-name order whatever order the folder listed them in.
  std::stable_sort(seals.begin(), seals.end(), [](const Seal& a, const Seal& b) { return a.Height < b.Height; });
  return seals;
}

Result<std::optional<std::string>> memberBytes(const std::string& path,
                                               const std::function<bool(std::string_view)>& test) {
  const std::string lower = asciiLower(path);
  for (const char* ext : {".zip", ".jar", ".war", ".whl", ".nupkg", ".egg", ".apk", ".aar", ".vsix", ".xpi"}) {
    if (endsWith(lower, ext)) return readArchiveMember(path, MemberArchive::Zip, test, kMaxShippedSeal);
  }
  if (endsWith(lower, ".tar")) return readArchiveMember(path, MemberArchive::Tar, test, kMaxShippedSeal);
  if (endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz")) {
    return readArchiveMember(path, MemberArchive::GzipTar, test, kMaxShippedSeal);
  }
  return std::optional<std::string>();
}

Result<std::optional<Seal>> EmbeddedSeal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Sys(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) {
    std::string inner = path + (path.back() == '/' ? "" : "/") + std::string(kShippedSealPath);
    struct stat ist {};
    if (::stat(inner.c_str(), &ist) != 0) return std::optional<Seal>();
    auto s = LoadSeal(inner);
    if (!s) return s.error();
    return std::optional<Seal>(std::move(*s));
  }
  auto bytes = memberBytes(path, [](std::string_view name) { return isSeal(name); });
  if (!bytes) return bytes.error();
  if (!*bytes) return std::optional<Seal>();
  auto s = DecodeSeal(**bytes);
  if (!s) return Error::Wrap(fmt::format("the seal inside {} is not readable", path), s.error());
  return std::optional<Seal>(std::move(*s));
}

}  // namespace ravo::store
