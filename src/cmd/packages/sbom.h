// `ravo sbom`: does a folder still hold what its bill of materials says?
//
// Reads an SPDX document ("spdxVersion", "files" of "fileName" and
// "checksums" of "algorithm"/"checksumValue") or a CycloneDX one
// ("bomFormat": "CycloneDX", "files" and the top-level "components" of type
// "file", each with "name" and "hashes" of "alg"/"content") in JSON, keys
// matched regardless of letter case, walks the folder once (no unpacking, the
// global time budget) and reports a file the manifest names that is not on
// disk, a file on disk the manifest does not name, and a SHA-256 that
// differs; each side's findings sorted by path. A file the walk could not
// read is never taken as matching: a manifest entry on it is reported as not
// compared. Nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd::packages {

// One file named by a manifest.
struct sbomEntry {
  std::string Path;  // normalised by sbomPath
  std::string Hash;  // SHA-256 in lower case; empty when the manifest gives none
  bool operator==(const sbomEntry&) const = default;
};

// The largest manifest read.
inline constexpr int64_t kMaxManifest = 256 << 20;

// The entries of an SPDX or CycloneDX document in manifest order, or
// "this is not an SPDX or CycloneDX manifest".
Result<std::vector<sbomEntry>> parseManifest(std::string_view bytes);

// White space trimmed, then one leading "./" and then one leading "/" gone.
std::string sbomPath(std::string_view path);

struct sbomFinding {
  std::string Path;
  std::string Reason;
};

struct sbomOutcome {
  size_t ManifestFiles = 0;  // distinct non-empty paths of the manifest
  size_t DiskFiles = 0;      // entries of the disk side
  std::vector<sbomFinding> Findings;  // manifest side by path, then disk side by path
};

// Compares the manifest with a walk of absDir; the entry that is the
// manifest itself (absManifest) is left out of the disk side.
sbomOutcome compareSbom(const std::vector<sbomEntry>& manifest, const inv::Inventory& disk,
                        const std::string& absDir, const std::string& absManifest);

// The command: the words after "sbom". With a finding it prints its report
// and ends the process with exit code 1.
Status sbomCmd(std::vector<std::string> args);

}  // namespace ravo::cmd::packages
