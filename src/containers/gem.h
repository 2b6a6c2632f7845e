// gem packages (".gem"): a plain tar whose members are metadata.gz,
// data.tar.gz (a gzip tar of the package's files), checksums.yaml.gz and
// sometimes signatures. Every file inside data.tar.gz is a member under
// "data/"; other outer members keep their names, the gzip ones ("x.gz") read
// decompressed under gemUngzName. Each member reads its own entry: an outer
// member its stretch of the outer tar, a data file its place among the
// regular files of the data.tar.gz it came from. Data files opened in order
// share one pass through their payload; gemVisit lists and reads in one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// Members at most, outer members and data files together.
inline constexpr size_t kGemMaxMembers = 100000;
// Data files at most in one data.tar.gz.
inline constexpr size_t kGemMaxDataMembers = 100000;
// Declared sizes of the data files at most, all together.
inline constexpr int64_t kGemMaxDataBytes = int64_t{4} << 30;

// The registered opener for ".gem".
Result<Listing> gemOpen(std::shared_ptr<const File> file);

// gemOpen's one-pass twin (registry.h): the same members in the same order,
// each data file handed over as the payload passes, so the payload is
// decompressed once. Fails wherever gemOpen fails.
Result<std::string> gemVisit(std::shared_ptr<const File> file, const MemberVisit& visit);

// name with one leading "./" removed.
std::string gemClean(std::string_view name);

// The member name of a gzip outer member: name without ".gz", and with
// ".yaml" added when no "." is left ("metadata.gz" gives "metadata.yaml").
std::string gemUngzName(std::string_view name);

}  // namespace ravo::containers
