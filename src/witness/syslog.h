// The machine's system log as a witness, through the machine's own programs,
// started by absolute path with an argument vector (never a shell):
//   Linux (journald): writes with /usr/bin/logger -t ravo LINE; reads with
//     /usr/bin/journalctl -o json, keeping only lines whose sender uid
//     (the journal's trusted _UID field) is root or this process's user.
//   macOS: writes with /usr/bin/logger -t ravo LINE; reads with
//     /usr/bin/log show --last WINDOW --style compact --process logger.
// Any local user can write to the log, so a reader's text is bounded by the
// caller (a height above the count of receipts seen is not believed).
//
// journalctl's JSON output keeps quiet about the journal files it could not
// open, so the journal reader first asks it plainly (--lines=0): "No journal
// files were found." means the machine keeps no journal, and "insufficient
// permissions" or "not seeing messages from" that this account may read
// only part of it, or none.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace ravo::witness {

// How much of the system log a reader could read: all of it, only what this
// account may see (other senders' lines withheld, or none at all), or none
// because no log is kept where the reader looks.
enum class LogAccess { Read, Denied, Absent };

struct LogText {
  std::string text;
  LogAccess access = LogAccess::Read;
};

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // The writer program exists and can be run.
  virtual bool CanWrite() const = 0;
  // The reader program exists and can be run.
  virtual bool CanRead() const = 0;
  // Writes one line under the tag "ravo"; a failed run is "PROGRAM: output".
  virtual Status Write(std::string_view line) const = 0;
  // The log's text over the look-back span, from trusted senders only where
  // the reader tells senders apart, and how much of the log it could read
  // (Absent, with no text, when the reader program is missing).
  virtual LogText Read(std::chrono::nanoseconds span) const = 0;
};

// The log of this platform (journald on Linux, the unified log on macOS).
const SystemLog& PlatformLog();
const SystemLog& JournalLog();
const SystemLog& MacLog();

inline constexpr const char* kLoggerPath = "/usr/bin/logger";
inline constexpr const char* kMacLogPath = "/usr/bin/log";
inline constexpr const char* kJournalctlPath = "/usr/bin/journalctl";

// The output of one program run (standard output and error together).
using RunResult = ravo::RunResult;

// The program runner of util/process.h with both streams together; at most
// maxOutput bytes of output are kept.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                     size_t maxOutput);

// A path that names an entry that is not a folder and has an execute bit.
bool CanRun(const std::string& path);

// What journalctl's notices (its output with --lines=0) say of the journal.
LogAccess JournalAccess(std::string_view notices);

// The journal's JSON export turned into the messages of trusted senders,
// one per line: records whose SYSLOG_IDENTIFIER is "ravo" and whose _UID is 0
// or trustedUid.
std::string TrustedJournalText(std::string_view journalJson, unsigned trustedUid);

namespace testing {
using Runner = RunResult (*)(const std::string& path, const std::vector<std::string>& args,
                             size_t maxOutput);
using CanRunCheck = bool (*)(const std::string& path);
// Replace how programs are run and tested (nullptr restores the real ones).
void SetRunner(Runner r);
void SetCanRun(CanRunCheck c);
}  // namespace testing

}  // namespace ravo::witness
