// The opener and decoder registries and the guarded calls around them.
#include "inv/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "inv/formats/readers.h"
#include "inv/unpack.h"
#include "inv/startup.h"

namespace ravo::inv {

namespace {

// Changes ASCII letters only and ignores the locale, so registration and lookup fold names alike.
std::string lowerName(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Openers sit in a vector because their order matters: containerFor takes the first suffix that
// fits. Decoders are found by their exact name, so a map will do. Lookups share mu, changes hold
// it alone.
struct Registries {
  std::shared_mutex mu;
  std::vector<std::pair<std::string, ContainerOpener>> containers;
  std::map<std::string, StreamDecoder> decoders;
};

// Made empty by the start-up step; this build's readers register right
// after it.
StartupTable<std::unique_ptr<Registries>> g_registries;

// StartupRegistries must have run before the first call, since the table has nothing to refer to
// until then.
Registries& registries() { return **g_registries; }

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string faultText(const std::exception& e) { return e.what(); }

}  // namespace

void StartupRegistries() { g_registries.set(std::make_unique<Registries>()); }

void RegisterBuiltInReaders() {
  Readers readers = builtInReaders();
  for (auto& [suffix, opener] : readers.containers) RegisterContainer(suffix, std::move(opener));
  for (auto& [name, decoder] : readers.decoders) RegisterDecoder(name, std::move(decoder));
}

// A known suffix gets the new opener in its old place, so its rank among overlapping suffixes
// stays the same; a new suffix goes last.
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

void RegisterDecoder(const std::string& name, StreamDecoder decoder) {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  r.decoders[lowerName(name)] = std::move(decoder);
}

// The first registered match wins, not the longest: with ".gz" registered before ".tar.gz",
// "a.tar.gz" gets the opener for ".gz". The opener is copied out under the lock, so it can run
// after the lock is released. A null out just asks whether one exists.
bool containerFor(const std::string& name, ContainerOpener* out) {
  const std::string n = lowerName(name);
  auto& r = registries();
  std::shared_lock lock(r.mu);
  for (const auto& [s, o] : r.containers) {
    if (endsWith(n, s)) {
      if (out) *out = o;
      return true;
    }
  }
  return false;
}

bool decoderFor(const std::string& name, StreamDecoder* out) {
  auto& r = registries();
  std::shared_lock lock(r.mu);
  auto it = r.decoders.find(lowerName(name));
  if (it == r.decoders.end()) return false;
  if (out) *out = it->second;
  return true;
}

void ResetRegistriesForTest() {
  auto& r = registries();
  std::unique_lock lock(r.mu);
  r.containers.clear();
  r.decoders.clear();
}

// Case is folded first, so "a.tar.Z" gives "compress". Each suffix starts with its only dot, so no
// two can fit the same name and the table's order does not matter. An empty result means no suffix
// fitted.
std::string compressionOf(const std::string& name) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".xz", "xz"},     {".txz", "xz"},    {".zst", "zstd"},     {".zstd", "zstd"}, {".tzst", "zstd"},
      {".lz4", "lz4"},   {".lzma", "lzma"}, {".z", "compress"}, {".taz", "compress"},
  };
  const std::string n = lowerName(name);
  for (const auto& [suffix, comp] : kTable) {
    if (endsWith(n, suffix)) return std::string(comp);
  }
  return "";
}

// Turns an exception from the opener into an Error, so one malformed file cannot end the whole
// run.
Result<Listing> safeOpen(const ContainerOpener& opener, std::shared_ptr<const File> file) {
  try {
    return opener(std::move(file));
  } catch (const std::exception& e) {
    return Error("a parser fault reading this file: " + faultText(e));
  } catch (...) {
    return Error("a parser fault reading this file: unknown fault");
  }
}

// Guards the opening only, not later reads from the stream. Success can still carry a null stream,
// which callers must test for.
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

Result<StreamPtr> safeDecode(const StreamDecoder& decoder, Stream& in) {
  try {
    return decoder(in);
  } catch (const std::exception& e) {
    return Error("a decoder fault on this stream: " + faultText(e));
  } catch (...) {
    return Error("a decoder fault on this stream: unknown fault");
  }
}

// Returns false, with inv untouched, only when no opener fits the name. A failed opener still
// returns true and leaves its reason as a note. The container's own entry must already be in inv
// under name, because markSealed does nothing without it.
bool openRegistered(Inventory& inv, std::shared_ptr<const File> file, const std::string& name) {
  ContainerOpener opener;
  if (!containerFor(name, &opener)) return false;
  auto listing = safeOpen(opener, std::move(file));
  if (!listing) {
    markSealed(inv, name, "an opener that failed on this file: " + listing.error().what());
    return true;
  }
  MemberBatch batch(inv);
  Budget budget;
  for (const auto& m : listing->Members) {
    // Tested before each member, so the one that crosses the limit is still read and the total can
    // overshoot by that member.
    if (budget.spent()) {
      markSealed(inv, name, kBudgetNote);
      break;
    }
    // Member 1,048,576 still passes; the next one stops the loop.
    if (!budget.another()) {
      markSealed(inv, name, kTooManyNote);
      break;
    }
    auto s = safeMemberOpen(m);
    if (!s || !*s) {
      addUnopened(inv, m.Name, name, 0, s ? Error("no stream") : s.error());
      continue;
    }
    // Reading is outside the guard by design, but a reader that throws while
    // reading must still only mark this one member.
    try {
      budget.read += hashStream(inv, **s, m.Name, name, m.Size);
    } catch (const std::exception& e) {
      addUnopened(inv, m.Name, name, 0, Error(std::string("a parser fault reading this member: ") + e.what()));
    }
  }
  // If a limit above already left its note, that note stays, since the first one wins.
  if (!listing->Stop.empty()) markSealed(inv, name, listing->Stop);
  return true;
}

bool openRegistered(Inventory& inv, const std::string& path, const std::string& name) {
  // Asked first, so a file without a fitting opener is not opened at all.
  if (!containerFor(name, nullptr)) return false;
  auto f = File::OpenRead(path);
  if (!f) {
    markSealed(inv, name, "an opener that failed on this file: " + f.error().what());
    return true;
  }
  return openRegistered(inv, std::make_shared<const File>(std::move(*f)), name);
}

// Returns false when no decoder has this name or when it yields no stream; no tar reading has
// happened then. Passing a budget lets several calls share one set of limits, while null gives
// this call its own. An empty sealOn puts notes on the entry named by label.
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

}  // namespace ravo::inv
