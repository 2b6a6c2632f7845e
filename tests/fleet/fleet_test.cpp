// The fleet folder, durations, owner-only writes, the manager lock and the
// stamp of the manager's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>

#include "fleet/fleet.h"
#include "fleettest.h"
#include "util/jsonparse.h"

namespace ravo::fleet {
namespace {

// Pins down how durations are written and read as JSON, how the fleet folder is named and made,
// how private files are replaced, when the manager lock is taken over or waited for, and how a
// change to manager.jsonl is noticed. The duration tests are plain tables. The folder tests work
// on real files and bring about their cases by setting modes and modification times, so the
// results rest on what the file system allows the current user.
TEST(Duration, WritesTheStandardText) {
  struct {
    int64_t ns;
    const char* text;
  } cases[] = {{24 * kHour, "\"24h0m0s\""}, {90 * 60 * 1000000000LL, "\"1h30m0s\""}, {45000000000LL, "\"45s\""},
               {90500000000LL, "\"1m30.5s\""}, {300000000, "\"300ms\""},          {1200000, "\"1.2ms\""},
               {0, "\"0s\""},                  {-5 * 60 * 1000000000LL, "\"-5m0s\""}};
  for (const auto& c : cases) {
    json::Writer w(0);
    WriteDuration(w, Duration{c.ns});
    EXPECT_EQ(w.str(), c.text);
  }
}

TEST(Duration, ReadsTextEmptyNullAndNanoseconds) {
  struct {
    const char* json;
    int64_t ns;
  } cases[] = {{"\"\"", 0},      {"null", 0}, {"0", 0}, {"\"0s\"", 0}, {"\"1h30m\"", 5400000000000LL},
               {"90000000000", 90000000000LL}, {"\"-1.5s\"", -1500000000}};
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    // Starts at 7 so that the zero cases prove something: a reader that skipped null or empty text
    // would leave 7 behind.
    Duration d{7};
    ASSERT_TRUE(ReadDuration(*v, &d).ok()) << c.json;
    EXPECT_EQ(d.ns, c.ns) << c.json;
  }
  // A bare number is a count of nanoseconds, so 1.5 is refused while the text "-1.5s" is fine.
  for (const char* bad : {"true", "\"daily\"", "1.5", "[]"}) {
    auto v = json::Parse(bad);
    Duration d{7};
    EXPECT_FALSE(ReadDuration(*v, &d).ok()) << bad;
    EXPECT_EQ(d.ns, 7) << "a failed read leaves the value";
  }
}

class FolderTest : public testenv::FleetTest {};

TEST_F(FolderTest, DirKeepsBlanksAndRefusesBlankFolders) {
  // A trailing blank is part of the folder's name and stays; a trailing slash is dropped, so the
  // result has no double slash.
  EXPECT_EQ(*Dir("/srv/x ", false), "/srv/x /fleet");
  EXPECT_EQ(*Dir("/srv/x/", false), "/srv/x/fleet");
  for (const char* blank : {"", "   ", "\t\n"}) EXPECT_EQ(Dir(blank, false).error().what(), "no fleet folder set");
  // With true the folder is created, missing parents included.
  auto made = Dir(path("a/b"), true);
  ASSERT_TRUE(made.ok());
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A plain file where the folder should be makes creation fail. The system's reason ends the
  // message, so only its start is compared.
  dir_.write("file", "x");
  auto bad = Dir(path("file"), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what().rfind("cannot make " + path("file") + "/fleet: ", 0), 0u) << bad.error().what();
}

TEST_F(FolderTest, PrivateWritesAreOwnerOnlyAndLeaveNoTemporaryFile) {
  const std::string p = path("key.json");
  dir_.write("key.json", "old");
  ::chmod(p.c_str(), 0644);
  // The file was readable by others before. Its old mode must not carry over to the new content.
  ASSERT_TRUE(writeFilePrivate(p, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testutil::readFile(p), "new");
  // A target that cannot be replaced (a folder) keeps what it was.
  ::mkdir(path("sub").c_str(), 0700);
  dir_.write("sub/inner", "x");
  EXPECT_FALSE(writeFilePrivate(path("sub"), "data").ok());
  EXPECT_TRUE(std::filesystem::is_directory(path("sub")));
  // Covers the write that worked and the one that failed: neither may leave its temporary file.
  for (const auto& e : std::filesystem::directory_iterator(path("")))
    EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
}

// Moves the access and modification times back, so a lock looks old without the test having to
// wait.
void age(const std::string& p, int seconds) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ::utimes(p.c_str(), tv);
}

TEST_F(FolderTest, LockTakesOverStaleLocksAndWaitsForLiveOnes) {
  const std::string fleet = *Dir(path("r"), true);
  testing::SetLockTimings(0, 400LL * 1000000, 0);  // give up after 0.4 s instead of 5
  using clk = std::chrono::steady_clock;
  // Ages 59 and 61 lie on either side of the limit after which a lock counts as abandoned. A stale
  // lock that cannot be removed is waited for like a live one.
  struct {
    const char* name;
    int ageSeconds;
    bool removable;
    bool taken;
  } cases[] = {{"stale", 61, true, true}, {"live", 59, true, false}, {"stale, cannot be removed", 61, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("r/fleet/.manage.lock", "1 2020-01-01T00:00:00Z\n");
    age(lockPath(fleet), c.ageSeconds);
    // Removing a file needs write permission on its folder, which 0500 takes away. The mode is put
    // back straight after the attempt, so that later cases can write there.
    if (!c.removable) ::chmod(fleet.c_str(), 0500);
    auto t0 = clk::now();
    auto lock = takeLock(fleet);
    auto waited = clk::now() - t0;
    ::chmod(fleet.c_str(), 0755);
    if (::geteuid() == 0 && !c.removable) continue;  // root removes it anyway
    EXPECT_EQ(lock.ok(), c.taken);
    if (c.taken) {
      // The bounds leave slack around the 0.4 s wait: a takeover must be clearly faster, a refusal
      // must have used nearly all of it.
      EXPECT_LT(waited, std::chrono::milliseconds(200));
      lock->release();
      EXPECT_FALSE(testenv::exists(lockPath(fleet)));
    } else {
      EXPECT_GE(waited, std::chrono::milliseconds(350));
      EXPECT_EQ(lock.error().what(), "another manager is writing to " + fleet + ". Try again");
      ::unlink(lockPath(fleet).c_str());
    }
  }
  {
    // The block ends the lock's life without a call to release, to show that its destructor
    // removes the file.
    auto held = takeLock(fleet);
    ASSERT_TRUE(held.ok());
    std::string line = testutil::readFile(lockPath(fleet));
    // The lock file names its holder: the process ID, a space, further text and a newline.
    EXPECT_EQ(line.rfind(std::to_string(::getpid()) + " ", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
  }
  EXPECT_FALSE(testenv::exists(lockPath(fleet))) << "released on the way out";
  EXPECT_TRUE(takeLock(fleet).ok());
  // A missing folder is reported as such and not as another manager at work.
  auto missing = takeLock(path("nowhere/fleet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what().rfind("cannot lock " + path("nowhere/fleet") + ": ", 0), 0u);
}

TEST_F(FolderTest, FingerprintOfTheManagersFile) {
  // A file that does not exist yet is no error: it has size 0 and a zero time, so its first
  // appearance shows as a change.
  auto none = FingerprintOf(path("r"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size, 0);
  EXPECT_TRUE(none->mod.IsZero());
  EXPECT_EQ(FingerprintOf(" ").error().what(), "no fleet folder set");
  dir_.write("r/fleet/manager.jsonl", "line one\n");
  auto one = FingerprintOf(path("r"));
  ASSERT_TRUE(one.ok());
  // "line one" and its newline make nine bytes.
  EXPECT_EQ(one->size, 9);
  EXPECT_FALSE(one->same(*none));
  EXPECT_TRUE(one->same(*FingerprintOf(path("r"))));
}

}  // namespace
}  // namespace ravo::fleet
