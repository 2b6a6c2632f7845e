// The opener registry and the guarded calls around it.
#include "containers/registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "containers/identify.h"
#include "containers/rawbytes.h"
#include "containers/readers.h"
#include "containers/unpack.h"
#include "util/ascii.h"
#include "util/startup.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

struct Registered {
  ContainerOpener opener;
  Sniff sniff;
};

struct Registries {
  std::shared_mutex mu;
  std::vector<std::pair<std::string, Registered>> containers;
  std::map<std::string, ContainerVisitor> visitors;  // by the opener's suffix
};

// Made empty by the start-up step; this build's readers register once the
// last step is done. The table is published empty, so a thread that finds it
// while another thread's start-up is still running waits for the whole
// start-up: otherwise it would see no openers and read a container as an
// ordinary file.
StartupTable<std::unique_ptr<Registries>> g_registries;

Registries& registries() {
  Startup();
  return **g_registries;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string faultText(const std::exception& e) { return e.what(); }

}  // namespace

void StartupRegistries() {
  StartupDecoderRegistry();
  g_registries.set(std::make_unique<Registries>());
}

void RegisterBuiltInReaders() {
  Readers readers = builtInReaders();
  for (auto& c : readers.containers) RegisterContainer(c.suffix, std::move(c.opener), std::move(c.sniff));
  for (auto& [name, decoder] : readers.decoders) RegisterDecoder(name, std::move(decoder));
  for (auto& [suffix, visitor] : readers.visitors) RegisterContainerVisitor(suffix, std::move(visitor));
}

void RegisterContainer(const std::string& suffix, ContainerOpener opener, Sniff sniff) {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  const std::string key = asciiLower(suffix);
  Registered entry{std::move(opener), std::move(sniff)};
  for (auto& [s, o] : r.containers) {
    if (s == key) {
      o = std::move(entry);
      return;
    }
  }
  r.containers.emplace_back(key, std::move(entry));
}

void RegisterContainerVisitor(const std::string& suffix, ContainerVisitor visitor) {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  r.visitors[asciiLower(suffix)] = std::move(visitor);
}

namespace {

// The first bytes of a file, read once, and the bytes further in that a
// magic names, read when asked. A read error only shortens what is seen.
class Probe {
 public:
  explicit Probe(const File& f) : f_(f) {
    auto got = f.ReadAt(head_, sizeof head_, 0);
    n_ = got ? *got : 0;
  }
  std::string_view head() const { return {head_, n_}; }
  bool has(const Magic& m) const {
    const size_t len = m.Bytes.size();
    if (m.Offset < 0) return false;
    if (static_cast<uint64_t>(m.Offset) + len <= n_) {
      return head().substr(static_cast<size_t>(m.Offset), len) == m.Bytes;
    }
    if (n_ < sizeof head_ || m.Offset + static_cast<int64_t>(len) > f_.size()) return false;
    char buf[64];
    if (len > sizeof buf) return false;
    auto got = f_.ReadAt(buf, len, m.Offset);
    return got && *got == len && std::string_view(buf, len) == m.Bytes;
  }
  bool any(const Sniff& s) const {
    for (const Magic& m : s.Magics)
      if (has(m)) return true;
    return false;
  }

 private:
  const File& f_;
  char head_[kMagicHead];
  size_t n_ = 0;
};

// The registration of the first registered suffix that ends name.
const std::pair<std::string, Registered>* byName(const Registries& r, const std::string& name) {
  const std::string n = asciiLower(name);
  for (const auto& c : r.containers) {
    if (endsWith(n, c.first)) return &c;
  }
  return nullptr;
}

// The first registration whose deciding magic the bytes carry.
const std::pair<std::string, Registered>* byMagic(const Registries& r, const Probe& p) {
  for (const auto& c : r.containers) {
    if (c.second.sniff.Decides && p.any(c.second.sniff)) return &c;
  }
  return nullptr;
}

void take(const Registries& r, const std::pair<std::string, Registered>& c, ContainerOpener* opener,
          ContainerVisitor* visitor) {
  if (opener) *opener = c.second.opener;
  if (visitor) {
    auto it = r.visitors.find(c.first);
    *visitor = it == r.visitors.end() ? ContainerVisitor() : it->second;
  }
}

}  // namespace

bool containerFor(const std::string& name, ContainerOpener* out) {
  auto& r = registries();
  std::shared_lock lock(r.mu);
  const auto* c = byName(r, name);
  if (c) take(r, *c, out, nullptr);
  return c != nullptr;
}

bool openerFor(const File& f, const std::string& name, ContainerOpener* opener, ContainerVisitor* visitor) {
  const Probe p(f);
  auto& r = registries();
  std::shared_lock lock(r.mu);
  const auto* named = byName(r, name);
  // The name's opener keeps a file that carries its own magic.
  if (named && p.any(named->second.sniff)) {
    take(r, *named, opener, visitor);
    return true;
  }
  // Bytes a built-in reader knows are the built-in unpacking's, and so are
  // those that the built-in reader the name picks knows (an ar archive
  // named .deb).
  if (!BuiltInMagic(p.head()).empty()) return false;
  const auto* magic = byMagic(r, p);
  if (magic && !named && UnpackTakesByName(name, p.head())) return false;
  // Otherwise the opener the magic names, else the name's.
  const auto* c = magic ? magic : named;
  if (c) take(r, *c, opener, visitor);
  return c != nullptr;
}

void ResetRegistriesForTest() {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  r.containers.clear();
  r.visitors.clear();
  lock.unlock();
  ResetDecodersForTest();
}

void RestoreBuiltInReadersForTest() {
  ResetRegistriesForTest();
  RegisterBuiltInReaders();
}

Result<Listing> safeOpen(const ContainerOpener& opener, std::shared_ptr<const File> file) {
  try {
    return opener(std::move(file));
  } catch (const std::exception& e) {
    return Error("a parser fault reading this file: " + faultText(e));
  } catch (...) {
    return Error("a parser fault reading this file: unknown fault");
  }
}

Result<StreamPtr> safeMemberOpen(const Member& m) {
  try {
    if (!m.Open) return Error("the member has no reader");
    return m.Open();
  } catch (const std::exception& e) {
    return Error("a parser fault reading this member: " + faultText(e));
  } catch (...) {
    return Error("a parser fault reading this member: unknown fault");
  }
}

namespace {

// Records one listed member of the container label against its budget:
// the note that stops the listing before it, or "" to go on. failed is set
// when the member could not be read to its end.
std::string recordMember(Inventory& inv, const Member& m, const std::string& label, Budget& budget,
                         bool* failed) {
  if (budget.spent()) return kBudgetNote;
  if (!budget.another()) return kTooManyNote;
  auto s = safeMemberOpen(m);
  if (!s || !*s) {
    addUnopened(inv, m.Name, label, 0, s ? Error("no stream") : s.error());
    return "";
  }
  // Reading is outside the guard by design, but a reader that throws while
  // reading must still only mark this one member.
  try {
    const MemberRead got = hashMember(inv, **s, m.Name, label, 0, m.Size, &budget);
    budget.read += got.read;
    if (got.failed) *failed = true;
  } catch (const std::exception& e) {
    addUnopened(inv, m.Name, label, 0, Error(std::string("a parser fault reading this member: ") + e.what()));
    *failed = true;
  }
  return "";
}

Result<std::string> safeVisit(const ContainerVisitor& visitor, std::shared_ptr<const File> file,
                              const MemberVisit& visit) {
  try {
    return visitor(std::move(file), visit);
  } catch (const std::exception& e) {
    return Error("a parser fault reading this file: " + faultText(e));
  } catch (...) {
    return Error("a parser fault reading this file: unknown fault");
  }
}

// The container read in one pass by its visitor, into a scratch inventory
// that joins inv only when the pass stood for the opener's listing: it ended
// as the listing would and every member read to its end. False leaves inv
// as it was.
bool visitRegistered(Inventory& inv, const ContainerVisitor& visitor, const std::shared_ptr<const File>& file,
                     const std::string& name) {
  Inventory scratch;
  // With no batch of inv's own holding entries back, the members go straight
  // after inv's entries (lent to scratch for the pass), so a large container's
  // entries are never held twice.
  const bool lent = MemberBatch::active(inv) == nullptr;
  const size_t before = inv.Entries.size();
  if (lent) scratch.Entries.swap(inv.Entries);
  Budget budget;
  std::string note;
  bool failed = false;
  Result<std::string> stop = std::string();
  {
    MemberBatch batch(scratch);
    stop = safeVisit(visitor, file, [&](const Member& m) {
      note = recordMember(scratch, m, name, budget, &failed);
      return note.empty() && !failed;
    });
  }
  if (lent) {
    auto& lentBack = scratch.Entries;
    if (!stop || failed) lentBack.erase(lentBack.begin() + static_cast<ptrdiff_t>(before), lentBack.end());
    inv.Entries.swap(scratch.Entries);
  }
  if (!stop || failed) return false;
  if (lent) {
    inv.Cov.merge(scratch.Cov);
  } else {
    adoptRecorded(inv, std::move(scratch));
  }
  if (!note.empty()) markSealed(inv, name, note);
  if (!stop->empty()) markSealed(inv, name, *stop);
  return true;
}

}  // namespace

bool openRegistered(Inventory& inv, std::shared_ptr<const File> file, const std::string& name) {
  ContainerOpener opener;
  ContainerVisitor visitor;
  if (!openerFor(*file, name, &opener, &visitor)) return false;
  if (visitor && visitRegistered(inv, visitor, file, name)) return true;
  auto listing = safeOpen(opener, std::move(file));
  if (!listing) {
    markSealed(inv, name, "an opener that failed on this file: " + listing.error().what());
    return true;
  }
  MemberBatch batch(inv);
  Budget budget;
  bool failed = false;
  for (const auto& m : listing->Members) {
    const std::string note = recordMember(inv, m, name, budget, &failed);
    if (!note.empty()) {
      markSealed(inv, name, note);
      break;
    }
  }
  if (!listing->Stop.empty()) markSealed(inv, name, listing->Stop);
  return true;
}

bool openRegistered(Inventory& inv, const std::string& path, const std::string& name) {
  auto f = File::OpenRead(path);
  if (!f) {
    if (!containerFor(name, nullptr)) return false;
    markSealed(inv, name, "an opener that failed on this file: " + f.error().what());
    return true;
  }
  return openRegistered(inv, std::make_shared<const File>(std::move(*f)), name);
}

namespace {

// A stream whose first bytes were read ahead to look at, then given again.
class Peeked final : public Stream {
 public:
  Peeked(Stream& in, size_t n) : in_(in), head_(n, '\0') {
    auto got = ReadGuarded(in_, head_.data(), n);
    // A stream that fails at once gives its error again on the first read.
    head_.resize(got ? *got : 0);
  }
  std::string_view head() const { return head_; }
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ < head_.size()) {
      n = std::min(n, head_.size() - at_);
      std::memcpy(buf, head_.data() + at_, n);
      at_ += n;
      return n;
    }
    return in_.Read(buf, n);
  }

 private:
  Stream& in_;
  std::string head_;
  size_t at_ = 0;
};

}  // namespace

bool decodeTar(Inventory& inv, Stream& in, const std::string& compression, const std::string& label,
               Budget* budget, const std::string& sealOn) {
  // The stream's own magic names its decoder; the name only helps where it
  // carries none.
  Peeked peeked(in, 16);
  const std::string_view magic = compressedMagic(peeked.head());
  Budget own;
  auto read = [&](Stream& tar) { readTar(inv, tar, label, sealOn.empty() ? label : sealOn, budget ? *budget : own); };
  if (magic == "gzip") {
    auto g = GzipReader(peeked);
    if (!g) return false;
    read(**g);
    return true;
  }
  if (magic == "bzip2") {
    StreamPtr bz = Bzip2Reader(peeked);
    read(*bz);
    return true;
  }
  StreamDecoder decoder;
  const bool byMagic = !magic.empty() && magic != "lzma" && decoderFor(std::string(magic), &decoder);
  if (!byMagic && !decoderFor(compression, &decoder)) return false;
  auto s = safeDecode(decoder, peeked);
  if (!s || !*s) return false;
  read(**s);
  return true;
}

}  // namespace ravo::containers
