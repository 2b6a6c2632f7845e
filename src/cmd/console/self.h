// The program's answers about itself: its fingerprint (the SHA-256 of the
// running executable's file, so a swapped program can be noticed), whether
// this account could replace that file, and the build it came from. `self`
// prints them in full; a run that remembered its result prints the short form.
//
// Nothing here fails: an unreadable executable gives an empty fingerprint, a
// missing build record an empty revision, a failed status query "not
// replaceable".
#pragma once

#include <optional>
#include <string>

namespace ravo::cmd {

// The running executable's path as the system reports it, made absolute
// against the working folder at start; none when the system reports none.
std::optional<std::string> exePath();

// Lower-case hex SHA-256 of the whole executable file, or "" when it cannot be
// read to its end. Read anew on every call.
std::string selfID();

// The first 16 characters of selfID() (the fingerprint receipts and pages carry).
std::string shortSelfID();

struct Replaceable {
  bool yes = false;
  std::string reason;  // one sentence, empty when !yes
};

// Whether this account could replace the program (see the .cpp for the tests).
Replaceable selfWritable();

// True when this account can write the file, or create a file in the folder.
bool writableByMe(const std::string& path);

// True when the path is not owned by root or group or others may write it.
bool looseForRoot(const std::string& path);

struct BuildInfo {
  std::string version;   // the version text
  std::string revision;  // up to 12 characters, maybe "+dirty"; empty when unknown
};
BuildInfo buildInfo();

// "sudo install -o root -m 755 <executable path or ravo> /usr/local/bin/ravo".
std::string fixHint();

// The full form (for `self`) or the short one-line form after a remembered run.
void printSelf(bool full);

namespace testing {
// Replaces the executable path (tests only); none restores the real one.
void SetExePath(std::optional<std::string> path);
// Replaces the effective-user-is-root answer (tests only); none restores it.
void SetRoot(std::optional<bool> root);
}  // namespace testing

}  // namespace ravo::cmd
