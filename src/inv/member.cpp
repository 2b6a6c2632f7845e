// Member recording: one member's stream into one entry of its container.
#include "inv/member.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "inv/analysis.h"
#include "inv/detect/capscan.h"
#include "inv/detect/detectors.h"
#include "inv/detect/hosts.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace ravo::inv {

namespace {

// ---- Places of later producers ----------------------------------------------
// Each answers nothing until the reader it stands for plugs in here.

// The executable readers over a member's bytes in memory.
BinaryFacts readExecutableBytes(std::string_view) { return {}; }
bool hiddenCodeInBytes(std::string_view) { return false; }
// The binary property list reader; no content when it was not kept.
void readPlistMember(Entry&, const std::string*) {}

std::atomic<bool> hashOnly{false};

}  // namespace

// ---- Reading ------------------------------------------------------------------

// What the read pass of one member leaves for its analysis.
struct MemberWork {
  std::string name;
  std::string label;
  uint32_t mode = 0;
  MemberRead out;
  std::string digest;
  std::unique_ptr<CapScanner> scanner;
  std::string head;
  std::string content;
  bool keep = true;
};

namespace {

// 1-3. One pass into the hash and the scanner. While the bytes are kept the
// scanner reads them in place later; once they pass the keep limit it takes
// what was kept and then every piece as it comes.
std::unique_ptr<MemberWork> readMember(Stream& s, const std::string& name, const std::string& label,
                                       uint32_t mode) {
  auto w = std::make_unique<MemberWork>();
  w->name = name;
  w->label = label;
  w->mode = mode;
  w->scanner = std::make_unique<CapScanner>();
  Hasher sha;
  std::unique_ptr<char[]> piece(new char[kMemberPiece]);
  MemberRead& out = w->out;
  while (out.read < kMemberReadLimit) {
    auto r = ReadGuarded(s, piece.get(), kMemberPiece);
    if (!r) {
      out.failed = true;
      break;
    }
    if (*r == 0) break;
    const size_t n = *r;
    const std::string_view bytes(piece.get(), n);
    sha.Update(bytes);
    if (w->head.size() < kHeadSize) w->head.append(bytes.substr(0, kHeadSize - w->head.size()));
    if (w->keep && static_cast<int64_t>(w->content.size() + n) <= kMemberKeepLimit) {
      w->content.append(bytes);
    } else {
      const bool scan = !hashOnly.load(std::memory_order_relaxed);
      if (w->keep) {
        w->keep = false;
        if (scan) w->scanner->Write(w->content);
        std::string().swap(w->content);
      }
      if (scan) w->scanner->Write(bytes);
    }
    out.read += static_cast<int64_t>(n);
  }
  out.cut = !out.failed && out.read >= kMemberReadLimit;
  w->digest = sha.HexFinal();
  return w;
}

// The entry of a member with its hash, size, text flag and notes only.
Entry hashOnlyEntry(const MemberWork& w, Coverage& cov) {
  Entry e;
  e.Path = utf8::Sanitize(w.name);
  e.Archive = utf8::Sanitize(w.label);
  e.SHA256 = w.digest;
  e.Size = w.out.read;
  e.Mode = w.mode;
  e.Text = IsText(w.head);
  cov.scanned(w.out.read);
  if (w.out.cut) {
    e.Sealed = kCutNote;
    cov.partial("member:truncated");
  } else if (w.out.failed) {
    e.Sealed = kMemberFailedNote;
    cov.partial("member:read-error");
  }
  return e;
}

// 4-12. The analysis of the bytes read, into an entry and its coverage.
Entry analyse(MemberWork& w, Coverage& cov) {
  if (hashOnly.load(std::memory_order_relaxed)) return hashOnlyEntry(w, cov);
  if (w.keep) {
    w.scanner->WriteLast(w.content);
  } else {
    w.scanner->Flush();
  }
  const MemberRead& out = w.out;
  Entry e;
  e.Path = utf8::Sanitize(w.name);
  e.Archive = utf8::Sanitize(w.label);
  e.SHA256 = w.digest;
  e.Size = out.read;
  e.Mode = w.mode;

  // 4. Manifest narrowing, on the kept bytes.
  std::optional<std::string> narrowed;
  if (w.keep) {
    narrowed = manifestExecBytes(w.name, w.content);
    if (narrowed) {
      auto second = std::make_unique<CapScanner>();
      second->WriteLast(*narrowed);
      second->adoptWholeFileEvidence(*w.scanner);
      w.scanner = std::move(second);
    }
  }
  CapScanner& sc = *w.scanner;

  // 5-6. Text flag, powers and destinations.
  e.Text = IsText(w.head);
  e.Caps = gateDocAutorun(sc.caps(), w.head);
  e.Dests = sortedHosts(sc.hosts);
  e.Counts = keptCounts(sc, e.Text);

  // 7. Hidden text.
  if (e.Text && hasHidden(sc, w.name)) addCaps(e, {"hidden-text"});

  // 8. Text rules, bounded by the kept (and possibly narrowed) bytes.
  if (e.Text && w.keep) {
    const std::string& text = narrowed ? *narrowed : w.content;
    if (!text.empty() && static_cast<int64_t>(text.size()) <= kWholeFileLimit) {
      runTextRules(e, w.name, &w.content, narrowed ? &*narrowed : nullptr);
    }
  }

  // 9. Executables, in memory.
  if (w.keep) {
    applyBinaryFacts(e, readExecutableBytes(w.content), cov);
    if (hiddenCodeInBytes(w.content)) addCaps(e, {"code-hidden"});
  }

  // 10. Coverage.
  cov.scanned(out.read);
  if (out.cut) {
    e.Sealed = kCutNote;
    cov.partial("member:truncated");
  } else if (out.failed) {
    // Nothing unread is reported as read: the bytes up to the failure are
    // hashed and analysed, and the entry says the rest was not.
    e.Sealed = kMemberFailedNote;
    cov.partial("member:read-error");
  }

  // 11. Evidence for the final powers; a cut member gets no bands.
  e.Triggers = keptTriggers(sc, e.Caps);
  if (!out.cut) e.Bands = keptBands(sc, e.Caps, out.read);

  // 12. Binary property lists.
  if (w.head.size() >= 8 && w.head.compare(0, 8, "bplist00") == 0) {
    readPlistMember(e, w.keep ? &w.content : nullptr);
  }
  return e;
}

// An analysis that faults marks its one member.
Entry analyseGuarded(MemberWork& w, Coverage& cov) {
  try {
    return analyse(w, cov);
  } catch (const std::exception& ex) {
    Entry e;
    e.Path = utf8::Sanitize(w.name);
    e.Archive = utf8::Sanitize(w.label);
    e.SHA256 = w.digest;
    e.Size = w.out.read;
    e.Mode = w.mode;
    e.Sealed = utf8::Sanitize(std::string("a parser fault reading this member: ") + ex.what());
    cov.scanned(w.out.read);
    return e;
  }
}

thread_local MemberBatch* activeBatch = nullptr;

}  // namespace

// ---- Batches ------------------------------------------------------------------

struct MemberBatch::Slot {
  std::unique_ptr<MemberWork> work;  // null once analysed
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
  auto slot = std::make_unique<Slot>();
  ++members_;
  bytes_ += w->out.read;
  if (threads_.empty() && (members_ > kParallelAfterMembers || bytes_ > kParallelAfterBytes)) start();
  if (threads_.empty()) {
    slot->entry = analyseGuarded(*w, slot->cov);
    slot->done = true;
    std::lock_guard lock(mu_);
    slots_.push_back(std::move(slot));
  } else {
    const int64_t held = static_cast<int64_t>(w->content.size());
    slot->work = std::move(w);
    std::unique_lock lock(mu_);
    pendingBytes_ += held;
    queuedBytes_ += held;
    queue_.push_back(slot.get());
    slots_.push_back(std::move(slot));
    // Helpers are woken for a handful of members at a time, not for each.
    if (idle_ > 0 && (queue_.size() >= kWakeMembers || queuedBytes_ >= kWakeBytes)) cvWork_.notify_one();
    // Too much held in memory: the reader lends a hand until it is not.
    while (pendingBytes_ > kPendingLimit && runOne(lock)) {
    }
  }
  drain();
}

void MemberBatch::addEntry(Entry e, Coverage cov) {
  auto slot = std::make_unique<Slot>();
  slot->entry = std::move(e);
  slot->cov = std::move(cov);
  slot->done = true;
  {
    std::lock_guard lock(mu_);
    slots_.push_back(std::move(slot));
  }
  drain();
}

void MemberBatch::start() {
  const unsigned hw = std::thread::hardware_concurrency();
  const unsigned n = std::min(kMaxHelpers, hw > 1 ? hw - 1 : 0);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        ++idle_;
        cvWork_.wait(lock, [this] { return stop_ || queue_.size() >= kWakeMembers || queuedBytes_ >= kWakeBytes; });
        --idle_;
        if (stop_ && queue_.empty()) return;
        while (runOne(lock)) {
        }
      }
    });
  }
}

bool MemberBatch::runOne(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  Slot* slot = queue_.front();
  queue_.pop_front();
  std::unique_ptr<MemberWork> w = std::move(slot->work);
  const int64_t held = static_cast<int64_t>(w->content.size());
  queuedBytes_ -= held;
  lock.unlock();
  Coverage cov;
  Entry e = analyseGuarded(*w, cov);
  w.reset();
  lock.lock();
  slot->entry = std::move(e);
  slot->cov = std::move(cov);
  slot->done = true;
  pendingBytes_ -= held;
  if (finishing_) cvDone_.notify_all();
  return true;
}

void MemberBatch::drain() {
  std::lock_guard lock(mu_);
  while (!slots_.empty() && slots_.front()->done) {
    inv_.Entries.push_back(std::move(slots_.front()->entry));
    inv_.Cov.merge(slots_.front()->cov);
    slots_.pop_front();
  }
}

void MemberBatch::finish() {
  {
    std::unique_lock lock(mu_);
    finishing_ = true;
    while (runOne(lock)) {
    }
    cvDone_.wait(lock, [this] {
      for (const auto& s : slots_) {
        if (!s->done) return false;
      }
      return true;
    });
    stop_ = true;
    cvWork_.notify_all();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  drain();
}

namespace testing {
void SetMemberHashOnly(bool on) { hashOnly.store(on); }
}  // namespace testing

// ---- Recording ----------------------------------------------------------------

MemberRead hashMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode) {
  auto w = readMember(s, name, label, mode);
  const MemberRead out = w->out;
  if (MemberBatch* batch = MemberBatch::active(inv)) {
    batch->add(std::move(w));
  } else {
    inv.Entries.push_back(analyseGuarded(*w, inv.Cov));
  }
  return out;
}

int64_t hashStream(Inventory& inv, Stream& s, const std::string& name, const std::string& label) {
  return hashMember(inv, s, name, label, 0).read;
}

void markSealed(Inventory& inv, const std::string& path, const std::string& note) {
  const std::string key = utf8::Sanitize(path);
  for (auto& e : inv.Entries) {
    if (e.Path == key && e.Archive.empty()) {
      if (e.Sealed.empty()) e.Sealed = utf8::Sanitize(note);
      return;
    }
  }
}

void addUnopened(Inventory& inv, const std::string& name, const std::string& label, uint32_t mode,
                 const Error& err) {
  Entry e;
  e.Path = utf8::Sanitize(name);
  e.Archive = utf8::Sanitize(label);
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

}  // namespace ravo::inv
