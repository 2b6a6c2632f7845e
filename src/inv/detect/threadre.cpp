// Per-thread copies of compiled patterns.
#include "inv/detect/threadre.h"

#include <atomic>
#include <vector>

#include "inv/detect/markerobf.h"

namespace ravo::inv {

namespace {
std::atomic<size_t> nextId{0};
}  // namespace

// Each construction takes the next id, which get() uses as a slot index. A pattern that does not
// compile is caught here, before a thread copies it.
ThreadRe::ThreadRe(std::string pattern, bool utf8) : pattern_(std::move(pattern)), id_(nextId++) {
  opts_.set_encoding(utf8 ? re2::RE2::Options::EncodingUTF8 : re2::RE2::Options::EncodingLatin1);
  opts_.set_log_errors(false);
  shared_ = std::make_unique<re2::RE2>(pattern_, opts_);
  if (!shared_->ok()) stopOnBrokenTable("a built-in pattern does not compile: " + shared_->error());
  groups_ = shared_->NumberOfCapturingGroups();
}

// Compiles the pattern on a thread's first call. Growing the vector moves only the pointers, so
// references handed out earlier stay good while the thread lives.
const re2::RE2& ThreadRe::get() const {
  thread_local std::vector<std::unique_ptr<re2::RE2>> copies;
  if (copies.size() <= id_) copies.resize(id_ + 1);
  auto& slot = copies[id_];
  if (!slot) slot = std::make_unique<re2::RE2>(pattern_, opts_);
  return *slot;
}

}  // namespace ravo::inv
