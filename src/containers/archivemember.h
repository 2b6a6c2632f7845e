// One member of a zip or tar file read whole into memory, for a caller that
// wants a single small file out of an archive (the seal a release ships)
// rather than every member.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo::containers {

enum class MemberArchive {
  Zip,      // zip family, read from its central directory
  Tar,      // plain tar
  GzipTar,  // tar through gzip; members back to back read as one stream
};

// The first member of the archive at path (links followed) whose name passes
// accept, at most limit bytes of it: a longer member comes back cut at limit.
// A zip takes every member in order (a link stored as a link answers with
// no bytes); a tar only regular files, not links of either kind. None when no member passes, and none when the archive does
// not open: a zip file that cannot be opened, a gzip header that does not
// read, a damaged header (the walk stops there). Errors: a tar file that
// cannot be opened (the file layer's error), and a zip member whose data
// fails part way ("PATH: reason"); a tar member whose data fails is none.
Result<std::optional<std::string>> readArchiveMember(const std::string& path, MemberArchive kind,
                                                     const std::function<bool(std::string_view)>& accept,
                                                     size_t limit);

}  // namespace ravo::containers
