/*
 * Checks how the record folder for a target is named, chosen, adopted and locked. At its centre is
 * a table whose rows each build a machine folder, a work folder and a home, run Locate in a child
 * process and compare one flattened result string. The machine folder, the working folder and the
 * environment belong to the whole process, so tests either change them inside a child or put them
 * back at the end. Tests that hand folders to another account need root and skip themselves
 * without it. The lock tests use a second process that holds the lock until told to let go.
 */
#include "store/record.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "store/history.h"
#include "testenv.h"
#include "util/hash.h"

namespace ravo::store {
namespace {

using namespace testenv;

// A base folder whose every ancestor is root-owned and closed to others, so a
// machine folder inside it can count as out of reach.
std::string trustedBase() { return "/var/lib"; }

// The wanted values fix an order of steps: each character outside the allowed set becomes one "-",
// then "." and "-" are trimmed from both ends, then the name is cut to 60. "my app (beta)" turns
// into "my-app--beta-" and loses its last "-"; the double "-" stays, since runs are not merged. A
// name with nothing left becomes "target".
TEST(Record, SafeName) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"my app (beta)", "my-app--beta"},
      {"..hidden..", "hidden"},
      {"/", "target"},
      {"---", "target"},
      {"", "target"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {"caf\xc3\xa9", "caf"},                // a two-byte letter is one "-", then trimmed
      {"a\xc3\xa9z", "a-z"},
      {"a\xffz", "a-z"},                     // a bad byte counts as one character
      {std::string(59, 'a') + " b", std::string(59, 'a') + "-"},  // the cut can leave a "-"
      {"v1.2_rc-3", "v1.2_rc-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(Record, UnderSystemRecordsAndRecordMode) {
  testing::SetMachineDir("/opt/m");
  struct Case {
    std::string dir;
    bool want;
  };
  // The folder itself counts as inside, with or without a final slash. "/opt/m/records2" shares
  // the leading text but is a different folder, so a plain prefix test would get it wrong, and the
  // ".." row must be resolved before comparing.
  const Case cases[] = {
      {"/opt/m/records", true},   {"/opt/m/records/", true}, {"/opt/m/records/x/y", true},
      {"/opt/m/records/../records/z", true},
      {"/opt/m", false},          {"/opt/m/records2", false}, {"/opt/m/records2/x", false}, {"/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(underSystemRecords(c.dir), c.want) << c.dir;
    // Records in the shared machine folder are readable by other accounts; records anywhere else
    // are private to their owner.
    EXPECT_EQ(RecordMode(c.dir), c.want ? 0644u : 0600u) << c.dir;
  }
  // An empty override brings back the built-in folder, which also keeps "/opt/m" from leaking into
  // later tests in this process.
  testing::SetMachineDir("");
  EXPECT_EQ(MachineDir(), "/usr/local/lib/ravo");
  EXPECT_TRUE(samePath("/a/b/../c", "/a/c"));
  EXPECT_FALSE(samePath("/a/b", "/a/c"));
}

enum class Machine { None, Owned, Open };
// What a row expects from Locate. Error means that no folder could be used; its message is
// compared in full.
enum class Place { Machine, Beside, Home, Error };

// A run makes its target absolute once: the record folder, the history and
// the tag it later takes from that value still name the folder it was given,
// after the working folder changed, and agree with the path-taking forms.
TEST(Record, AResolvedTargetKeepsItsFolderWhenTheWorkingFolderChanges) {
  Dir first, second, home;
  // The working folder is shared by the whole process, so it is kept here and restored in the last
  // step.
  const std::string own = fs::current_path().string();
  ASSERT_EQ(::chdir(first.path().c_str()), 0);
  auto t = ResolveTarget("site/");
  // From here on, resolving "site/" again would give a folder under second. A field that still
  // names first proves it came from the value resolved earlier.
  ASSERT_EQ(::chdir(second.path().c_str()), 0);
  const std::string wanted = first.path("site");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Given, "site/");
  EXPECT_EQ(t->Abs, wanted);
  EXPECT_EQ(t->Tag, Tag(wanted));
  // The path-taking form gets the absolute path without the final slash and must still reach the
  // same tag; otherwise one target would end up with two records.
  EXPECT_EQ(TargetOrGiven(wanted).Tag, t->Tag);

  auto hist = Load(home.path(), *t);
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->Target, wanted);
  ASSERT_EQ(::chdir(own.c_str()), 0);
}

struct LocateCase {
  const char* name;
  bool root;
  Machine machine;       // machine record present (Owned/Open) or not; Open: machine folder 0777
  bool machineFolderOpen;  // the machine folder is writable by others
  bool keep;             // KeepMachineRecord was called
  bool besideUsable;     // root: .ravo beside not planted; user: parent folder writable
  bool home;
  Place want;
  // Set in the one row where a plain user is sent to root's machine record, which that user can
  // read but not change.
  bool wantReadOnly = false;
};

// Each row lays out folders as root, then asks Locate from a child that has the row's account,
// home and switch. The child's answer is a single string, so one comparison covers the folder, the
// beside flag and the access.
TEST(Record, LocateTable) {
  if (geteuid() != 0) GTEST_SKIP() << "the Locate table needs root (it makes a test user and root-owned folders)";
  auto user = testUser();
  ASSERT_TRUE(user) << "cannot make the test user with useradd";

  // Read together, the rows give the order of choice: machine record, beside the target, home,
  // error. The machine record needs a folder closed to others, and must already exist unless root
  // asked to keep one. An open machine folder is passed over even when root asked to keep.
  const LocateCase cases[] = {
      {"root, machine record owned", true, Machine::Owned, false, false, true, true, Place::Machine},
      {"root, machine folder open to others", true, Machine::Owned, true, false, true, true, Place::Beside},
      {"root keeps, machine owned", true, Machine::None, false, true, true, true, Place::Machine},
      {"root keeps, machine folder open", true, Machine::None, true, true, true, true, Place::Beside},
      {"root, no machine record", true, Machine::None, false, false, true, true, Place::Beside},
      {"root, planted beside, home", true, Machine::None, false, false, false, true, Place::Home},
      {"root, planted beside, no home", true, Machine::None, false, false, false, false, Place::Error},
      {"user, machine record owned", false, Machine::Owned, false, false, true, true, Place::Machine, true},
      {"user, machine folder open to others", false, Machine::Owned, true, false, true, true, Place::Beside},
      {"user keeps (no effect)", false, Machine::None, false, true, true, true, Place::Beside},
      {"user, beside not writable, HOME", false, Machine::None, false, false, false, true, Place::Home},
      {"user, beside not writable, no HOME", false, Machine::None, false, false, false, false, Place::Error},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Dir base(trustedBase());
    // The test user must be able to walk into the base, while write access for others would make
    // the machine folder inside it count as out of root's control.
    chmod(base.path().c_str(), 0755);
    std::string machine = base.path("machine"), work = base.path("work"), home = base.path("home");
    std::string target = work + "/target";
    fs::create_directories(target);
    fs::create_directories(machine);
    fs::create_directories(home);
    // The expected names are worked out here from the hash of the absolute target path. For a hash
    // starting 0123456789abcdef, the machine and home records are called
    // "0123456789abcdef-target", while the beside record is "target-01234567", name first and with
    // 8 digits.
    std::string h = Sha256Hex(target);
    std::string machineRecord = machine + "/records/" + h.substr(0, 16) + "-target";
    std::string beside = work + "/.ravo/target-" + h.substr(0, 8);
    std::string homeRecord = home + "/.ravo/" + h.substr(0, 16) + "-target";
    if (c.machine != Machine::None) fs::create_directories(machineRecord);
    // Set with chmod because the mode given to a newly made folder is narrowed by the umask.
    if (c.machineFolderOpen) chmod(machine.c_str(), 0777);
    // Done for root rows as well, so the row that sends root to its home expects a home owned by
    // another account to be accepted.
    chown(home.c_str(), user->uid, user->gid);
    // "Not usable" has to be built differently per account. Root can write to any folder here, so
    // its obstacle is a ".ravo" owned by someone else; the user is stopped simply because the work
    // folder stays root's.
    if (c.root) {
      if (!c.besideUsable) {
        // Another account planted ".ravo" beside the target.
        fs::create_directories(work + "/.ravo");
        chown((work + "/.ravo").c_str(), user->uid, user->gid);
      }
    } else if (c.besideUsable) {
      chown(work.c_str(), user->uid, user->gid);
    }

    // The child keeps the dropped account, the environment and the keep switch away from the next
    // row, which needs root again to build its folders.
    auto got = inChild([&]() -> std::string {
      testing::SetMachineDir(machine);
      // Root's home is given through the test hook and the user's through HOME, so both ways are
      // covered. An empty string in the hook stands for no home.
      if (c.root) {
        std::string none;
        testing::SetHomeDir(c.home ? &home : &none);
      } else {
        if (!dropTo(*user)) return "cannot drop to the test user";
        if (c.home) {
          setenv("HOME", home.c_str(), 1);
        } else {
          unsetenv("HOME");
        }
      }
      if (c.keep) KeepMachineRecord();
      auto r = Locate(target);
      if (!r) return "error|" + r.error().what();
      // Gives for example "ok|<dir>|beside|rw"; the third part is empty for machine and home
      // records.
      return "ok|" + r->Dir + "|" + (r->Beside ? "beside" : "") + "|" + (ReadOnly(r->Dir) ? "ro" : "rw");
    });
    ASSERT_TRUE(got);
    std::string want;
    switch (c.want) {
      case Place::Machine: want = "ok|" + machineRecord + "||"; break;
      case Place::Beside: want = "ok|" + beside + "|beside|"; break;
      case Place::Home: want = "ok|" + homeRecord + "||"; break;
      case Place::Error: want = "error|cannot write beside " + target + " and cannot find a home folder"; break;
    }
    // The error text has no access part, so nothing is added to it.
    if (c.want != Place::Error) want += c.wantReadOnly ? "ro" : "rw";
    EXPECT_EQ(*got, want);
    // In this row the record did not exist beforehand, so Locate made it. Mode 0755 lets other
    // accounts read it, as the row with the read-only user relies on.
    if (c.want == Place::Machine && c.keep) {
      struct stat st {};
      ASSERT_EQ(stat(machineRecord.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    // A place that was turned down must not leave a half-made record folder behind.
    if (c.want == Place::Home || c.want == Place::Error) {
      EXPECT_FALSE(exists(beside));
    }
  }
}

// Locate itself does the adopting: once the machine record is chosen, an earlier record beside the
// target is copied into it. Existing machine history, or a beside folder others can write to,
// prevents the copy but does not change which folder is chosen.
TEST(Record, AdoptCopiesOnlyASoundBesideRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "adopting into the machine record needs root";
  struct Case {
    const char* name;
    bool machineHasHistory;
    mode_t besideMode;
    bool wantCopied;
  };
  const Case cases[] = {
      {"beside record copied", false, 0700, true},
      {"machine history already there", true, 0700, false},
      {"beside record writable by others", false, 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir base(trustedBase());
    std::string machine = base.path("machine"), target = base.path("work/target");
    fs::create_directories(target);
    std::string h = Sha256Hex(target);
    std::string beside = base.path("work/.ravo/target-" + h.substr(0, 8));
    std::string machineRecord = machine + "/records/" + h.substr(0, 16) + "-target";
    base.write("work/.ravo/target-" + h.substr(0, 8) + "/history.json", "{\"runs\":null}\n");
    base.write("work/.ravo/target-" + h.substr(0, 8) + "/seals/seal-0001.json", "{}\n");
    base.write("secret", "not for the record");
    // Were the link followed, the text of a file outside the record would land in a machine record
    // that others can read.
    fs::create_symlink(base.path("secret"), beside + "/run-0001.json");
    chmod(beside.c_str(), c.besideMode);
    // write takes a path relative to the base, so the base and the slash after it are cut off.
    if (c.machineHasHistory) base.write(machineRecord.substr(base.path().size() + 1) + "/history.json", "mine");

    auto got = inChild([&]() -> std::string {
      testing::SetMachineDir(machine);
      KeepMachineRecord();
      auto r = Locate(target);
      return r ? r->Dir : r.error().what();
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, machineRecord);
    EXPECT_EQ(exists(machineRecord + "/seals/seal-0001.json"), c.wantCopied);
    EXPECT_FALSE(exists(machineRecord + "/run-0001.json"));  // links are never copied
    EXPECT_EQ(readFile(machineRecord + "/history.json"),
              c.machineHasHistory ? "mine" : (c.wantCopied ? "{\"runs\":null}\n" : ""));
    EXPECT_TRUE(exists(beside + "/history.json"));  // the beside record stays
  }
}

TEST(Record, OwnsMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Dir base(trustedBase());
  chmod(base.path().c_str(), 0755);
  std::string machine = base.path("a/machine");
  fs::create_directories(base.path("a"));
  testing::SetMachineDir(machine);
  EXPECT_TRUE(OwnsMachine());  // missing yet, every existing ancestor sound
  // Whoever can write to a parent can rename the machine folder and put another in its place, so
  // write access for the group is enough to lose ownership.
  chmod(base.path("a").c_str(), 0775);
  EXPECT_FALSE(OwnsMachine());  // an ancestor writable by its group
  chmod(base.path("a").c_str(), 0755);
  fs::create_directories(machine);
  EXPECT_TRUE(OwnsMachine());
  auto user = testUser();
  ASSERT_TRUE(user);
  // The folders are sound at this point; the answer changes only because the one asking is no
  // longer root.
  auto asUser = inChild([&]() -> std::string {
    if (!dropTo(*user)) return "drop failed";
    return OwnsMachine() ? "owns" : "not";
  });
  EXPECT_EQ(asUser, "not");
  chown(machine.c_str(), user->uid, user->gid);
  EXPECT_FALSE(OwnsMachine());
  testing::SetMachineDir("");
}

// Each digit is one question in turn: nothing set, "1 " with a trailing blank, exactly "1", then
// the switch. Root gets "0011", any other account "0000".
TEST(Record, KeepsMachineRecordNeedsRootAndSwitchOrSchedule) {
  auto got = inChild([]() -> std::string {
    std::string out;
    unsetenv("RAVO_SCHEDULED");
    out += KeepsMachineRecord() ? "1" : "0";
    setenv("RAVO_SCHEDULED", "1 ", 1);
    out += KeepsMachineRecord() ? "1" : "0";
    setenv("RAVO_SCHEDULED", "1", 1);
    out += KeepsMachineRecord() ? "1" : "0";
    // Cleared first, so that the last digit can come from the switch alone.
    unsetenv("RAVO_SCHEDULED");
    KeepMachineRecord();
    out += KeepsMachineRecord() ? "1" : "0";
    return out;
  });
  EXPECT_EQ(got, geteuid() == 0 ? "0011" : "0000");
}

// A child that holds DIR's lock until told to let go.
class Holder {
 public:
  // Two pipes keep parent and child in step: ready brings back "y" or "n" once the child has tried
  // the lock, and go keeps the child waiting. When the constructor returns, the outcome is settled
  // and no sleep is needed.
  explicit Holder(const std::string& dir) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // With its own copy of the write end closed, the child's read returns 0 if the parent goes
      // away, so it releases the lock and exits instead of waiting for ever.
      close(go[1]);
      Held h = Hold(dir);
      char c = h.release.holds() ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(go[0], &c, 1) < 0) _exit(1);
      h.release();
      // _exit leaves out the exit handlers and buffered output that the child inherited from the
      // test program.
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    held_ = c == 'y';
  }
  // Waits for the child to end, so the lock is free on return. Clearing go_ makes a second call,
  // such as the one from the destructor, do nothing.
  void letGo() {
    if (go_ < 0) return;
    char c = 'x';
    EXPECT_EQ(write(go_, &c, 1), 1);
    close(go_);
    go_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ~Holder() { letGo(); }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

TEST(Record, LockBetweenProcesses) {
  Dir d;
  std::string dir = d.path("rec/deeper");
  Holder other(dir);
  ASSERT_TRUE(other.held());
  // The two fields together tell three cases apart: a lock taken (may go on, release set), a lock
  // held elsewhere (may not go on, release empty), and no locking possible (may go on, release
  // empty).
  Held first = Hold(dir);
  EXPECT_FALSE(first.mayGoOn);  // another check holds it
  EXPECT_FALSE(first.release.holds());

  auto start = std::chrono::steady_clock::now();
  Held waited = HoldWait(dir, std::chrono::milliseconds(450));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(waited.mayGoOn);
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(450));

  Held zero = HoldWait(dir, std::chrono::milliseconds(0));  // one attempt even with no wait
  EXPECT_FALSE(zero.mayGoOn);

  other.letGo();
  Held mine = HoldWait(dir, std::chrono::seconds(5));
  EXPECT_TRUE(mine.mayGoOn);
  EXPECT_TRUE(mine.release.holds());
  Holder late(dir);
  EXPECT_FALSE(late.held());  // we hold it now
  late.letGo();
  mine.release();
  Holder after(dir);
  EXPECT_TRUE(after.held());  // released
}

// Where no lock can be made, work goes on without one. The three folders are an empty path, a path
// below a plain file, and a folder whose lock file is a link.
TEST(Record, LockFailuresGoOnUnlocked) {
  Dir d;
  d.write("file", "x");
  d.write("victim", "keep");
  fs::create_directories(d.path("linked"));
  fs::create_symlink(d.path("victim"), d.path("linked/lock"));
  for (const std::string& dir : {std::string(), d.path("file/sub"), d.path("linked")}) {
    Held h = Hold(dir);
    EXPECT_TRUE(h.mayGoOn) << dir;
    EXPECT_FALSE(h.release.holds()) << dir;
  }
  // The link was not written through: the file it points to keeps its text.
  EXPECT_EQ(readFile(d.path("victim")), "keep");
}

}  // namespace
}  // namespace ravo::store
