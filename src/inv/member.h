// Member recording: every container reader adds what it finds through
// hashMember, which hashes and analyses one member's stream as an entry of the
// container, the member's twin of the per-file analysis. Beside it stand
// hashStream (a member without mode bits), markSealed (the first note on a
// container's own entry wins) and the per-container budget.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inv/inventory.h"
#include "inv/stream.h"

namespace ravo::inv {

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

// The running totals of one container (or one package with its payloads).
struct Budget {
  int64_t read = 0;     // member bytes read
  int64_t members = 0;  // entries listed
  // Archive bytes the tar reader pulled from its (decompressed) streams,
  // members and skipped data alike; a package's payloads share one limit of
  // kDecodedLimit, so a thousand payloads cost no more than one.
  int64_t decoded = 0;
  // True once the member bytes passed the budget (strictly above 4 GiB).
  bool spent() const { return read > kContainerBudget; }
  // Counts one more listed entry; false once the count passed kMaxMembers.
  bool another() { return ++members <= kMaxMembers; }
};

struct MemberRead {
  int64_t read = 0;    // bytes read from the stream
  bool cut = false;    // the read limit stopped the reading
  bool failed = false; // the stream failed part way
};

struct MemberWork;

// While a batch is alive on a thread, the members that thread records into
// inv are read on it as before, but analysed by a few helper threads once the
// container proves large, and appended to inv in their own order when done
// (at the latest when the batch ends). Small containers never start a thread.
// A batch inside another on the same inventory joins the outer one.
class MemberBatch {
 public:
  explicit MemberBatch(Inventory& inv);
  ~MemberBatch();
  MemberBatch(const MemberBatch&) = delete;
  MemberBatch& operator=(const MemberBatch&) = delete;

  // The batch recording into inv on this thread, if any.
  static MemberBatch* active(Inventory& inv);

  void add(std::unique_ptr<MemberWork> w);
  void addEntry(Entry e, Coverage cov);

 private:
  struct Slot;
  // Helpers start after this many members or bytes.
  static constexpr int64_t kParallelAfterMembers = 64;
  static constexpr int64_t kParallelAfterBytes = int64_t{16} << 20;
  static constexpr unsigned kMaxHelpers = 1;
  // A helper is woken once this many members or bytes wait.
  static constexpr size_t kWakeMembers = 16;
  static constexpr int64_t kWakeBytes = int64_t{1} << 20;
  // Kept member bytes waiting for analysis, at most.
  static constexpr int64_t kPendingLimit = int64_t{256} << 20;

  void start();
  bool runOne(std::unique_lock<std::mutex>& lock);
  void drain();
  void finish();

  Inventory& inv_;
  MemberBatch* outer_ = nullptr;
  bool owner_ = false;
  int64_t members_ = 0;
  int64_t bytes_ = 0;
  std::mutex mu_;
  std::condition_variable cvWork_;
  std::condition_variable cvDone_;
  std::deque<std::unique_ptr<Slot>> slots_;
  std::deque<Slot*> queue_;
  int64_t pendingBytes_ = 0;  // kept bytes of members not yet analysed
  int64_t queuedBytes_ = 0;   // of those, the ones no helper took yet
  bool stop_ = false;
  bool finishing_ = false;
  int idle_ = 0;
  std::vector<std::thread> threads_;
};

// Reads s (up to kMemberReadLimit), analyses the bytes and appends one entry
// with Path = name, Archive = label and Mode = mode. Never fails: a cut member
// carries the cut note and "member:truncated"; a stream that fails part way
// carries kMemberFailedNote and "member:read-error".
MemberRead hashMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode);

// hashMember with mode bits 0; returns the bytes read.
int64_t hashStream(Inventory& inv, Stream& s, const std::string& name, const std::string& label);

// Sets the note of the first entry with this path and no archive, when it has
// none yet; does nothing without such an entry.
void markSealed(Inventory& inv, const std::string& path, const std::string& note);

// Appends the entry of a member that could not be opened and counts it.
void addUnopened(Inventory& inv, const std::string& name, const std::string& label, uint32_t mode,
                 const Error& err);

namespace testing {
// Makes hashMember hash, test for text and record the coverage only, so the
// container readers' fuzz targets spend their time in the readers.
void SetMemberHashOnly(bool on);
}  // namespace testing

}  // namespace ravo::inv
