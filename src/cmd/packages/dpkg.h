// `ravo dpkg`: do the files on a Debian-family system still match what dpkg
// recorded when it installed them?
//
// Reads the MD5 lists of the database's info folder ("PKG.md5sums" or
// "PKG:ARCH.md5sums", one line per file: 32 hex digits, one or two spaces,
// the path without its leading "/"), and the diversions file (groups of
// three lines: the diverted path, where it went, and the package that
// diverted it, ":" for a local diversion). Every listed file is hashed on a
// pool of workers, resolved inside --root (cmd/packages/plainfile.h), and
// each file that is missing, unreadable or different is reported in list
// order, as a screen or as the "ravo-dpkg" JSON record. Nothing is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd::packages {

// One used line of a list.
struct dpkgEntry {
  std::string Path;  // as the list writes it, relative to the root
  std::string MD5;   // the 32 characters, lower-cased
  std::string Pkg;   // from the list's name

  // Path under root, joined and cleaned; ".." never climbs above root.
  std::string on(const std::string& root) const;
};

// One reported file.
struct dpkgFinding {
  std::string Path;     // the path hashed, as joined under --root
  std::string Package;  // empty: left out of the JSON
  std::string Reason;
};

// The longest list line read, line end included.
inline constexpr size_t kMaxListLine = 65536;

// The entries of every "*.md5sums" list in info, lists in byte order of
// their names, lines in file order. A missing or unlistable folder gives no
// entries; a list that is not a plain file, cannot be read or holds a line
// over kMaxListLine ends the read with that error.
Result<std::vector<dpkgEntry>> readDpkgMD5Sums(const std::string& info);

// The package of a list: its base name less ".md5sums", cut before a ":"
// that is not its first character.
std::string dpkgPkgName(std::string_view listPath);

// The diversions of a database: the diverted path ("/" and cleaned) to
// where it went and the package that diverted it (":" for local).
struct dpkgDiversion {
  std::string To;
  std::string By;
};
using dpkgDiversions = std::map<std::string, dpkgDiversion>;

// Reads db's "diversions" file; none when it does not exist. A file that is
// not plain, cannot be read or ends in the middle of a diversion is an error.
Result<dpkgDiversions> readDpkgDiversions(const std::string& db);

// Where dpkg put an entry's file: the path a diversion by another package
// (or a local one) sent it to, else the entry's own path.
std::string dpkgInstalledPath(const dpkgEntry& e, const dpkgDiversions& div);

// The checks of every entry under root, in entry order: the findings.
// An unopenable root is an error.
Result<std::vector<dpkgFinding>> checkDpkgEntries(const std::vector<dpkgEntry>& entries,
                                                  const dpkgDiversions& div, const std::string& root);

// The command: the words after "dpkg". With a finding it prints its report
// and ends the process with exit code 1.
Status dpkgCmd(std::vector<std::string> args);

}  // namespace ravo::cmd::packages
