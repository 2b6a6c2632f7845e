// The saved-image reader: detection, the two reading modes, the image table
// (engine save or OCI, nested indexes), layers and flattening.
#include "containers/image.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "containers/archivein.h"
#include "containers/imagesettings.h"
#include "containers/member.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "util/jsonparse.h"
#include "util/paths.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

constexpr int kPlainLookEntries = 2000;
constexpr int kGzipLookEntries = 8;
constexpr int64_t kGzipPassOver = 4096;
constexpr int64_t kJsonMember = int64_t{4} << 20;
constexpr int64_t kSmallTotal = int64_t{64} << 20;
constexpr int kMaxDescriptors = 64;
constexpr int64_t kImageBudget = int64_t{4} << 30;
std::atomic<int64_t> budgetLimit{kImageBudget};
constexpr int64_t kEntryCost = 256;
constexpr int64_t kMaxRows = 2'097'152;
constexpr size_t kBlock = 1 << 20;
constexpr size_t kPeek = 4096;

constexpr const char* kWhyStopped = "this build stopped part way through it, so the rest was not checked";
constexpr const char* kWhyBudget = "it unpacks to more than this build reads, so the rest was not checked";
constexpr const char* kWhySmall = "it holds more of these than this build reads, so the rest was not checked";
constexpr const char* kWhyRows = "it holds more files than this build reads, so the rest was not checked";
constexpr const char* kWhyMissing =
    "the manifest names a layer that is not in the file, so the rest was not checked";
constexpr const char* kWhyUnreached =
    "a layer the manifest names could not be reached, so the rest was not checked";
constexpr const char* kWhyUnreadable = "a layer in it is not readable, so the rest was not checked";
constexpr const char* kWhyClimbs =
    "its path in the layer climbs out of the image's root, which a container runtime refuses";
constexpr const char* kWhyLayerStopped =
    "this build stopped part way through a layer, so the rest was not checked";

// ---- Tar reading through libarchive --------------------------------------------

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// Where libarchive's bytes come from: a stream, or an open file from an
// offset (whose data it can skip without reading).
struct Source {
  Stream* s = nullptr;
  const File* f = nullptr;
  int64_t off = 0;
  std::unique_ptr<char[]> buf{new char[kBlock]};
};

la_ssize_t sourceRead(struct archive* a, void* ud, const void** out) {
  auto* src = static_cast<Source*>(ud);
  Result<size_t> r = size_t{0};
  if (src->s) {
    r = ReadGuarded(*src->s, src->buf.get(), kBlock);
  } else {
    r = src->f->ReadAt(src->buf.get(), kBlock, src->off);
    if (r) src->off += static_cast<int64_t>(*r);
  }
  if (!r) {
    archive_set_error(a, EIO, "%s", r.error().what().c_str());
    return -1;
  }
  *out = src->buf.get();
  return static_cast<la_ssize_t>(*r);
}

la_int64_t sourceSkip(struct archive*, void* ud, la_int64_t request) {
  auto* src = static_cast<Source*>(ud);
  const int64_t n = std::clamp<int64_t>(src->f->size() - src->off, 0, request);
  src->off += n;
  return n;
}

// A tar reader over src; null when libarchive cannot start.
ArchivePtr openTar(Source& src) {
  ArchivePtr a(newArchiveReader());
  if (!a) return nullptr;
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  archive_read_set_read_callback(a.get(), sourceRead);
  if (src.f) archive_read_set_skip_callback(a.get(), sourceSkip);
  archive_read_set_callback_data(a.get(), &src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return nullptr;
  return a;
}

// The current entry's data (holes of sparse entries as zeros).
class TarData final : public Stream {
 public:
  explicit TarData(struct archive* a) : a_(a) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) {
      const char* msg = archive_error_string(a_);
      return Error(msg ? msg : "damaged data");
    }
    return static_cast<size_t>(r);
  }

 private:
  struct archive* a_;
};

// The first bytes of a member looked at before it is read.
class Peeker final : public Stream {
 public:
  explicit Peeker(Stream& in) : in_(in) {}
  // Reads up to kPeek bytes ahead; a read error is kept for the first Read
  // after them.
  void fill() {
    head_.resize(kPeek);
    size_t got = 0;
    while (got < kPeek) {
      auto r = ReadGuarded(in_, head_.data() + got, kPeek - got);
      if (!r) {
        err_ = r.error();
        break;
      }
      if (*r == 0) break;
      got += *r;
    }
    head_.resize(got);
  }
  bool gzipped() const { return head_.size() >= 2 && head_[0] == '\x1f' && head_[1] == '\x8b'; }
  bool zstd() const { return head_.size() >= 4 && head_.compare(0, 4, "\x28\xb5\x2f\xfd") == 0; }
  bool tarred() const { return head_.size() >= 263 && head_.compare(257, 5, "ustar") == 0; }
  bool structured() const { return !head_.empty() && (head_[0] == '{' || head_[0] == '['); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      const size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (err_) return *err_;
    return ReadGuarded(in_, buf, n);
  }

 private:
  Stream& in_;
  std::string head_;
  size_t pos_ = 0;
  std::optional<Error> err_;
};

// Reads at most limit bytes of s.
Result<std::string> readUpTo(Stream& s, int64_t limit) {
  std::string out;
  char buf[64 << 10];
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    auto r = ReadGuarded(s, buf, want);
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

bool isRegular(struct archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
}

// A content-addressed name: 64 lower-case hexadecimal digits before the first
// "/", less one final ".json" (a configuration) or ".tar" (a layer, as some
// tools name them at the top of a save).
bool isHashName(const std::string& name) {
  std::string first = name.substr(0, name.find('/'));
  if (first.size() >= 5 && first.compare(first.size() - 5, 5, ".json") == 0) {
    first.resize(first.size() - 5);
  } else if (first.size() >= 4 && first.compare(first.size() - 4, 4, ".tar") == 0) {
    first.resize(first.size() - 4);
  }
  if (first.size() != 64) return false;
  return std::all_of(first.begin(), first.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Layers --------------------------------------------------------------------

// A layer entry's path as a container runtime reads it: cleaned, relative to
// the image's root ("/etc/x", "./etc/x" and "etc/x" are one file). A path
// that still begins with ".." climbs out of the root.
std::string layerPath(const std::string& name) {
  std::string path = cleanPath(name);
  if (path == "/") return ".";
  if (path[0] == '/') path.erase(0, 1);
  return path;
}

struct Layer {
  std::map<std::string, Entry> files;
  // The decoded content of a file that is one compressed stream, by the
  // file's path: it goes and comes with the file.
  std::map<std::string, Entry> decoded;
  std::set<std::string> gone;
  std::set<std::string> cleared;
  int64_t rows() const {
    return static_cast<int64_t>(files.size() + decoded.size() + gone.size() + cleared.size());
  }
};

// An entry hashed into the members' inventory: a file's, or the decoded
// content of the file hashed just before it.
struct Hashed {
  std::string path;
  bool decoded = false;
};

struct LayerRead {
  std::optional<Layer> layer;
  std::string why;
  // The entries hashed into the members' inventory, in order: each file's
  // entry in the layer is a stand-in until the batch gives its entry.
  std::vector<Hashed> hashed;
};

// Reads one layer tar. Regular files are hashed and analysed into members,
// an inventory of their own (its coverage is dropped with it), under the
// batch the caller keeps on it across layers, so the analyses of one layer
// go on beside the reading of the next.
LayerRead readLayer(Stream& s, int64_t& budget, Budget& unpacked, Inventory& members) {
  LayerRead out;
  Layer layer;
  Source src;
  src.s = &s;
  ArchivePtr a = openTar(src);
  if (!a) {
    out.layer = std::move(layer);
    out.why = kWhyLayerStopped;
    return out;
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      out.why = kWhyLayerStopped;
      break;
    }
    if (budget > budgetLimit.load()) {
      out.why = kWhyBudget;
      break;
    }
    const std::string path = layerPath(entryName(e));
    if (path == ".") continue;
    budget += static_cast<int64_t>(path.size()) + kEntryCost;
    if (path == ".." || path.rfind("../", 0) == 0) {
      // A runtime refuses to unpack such an entry; it is shown, not folded
      // in under a name it does not have, and its bytes are not taken as the
      // image's.
      Entry l;
      l.Path = path;
      l.Mode = modeBits(archive_entry_mode(e));
      l.Sealed = std::string(kUnopenedNote) + kWhyClimbs;
      layer.files[path] = std::move(l);
      continue;
    }
    const std::string base(baseName(path));
    if (base == ".wh..wh..opq") {
      layer.cleared.insert(dirName(path));
      continue;
    }
    if (base.rfind(".wh.", 0) == 0) {
      const std::string dir = dirName(path);
      const std::string target = joinClean(dir, base.substr(4));
      layer.gone.insert(target);
      layer.cleared.insert(target);
      continue;
    }
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) {
      Entry l;
      l.Path = path;
      const char* target = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : archive_entry_symlink(e);
      l.Link = target ? target : "";
      l.Mode = modeBits(archive_entry_mode(e));
      layer.files[path] = std::move(l);
      continue;
    }
    if (type == AE_IFREG) {
      TarData data(a.get());
      const int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
      const MemberRead got =
          hashMember(members, data, path, "", modeBits(archive_entry_mode(e)), declared, &unpacked);
      budget += got.read;
      // The hashed entry replaces whatever stands under the path once the
      // layer is read, a link met after it included.
      layer.files.try_emplace(path);
      out.hashed.push_back({path, false});
      if (got.decoded) out.hashed.push_back({path, true});
      continue;
    }
    if (type == AE_IFDIR) continue;
    layer.gone.insert(path);
  }
  out.layer = std::move(layer);
  return out;
}

// A layer's bytes decompressed as its first bytes say (gzip, Zstandard, or a
// tar as it stands), then read. null when a compressed layer cannot start.
LayerRead readLayerData(Peeker& p, int64_t& budget, Budget& unpacked, Inventory& members, bool* started) {
  *started = true;
  if (p.gzipped()) {
    auto g = GzipReader(p);
    if (!g) {
      *started = false;
      return {};
    }
    return readLayer(**g, budget, unpacked, members);
  }
  if (p.zstd()) {
    StreamDecoder dec;
    if (!decoderFor("zstd", &dec)) {
      *started = false;
      return {};
    }
    auto z = safeDecode(dec, p);
    if (!z || !*z) {
      *started = false;
      return {};
    }
    return readLayer(**z, budget, unpacked, members);
  }
  return readLayer(p, budget, unpacked, members);
}

// ---- Image table ---------------------------------------------------------------

struct ImageRef {
  std::string config;
  std::vector<std::string> repoTags;
  std::vector<std::string> layers;
};

// Strings of a JSON list; false when it is neither a list of strings nor null.
bool strings(const json::Value* v, std::vector<std::string>* out) {
  out->clear();
  if (!v || v->isNull()) return true;
  if (!v->isArray()) return false;
  for (const auto& i : v->items()) {
    if (!i.isString()) return false;
    out->push_back(i.str());
  }
  return true;
}

bool text(const json::Value* v, std::string* out) {
  out->clear();
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  *out = v->str();
  return true;
}

bool keys(const json::Value* v, std::vector<std::string>* out) {
  out->clear();
  if (!v || v->isNull()) return true;
  if (!v->isObject()) return false;
  for (const auto& [k, _] : v->members()) out->push_back(k);
  return true;
}

std::optional<std::vector<ImageRef>> parseManifestJson(const std::string& bytes) {
  auto doc = json::Parse(bytes);
  if (!doc || !doc->isArray()) return std::nullopt;
  std::vector<ImageRef> out;
  for (const auto& item : doc->items()) {
    if (!item.isObject()) return std::nullopt;
    ImageRef r;
    if (!text(item.get("Config"), &r.config) || !strings(item.get("RepoTags"), &r.repoTags) ||
        !strings(item.get("Layers"), &r.layers)) {
      return std::nullopt;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<ImageConfig> parseConfig(const std::string& bytes) {
  auto doc = json::Parse(bytes);
  if (!doc || !doc->isObject()) return std::nullopt;
  ImageConfig c;
  const json::Value* cfg = doc->get("config");
  if (cfg && !cfg->isNull()) {
    if (!cfg->isObject()) return std::nullopt;
    if (!text(cfg->get("User"), &c.User) || !strings(cfg->get("Env"), &c.Env) ||
        !strings(cfg->get("Cmd"), &c.Cmd) || !strings(cfg->get("Entrypoint"), &c.Entrypoint) ||
        !text(cfg->get("WorkingDir"), &c.WorkingDir) || !keys(cfg->get("ExposedPorts"), &c.ExposedPorts) ||
        !keys(cfg->get("Volumes"), &c.Volumes)) {
      return std::nullopt;
    }
  }
  if (!text(doc->get("architecture"), &c.Architecture) || !text(doc->get("os"), &c.OS)) return std::nullopt;
  return c;
}

std::string blobPath(const std::string& digest) {
  const size_t colon = digest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == digest.size()) return "";
  if (digest.find('/') != std::string::npos || digest.find('\\') != std::string::npos) return "";
  return "blobs/" + digest.substr(0, colon) + "/" + digest.substr(colon + 1);
}

struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::string refName;
};

std::vector<Descriptor> indexDescriptors(const std::string& bytes) {
  std::vector<Descriptor> out;
  auto doc = json::Parse(bytes);
  if (!doc || !doc->isObject()) return out;
  const json::Value* ms = doc->get("manifests");
  if (!ms || !ms->isArray()) return out;
  for (const auto& m : ms->items()) {
    if (!m.isObject()) continue;
    Descriptor d;
    (void)text(m.get("mediaType"), &d.mediaType);
    (void)text(m.get("digest"), &d.digest);
    if (const json::Value* ann = m.get("annotations"); ann && ann->isObject()) {
      if (const json::Value* ref = ann->get("org.opencontainers.image.ref.name")) (void)text(ref, &d.refName);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---- One image file being read -------------------------------------------------

class ImageParts {
 public:
  ImageParts(std::shared_ptr<const File> f, bool stream) : f_(std::move(f)), stream_(stream) {}

  // Plain mode: one pass over the headers for names, offsets and the tables.
  void scanPlain() {
    Source src;
    src.f = f_.get();
    ArchivePtr a = openTar(src);
    if (!a) {
      why = kWhyStopped;
      return;
    }
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) return;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        why = kWhyStopped;
        return;
      }
      if (!isRegular(e)) continue;
      const std::string name = cleanPath(entryName(e));
      at_[name] = archive_read_header_position(a.get());
      if (name == "manifest.json" || name == "index.json") {
        TarData data(a.get());
        auto bytes = readUpTo(data, kJsonMember);
        if (bytes) keepSmall(name, std::move(*bytes));
      }
    }
  }

  // One-pass mode over the decompressed tar: every layer read as it passes.
  void scanStream(Stream& tar) {
    Source src;
    src.s = &tar;
    ArchivePtr a = openTar(src);
    if (!a) {
      why = kWhyStopped;
      return;
    }
    Reading reading(*this);
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a.get(), &e);
      if (rc == ARCHIVE_EOF) return;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        why = kWhyStopped;
        return;
      }
      if (!isRegular(e)) continue;
      if (budget > budgetLimit.load()) {
        why = kWhyBudget;
        return;
      }
      const std::string name = cleanPath(entryName(e));
      at_[name] = 0;
      TarData data(a.get());
      Peeker p(data);
      p.fill();
      if (p.gzipped() || p.zstd() || p.tarred()) {
        bool started = false;
        LayerRead got = readLayerData(p, budget, unpacked, members_, &started);
        if (!started) continue;
        if (!got.why.empty()) why = got.why;
        Layer* kept = got.layer ? keepLayer(name, std::move(*got.layer)) : nullptr;
        awaitMembers(kept, got.hashed);
      } else if (p.structured() && archive_entry_size_is_set(e) && archive_entry_size(e) <= kJsonMember) {
        auto bytes = readUpTo(p, kJsonMember);
        if (!bytes) continue;
        budget += static_cast<int64_t>(bytes->size());
        keepSmall(name, std::move(*bytes));
      }
    }
  }

  // The image table, worked out once.
  const std::vector<ImageRef>& manifests() {
    if (table_) return *table_;
    table_.emplace();
    if (auto bytes = raw("manifest.json", kJsonMember)) {
      auto list = parseManifestJson(*bytes);
      if (list && !list->empty()) {
        *table_ = std::move(*list);
        return *table_;
      }
    }
    ociManifests();
    return *table_;
  }

  std::optional<ImageConfig> config(const std::string& name) {
    auto bytes = raw(name, kJsonMember);
    if (!bytes) return std::nullopt;
    return parseConfig(*bytes);
  }

  // The layer stored under the name, read now when it was not yet.
  std::pair<const Layer*, std::string> layer(const std::string& name) {
    const std::string n = cleanPath(name);
    if (auto it = read_.find(n); it != read_.end()) return {&it->second, ""};
    if (stream_ || !at_.count(n)) return {nullptr, kWhyMissing};
    // A layer that could not be read or kept is not tried again.
    if (auto it = failed_.find(n); it != failed_.end()) return {nullptr, it->second};
    LayerRead got = readSeekableLayer(n);
    Layer* l = got.layer ? keepLayer(n, std::move(*got.layer)) : nullptr;
    awaitMembers(l, got.hashed);
    if (!got.layer) return {nullptr, failed_[n] = got.why};
    if (!l) return {nullptr, failed_[n] = kWhyRows};
    return {l, got.why};
  }

  // While alive, the layers read share one batch of member analyses; when it
  // ends, every layer read under it holds its members' entries. One at a
  // time.
  class Reading {
   public:
    explicit Reading(ImageParts& p) : p_(p), batch_(std::make_unique<MemberBatch>(p.members_)) {}
    ~Reading() {
      batch_.reset();
      p_.fillMembers();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    ImageParts& p_;
    std::unique_ptr<MemberBatch> batch_;
  };

  std::string why;
  int64_t budget = 0;
  // What the image's compressed files unpacked to, apart from budget.
  Budget unpacked;

 private:
  // The member's bytes from small, else read from its offset (plain mode).
  std::optional<std::string> raw(const std::string& name, int64_t limit) {
    if (name.empty()) return std::nullopt;
    const std::string n = cleanPath(name);
    if (auto it = small_.find(n); it != small_.end()) return it->second;
    if (stream_ || !at_.count(n)) return std::nullopt;
    Source src;
    ArchivePtr a = seekTo(n, src);
    if (!a) return std::nullopt;
    TarData data(a.get());
    auto bytes = readUpTo(data, limit);
    if (!bytes) return std::nullopt;
    keepSmall(n, *bytes);
    return std::move(*bytes);
  }

  // A tar reader whose current entry is the member n, read from the header
  // offset the first pass noted.
  ArchivePtr seekTo(const std::string& n, Source& src) {
    src.f = f_.get();
    src.off = at_.at(n);
    ArchivePtr a = openTar(src);
    if (!a) return nullptr;
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || cleanPath(entryName(e)) != n) return nullptr;
    return a;
  }

  LayerRead readSeekableLayer(const std::string& n) {
    Source src;
    ArchivePtr a = seekTo(n, src);
    if (!a) return {std::nullopt, kWhyUnreached, {}};
    TarData data(a.get());
    Peeker p(data);
    p.fill();
    bool started = false;
    LayerRead got = readLayerData(p, budget, unpacked, members_, &started);
    if (!started) return {std::nullopt, kWhyUnreadable, std::move(got.hashed)};
    return got;
  }

  // Notes where the entries of the paths just hashed go: into l, or nowhere
  // when the layer was not kept.
  void awaitMembers(Layer* l, const std::vector<Hashed>& hashed) {
    for (const auto& h : hashed) awaited_.emplace_back(l, h);
  }

  // With the batch ended: each hashed member's entry into its layer, in the
  // order they were hashed (the last copy of a path wins, and a copy that
  // decodes to nothing leaves no decoded content of an earlier one).
  void fillMembers() {
    for (size_t i = 0; i < awaited_.size() && i < members_.Entries.size(); ++i) {
      Layer* l = awaited_[i].first;
      if (!l) continue;
      const Hashed& h = awaited_[i].second;
      if (h.decoded) {
        l->decoded[h.path] = std::move(members_.Entries[i]);
      } else {
        l->files[h.path] = std::move(members_.Entries[i]);
        l->decoded.erase(h.path);
      }
    }
    awaited_.clear();
    members_ = Inventory();
  }

  void keepSmall(const std::string& name, std::string bytes) {
    if (smallB_ + static_cast<int64_t>(bytes.size()) > kSmallTotal) {
      why = kWhySmall;
      return;
    }
    smallB_ += static_cast<int64_t>(bytes.size());
    small_[name] = std::move(bytes);
  }

  // Stores a layer while the rows kept stay within kMaxRows.
  Layer* keepLayer(const std::string& name, Layer l) {
    kept_ += l.rows();
    if (kept_ > kMaxRows) {
      why = kWhyRows;
      return nullptr;
    }
    auto [it, fresh] = read_.try_emplace(name);
    if (!fresh) {
      // A later copy of the name replaces the layer whole: the entries still
      // awaited for the earlier copy go nowhere.
      for (auto& a : awaited_) {
        if (a.first == &it->second) a.first = nullptr;
      }
    }
    it->second = std::move(l);
    return &it->second;
  }

  void ociManifests() {
    auto index = raw("index.json", kJsonMember);
    if (!index) return;
    std::deque<Descriptor> queue;
    for (auto& d : indexDescriptors(*index)) queue.push_back(std::move(d));
    std::set<std::string> met;
    int looked = 0;
    while (!queue.empty() && looked < kMaxDescriptors) {
      ++looked;
      Descriptor d = std::move(queue.front());
      queue.pop_front();
      const std::string name = blobPath(d.digest);
      if (name.empty() || met.count(name) || !at_.count(name)) continue;
      met.insert(name);
      auto blob = raw(name, kJsonMember);
      if (!blob) continue;
      if (d.mediaType.find("index") != std::string::npos || d.mediaType.find("manifest.list") != std::string::npos) {
        for (auto& nd : indexDescriptors(*blob)) queue.push_back(std::move(nd));
        continue;
      }
      auto doc = json::Parse(*blob);
      if (!doc || !doc->isObject()) continue;
      const json::Value* layers = doc->get("layers");
      if (!layers || !layers->isArray() || layers->items().empty()) continue;
      ImageRef r;
      if (const json::Value* c = doc->get("config"); c && c->isObject()) {
        std::string digest;
        (void)text(c->get("digest"), &digest);
        r.config = blobPath(digest);
      }
      for (const auto& l : layers->items()) {
        std::string digest;
        if (l.isObject()) (void)text(l.get("digest"), &digest);
        r.layers.push_back(blobPath(digest));
      }
      if (!d.refName.empty()) r.repoTags.push_back(d.refName);
      table_->push_back(std::move(r));
    }
  }

  std::shared_ptr<const File> f_;
  bool stream_;
  std::map<std::string, int64_t> at_;  // regular members: header offset (plain mode)
  std::map<std::string, std::string> small_;
  std::map<std::string, Layer> read_;
  std::map<std::string, std::string> failed_;
  int64_t smallB_ = 0;
  int64_t kept_ = 0;
  std::optional<std::vector<ImageRef>> table_;
  Inventory members_;  // entries of the members hashed under the current Reading
  std::vector<std::pair<Layer*, Hashed>> awaited_;  // where each of them goes
};

// ---- Recording -----------------------------------------------------------------

void append(Inventory& inv, Entry e, Coverage cov) {
  if (MemberBatch* batch = MemberBatch::active(inv)) {
    batch->addEntry(std::move(e), std::move(cov));
    return;
  }
  inv.Entries.push_back(std::move(e));
  inv.Cov.merge(cov);
}

// One synthetic member: the text hashed as a member and kept as its Note.
void addText(Inventory& inv, const std::string& name, const std::string& label, const std::string& text) {
  Inventory scratch;
  StreamPtr s = MemoryStream(text);
  hashMember(scratch, *s, name, label, 0);
  if (scratch.Entries.empty()) return;
  Entry e = std::move(scratch.Entries.front());
  e.Note = text;
  append(inv, std::move(e), std::move(scratch.Cov));
}

bool under(const std::string& path, const std::set<std::string>& cleared) {
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1)) {
    if (cleared.count(path.substr(0, i))) return true;
  }
  return false;
}

void flattenImage(Inventory& inv, ImageParts& parts, const ImageRef& img, const std::string& file,
                  const std::string& label) {
  if (auto cfg = parts.config(img.config)) {
    addText(inv, "(image)/settings", label, settingsText(*cfg));
    addText(inv, "(image)/environment", label, environmentText(*cfg));
  }
  std::string reason = parts.why;
  std::vector<std::pair<const Layer*, std::string>> layers;
  {
    ImageParts::Reading reading(parts);
    for (const auto& name : img.layers) layers.push_back(parts.layer(name));
  }
  // A file's entry, and its decoded content from the same layer, if any.
  std::map<std::string, std::pair<const Entry*, const Entry*>> fs;
  for (const auto& [layer, why] : layers) {
    if (!why.empty()) reason = why;
    if (!layer) continue;
    if (!layer->gone.empty() || !layer->cleared.empty()) {
      for (auto it = fs.begin(); it != fs.end();) {
        if (layer->gone.count(it->first) || under(it->first, layer->cleared)) {
          it = fs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& [path, e] : layer->files) {
      const auto d = layer->decoded.find(path);
      fs[path] = {&e, d == layer->decoded.end() ? nullptr : &d->second};
    }
  }
  // Each row costs the file's budget as a layer entry does, so images that
  // share one large layer cannot multiply its rows.
  for (const auto& [path, e] : fs) {
    parts.budget += static_cast<int64_t>(path.size()) + kEntryCost;
    if (parts.budget > budgetLimit.load()) {
      reason = kWhyBudget;
      break;
    }
    Entry copy = *e.first;
    copy.Archive = label;
    append(inv, std::move(copy), Coverage{});
    if (e.second) {
      // Labelled as the decoded content of a member of the image is.
      parts.budget += static_cast<int64_t>(path.size()) + kEntryCost;
      Entry decoded = *e.second;
      decoded.Archive = label + " :: " + path;
      append(inv, std::move(decoded), Coverage{});
    }
  }
  if (!reason.empty()) markSealed(inv, file, reason);
}

// Records every image of the table; false when there is none.
bool recordImages(Inventory& inv, ImageParts& parts, const std::string& file) {
  const auto& table = parts.manifests();
  if (table.empty()) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& img = table[i];
    flattenImage(inv, parts, img, file, imageLabel(file, img.repoTags.empty() ? "" : img.repoTags[0], i, table.size()));
  }
  return true;
}

// The headers of a tar from the open file, at most limit of them, until see
// says yes (true) or no (false); nullopt goes on to the next.
template <typename See>
bool walkHeaders(Source& src, int limit, See see) {
  ArchivePtr a = openTar(src);
  if (!a) return false;
  for (int i = 0; i < limit; ++i) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return false;
    std::optional<bool> v = see(e);
    if (v) return *v;
  }
  return false;
}

std::shared_ptr<const File> borrowed(const File& f) {
  return std::shared_ptr<const File>(&f, [](const File*) {});
}

}  // namespace

std::string repoOf(const std::string& tag) {
  const size_t slash = tag.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t cut = tag.find_first_of(":@", start);
  return cut == std::string::npos ? tag : tag.substr(0, cut);
}

std::string imageLabel(const std::string& path, const std::string& firstTag, size_t index, size_t count) {
  const std::string repo = repoOf(firstTag);
  if (!repo.empty()) return path + " :: " + repo;
  if (count >= 2) return path + " :: #" + std::to_string(index + 1);
  return path;
}

bool looksLikeImage(const File& f) {
  try {
    Source src;
    src.f = &f;
    return walkHeaders(src, kPlainLookEntries, [](struct archive_entry* e) -> std::optional<bool> {
      const std::string n = cleanPath(entryName(e));
      if (n == "manifest.json" || n == "oci-layout") return true;
      return std::nullopt;
    });
  } catch (const std::exception&) {
    return false;
  }
}

bool gzImageHint(const File& f) {
  try {
    StreamPtr raw = FileStream(borrowed(f));
    auto gz = GzipReader(*raw);
    if (!gz) return false;
    Source src;
    src.s = gz->get();
    return walkHeaders(src, kGzipLookEntries, [](struct archive_entry* e) -> std::optional<bool> {
      const std::string n = cleanPath(entryName(e));
      const std::string last(baseName(n));
      if (n == "blobs" || n.rfind("blobs/", 0) == 0 || n == "oci-layout" || n == "index.json" ||
          n == "manifest.json" || last == "layer.tar" || last == "layer.tar.gz" || last == "VERSION" ||
          isHashName(n)) {
        return true;
      }
      if (archive_entry_filetype(e) == AE_IFDIR || archive_entry_size(e) <= kGzipPassOver) return std::nullopt;
      return false;
    });
  } catch (const std::exception&) {
    return false;
  }
}

Status unpackImage(Inventory& inv, std::shared_ptr<const File> f, const std::string& name) {
  try {
    ImageParts parts(f, false);
    parts.scanPlain();
    if (recordImages(inv, parts, name)) return Ok();
  } catch (const std::exception& e) {
    markSealed(inv, name, std::string("a parser fault reading this file: ") + e.what());
    return Ok();
  }
  return unpackTar(inv, std::move(f), name, false);
}

Status unpackGzImage(Inventory& inv, std::shared_ptr<const File> f, const std::string& name) {
  try {
    ImageParts parts(f, true);
    {
      StreamPtr raw = FileStream(f);
      auto gz = GzipReader(*raw);
      if (!gz) return unpackTar(inv, std::move(f), name, true);
      parts.scanStream(**gz);
    }
    if (recordImages(inv, parts, name)) return Ok();
  } catch (const std::exception& e) {
    markSealed(inv, name, std::string("a parser fault reading this file: ") + e.what());
    return Ok();
  }
  return unpackTar(inv, std::move(f), name, true);
}

namespace testing {
void SetImageBudget(int64_t bytes) { budgetLimit.store(bytes > 0 ? bytes : kImageBudget); }
}  // namespace testing

}  // namespace ravo::containers
