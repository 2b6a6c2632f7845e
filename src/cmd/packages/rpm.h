// `ravo rpm`: do the files on disk still match the digests rpm recorded when
// it installed them? Reads rpm's SQLite database with our own reader, hashes
// every recorded regular file (resolved inside --root) with its package's
// algorithm on a pool of workers, and reports, in database order, each file
// that is missing, unreadable or different. A database this build cannot
// read is an error, never a clean result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/packages/plainfile.h"
#include "util/hash.h"
#include "util/result.h"

namespace ravo::cmd {

// The command: the arguments after "rpm". Returns an error (exit 2) when
// nothing could be compared; with findings it ends the process with 1.
Status rpmCmd(std::vector<std::string> args);

// A fresh hash for an rpm digest algorithm number, or
// "the database recorded NAME, which this build cannot make".
Result<std::unique_ptr<Hasher>> rpmHasher(int64_t algo);

// The lower-case hex digest of the file recorded at path, read inside root
// (errors name shown). The algorithm is checked before the file is touched.
Result<std::string> rpmDigestOf(const packages::FileRoot& root, const std::string& path, const std::string& shown, int64_t algo);

}  // namespace ravo::cmd
