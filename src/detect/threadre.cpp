// Compiled patterns shared by every thread.
#include "detect/threadre.h"

#include "detect/markerobf.h"

namespace ravo::detect {

// Compiles from pattern_, as the parameter has been moved from by then. RE2's own logging is off
// because its error text goes into the stop message instead.
ThreadRe::ThreadRe(std::string pattern, bool utf8) : pattern_(std::move(pattern)) {
  re2::RE2::Options opts;
  opts.set_encoding(utf8 ? re2::RE2::Options::EncodingUTF8 : re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  re_ = std::make_unique<re2::RE2>(pattern_, opts);
  if (!re_->ok()) stopOnBrokenTable("a built-in pattern does not compile: " + re_->error());
  groups_ = re_->NumberOfCapturingGroups();
}

}  // namespace ravo::detect
