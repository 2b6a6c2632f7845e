// A sync that fails while a large file is still being written must fail the
// write: the system reports a writeback error to one sync call only, so the
// fsync after the last write would not see it again.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"
#include "util/file.h"

namespace {

std::atomic<int> syncCalls{0};
std::atomic<bool> failSync{false};

}  // namespace

// Stands in for the system's fdatasync in this test binary, so that a failing
// one can be shown; it is the system's own unless a test asks otherwise.
extern "C" int fdatasync(int fd) {
  ++syncCalls;
  if (failSync) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace ravo {
namespace {

TEST(StreamedWriteSync, AFailedSyncWhileWritingFailsTheWriteAndLeavesNoFile) {
  const testutil::TempDir dir;
  syncCalls = 0;
  failSync = true;
  struct SyncBack {
    ~SyncBack() { failSync = false; }
  } syncBack;
  auto produce = [](const PieceSink& sink) -> Status {
    const std::string piece(size_t{1} << 20, 'x');
    for (int i = 0; i < 16; ++i) {
      if (Status s = sink(piece); !s) return s;
    }
    // The syncing thread was started at 8 MiB; the file ends once it has
    // synced, so its failure is what the write has to answer for.
    for (int i = 0; i < 10000 && syncCalls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ok();
  };
  const Status s = WriteStreamAtomic(dir.path("record.json"), produce);
  ASSERT_GT(syncCalls.load(), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().what().find("sync"), std::string::npos) << s.error().what();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace ravo
