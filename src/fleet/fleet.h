// The fleet folder: the folder "fleet" inside a receipts folder that the
// user's own sync client carries between machines. Its entries:
//   team.json        the published team record (public key only)
//   <machine>.jsonl  one machine's signed, chained log
//   manager.jsonl    the manager's signed ack and revoke lines
//   reviews/         signed reviews of single files, one JSON file each
//   .manage.lock     held while a manager line is appended: one line
//                    "<pid> <RFC 3339 UTC>\n"; only its existence and age count
// This header gives the pieces every other fleet file stands on: the span
// type written as duration text, the fleet folder of a receipts folder, the
// owner-only write of keys and identities, the manager lock and the stamp of
// the manager's file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/jsonparse.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::fleet {

// A signed span in nanoseconds, written in JSON as its duration text.
struct Duration {
  int64_t ns = 0;
  std::string String() const;
  bool operator==(const Duration&) const = default;
};
inline constexpr int64_t kHour = 3600LL * 1000000000LL;

// Writes d as a JSON string of its duration text.
void WriteDuration(json::Writer& w, Duration d);
// Reads a Duration: a duration text, an empty string or null (0), or a bare
// integer of nanoseconds. Anything else is the error of reading it as a
// string, and *out is left unchanged.
Status ReadDuration(const json::Value& v, Duration* out);

// The fleet folder of a receipts folder: it joined with "fleet" (not
// trimmed). A blank receipts folder is "no fleet folder set"; with create,
// the folder and its parents are made (0755), a failure being
// "cannot make %s: %w".
Result<std::string> Dir(std::string_view receipts, bool create);

// Replaces path's content with data, owner-only (0600), through a temporary
// file, fsync and rename; a failure leaves the old file and no temporary one.
Status writeFilePrivate(const std::string& path, std::string_view data);

// The manager lock of a fleet folder.
std::string lockPath(const std::string& fleetDir);

// The held manager lock: destroying it (or release()) removes the lock file.
class ManagerLock {
 public:
  ManagerLock() = default;
  explicit ManagerLock(std::string path) : path_(std::move(path)) {}
  ~ManagerLock() { release(); }
  ManagerLock(ManagerLock&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ManagerLock& operator=(ManagerLock&& o) noexcept;
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;
  void release();

 private:
  std::string path_;
};

// Takes the manager lock of a fleet folder: exclusive create of .manage.lock;
// a lock file over 60 s old is removed and tried again at once; otherwise
// retried every 50 ms for 5 s, then "another manager is writing to %s. Try
// again". Another creation failure is "cannot lock %s: %w".
Result<ManagerLock> takeLock(const std::string& fleetDir);

// The stamp of the manager's file: size and modification time; a missing
// file has size 0 and the zero time.
struct Fingerprint {
  int64_t size = 0;
  Time mod;
  bool same(const Fingerprint& o) const { return size == o.size && mod == o.mod; }
};

// The stamp of manager.jsonl in the fleet of a receipts folder.
Result<Fingerprint> FingerprintOf(std::string_view receipts);

// ---- files of the shared folder ----

// Opens a file of the shared folder for reading: no-follow, non-blocking,
// regular files only.
Result<int> openShared(const std::string& path);
// Appends data to a file of the shared folder in one write (created 0644,
// no-follow, regular files only).
Status appendShared(const std::string& path, std::string_view data);

// The current time of the fleet writers, in UTC.
Time fleetNow();

namespace testing {
// Replaces the clock of the fleet writers (nullptr restores it).
void SetNow(Time (*now)());
// The lock's timings (stale age, give-up time, step), for tests; 0 restores.
void SetLockTimings(int64_t staleNs, int64_t waitNs, int64_t stepNs);
}  // namespace testing

}  // namespace ravo::fleet
