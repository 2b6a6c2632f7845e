/*
 * Record folders are built in temporary directories, damaged or interrupted on purpose, and loaded
 * again to see what the history accepts, reports or refuses. Most tests follow one path: Load a
 * folder for a target, append runs, then load the same folder anew, so that what was written is
 * checked and not only what is in memory. Seals are chained across appends, so each new one
 * depends on the seals already stored. Answer stamps live beside the runs, while anchors live
 * under the home folder and are shared by all targets. The home folder, machine folder and append
 * hook are process-wide settings, so a test that changes one must put it back or change it only in
 * a forked child.
 */
#include "store/history.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/record.h"
#include "testenv.h"
#include "util/hash.h"

namespace ravo::store {
namespace {

using namespace testenv;

// The number of entries is what tells one inventory from another: invWith(2) holds f0 and f1, both
// with the same made-up digest of 64 letters, so a loaded record can be matched to its run by its
// size alone.
inv::Inventory invWith(int files) {
  inv::Inventory inv;
  inv.Step = "ravo";
  for (int i = 0; i < files; ++i) {
    inv::Entry e;
    e.Path = "f" + std::to_string(i);
    e.SHA256 = std::string(64, 'a');
    inv.Entries.push_back(e);
  }
  return inv;
}

// Whole seconds with the other two fields zero, so a time read back from a file can be compared
// for exact equality.
Time at(int64_t sec) { return Time{sec, 0, 0}; }

// Appends one run with a seal chained on the last one.
Result<Run> appendRun(History& h, int files) {
  // Read before the append, because the new seal is chained on the last stored one. The pointer
  // given to NewSeal points into this list, which therefore has to stay alive until the seal is
  // made; the first run has no predecessor and passes nullptr.
  auto seals = h.Seals();
  if (!seals) return seals.error();
  inv::Inventory inv = invWith(files);
  store::Seal seal = store::NewSeal("r", inv, {}, seals->empty() ? nullptr : &seals->back());
  // The time follows the number of runs already listed: the first run gets 1700000000, the second
  // 1700000001. AnswerStamps relies on this.
  return h.Append(inv, &seal, at(1700000000 + static_cast<int64_t>(h.Runs.size())));
}

// Sets the home folder for one scope. Only a pointer is handed over, so declare the string before
// the seam and it will outlive it. The destructor sets nullptr, not the previous value: once an
// inner seam ends, an outer one is no longer in force.
class HomeSeam {
 public:
  explicit HomeSeam(const std::string* home) { testing::SetHomeDir(home); }
  ~HomeSeam() { testing::SetHomeDir(nullptr); }
};

TEST(History, ThreeRunsAndWhatDamageSees) {
  Dir d;
  auto h = Load(d.path(), d.path("target"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Target, d.path("target"));
  EXPECT_EQ(h->Last(), nullptr);
  for (int i = 1; i <= 3; ++i) {
    auto r = appendRun(*h, i);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(r->Height, i);
    EXPECT_EQ(r->File, "run-000" + std::to_string(i) + ".json");
  }
  for (const char* f : {"run-0001.json", "run-0002.json", "run-0003.json", "seals/seal-0001.json",
                        "seals/seal-0002.json", "seals/seal-0003.json", "history.json"})
    EXPECT_TRUE(exists(d.path(f))) << f;
  // The pending marker may exist only while an append is under way; a finished one must have
  // removed it.
  EXPECT_FALSE(exists(d.path(".append-pending")));
  struct stat st {};
  ASSERT_EQ(stat(d.path("history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = Load(d.path(), d.path("target"));
  ASSERT_TRUE(back);
  // Compares the runs read from disk with those the first object collected while appending, so a
  // field lost in writing would show here.
  EXPECT_EQ(back->Runs, h->Runs);
  EXPECT_TRUE(back->Damage().empty());
  auto seals = back->Seals();
  ASSERT_TRUE(seals);
  ASSERT_EQ(seals->size(), 3u);
  EXPECT_TRUE(store::CheckLedger(*seals).empty());
  EXPECT_EQ((*seals)[2].ID, back->Last()->Seal);
  // Index 1 is the run of height 2, which was appended with two files.
  auto inv2 = back->LoadInventory(back->Runs[1]);
  ASSERT_TRUE(inv2);
  EXPECT_EQ(inv2->Entries.size(), 2u);

  // The files go after the load, and the same object that reported no damage above now reports
  // both. Damage therefore looks at the disk when it is called, not at what Load saw.
  fs::remove(d.path("run-0002.json"));
  fs::remove(d.path("seals/seal-0003.json"));
  EXPECT_EQ(back->Damage(), (std::vector<std::string>{"run 2 is listed but its record file is gone",
                                                      "run 3 is listed but its receipt is gone"}));
}

TEST(History, MachineRecordsAreReadableByAll) {
  Dir d;
  // Must be set before the append, since a record folder below the machine folder gets files of
  // mode 0644, where other folders get 0600.
  testing::SetMachineDir(d.path("machine"));
  std::string dir = d.path("machine/records/0123456789abcdef-t");
  fs::create_directories(dir);
  auto h = Load(dir, d.path("t"));
  ASSERT_TRUE(h);
  ASSERT_TRUE(appendRun(*h, 1));
  testing::SetMachineDir("");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An existing file keeps its mode when rewritten.
  chmod((dir + "/history.json").c_str(), 0640);
  // The machine folder is already reset here, so neither 0644 nor 0600 would be a surprise for a
  // new file; 0640 can only come from the file being replaced.
  ASSERT_TRUE(appendRun(*h, 1));
  ASSERT_EQ(stat((dir + "/history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The list is built by hand, without Load. Heights 2, 2 and 5 leave gaps at 1, 3 and 4, and the
// report gives gaps first, then missing files, then heights listed twice.
TEST(History, DamageOrderForGapsAndTwins) {
  Dir d;
  History h;
  h.Dir = d.path();
  for (int64_t height : {2, 2, 5}) {
    store::Run r;
    r.Height = height;
    r.File = RunFileName(height);
    r.Seal = height == 5 ? "" : "abc";
    h.Runs.push_back(r);
  }
  // Run 2 gets both its files, so the twins are reported only as twins and not also as missing.
  d.write("run-0002.json", "{}");
  d.write("seals/seal-0002.json", "{}");
  // Run 5 has no file; having no seal id, it never misses its receipt.
  EXPECT_EQ(h.Damage(), (std::vector<std::string>{"run 1 is gone from the record", "run 3 is gone from the record",
                                                  "run 4 is gone from the record",
                                                  "run 5 is listed but its record file is gone",
                                                  "run 2 is listed twice"}));
}

TEST(History, LoadRefusesOrIgnores) {
  Dir d;
  d.write("history.json", "{\"target\": \"/somewhere/else\", \"runs\": [{\"height\": 1}]}");
  auto other = Load(d.path(), d.path("t"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Runs.empty());  // another target's runs are never mixed in

  // With no target named in the file, its runs are taken as this target's. They are stored as 3,
  // 1, 2 to show that Load sorts by height, which Last depends on.
  d.write("history.json", "{\"runs\": [{\"height\": 3}, {\"height\": 1}, {\"height\": 2}]}");
  auto sorted = Load(d.path(), d.path("t"));
  ASSERT_TRUE(sorted);
  ASSERT_EQ(sorted->Runs.size(), 3u);
  EXPECT_EQ(sorted->Runs[0].Height, 1);
  EXPECT_EQ(sorted->Last()->Height, 3);

  // A run file name that leaves the record folder is never used.
  d.write("secret", "{}");
  // One name climbs out and back in with "..", the other is absolute, and both lead to a file that
  // exists. Being reported as gone can therefore only be due to the form of the name.
  d.write("history.json", "{\"runs\": [{\"height\": 1, \"file\": \"../" + fs::path(d.path()).filename().string() +
                              "/secret\"}, {\"height\": 2, \"file\": \"" + d.path("secret") + "\"}]}");
  auto outside = Load(d.path(), d.path("t"));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->Damage(), (std::vector<std::string>{"run 1 is listed but its record file is gone",
                                                         "run 2 is listed but its record file is gone"}));
  EXPECT_FALSE(outside->LoadInventory(outside->Runs[0]));
  EXPECT_FALSE(outside->LoadInventory(outside->Runs[1]));

  d.write("history.json", "{\"runs\": [");
  auto bad = Load(d.path(), d.path("t"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what().rfind("the history file is damaged: ", 0), 0u) << bad.error().what();

  fs::remove(d.path("history.json"));
  // The link's goal does not exist, yet this must be an error: a folder with no history file loads
  // as an empty history, and a link must not pass for that.
  fs::create_symlink(d.path("elsewhere.json"), d.path("history.json"));
  EXPECT_FALSE(Load(d.path(), d.path("t")));  // a record file is never read through a link
}

TEST(History, AppendRefusesARunFileNotInTheList) {
  Dir d;
  auto h = Load(d.path(), d.path("t"));
  ASSERT_TRUE(h);
  ASSERT_TRUE(appendRun(*h, 1));
  // Height 2 is the next one to be used, so its file name is already taken. The append must fail
  // without overwriting the file or adding to the list.
  d.write("run-0002.json", "{}");
  auto r = appendRun(*h, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "run 2 is already on disk but not in the list of runs. Somebody edited " +
                                  d.path("history.json") + ". Compare against a copy you hold yourself");
  EXPECT_EQ(readFile(d.path("run-0002.json")), "{}");
  EXPECT_EQ(h->Runs.size(), 1u);

  // Four digits are the least width of a run number, not a limit: after 9999 the name simply grows
  // to five digits. Passing no seal leaves the run's seal id empty.
  History big;
  big.Dir = d.path("big");
  store::Run last;
  last.Height = 9999;
  big.Runs.push_back(last);
  fs::create_directories(big.Dir);
  auto r10k = big.Append(invWith(0), nullptr, at(1));
  ASSERT_TRUE(r10k);
  EXPECT_EQ(r10k->File, "run-10000.json");
  EXPECT_EQ(r10k->Seal, "");
}

TEST(History, AFailedAppendLeavesNothingThatBlocks) {
  Dir d;
  auto h = Load(d.path(), d.path("t"));
  ASSERT_TRUE(h);
  // Made after Load, so that it is the append that fails and not the loading.
  fs::create_directories(d.path("history.json"));  // history.json cannot be replaced
  ASSERT_FALSE(appendRun(*h, 1));
  EXPECT_TRUE(h->Runs.empty());
  EXPECT_FALSE(exists(d.path("run-0001.json")));
  EXPECT_FALSE(exists(d.path("seals/seal-0001.json")));
  fs::remove(d.path("history.json"));
  // A leftover run-0001.json would make this append refuse, as a run file not in the list does;
  // getting height 1 again shows that the failed try was fully undone.
  auto r = appendRun(*h, 1);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Height, 1);
}

// The seal is asked for once the run file is written; when making it fails,
// that file goes again and the next append goes ahead.
TEST(History, ASealThatCannotBeMadeLeavesNothingThatBlocks) {
  Dir d;
  auto h = Load(d.path(), d.path("t"));
  ASSERT_TRUE(h);
  const inv::Inventory inv = invWith(2);
  bool wasWritten = false;
  // This form of Append takes a function that returns the seal. The lambda notes whether the run
  // file exists at the moment it is called, and its exception must come out of Append unchanged
  // instead of becoming an error result.
  EXPECT_THROW(h->Append(
                   inv,
                   [&]() -> const store::Seal* {
                     wasWritten = exists(d.path("run-0001.json"));
                     throw std::bad_alloc();
                   },
                   at(1700000000)),
               std::bad_alloc);
  EXPECT_TRUE(wasWritten);
  EXPECT_TRUE(h->Runs.empty());
  EXPECT_FALSE(exists(d.path("run-0001.json")));
  auto r = appendRun(*h, 1);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Height, 1);
}

TEST(History, AProcessKilledInsideAppendLeavesAnAcceptedHistory) {
  for (int stage : {1, 2, 3}) {
    SCOPED_TRACE(stage);
    Dir d;
    {
      auto h = Load(d.path(), d.path("t"));
      ASSERT_TRUE(h);
      ASSERT_TRUE(appendRun(*h, 1));
    }
    // Static, so that the hook's lambda can read it without capturing anything. It is set before
    // the fork, and the child inherits the value.
    static int killAt;
    killAt = stage;
    pid_t pid = fork();
    if (pid == 0) {
      // Installed in the child only, so the parent's own appends never reach the kill.
      testing::SetAppendHook([](int s) {
        if (s == killAt) raise(SIGKILL);
      });
      auto h = Load(d.path(), d.path("t"));
      if (h) (void)appendRun(*h, 2);
      // Reached only if the hook did not fire; the parent then sees a normal exit and fails the
      // test. _exit keeps the child from running the parent's exit handlers or the remaining
      // tests.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto h = Load(d.path(), d.path("t"));
    ASSERT_TRUE(h) << h.error().what();
    EXPECT_TRUE(h->Damage().empty());
    auto seals = h->Seals();
    ASSERT_TRUE(seals);
    EXPECT_TRUE(store::CheckLedger(*seals).empty());
    auto r = appendRun(*h, 3);
    ASSERT_TRUE(r) << r.error().what();
    // A kill at stage 1 or 2 comes before run 2 counts, so its height is used again. At stage 3
    // run 2 already stands and the next run is 3. Either way the leftovers must not block the
    // append.
    EXPECT_EQ(r->Height, stage == 3 ? 3 : 2);
    auto again = Load(d.path(), d.path("t"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Damage().empty());
  }
}

TEST(History, AnswerStamps) {
  Dir d;
  EXPECT_FALSE(LastAnswer(d.path()).Found);
  EXPECT_EQ(Accepted(d.path()), 0);
  auto h = Load(d.path(), d.path("t"));
  ASSERT_TRUE(h);
  ASSERT_TRUE(appendRun(*h, 1));
  ASSERT_TRUE(appendRun(*h, 1));
  // Without an answer, the last run listed in the file answers.
  auto last = LastAnswer(d.path());
  EXPECT_TRUE(last.Found);
  EXPECT_EQ(last.Height, 2);
  EXPECT_EQ(last.When, at(1700000001));

  // The flag marks a scheduled run: true moves the scheduled time along with the answer, false
  // moves the answer alone.
  ASSERT_TRUE(StampAnswer(d.path(), at(2000), 2, true));
  EXPECT_EQ(LastScheduled(d.path()), at(2000));
  ASSERT_TRUE(MarkAccepted(d.path(), 5));
  ASSERT_TRUE(MarkAccepted(d.path(), 3));  // never lowered
  EXPECT_EQ(Accepted(d.path()), 5);
  ASSERT_TRUE(StampAnswer(d.path(), at(3000), 4, false));  // keeps accepted and the scheduled time
  EXPECT_EQ(Accepted(d.path()), 5);
  EXPECT_EQ(LastScheduled(d.path()), at(2000));
  last = LastAnswer(d.path());
  EXPECT_EQ(last.Height, 4);
  EXPECT_EQ(last.When, at(3000));
  ASSERT_TRUE(StampAnswer(d.path(), at(4000), 4, true));
  EXPECT_EQ(LastScheduled(d.path()), at(4000));
  // A scheduled run's failure is kept by other runs and replaced by the next
  // scheduled one; the file names it only while there is one.
  EXPECT_EQ(readFile(d.path("last-answer.json")).find("failed"), std::string::npos);
  ASSERT_TRUE(StampAnswer(d.path(), at(5000), 4, true, "the report page could not be written: x"));
  ASSERT_TRUE(StampAnswer(d.path(), at(6000), 4, false, "not a scheduled run's"));
  EXPECT_EQ(LastScheduledFailure(d.path()), "the report page could not be written: x");
  EXPECT_EQ(LastScheduled(d.path()), at(5000));
  ASSERT_TRUE(StampAnswer(d.path(), at(7000), 4, true));
  EXPECT_EQ(LastScheduledFailure(d.path()), "");
  EXPECT_EQ(readFile(d.path("last-answer.json")).find("failed"), std::string::npos);

  Dir fresh;
  ASSERT_TRUE(StampAnswer(fresh.path(), at(5000), 0, false));
  EXPECT_EQ(LastScheduled(fresh.path()), std::nullopt);  // written as the zero time, read back as none
  EXPECT_NE(readFile(fresh.path("last-answer.json")).find("\"scheduled\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_EQ(readFile(fresh.path("last-answer.json")).find("accepted"), std::string::npos);
  Dir accepting;
  // Accepting a height in a folder with no stamp creates one.
  ASSERT_TRUE(MarkAccepted(accepting.path(), 2));
  EXPECT_TRUE(LastAnswer(accepting.path()).Found);  // the answer time was set to now
}

TEST(History, AnchorsOnlyMoveUp) {
  Dir d;
  std::string home = d.path("home");
  HomeSeam seam(&home);
  std::string target = d.path("t");
  EXPECT_EQ(ReadAnchor(target), std::nullopt);
  ASSERT_TRUE(WriteAnchor(target, 4, "s4"));
  // A lower height is no error: the call succeeds and the stored anchor stays as it is.
  ASSERT_TRUE(WriteAnchor(target, 3, "s3"));
  EXPECT_EQ(ReadAnchor(target), (Anchor{4, "s4", target}));
  // An equal height does replace the seal; only a lower one is ignored.
  ASSERT_TRUE(WriteAnchor(target, 4, "s4b"));
  EXPECT_EQ(ReadAnchor(target)->Seal, "s4b");
  ASSERT_TRUE(WriteAnchor(d.path("u"), 1, "x"));
  std::string text = readFile(home + "/.ravo/anchors.json");
  EXPECT_EQ(text.find("{\n  \""), 0u);
  EXPECT_EQ(text.back(), '\n');
  // Entries are written in the order of their tags. Which of the two is smaller depends on the
  // temporary path, so the test works it out before comparing positions.
  EXPECT_LT(text.find(Tag(target) < Tag(d.path("u")) ? Tag(target) : Tag(d.path("u"))),
            text.find(Tag(target) < Tag(d.path("u")) ? Tag(d.path("u")) : Tag(target)));
  ASSERT_TRUE(ForgetAnchor(target));
  EXPECT_EQ(ReadAnchor(target), std::nullopt);
  EXPECT_TRUE(ReadAnchor(d.path("u")));

  // An unreadable anchors file counts as holding none, so the anchor of "u" is lost here and the
  // next write starts afresh.
  d.write("home/.ravo/anchors.json", "not json");
  EXPECT_EQ(ReadAnchor(d.path("u")), std::nullopt);
  ASSERT_TRUE(WriteAnchor(target, 1, "y"));  // a damaged file is replaced
  EXPECT_EQ(ReadAnchor(target)->Height, 1);

  // With no home folder to write to, writing and forgetting still succeed but nothing is stored,
  // so a run does not fail for want of an anchor.
  std::string none;
  HomeSeam noHome(&none);
  EXPECT_TRUE(WriteAnchor(target, 9, "z"));
  EXPECT_EQ(ReadAnchor(target), std::nullopt);
  EXPECT_TRUE(ForgetAnchor(target));
}

TEST(History, ConcurrentAnchorWritersLoseNothing) {
  Dir d;
  std::string home = d.path("home");
  HomeSeam seam(&home);
  // 6 processes with 15 targets each make 90 anchors in one shared file. Each target is written
  // once, so any missing anchor means one writer replaced the file with a copy that lacked
  // another's entry.
  constexpr int kProcs = 6, kEach = 15;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (!WriteAnchor(d.path("t" + std::to_string(p) + "-" + std::to_string(i)), 1, "s")) _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int found = 0;
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) found += ReadAnchor(d.path("t" + std::to_string(p) + "-" + std::to_string(i))) ? 1 : 0;
  }
  EXPECT_EQ(found, kProcs * kEach);
}

// A target whose path holds a byte that is not UTF-8 (here a Latin-1 folder
// name) is its own bytes in every record: its history, runs, root and anchor
// read back as that target's, and never as its sibling's that differs only
// in that byte.
TEST(History, ATargetThatIsNotUTF8KeepsItsBytes) {
  Dir d;
  std::string home = d.path("home");
  HomeSeam seam(&home);
  // The literals are split because a hex escape takes in every hex digit that follows, and the "e"
  // of "es" is one.
  const std::string target = d.path("donn\xe9" "es"), sibling = d.path("donn\xe8" "es");
  const std::string dir = d.path("record");
  fs::create_directories(dir);
  auto h = Load(dir, target);
  ASSERT_TRUE(h);
  inv::Inventory walked = invWith(2);
  // Set to the target so that the inventory's root, too, is checked for its exact bytes.
  walked.Root = target;
  ASSERT_TRUE(h->Append(walked, nullptr, at(1700000000)));

  auto back = Load(dir, target);
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_EQ(back->Runs.size(), 1u);
  EXPECT_EQ(back->Runs, h->Runs);
  EXPECT_EQ(back->Runs[0].Target, target);
  auto inv = back->LoadInventory(back->Runs[0]);
  ASSERT_TRUE(inv) << inv.error().what();
  EXPECT_EQ(inv->Root, target);
  auto other = Load(dir, sibling);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Runs.empty());

  ASSERT_TRUE(WriteAnchor(target, 1, "s1"));
  ASSERT_TRUE(WriteAnchor(sibling, 2, "s2"));
  EXPECT_EQ(ReadAnchor(target), (Anchor{1, "s1", target}));
  EXPECT_EQ(ReadAnchor(sibling), (Anchor{2, "s2", sibling}));
}

// A history written before targets kept their bytes holds the U+FFFD text
// alone; at this target's record folder that text is this target's, while
// any other target stays another's.
TEST(History, AHistoryWrittenBeforeTargetsKeptTheirBytes) {
  Dir d;
  const std::string target = d.path("donn\xe9" "es");
  const std::string lossy = d.path("donn\xef\xbf\xbd" "es");
  const std::string run = "{\"height\": 1, \"target\": \"" + lossy + "\", \"file\": \"run-0001.json\"}";
  // runs is how many runs Load should accept for the target: 1 when the stored text matches and no
  // bytes contradict it, 0 when the file is another target's.
  struct Case {
    const char* name;
    std::string file;
    size_t runs;
  } cases[] = {
      {"the text of this target", "{\"target\": \"" + lossy + "\", \"runs\": [" + run + "]}", 1},
      {"the same text, the bytes of another",
       "{\"target\": \"" + lossy + "\", \"target_hex\": \"" + HexEncode(d.path("donn\xe8" "es")) +
           "\", \"runs\": [" + run + "]}",
       0},
      {"the text of another target", "{\"target\": \"" + d.path("donn\xc3\xa9" "es") + "\", \"runs\": [" + run + "]}",
       0},
  };
  for (const Case& c : cases) {
    d.write("history.json", c.file);
    auto h = Load(d.path(), target);
    ASSERT_TRUE(h) << c.name << ": " << h.error().what();
    EXPECT_EQ(h->Runs.size(), c.runs) << c.name;
  }

  // The next run writes the bytes: the file is this target's alone from then on.
  d.write("history.json", cases[0].file);
  auto h = Load(d.path(), target);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Append(invWith(1), nullptr, at(1700000000)));
  auto back = Load(d.path(), target);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Runs.size(), 2u);
  // The old run was stored with the replacement text only; after loading it carries the target's
  // real bytes like the new one.
  EXPECT_EQ(back->Runs[0].Target, target);
  EXPECT_NE(readFile(d.path("history.json")).find("\"target_hex\": \"" + HexEncode(target) + "\""), std::string::npos);
  // A caller that still names the target by its text (a schedule record
  // written before) is given that history, with the target's bytes.
  auto byText = Load(d.path(), lossy);
  ASSERT_TRUE(byText);
  EXPECT_EQ(byText->Runs.size(), 2u);
  EXPECT_EQ(byText->Target, target);
}

TEST(History, TagIsOfTheAbsolutePath) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // Relative paths are resolved against the working directory and ".." is folded before the tag is
  // made, so one target keeps one tag however it is spelled.
  EXPECT_EQ(Tag("rel/x"), Tag(std::string(cwd) + "/rel/x"));
  EXPECT_EQ(Tag("/a/b/../c"), Tag("/a/c"));
  EXPECT_EQ(Tag("/a/c").size(), 8u);
}

}  // namespace
}  // namespace ravo::store
