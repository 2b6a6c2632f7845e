// The opener registry and the guarded calls around it.
#include "containers/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "containers/readers.h"
#include "containers/unpack.h"
#include "util/startup.h"

namespace ravo::containers {

namespace {

std::string lowerName(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Registries {
  std::shared_mutex mu;
  std::vector<std::pair<std::string, ContainerOpener>> containers;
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
  for (auto& [suffix, opener] : readers.containers) RegisterContainer(suffix, std::move(opener));
  for (auto& [name, decoder] : readers.decoders) RegisterDecoder(name, std::move(decoder));
  for (auto& [suffix, visitor] : readers.visitors) RegisterContainerVisitor(suffix, std::move(visitor));
}

void RegisterContainer(const std::string& suffix, ContainerOpener opener) {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  const std::string key = lowerName(suffix);
  for (auto& [s, o] : r.containers) {
    if (s == key) {
      o = std::move(opener);
      return;
    }
  }
  r.containers.emplace_back(key, std::move(opener));
}

void RegisterContainerVisitor(const std::string& suffix, ContainerVisitor visitor) {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  r.visitors[lowerName(suffix)] = std::move(visitor);
}

namespace {

// The opener of the first registered suffix that ends name, with its
// one-pass visitor when it has one.
bool lookUp(const std::string& name, ContainerOpener* opener, ContainerVisitor* visitor) {
  const std::string n = lowerName(name);
  auto& r = registries();
  std::shared_lock lock(r.mu);
  for (const auto& [s, o] : r.containers) {
    if (endsWith(n, s)) {
      if (opener) *opener = o;
      if (visitor) {
        auto it = r.visitors.find(s);
        *visitor = it == r.visitors.end() ? ContainerVisitor() : it->second;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool containerFor(const std::string& name, ContainerOpener* out) { return lookUp(name, out, nullptr); }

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
    const MemberRead got = hashMember(inv, **s, m.Name, label, 0, m.Size);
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
  if (!lookUp(name, &opener, &visitor)) return false;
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
  if (!containerFor(name, nullptr)) return false;
  auto f = File::OpenRead(path);
  if (!f) {
    markSealed(inv, name, "an opener that failed on this file: " + f.error().what());
    return true;
  }
  return openRegistered(inv, std::make_shared<const File>(std::move(*f)), name);
}

bool decodeTar(Inventory& inv, Stream& in, const std::string& compression, const std::string& label,
               Budget* budget, const std::string& sealOn) {
  StreamDecoder decoder;
  if (!decoderFor(compression, &decoder)) return false;
  auto s = safeDecode(decoder, in);
  if (!s || !*s) return false;
  Budget own;
  readTar(inv, **s, label, sealOn.empty() ? label : sealOn, budget ? *budget : own);
  return true;
}

}  // namespace ravo::containers
