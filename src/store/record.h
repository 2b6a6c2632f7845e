// Record folders: where a target's history lies, whether this process may
// write it, how a record moves into the machine-wide place, and the advisory
// lock that keeps two processes off one record folder.
//
// A target's record folder is named from its absolute path (cleaned, links not
// resolved): H16 and H8 are the first 16 and 8 hex digits of its SHA-256.
//   machine record   /usr/local/lib/ravo/records/H16-<safe name>
//   beside target    <parent>/.ravo/<safe name>-H8
//   under home       ~/.ravo/H16-<safe name>
// Only the lock's advisory lock matters: the file "lock" is created when
// missing and never removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo::store {

// "/usr/local/lib/ravo" (tests can put another folder in its place).
std::string MachineDir();
// The "records" folder of the machine folder.
std::string MachineRecordsDir();

// The home folder: for root from the password database, else $HOME; empty
// when none can be found.
std::string HomeDir();
// ".ravo" under the home folder; empty without a home folder.
std::string UserDir();

// Effective uid 0 and the machine folder (and every existing folder above it)
// root-owned and writable by neither group nor others. Computed at each call.
bool OwnsMachine();
// Effective uid 0 and either KeepMachineRecord was called or RAVO_SCHEDULED is
// exactly "1". Computed at each call.
bool KeepsMachineRecord();
// Turns the process-wide machine record switch on (never off).
void KeepMachineRecord();

struct Located {
  std::string Dir;      // the record folder, created
  bool Beside = false;  // it lies in ".ravo" beside the target
  std::string Why;      // under the home folder: why not beside the target
};

// A target as a run names it: the path as given, the same made absolute and
// cleaned (links not resolved), and the tag of the absolute path.
struct Target {
  std::string Given;
  std::string Abs;
  std::string Tag;  // first 8 hex digits of the SHA-256 of Abs
};

// The target's record folder: the machine record when it exists (and the
// machine folder is out of others' reach), or when this root process keeps the
// machine record (a record beside the target is adopted into it); else beside
// the target when that can be written (for root: only when the record folder
// and its ".ravo" parent are owned by root or us and not group/other writable);
// else under the home folder. A record of this account's that already lies
// beside the target stays its record even when it cannot be written now
// (ReadOnly then tells), so no second record is started under the home
// folder. Fails with "cannot write beside %s and cannot find a home folder"
// when neither of the last two can be used.
Result<Located> Locate(const std::string& target);
Result<Located> Locate(const Target& target);

// Removes a record folder that holds nothing but its lock (a run that ended
// before it recorded anything made it), and the ".ravo" folder beside the
// target that held it when that is left empty.
void DropUnused(const std::string& dir, bool beside);

// True when this process cannot write the record (probe file or an existing
// "history.json" that cannot be opened for writing).
bool ReadOnly(const std::string& dir);

// The folder is the machine records folder or lies inside it.
bool underSystemRecords(const std::string& dir);
// 0644 for folders under the machine records folder, else 0600.
mode_t RecordMode(const std::string& dir);
// Both name the same absolute path.
bool samePath(const std::string& a, const std::string& b);
// A base name made file-name safe ("target" when nothing is left).
std::string safeName(std::string_view base);

// Creates dir and its missing parents with mode; an existing folder (links
// followed) is fine.
Status MakeDirs(const std::string& dir, mode_t mode);

// Creates the machine folder and its missing parents with 0755. Every
// account reads the machine index and records in it (the private files
// inside keep 0600 of their own), so for root a root-owned machine folder
// that others cannot read or enter (an earlier identity step made it 0700,
// or a tight umask) gets those bits back.
Status MakeMachineDir();
// The same for a folder inside the machine folder (a record folder, its
// seals) and every folder between: for root, each of them that is root's and
// that others cannot read or enter, because the umask took those bits off
// when it was made now or earlier, gets them back.
Status MakeMachineDirs(const std::string& dir);

// The target made absolute and cleaned (links not resolved).
Result<std::string> Absolute(const std::string& path);

// The target made absolute once, at the door of a run, so every later step
// names the same folder even when the working folder changes under the run.
// Fails only when the working folder cannot be read.
Result<Target> ResolveTarget(const std::string& path);
// The same, falling back on the path as given when it cannot be made
// absolute (as Tag and Load always have).
Target TargetOrGiven(const std::string& path);

// What a lock attempt hands back. When the lock was taken, calling it (or
// destroying it) unlocks and closes the lock file; otherwise it does nothing.
class Release {
 public:
  Release() = default;
  explicit Release(int fd) : fd_(fd) {}
  ~Release() { (*this)(); }
  Release(Release&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  void operator()();
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Held {
  Release release;
  bool mayGoOn = true;  // false only while another process holds the lock
};

// One attempt at the exclusive advisory lock on DIR/lock (no-follow). Any
// failure other than another holder goes on unlocked.
[[nodiscard]] Held Hold(const std::string& dir);
// Hold, retried every 200 ms until it may go on or the time-out has passed
// (at least one attempt). When the first attempt finds another holder,
// waiting (when given) is called once before the wait begins.
[[nodiscard]] Held HoldWait(const std::string& dir, std::chrono::milliseconds timeout,
                            const std::function<void()>& waiting = nullptr);

namespace testing {
// Puts another folder in the place of the machine folder ("" restores it).
void SetMachineDir(const std::string& dir);
// Puts another home folder in place (nullptr restores the normal lookup; an
// empty string means no home folder).
void SetHomeDir(const std::string* dir);
}  // namespace testing

}  // namespace ravo::store
