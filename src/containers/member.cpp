// Member recording: one member's stream into one entry of its container.
#include "containers/member.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/bplist.h"
#include "analysis/cannotrun.h"
#include "containers/rawbytes.h"
#include "containers/unpack.h"
#include "detect/binary.h"
#include "detect/callsites.h"
#include "detect/capscan.h"
#include "detect/classify.h"
#include "detect/detectors.h"
#include "detect/gitconfig.h"
#include "detect/hiddencode.h"
#include "detect/hosts.h"
#include "detect/lookups.h"
#include "detect/managed.h"
#include "detect/manifest.h"
#include "formats/decoders.h"
#include "util/hash.h"
#include "util/parallel.h"
#include "util/readerat.h"
#include "util/timeup.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::detect;
using namespace ravo::analysis;
using namespace ravo::inv;
using namespace ravo::formats;

namespace {

// ---- Places of later producers ----------------------------------------------
// Each answers nothing until the reader it stands for plugs in here.

// The executable readers over a member's bytes in memory, with the section
// hashes HashWholeFile made as it hashed them (none when empty).
BinaryFacts readExecutableBytes(std::string_view bytes, const HeldExec* hashed) {
  return binaryFacts(hashed ? ReadExecutable(*hashed)
                            : ReadExecutable(BytesAt(bytes), static_cast<int64_t>(bytes.size())));
}
bool hiddenCodeInBytes(std::string_view bytes) { return HiddenCode(BytesAt(bytes)); }
// The binary property list reader; with no content (not kept), the reader
// notes that it could not read the list.
void readPlistMember(Entry& e, std::optional<std::string_view> content) {
  readPlistEntry(e, content ? *content : std::string_view());
}

std::atomic<bool> hashOnly{false};
std::atomic<int64_t> containerBudget{kContainerBudget};

// Whether the analysis may read more of a member's bytes whole than the text
// rules do (kWholeFileLimit): the executable readers and the hidden-code
// check (by their magics), binary property lists, manifest narrowing and
// source maps. Every other member is held to kWholeFileLimit and past it is
// hashed and scanned as it streams, with the same answers.
bool wantsWhole(std::string_view name, std::string_view head) {
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return true;  // PE, .NET
  if (head.size() >= 8 && head.compare(0, 8, "bplist00") == 0) return true;
  static constexpr std::string_view kMagics[] = {
      {"\x7F" "ELF", 4},         {"\xFE\xED\xFA\xCE", 4}, {"\xFE\xED\xFA\xCF", 4}, {"\xCE\xFA\xED\xFE", 4},
      {"\xCF\xFA\xED\xFE", 4}, {"\xCA\xFE\xBA\xBE", 4}, {"\xCA\xFE\xBA\xBF", 4}, {"\0asm", 4},
      {"BSJB", 4}};
  for (std::string_view m : kMagics)
    if (head.substr(0, 4) == m) return true;
  return narrowsManifest(name) || isSourceMap(name);
}

}  // namespace

// ---- Reading ------------------------------------------------------------------

// What the read pass of one member leaves for its analysis.
struct MemberWork {
  std::string name;
  std::string label;
  uint32_t mode = 0;
  MemberRead out;
  std::string digest;
  // The kept bytes as hashed: an x86 ELF member is parsed once, its
  // sections hashed in the same pass as digest.
  std::optional<HeldExec> hashed;
  // A class file's constant pool (within the kept bytes), hashed in the same
  // pass as digest, into poolDigest, when pool is set; its names are read once,
  // here, for the executable readers too.
  std::optional<JavaPool> pool;
  unsigned char poolDigest[32];
  std::unique_ptr<CapScanner> scanner;
  // The bytes the scanner leaves out: judged once the bytes pass what is
  // kept (from the head alone), else by the analysis over the kept bytes.
  RawBytes raw;
  // The kept bytes were one compressed stream, decoded into a member of its
  // own; or, when that stream did not start, why.
  bool decoded = false;
  std::string undecoded;
  std::string head;
  // The kept bytes: held[0, size) of room bytes, read into in place, or
  // lent by the stream (lent[0, size), alive while owner is).
  std::unique_ptr<char[]> held;
  size_t size = 0;
  size_t room = 0;
  bool keep = true;
  std::shared_ptr<const void> owner;
  const char* lent = nullptr;
  size_t pinned = 0;

  std::string_view content() const { return {lent ? lent : held.get(), size}; }
  // The memory the kept bytes hold while they wait for their analysis.
  size_t holds() const { return lent ? pinned : size; }
  // Moves the kept bytes into new room of n bytes (n >= size).
  void reroom(size_t n) {
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (size > 0) std::memcpy(grown.get(), held.get(), size);
    held = std::move(grown);
    room = n;
  }
  void drop() {
    held.reset();
    size = room = 0;
  }
};

namespace {

// 1-3. One pass over the stream. While the bytes are kept, the hash and the
// scanner read them later, on whichever thread analyses the member; once they
// pass the keep limit both take what was kept and then every piece as it
// comes.
std::unique_ptr<MemberWork> readMember(Stream& s, const std::string& name, const std::string& label,
                                       uint32_t mode, int64_t declared) {
  auto w = std::make_unique<MemberWork>();
  w->name = name;
  w->label = label;
  w->mode = mode;
  w->scanner = std::make_unique<CapScanner>();
  // Made only for a member streamed past what is kept: a kept one is hashed
  // whole by its analysis.
  std::optional<Hasher> sha;
  // The thread's own piece buffer, kept for every member it reads.
  thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kMemberPiece);
  MemberRead& out = w->out;
  // A member the stream holds whole, within what is always kept, is shared
  // as it is: no room, no copy.
  if (auto whole = s.TakeWhole(static_cast<size_t>(kWholeFileLimit)); whole && !whole->bytes.empty()) {
    w->owner = std::move(whole->owner);
    w->lent = whole->bytes.data();
    w->size = whole->bytes.size();
    w->pinned = std::max(whole->pinned, w->size);
    w->head.assign(whole->bytes.substr(0, kHeadSize));
    if (w->head.size() == kHeadSize && !IsText(w->head)) w->scanner->NotText();
    out.read = static_cast<int64_t>(w->size);
    return w;
  }
  // Room for the kept bytes at once, from the declared size, and a piece
  // more, since every read asks for a whole piece: growing piece by piece
  // copies them again at each doubling and touches fresh memory each time.
  // Never more than can be kept; untouched room costs no memory, and what a
  // false size leaves unused is given back below. While the bytes are kept,
  // each piece is read straight into that room.
  // A member declared smaller than a piece gets room for its size and one
  // byte more, and is read into it to the end: a piece more would make
  // every small member a large allocation, the costly kind, taken and given
  // back under the allocator's lock. Only a member that fills that room
  // (longer than declared) grows it as any other does.
  constexpr size_t kMostRoom = static_cast<size_t>(kMemberKeepLimit) + kMemberPiece;
  bool exact = declared > 0 && declared < static_cast<int64_t>(kMemberPiece);
  if (declared > 0) {
    w->reroom(static_cast<size_t>(std::min(declared, kMemberKeepLimit)) + (exact ? 1 : kMemberPiece));
  }
  int64_t keepLimit = kMemberKeepLimit;
  const bool large = s.WantsLargeReads();
  while (out.read < kMemberReadLimit) {
    exact = exact && w->keep && w->room > w->size;
    if (!exact && w->keep && w->room - w->size < kMemberPiece && w->room < kMostRoom)
      w->reroom(std::min(kMostRoom, std::max(2 * w->room, w->size + kMemberPiece)));
    char* const into =
        w->keep && (exact || w->room - w->size >= kMemberPiece) ? w->held.get() + w->size : piece.get();
    size_t want = exact ? w->room - w->size : kMemberPiece;
    if (large && !exact && into != piece.get()) {
      // As much as the room holds at once, but past the whole-file bound
      // only for a member whose bytes are kept past it: one streamed past it
      // never holds more.
      auto upTo = static_cast<size_t>(kWholeFileLimit);
      if (w->size >= upTo && keepLimit > kWholeFileLimit && wantsWhole(name, w->head)) {
        upTo = static_cast<size_t>(keepLimit);
      }
      if (upTo > w->size) want = std::max(kMemberPiece, std::min(w->room - w->size, upTo - w->size));
    }
    auto r = ReadGuarded(s, into, want);
    if (!r) {
      out.failed = true;
      out.why = r.error().what();
      break;
    }
    if (*r == 0) break;
    const size_t n = *r;
    const std::string_view bytes(into, n);
    if (w->head.size() < kHeadSize) {
      w->head.append(bytes.substr(0, kHeadSize - w->head.size()));
      // A member whose head is not text keeps no counts and no
      // hidden-character figures: only a text's are read.
      if (w->head.size() == kHeadSize && !IsText(w->head)) w->scanner->NotText();
    }
    // Past kWholeFileLimit, with the head known, a member the analysis reads
    // no further keeps nothing: a large member costs a piece, not its size.
    if (w->keep && keepLimit > kWholeFileLimit && static_cast<int64_t>(w->size + n) > kWholeFileLimit &&
        !wantsWhole(name, w->head)) {
      keepLimit = kWholeFileLimit;
    }
    if (w->keep && static_cast<int64_t>(w->size + n) <= keepLimit) {
      // Read in place (the room always holds a piece more than can be kept).
      w->size += n;
    } else {
      const bool scan = !hashOnly.load(std::memory_order_relaxed);
      if (w->keep) {
        w->keep = false;
        w->raw = RawBytes::Of(w->head, nullptr);
        sha.emplace();
        sha->Update(w->content());
        if (scan) w->raw.Write(*w->scanner, w->content(), 0, 0);
      }
      sha->Update(bytes);
      if (scan) w->raw.Write(*w->scanner, bytes, out.read, 0);
      // The piece may lie in the kept room: it goes only once it is read.
      if (w->held) w->drop();
    }
    out.read += static_cast<int64_t>(n);
  }
  out.cut = !out.failed && out.read >= kMemberReadLimit;
  if (!w->keep) w->digest = sha->HexFinal();
  // A member much shorter than it claimed (or one that ended early) does not
  // hold its unused room while it waits for its analysis.
  if (w->keep && w->room > 2 * kMemberPiece && w->size < w->room / 2) w->reroom(w->size);
  return w;
}

// A member's entry with what every reading of it gives: its names, hash,
// size and mode.
Entry memberEntry(const MemberWork& w) {
  Entry e;
  e.Path = w.name;
  e.Archive = w.label;
  e.SHA256 = w.digest;
  e.Size = w.out.read;
  e.Mode = w.mode;
  return e;
}

// The entry of a member with its hash, size, text flag and notes only.
Entry hashOnlyEntry(const MemberWork& w, Coverage& cov) {
  Entry e = memberEntry(w);
  e.Text = IsText(w.head);
  cov.scanned(w.out.read);
  if (w.out.cut) {
    e.Sealed = kCutNote;
    cov.partial("member:truncated");
  } else if (w.out.failed) {
    e.Sealed = FailedNote(w.out);
    cov.partial("member:read-error");
  }
  return e;
}

// 4-12. The analysis of the bytes read, into an entry and its coverage.
Entry analyse(MemberWork& w, Coverage& cov) {
  if (hashOnly.load(std::memory_order_relaxed)) return hashOnlyEntry(w, cov);
  if (w.keep) {
    const BytesAt at(w.content());
    w.raw = RawBytes::Of(w.head, &at);
    (void)w.raw.takeInflated();  // a member is decoded as a stream of its own
    if (w.raw.none()) {
      w.scanner->WriteLast(w.content());
    } else {
      w.raw.Write(*w.scanner, w.content(), 0, 0);
      w.scanner->Flush();
    }
  } else {
    w.scanner->Flush();
  }
  const MemberRead& out = w.out;
  Entry e = memberEntry(w);

  // 4. Manifest narrowing, on the kept bytes.
  std::optional<std::string> narrowed;
  if (w.keep) {
    narrowed = manifestExecBytes(w.name, w.content());
    if (narrowed) {
      auto second = std::make_unique<CapScanner>();
      second->WriteLast(*narrowed);
      second->adoptWholeFileEvidence(*w.scanner);
      w.scanner = std::move(second);
    }
  }
  CapScanner& sc = *w.scanner;

  // 5-6. Text flag, powers and destinations. A kept member named as a data
  // file (a picture, a font, a catalog, a PDF) is checked as the same file
  // on disk is: one that parses is read as data, one that does not says why.
  e.Text = IsText(w.head);
  std::string dataNote;
  if (w.keep && isDataFile(w.name) && out.read < kDataFileLimit) {
    DataVerdict v = readsAsData(w.name, w.head, w.content());
    if (v.parses) {
      e.Text = true;
    } else {
      dataNote = std::move(v.reason);
    }
  }
  e.Caps = gateDocAutorun(sc.caps(), w.head);
  e.Dests = sortedHosts(sc.hosts);
  e.Counts = keptCounts(sc, e.Text);

  // 7. Hidden text.
  if (e.Text && hasHidden(sc, w.name)) addCaps(e, {"hidden-text"});

  // 8. Text rules, bounded by the kept (and possibly narrowed) bytes; only
  // the bytes outside the raw areas, as the scanner read them.
  if (e.Text && w.keep) {
    const std::string_view text = narrowed ? std::string_view(*narrowed) : w.content();
    if (!text.empty() && static_cast<int64_t>(text.size()) <= kWholeFileLimit) {
      if (w.raw.none()) {
        runTextRules(e, w.name, w.content(), narrowed);
      } else {
        runTextRules(e, w.name, std::optional<std::string_view>(w.raw.Outside(w.content())), narrowed);
      }
    }
  }

  // git reads its settings whatever bytes the file holds.
  if (w.keep) addCaps(e, hooksPathCaps(w.name, w.content()));

  // 9. Executables, in memory.
  if (w.keep) {
    std::optional<RegionHashed> poolHashed;
    if (w.pool) poolHashed.emplace(*w.pool, w.poolDigest);
    applyBinaryFacts(e, readExecutableBytes(w.content(), w.hashed ? &*w.hashed : nullptr), cov);
    if (hiddenCodeInBytes(w.content())) addCaps(e, {"code-hidden"});
  }

  // 10. Coverage.
  cov.scanned(out.read);
  e.Sealed = dataNote;
  if (out.cut) {
    e.Sealed = kCutNote;
    cov.partial("member:truncated");
  } else if (out.failed) {
    // Nothing unread is reported as read: the bytes up to the failure are
    // hashed and analysed, and the entry says the rest was not.
    e.Sealed = FailedNote(out);
    cov.partial("member:read-error");
  }

  // The budget ran out while it was analysed: the walk fails on it, and the
  // entry does not claim what was not checked.
  if (TimeIsUp()) e.Sealed = kOutOfTimeNote;

  // 11. Evidence for the final powers; a cut member gets no bands.
  e.Triggers = keptTriggers(sc, e.Caps);
  if (!out.cut) e.Bands = keptBands(sc, e.Caps, out.read);

  // 12. Binary property lists.
  if (w.head.size() >= 8 && w.head.compare(0, 8, "bplist00") == 0) {
    readPlistMember(e, w.keep ? std::optional(w.content()) : std::nullopt);
  }
  // A source map whose content is a JSON object cannot run.
  quietenSourceMap(e, w.name, w.keep ? std::optional(w.content()) : std::nullopt);

  // Raw bytes: nothing read from them stands. Those of a stream decoded into
  // a member of its own were read there, but for what cannot be told apart
  // from it; any other raw bytes (an archive inside the container, a stream
  // that would not start or was not kept) were not read, and the entry says so.
  const std::string* unread = !w.decoded                ? (w.undecoded.empty() ? &w.raw.note() : &w.undecoded)
                              : w.raw.untold().empty() ? nullptr
                                                        : &w.raw.untold();
  if (w.raw.whole()) {
    e.Caps.clear();
    e.Dests.clear();
    e.Counts.clear();
    e.Triggers.clear();
    e.Bands.clear();
    if (unread) e.Sealed = *unread;
  } else if (!w.raw.none() && e.Sealed.empty() && unread) {
    e.Sealed = *unread;
  }
  // Inert, as the same file on disk would be: a kept member nothing in which
  // can act and nothing says what it is, so that a change to it alone is as
  // quiet as the same change on disk (a stream decoded into a member of its
  // own leaves a change to its bytes to its content). Unlike a file, it is
  // not listed among the blobs nobody could classify: a tree's archives hold
  // hundreds of thousands of such members (object files in static
  // libraries), each of which would hold its own copy of the list.
  if (w.keep && !e.Text && e.Sealed.empty() && out.read > 0 && e.Sections.empty() && e.Caps.empty() &&
      e.Dests.empty() && !loadsAsCode(w.name) && !runnableMagic(w.head)) {
    e.Inert = true;
  }
  return e;
}

// The digest of a class file's kept bytes, its constant pool hashed into
// w.poolDigest in the same pass.
std::string hashWithPool(MemberWork& w, JavaPool found) {
  const std::string_view b = w.content();
  const std::string_view pool = found.region;
  const size_t before = static_cast<size_t>(pool.data() - b.data());
  Sha256Pair pair;
  pair.First(b.data(), before);
  pair.Both(pool.data(), pool.size());
  pair.SecondFinal(w.poolDigest);
  pair.First(pool.data() + pool.size(), b.size() - before - pool.size());
  w.pool = std::move(found);
  return pair.FirstHexFinal();
}

// Whether a member's digest can be made beside another's, before its
// analysis: a small one held whole, which is hashed alone, not with an ELF
// file's sections or a class file's constant pool.
bool pairable(const MemberWork& w) {
  if (!w.keep || w.size > static_cast<size_t>(kPairedHashLimit)) return false;
  const std::string_view h = w.head;
  return !h.starts_with("\x7F" "ELF") && !h.starts_with("\xCA\xFE\xBA\xBE");
}

// An analysis that faults marks its one member.
Entry analyseGuarded(MemberWork& w, Coverage& cov) {
  // A digest made already was made beside another member's.
  if (w.keep && w.digest.empty()) {
    // An x86 ELF member's sections are hashed with it, in one pass, and so
    // is a class file's constant pool.
    if (hashOnly.load(std::memory_order_relaxed)) {
      w.digest = Sha256Hex(w.content());
    } else if (auto pool = JavaConstantPool(w.content())) {
      w.digest = hashWithPool(w, std::move(*pool));
    } else {
      w.digest = HashWholeFile(w.hashed.emplace(w.content()));
    }
  }
  try {
    return analyse(w, cov);
  } catch (const std::exception& ex) {
    Entry e = memberEntry(w);
    e.Sealed = utf8::Sanitize(std::string("a parser fault reading this member: ") + ex.what());
    cov.scanned(w.out.read);
    return e;
  }
}

thread_local MemberBatch* activeBatch = nullptr;

// Kept member bytes a batch holds at once, the member being read included: a
// member larger than this is read once every other is analysed, so a
// container costs its decoder's memory and about this, not a member per hand.
constexpr int64_t kHoldLimit = int64_t{32} << 20;

}  // namespace

// ---- Crews and batches --------------------------------------------------------

namespace {
thread_local Crew* currentCrew = nullptr;
}  // namespace

Crew* Crew::Current() { return currentCrew; }
void Crew::SetCurrent(Crew* c) { currentCrew = c; }

bool Crew::runOne(std::unique_lock<std::mutex>& lock) {
  if (waiting_.empty()) return false;
  CrewWork* w = waiting_.front();
  if (!w->runNext(lock)) unlist(w);
  return true;
}

void Crew::list(CrewWork* w) {
  if (w->listed_) return;
  waiting_.push_back(w);
  w->listed_ = true;
}

void Crew::unlist(CrewWork* w) {
  if (!w->listed_) return;
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), w));
  w->listed_ = false;
}

OwnCrew::OwnCrew(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) {
    // The helpers work for whatever started the container: its deadline holds on them.
    threads_.emplace_back([this, deadline = CurrentDeadline()] {
      const DeadlineScope limit(deadline);
      std::unique_lock lock(crew_.mu);
      for (;;) {
        if (crew_.runOne(lock)) continue;
        if (stop_) return;
        ++crew_.idle;
        crew_.cv.wait(lock);
        --crew_.idle;
      }
    });
  }
}

OwnCrew::~OwnCrew() {
  {
    std::lock_guard lock(crew_.mu);
    stop_ = true;
    crew_.cv.notify_all();
  }
  for (auto& t : threads_) t.join();
}

unsigned ownHelpers(unsigned max) {
  const auto cores = static_cast<unsigned>(Processors());
  return std::min(max, cores > 1 ? cores - 1 : 0);
}

struct MemberBatch::Slot {
  std::unique_ptr<MemberWork> work;  // null once taken
  Entry entry;
  Coverage cov;
  bool done = false;
};

MemberBatch::MemberBatch(Inventory& inv) : inv_(inv) {
  if (activeBatch && &activeBatch->inv_ == &inv) return;  // an outer batch is running
  outer_ = activeBatch;
  activeBatch = this;
  owner_ = true;
}

MemberBatch::~MemberBatch() {
  if (!owner_) return;
  finish();
  activeBatch = outer_;
}

MemberBatch* MemberBatch::active(Inventory& inv) {
  return activeBatch && &activeBatch->inv_ == &inv ? activeBatch : nullptr;
}

void MemberBatch::add(std::unique_ptr<MemberWork> w) {
  if (!pairable(*w)) {
    addHeld();
    addHashed(std::move(w));
    return;
  }
  if (!held_) {
    held_ = std::move(w);
    return;
  }
  std::string ha, hb;
  Sha256HexTwo(held_->content(), w->content(), ha, hb);
  held_->digest = std::move(ha);
  w->digest = std::move(hb);
  addHashed(std::move(held_));
  addHashed(std::move(w));
}

void MemberBatch::addHeld() {
  if (held_) addHashed(std::move(held_));
}

void MemberBatch::addHashed(std::unique_ptr<MemberWork> w) {
  ++members_;
  bytes_ += w->out.read;
  if (!crew_ && (members_ > kParallelAfterMembers || bytes_ > kParallelAfterBytes)) {
    crew_ = Crew::Current();
    if (!crew_) {
      ownCrew_ = std::make_unique<OwnCrew>(ownHelpers(kOwnHelpers));
      crew_ = &ownCrew_->crew();
    }
  }
  // With no hand idle and nothing of this batch on other hands or waiting to
  // be appended, the member is analysed here without taking the lock.
  if (crew_ && (crew_->idle.load(std::memory_order_relaxed) > 0 || !slots_.empty())) {
    std::vector<std::unique_ptr<Slot>> ready;
    std::unique_lock lock(crew_->mu);
    // Handed out only while a hand is free or already at work on this batch;
    // with every hand busy the reader analyses its members itself.
    if (crew_->idle > 0 || running_ > 0) {
      auto slot = std::make_unique<Slot>();
      const int64_t held = static_cast<int64_t>(w->holds());
      slot->work = std::move(w);
      pendingBytes_ += held;
      queuedBytes_ += held;
      queue_.push_back(slot.get());
      slots_.push_back(std::move(slot));
      crew_->list(this);
      // Idle hands are woken for a handful of members at a time, not for
      // each, and after the lock is released.
      bool wake = crew_->idle > 0 && (queue_.size() >= kWakeMembers || queuedBytes_ >= kWakeBytes);
      if (pendingBytes_ > kPendingLimit) {
        // Too much held in memory: the reader lends a hand until it is not,
        // beside the hand it wakes now.
        if (wake) crew_->cv.notify_one();
        wake = false;
        while (pendingBytes_ > kPendingLimit && runQueued(lock, false)) {
        }
      }
      takeReady(ready);
      lock.unlock();
      if (wake) crew_->cv.notify_one();
      append(ready);
      return;
    }
    takeReady(ready);
    lock.unlock();
    append(ready);
  }
  Coverage cov;
  Entry e = analyseGuarded(*w, cov);
  addEntry(std::move(e), std::move(cov));
}

void MemberBatch::makeRoom(int64_t declared) {
  if (!crew_) return;
  const int64_t want = std::clamp<int64_t>(declared, 0, kMemberKeepLimit);
  std::unique_lock lock(crew_->mu);
  while (pendingBytes_ > 0 && pendingBytes_ + want > kHoldLimit) {
    if (runQueued(lock, false)) continue;
    if (running_ == 0) break;
    roomWanted_ = true;
    cvDone_.wait(lock);
    roomWanted_ = false;
  }
}

void MemberBatch::addEntry(Entry e, Coverage cov) {
  addHeld();
  if (slots_.empty()) {
    // Everything before it is in inv already.
    inv_.Entries.push_back(std::move(e));
    inv_.Cov.merge(cov);
    return;
  }
  // After members still on other hands: it waits its turn (a slot of the
  // owner's, so done needs no lock).
  auto slot = std::make_unique<Slot>();
  slot->entry = std::move(e);
  slot->cov = std::move(cov);
  slot->done = true;
  slots_.push_back(std::move(slot));
}

bool MemberBatch::runNext(std::unique_lock<std::mutex>& lock) { return runQueued(lock, true); }

// Runs the oldest queued analysis; helper tells a crew hand from the reader.
bool MemberBatch::runQueued(std::unique_lock<std::mutex>& lock, bool helper) {
  if (queue_.empty()) return false;
  Slot* slot = queue_.front();
  queue_.pop_front();
  if (queue_.empty()) crew_->unlist(this);
  std::unique_ptr<MemberWork> w = std::move(slot->work);
  const int64_t held = static_cast<int64_t>(w->holds());
  queuedBytes_ -= held;
  if (helper) ++running_;
  lock.unlock();
  Coverage cov;
  Entry e = analyseGuarded(*w, cov);
  w.reset();
  lock.lock();
  slot->entry = std::move(e);
  slot->cov = std::move(cov);
  slot->done = true;
  pendingBytes_ -= held;
  if (helper) --running_;
  // The batch outlives this: its owner waits for running_ to reach 0 under
  // the lock before it ends.
  if ((finishing_ && running_ == 0) || roomWanted_) cvDone_.notify_all();
  return true;
}

// With crew_->mu held: moves the finished slots at the front into ready.
void MemberBatch::takeReady(std::vector<std::unique_ptr<Slot>>& ready) {
  while (!slots_.empty() && slots_.front()->done) {
    ready.push_back(std::move(slots_.front()));
    slots_.pop_front();
  }
}

// Appends taken slots to inv, in member order (owner only, no lock).
void MemberBatch::append(std::vector<std::unique_ptr<Slot>>& ready) {
  for (auto& s : ready) {
    inv_.Entries.push_back(std::move(s->entry));
    inv_.Cov.merge(s->cov);
  }
  ready.clear();
}

void MemberBatch::finish() {
  addHeld();
  if (crew_) {
    std::unique_lock lock(crew_->mu);
    finishing_ = true;
    while (runQueued(lock, false)) {
    }
    // While its last members are analysed elsewhere, the reader lends a hand
    // to whatever else the crew has queued.
    while (running_ > 0) {
      if (!crew_->runOne(lock)) cvDone_.wait(lock);
    }
  }
  // Nothing runs for this batch any more: every slot is done.
  crew_ = nullptr;
  ownCrew_.reset();
  std::vector<std::unique_ptr<Slot>> ready;
  takeReady(ready);
  append(ready);
}

int64_t ContainerBudget() { return containerBudget.load(std::memory_order_relaxed); }

namespace testing {
void SetMemberHashOnly(bool on) { hashOnly.store(on); }
void SetContainerBudget(int64_t bytes) { containerBudget.store(bytes > 0 ? bytes : kContainerBudget); }
}  // namespace testing

// ---- Recording ----------------------------------------------------------------

std::string FailedNote(const MemberRead& got) {
  if (got.why.empty()) return kMemberFailedNote;
  return utf8::Sanitize(std::string(kMemberFailedNote) + ": " + got.why);
}

namespace {

// The decoded stream of a member's kept bytes (which must outlive it) when
// they are one compressed stream; null, with w.undecoded set when it would
// not start, otherwise.
StreamPtr decodedStream(MemberWork& w, StreamPtr& src) {
  if (!w.keep || hashOnly.load(std::memory_order_relaxed)) return nullptr;
  const std::string comp(compressedMagic(w.head));
  if (comp.empty() || comp == "7z") return nullptr;  // an archive, not one stream
  src = ViewStream(w.content());
  Result<StreamPtr> s = StreamPtr();
  if (comp == "gzip") {
    s = GzipReader(*src);
  } else if (comp == "bzip2") {
    s = StartDecoded(Bzip2Reader(*src));
  } else if (StreamDecoder decoder; decoderFor(comp, &decoder)) {
    s = safeDecode(decoder, *src);
  } else {
    w.undecoded = cannotDecompressNote(comp);
    return nullptr;
  }
  if (!s || !*s) {
    w.undecoded = cannotDecompressNote(comp, s ? nullptr : &s.error());
    return nullptr;
  }
  return std::move(*s);
}

// Records one member read into w, in the batch or straight into inv.
void place(Inventory& inv, MemberBatch* batch, std::unique_ptr<MemberWork> w) {
  if (batch) {
    batch->add(std::move(w));
  } else {
    inv.Entries.push_back(analyseGuarded(*w, inv.Cov));
  }
}

MemberRead recordMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                        uint32_t mode, int64_t declared, bool decode, Budget* budget) {
  MemberBatch* batch = MemberBatch::active(inv);
  if (batch) batch->makeRoom(declared);
  auto w = readMember(s, name, label, mode, declared);
  MemberRead out = w->out;
  // A compressed member's content is read while its bytes are still here;
  // both go to the batch after, in that order.
  StreamPtr src;
  decode = decode && (!budget || budget->unpacked <= ContainerBudget());
  StreamPtr decoded = decode ? decodedStream(*w, src) : nullptr;
  std::unique_ptr<MemberWork> inner;
  if (decoded) {
    if (batch) batch->makeRoom(-1);
    inner = readMember(*decoded, withoutLastExt(name), label + " :: " + name, 0, -1);
    w->decoded = true;
    out.decoded = true;
    out.unpacked = inner->out.read;
    if (budget) budget->unpacked += out.unpacked;
  }
  decoded.reset();
  src.reset();
  place(inv, batch, std::move(w));
  if (inner) place(inv, batch, std::move(inner));
  return out;
}

}  // namespace

MemberRead hashMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode, int64_t declared, Budget* budget) {
  return recordMember(inv, s, name, label, mode, declared, true, budget);
}

int64_t hashStream(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                   int64_t declared, Budget* budget) {
  return hashMember(inv, s, name, label, 0, declared, budget).read;
}

int64_t hashDecoded(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                    int64_t declared) {
  return recordMember(inv, s, name, label, 0, declared, false, nullptr).read;
}

std::string withoutLastExt(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

void markSealed(Inventory& inv, const std::string& path, const std::string& note) {
  for (auto& e : inv.Entries) {
    if (e.Path == path && e.Archive.empty()) {
      if (e.Sealed.empty()) e.Sealed = utf8::Sanitize(note);
      return;
    }
  }
}

void addUnopened(Inventory& inv, const std::string& name, const std::string& label, uint32_t mode,
                 const Error& err) {
  Entry e;
  e.Path = name;
  e.Archive = label;
  e.Mode = mode;
  e.Sealed = utf8::Sanitize(std::string(kUnopenedNote) + err.what());
  Coverage cov;
  cov.memberUnopened();
  if (MemberBatch* batch = MemberBatch::active(inv)) {
    batch->addEntry(std::move(e), std::move(cov));
  } else {
    inv.Cov.merge(cov);
    inv.Entries.push_back(std::move(e));
  }
}

void adoptRecorded(Inventory& inv, Inventory&& scratch) {
  MemberBatch* batch = MemberBatch::active(inv);
  if (!batch || scratch.Entries.empty()) {
    inv.Entries.insert(inv.Entries.end(), std::make_move_iterator(scratch.Entries.begin()),
                       std::make_move_iterator(scratch.Entries.end()));
    inv.Cov.merge(scratch.Cov);
    return;
  }
  const size_t last = scratch.Entries.size() - 1;
  for (size_t i = 0; i < last; ++i) batch->addEntry(std::move(scratch.Entries[i]), Coverage{});
  batch->addEntry(std::move(scratch.Entries[last]), std::move(scratch.Cov));
}

}  // namespace ravo::containers
