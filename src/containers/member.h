// Member recording: every container reader adds what it finds through
// hashMember, which hashes and analyses one member's stream as an entry of the
// container, the member's twin of the per-file analysis. Beside it stand
// hashStream (a member without mode bits), markSealed (the first note on a
// container's own entry wins) and the per-container budget.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/stream.h"
#include "inv/inventory.h"

namespace ravo::containers {

// Reading of one member stops once this many bytes were read.
inline constexpr int64_t kMemberReadLimit = int64_t{512} << 20;
// Bytes are read in pieces of at most this size.
inline constexpr size_t kMemberPiece = 32 << 10;
// A member's bytes are kept in memory while they total at most this.
inline constexpr int64_t kMemberKeepLimit = int64_t{64} << 20;
// A container stops before its next member once its members passed this.
inline constexpr int64_t kContainerBudget = int64_t{4} << 30;
// A container stops listing after this many entries, so a forged directory of
// billions of entries cannot exhaust memory or time.
inline constexpr int64_t kMaxMembers = 1 << 20;

inline constexpr const char* kCutNote =
    "it is larger than this build reads in one member, so only the first part was checked";
inline constexpr const char* kBudgetNote =
    "it unpacks to more than this build reads, so the rest was not checked";
inline constexpr const char* kTooManyNote =
    "it holds more members than this build lists, so the rest was not checked";
inline constexpr const char* kMemberFailedNote =
    "this member could not be read to its end, so the rest was not checked";
inline constexpr const char* kUnopenedNote =
    "this member could not be opened, so nothing in it was checked: ";

// kContainerBudget, or what a test set in its place.
int64_t ContainerBudget();

// The running totals of one container (or one package with its payloads).
struct Budget {
  int64_t read = 0;     // member bytes read
  int64_t members = 0;  // entries listed
  // Archive bytes the tar reader pulled from its (decompressed) streams,
  // members and skipped data alike; a package's payloads share one limit of
  // kDecodedLimit, so a thousand payloads cost no more than one.
  int64_t decoded = 0;
  // The content of compressed members that hashMember decoded into members
  // of their own: a budget of its own, so that what they unpack to never
  // stops the reading of the container's own members. Once it passed
  // kContainerBudget, later compressed members are recorded as they stand.
  int64_t unpacked = 0;
  // True once the member bytes passed the budget (strictly above 4 GiB).
  bool spent() const { return read > ContainerBudget(); }
  // Counts one more listed entry; false once the count passed kMaxMembers.
  bool another() { return ++members <= kMaxMembers; }
};

struct MemberRead {
  int64_t read = 0;    // bytes read from the member's stream: what its container's budget counts
  int64_t unpacked = 0;  // bytes read from its decoded content, when decoded
  bool cut = false;    // the read limit stopped the reading
  bool failed = false; // the stream failed part way
  std::string why;      // and the reason it gave
  // The member was one compressed stream, decoded into a member of its own
  // that was recorded right after it.
  bool decoded = false;
};

// A failed member's note: kMemberFailedNote and the stream's reason.
std::string FailedNote(const MemberRead& got);

struct MemberWork;
class Crew;

// Something with tasks for a crew: a batch's member analyses, a zip's ranges
// of members.
class CrewWork {
 public:
  virtual ~CrewWork() = default;

 protected:
  friend class Crew;
  // With the crew's mu held: takes one task and runs it, releasing mu while
  // it runs, and leaves the crew's list once it has no task left to give.
  // False when it had none.
  virtual bool runNext(std::unique_lock<std::mutex>& lock) = 0;

 private:
  bool listed_ = false;
};

// Hands lent to the reading of containers. A walk makes one for its workers
// and makes it current on each of them; a container read on a thread with a
// current crew queues tasks there, and a worker with nothing else to do runs
// them. A container read on a thread without a crew makes its own (OwnCrew).
// One mutex guards the crew, the queues of the work listed in it and whatever
// its owner (the walk) keeps beside them.
class Crew {
 public:
  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // The crew current on this thread, or null; SetCurrent(nullptr) clears it.
  static Crew* Current();
  static void SetCurrent(Crew* c);

  // With mu held: runs one queued task of any listed work, releasing mu while
  // it runs. False when none waits.
  bool runOne(std::unique_lock<std::mutex>& lock);

  // With mu held: whether some listed work has a task waiting.
  bool hasTasks() const { return !waiting_.empty(); }

  // With mu held: lists w as having tasks (once), or takes it off the list.
  void list(CrewWork* w);
  void unlist(CrewWork* w);

  std::mutex mu;
  std::condition_variable cv;  // tasks queued for idle workers
  // Workers waiting on cv; changed under mu. Read without mu it is only a
  // hint (whether handing out is worth the lock), never a decision.
  std::atomic<int> idle{0};

 private:
  std::deque<CrewWork*> waiting_;  // work with tasks queued, oldest first
};

// A crew of helper threads of its own, for a container read outside a walk.
// The threads run the crew's tasks until the crew is destroyed.
class OwnCrew {
 public:
  explicit OwnCrew(unsigned helpers);
  ~OwnCrew();
  OwnCrew(const OwnCrew&) = delete;
  OwnCrew& operator=(const OwnCrew&) = delete;
  Crew& crew() { return crew_; }

 private:
  Crew crew_;
  bool stop_ = false;  // under crew_.mu
  std::vector<std::thread> threads_;
};

// Helper threads a container starts for itself outside a walk: one fewer than
// the processors, at most max.
unsigned ownHelpers(unsigned max);

// While a batch is alive on a thread, the members that thread records into
// inv are read on it as before, but once the container proves large their
// analyses (hash, scan, rules) go to the crew when it has idle hands, and
// the entries are appended to inv in member order when done (at the latest
// when the batch ends). A batch inside another on the same inventory joins
// the outer one.
class MemberBatch final : public CrewWork {
 public:
  explicit MemberBatch(inv::Inventory& inv);
  ~MemberBatch() override;
  MemberBatch(const MemberBatch&) = delete;
  MemberBatch& operator=(const MemberBatch&) = delete;

  // The batch recording into inv on this thread, if any.
  static MemberBatch* active(inv::Inventory& inv);

  // Before a member of the declared size (0 or less: unknown) is read:
  // waits until the bytes held for analyses and the member's own kept bytes
  // fit in the hold limit (member.cpp) together, or nothing is held.
  void makeRoom(int64_t declared);
  void add(std::unique_ptr<MemberWork> w);
  void addEntry(inv::Entry e, inv::Coverage cov);

 private:
  struct Slot;
  // Members are handed out after this many members or bytes.
  static constexpr int64_t kParallelAfterMembers = 64;
  static constexpr int64_t kParallelAfterBytes = int64_t{16} << 20;
  // Helper threads of a batch that has no crew to borrow from.
  static constexpr unsigned kOwnHelpers = 3;
  // An idle hand is woken once this many members or bytes wait.
  static constexpr size_t kWakeMembers = 16;
  static constexpr int64_t kWakeBytes = int64_t{1} << 20;
  // Member bytes held for analysis, at most (the one being read aside): past
  // it the reader analyses what it queued until it is under again.
  static constexpr int64_t kPendingLimit = int64_t{32} << 20;

  bool runNext(std::unique_lock<std::mutex>& lock) override;
  bool runQueued(std::unique_lock<std::mutex>& lock, bool helper);
  void addHashed(std::unique_ptr<MemberWork> w);
  void addHeld();
  void takeReady(std::vector<std::unique_ptr<Slot>>& ready);
  void append(std::vector<std::unique_ptr<Slot>>& ready);
  void finish();

  inv::Inventory& inv_;
  MemberBatch* outer_ = nullptr;
  bool owner_ = false;
  int64_t members_ = 0;
  int64_t bytes_ = 0;
  // A small member read whole whose digest waits for the next one's, so
  // that the two are hashed side by side; it goes before anything added
  // after it.
  std::unique_ptr<MemberWork> held_;
  Crew* crew_ = nullptr;            // the crew analyses are queued on, once handing out
  std::unique_ptr<OwnCrew> ownCrew_;  // a crew of our own when the thread had none
  // The members in order, not yet appended; the owner's alone (other hands
  // reach a slot only through queue_, and its done flag under crew_->mu).
  std::deque<std::unique_ptr<Slot>> slots_;
  // Under crew_->mu:
  std::condition_variable cvDone_;
  std::deque<Slot*> queue_;
  int64_t pendingBytes_ = 0;  // kept bytes of members not yet analysed
  int64_t queuedBytes_ = 0;   // of those, the ones nobody took yet
  int running_ = 0;           // analyses of this batch running on other hands
  bool finishing_ = false;
  bool roomWanted_ = false;  // the owner waits in makeRoom
};

// Reads s (up to kMemberReadLimit), analyses the bytes and appends one entry
// with Path = name, Archive = label and Mode = mode. Never fails: a cut member
// carries the cut note and "member:truncated"; a stream that fails part way
// carries kMemberFailedNote with the stream's reason after it, and
// "member:read-error". declared is the size the
// container gives for the member (negative or 0: unknown): the kept bytes
// are sized from it once instead of grown, and it is only a hint, so what
// the stream gives is what is read, more or less.
//
// A member whose kept bytes are one compressed stream (gzip, bzip2, xz,
// lzma, zstd, lz4, compress) is decoded, as a single compressed file on disk
// is: its content is recorded right after it as a member of its own, at
// withoutLastExt(name) in the archive "label :: name", mode bits 0, under
// the same limits, and not decoded again. A stream that does not start gets
// the compressed member cannotDecompressNote instead (unpack.h). With a
// budget, the decoded content counts against its unpacked total, not its
// read one, and once that total passed kContainerBudget the member is not
// decoded (its entry says its stream was not unpacked); without one, every
// such member is decoded.
MemberRead hashMember(inv::Inventory& inv, formats::Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode, int64_t declared = -1, Budget* budget = nullptr);

// hashMember with mode bits 0; returns the bytes read.
int64_t hashStream(inv::Inventory& inv, formats::Stream& s, const std::string& name, const std::string& label,
                   int64_t declared = -1, Budget* budget = nullptr);

// hashStream for the decoded content of a compressed stream: recorded as it
// stands, never decoded again.
int64_t hashDecoded(inv::Inventory& inv, formats::Stream& s, const std::string& name, const std::string& label,
                    int64_t declared = -1);

// The path of a compressed stream's one decoded member: name less its last
// extension (from the last "." of the last path element).
std::string withoutLastExt(const std::string& name);

// Sets the note of the first entry with this path and no archive, when it has
// none yet; does nothing without such an entry.
void markSealed(inv::Inventory& inv, const std::string& path, const std::string& note);

// Appends the entry of a member that could not be opened and counts it.
void addUnopened(inv::Inventory& inv, const std::string& name, const std::string& label, uint32_t mode,
                 const Error& err);

// Appends what was recorded into scratch (its entries in order, its
// coverage) to inv, behind whatever inv's batch still holds, as if it had
// been recorded into inv.
void adoptRecorded(inv::Inventory& inv, inv::Inventory&& scratch);

namespace testing {
// Makes hashMember hash, test for text and record the coverage only, so the
// container readers' fuzz targets spend their time in the readers.
void SetMemberHashOnly(bool on);
// Puts bytes in place of kContainerBudget (0: kContainerBudget again), so
// that a test reaches the budget with small members.
void SetContainerBudget(int64_t bytes);
}  // namespace testing

}  // namespace ravo::containers
