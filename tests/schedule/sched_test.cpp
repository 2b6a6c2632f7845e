// The schedule record, its checks and indexes, the system-program runner, and
// the pure texts of the back ends (cron fields, crontab upkeep, unit and
// property-list escaping, the watch list, df output, the runner script).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/schedule/backends.h"
#include "cmd/schedule/health.h"
#include "cmd/schedule/install.h"
#include "cmd/schedule/installed.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/status.h"
#include "store/record.h"
#include "testutil/tempdir.h"
#include "util/hash.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;
using namespace std::chrono_literals;

// Builds the baseline record that the tests alter one field at a time. It has to pass validate()
// as it stands, so the runner and log paths are derived from the store folder. None of the named
// files is created here; a test that needs the runner on disk writes it itself.
Sched validRecord(const std::string& store) {
  Sched s;
  s.kind = "systemd";
  s.every = "12h";
  s.seconds = 43200;
  s.installed = Time::NowLocal();
  s.label = "ravo-0badf00d";
  s.runner = store + "/scheduled-run.sh";
  s.log = store + "/scheduled.log";
  s.target = "/srv/app";
  s.tool = "/usr/local/bin/ravo";
  s.store = store;
  s.unit = "/etc/systemd/system/ravo-0badf00d.service";
  s.timer = "/etc/systemd/system/ravo-0badf00d.timer";
  return s;
}

// Each row breaks or varies a record that is otherwise valid, and the expected text is the whole
// error message. Rewording a message in validate() therefore means changing its row here too.
TEST(SchedRecord, ValidateTakesTheFirstFailingCheck) {
  const std::string st = "/var/rec";
  struct Row {
    const char* name;
    std::function<void(Sched&)> change;
    std::string want;  // "" passes
  };
  // The rows pin the edges. 604800 seconds, which is 7 times 86400, passes and 604801 does not. A
  // cron-style label passes on a systemd record, so label and kind are not matched against each
  // other. Being in a permitted folder is not enough: /etc/cron.d/backup is refused for its file
  // name. U+0085 passes because it is two bytes above 0x7f in UTF-8, while a line feed and DEL are
  // refused.
  const Row rows[] = {
      {"valid", [](Sched&) {}, ""},
      {"week", [](Sched& s) { s.seconds = 604800; }, ""},
      {"key and seconds need not agree", [](Sched& s) { s.seconds = 900; }, ""},
      {"kind", [](Sched& s) { s.kind = "at"; }, "\"at\" is not a scheduler this tool installs"},
      {"interval", [](Sched& s) { s.every = "2h"; }, "\"2h\" is not an interval this tool installs"},
      {"too long", [](Sched& s) { s.seconds = 604801; }, "604801 seconds is not an interval this tool installs"},
      {"negative", [](Sched& s) { s.seconds = -1; }, "-1 seconds is not an interval this tool installs"},
      {"label dash", [](Sched& s) { s.label = "-x"; }, "\"-x\" is not a job name this tool writes"},
      {"label slash", [](Sched& s) { s.label = "/x"; }, "\"/x\" is not a job name this tool writes"},
      {"label non-ASCII", [](Sched& s) { s.label = "ravo-é"; }, "\"ravo-é\" is not a job name this tool writes"},
      {"cron label", [](Sched& s) { s.label = "ravo 0badf00d"; }, ""},
      {"task label", [](Sched& s) { s.label = "ravo\\0badf00d"; }, ""},
      {"target line feed", [](Sched& s) { s.target = "/srv/a\nb"; },
       "the folder path holds a control character ('\\n'), so it cannot be put in a scheduled job: \"/srv/a\\nb\""},
      {"tool DEL", [](Sched& s) { s.tool = "/x\x7f"; },
       "the program path holds a control character ('\\x7f'), so it cannot be put in a scheduled job: \"/x\\x7f\""},
      {"C1 passes", [](Sched& s) { s.target = "/srv/\u0085"; }, ""},
      {"no runner", [](Sched& s) { s.runner = ""; }, "the record names no runner script"},
      {"relative runner", [](Sched& s) { s.runner = "scheduled-run.sh"; }, "\"scheduled-run.sh\" is not a full path"},
      {"machine runner", [](Sched& s) { s.runner = "/usr/local/lib/ravo/0badf00d-run.sh"; }, ""},
      {"cmd runner", [st](Sched& s) { s.runner = st + "/scheduled-run.cmd"; }, ""},
      {"runner below machine folder", [](Sched& s) { s.runner = "/usr/local/lib/ravo/x/a-run.sh"; },
       "/usr/local/lib/ravo/x/a-run.sh is not where this tool puts a runner script"},
      {"other name in store", [st](Sched& s) { s.runner = st + "/run.sh"; },
       "/var/rec/run.sh is not where this tool puts a runner script"},
      {"cron.d file", [](Sched& s) { s.unit = "/etc/cron.d/ravo-0badf00d"; s.timer = ""; }, ""},
      {"cron.d other name", [](Sched& s) { s.unit = "/etc/cron.d/backup"; },
       "/etc/cron.d/backup is not a file this tool writes"},
      {"not a job folder", [](Sched& s) { s.timer = "/tmp/ravo-0badf00d.timer"; },
       "/tmp/ravo-0badf00d.timer is not in a folder this tool installs jobs into"},
      {"relative unit", [](Sched& s) { s.watch = "ravo-x.path"; }, "\"ravo-x.path\" is not a full path"},
  };
  for (const auto& r : rows) {
    // A fresh record for each row keeps one row's change from leaking into the next.
    Sched s = validRecord(st);
    r.change(s);
    Status got = s.validate();
    // A passing status holds no error to read, so it is mapped to the empty string first. That
    // lets one comparison serve both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().what(), r.want) << r.name;
  }
}

TEST(SchedRecord, DecodesLikeTheRecordsItWritesAndRefusesWrongTypes) {
  TempDir d;
  Sched s = validRecord(d.path());
  s.budget = "45m0s";
  s.report = d.path("report.html");
  s.system = true;
  const std::string text = encodeSched(s);
  // The prefix length is counted from the expected text: 2 characters for the brace and line feed,
  // 21 for the budget line and 19 for the kind field, 42 in all. This fixes the two-space indent
  // and puts budget directly before kind.
  EXPECT_EQ(text.substr(0, 42), "{\n  \"budget\": \"45m0s\",\n  \"kind\": \"systemd\"") << text;
  auto back = decodeSched(text);
  ASSERT_TRUE(back);
  // Encoding the decoded record again compares all the written fields at once, so a field lost or
  // altered in decoding shows up without being named here.
  EXPECT_EQ(encodeSched(*back), text);

  // Keys differing in letter case still fill their field; unknown keys pass.
  auto folded = decodeSched(R"({"KIND":"cron","Seconds":900,"other":[1]})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->kind, "cron");
  EXPECT_EQ(folded->seconds, 900);
  // One bad value refuses the whole record instead of leaving that field at its default. The cases
  // are a string for a number, a number for a string, a string for a boolean, a fraction, a time
  // that does not parse, a top-level array and a cut-off object.
  for (const char* bad : {R"({"seconds":"900"})", R"({"kind":5})", R"({"system":"yes"})", R"({"seconds":1.5})",
                          R"({"installed":"yesterday"})", "[1]", "{"})
    EXPECT_FALSE(decodeSched(bad)) << bad;
}

// A target whose folder name is not UTF-8 is read back with its bytes, so the
// record names the folder that is checked (its history, tag and watch).
TEST(SchedRecord, ATargetThatIsNotUTF8KeepsItsBytes) {
  TempDir d;
  Sched s = validRecord(d.path());
  // The literal is split because a hex escape takes in as many hex digits as follow, and the next
  // letter, e, is one. The lone byte 0xe9 followed by plain letters is not valid UTF-8.
  s.target = d.path("donn\xe9" "es");
  const std::string text = encodeSched(s);
  // JSON text cannot carry such a byte as it is, so the exact path travels as hex in a field of
  // its own, and decoding restores the target from it.
  EXPECT_NE(text.find("\"target_hex\": \"" + HexEncode(s.target) + "\""), std::string::npos) << text;
  auto back = decodeSched(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->target, s.target);
  // Three hex digits do not make whole bytes, so the record is refused even though its plain
  // target is readable.
  EXPECT_FALSE(decodeSched(R"({"target":"/x","target_hex":"2f7"})"));
}

TEST(SchedRecord, LoadTakesTheFolderReadFromAndDropsInvalidRecords) {
  TempDir a, b;
  Sched s = validRecord(a.path());
  ASSERT_TRUE(saveSched(s));
  struct stat st {};
  ASSERT_EQ(stat(a.path("schedule.json").c_str(), &st), 0);
  // The mask leaves just the permission bits of the mode. 0600 lets the owner read and write the
  // record and gives other accounts nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A record copied elsewhere names the folder it was read from; its runner
  // then no longer lies in that folder, so the copy is no schedule.
  fs::copy_file(a.path("schedule.json"), b.path("schedule.json"));
  EXPECT_TRUE(loadSched(a.path()));
  EXPECT_FALSE(loadSched(b.path()));
  s.store = b.path();
  // A runner in the machine folder is valid whatever the store is, so this record can be loaded
  // from the second folder, where the copied one could not.
  s.runner = "/usr/local/lib/ravo/0badf00d-run.sh";
  ASSERT_TRUE(saveSched(s));
  s.store = "/elsewhere";
  auto got = loadSched(b.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->store, b.path());
  // A cut-off file gives no schedule, the same result as a record that fails its checks.
  b.write("schedule.json", "{\"kind\":\"cron\"");
  EXPECT_FALSE(loadSched(b.path()));
}

// Points both the per-user and the machine-wide index at temporary folders, so these tests neither
// read nor change the indexes of the account that runs them.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home.path();
    // The hook is given the address of a string, so that string is a fixture member and not a
    // local of SetUp. TearDown clears the hook before the fixture's members are destroyed.
    store::testing::SetHomeDir(&home_);
    store::testing::SetMachineDir(machine.path());
  }
  void TearDown() override {
    store::testing::SetHomeDir(nullptr);
    store::testing::SetMachineDir("");
  }
  TempDir home, machine;
  std::string home_;
};

TEST_F(IndexTest, PerUserFirstEachFolderOnceAndForgetLeavesNull) {
  ASSERT_FALSE(store::OwnsMachine());  // a folder under /tmp is within others' reach
  // /u/two is put in the machine index as well as the per-user one, so the merged list has a
  // duplicate to drop.
  machine.write("scheduled.json", "[\"/m/one\", \"/u/two\"]\n");
  ASSERT_TRUE(rememberStore("/u/two"));
  ASSERT_TRUE(rememberStore("/u/three"));
  // Remembering a folder a second time neither adds an entry nor moves it: /u/two stays ahead of
  // /u/three.
  ASSERT_TRUE(rememberStore("/u/two"));
  EXPECT_EQ(readFile(home.path(".ravo/scheduled.json")), "[\n  \"/u/two\",\n  \"/u/three\"\n]\n");
  // The per-user entries come first in the order they were added, then the machine entries not yet
  // seen. /u/two from the machine file is skipped and /m/one follows.
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"/u/two", "/u/three", "/m/one"}));
  forgetStore("/u/two");
  forgetStore("/u/three");
  // Taking the last entry out of an existing index leaves an empty array. Below, forgetting a
  // folder when there is no index file writes null instead, so a reader has to accept both forms.
  EXPECT_EQ(readFile(home.path(".ravo/scheduled.json")), "[]\n");
  fs::remove(home.path(".ravo/scheduled.json"));
  forgetStore("/u/none");
  EXPECT_EQ(readFile(home.path(".ravo/scheduled.json")), "null\n");
  // forgetStore left the machine file alone here, so /u/two is still listed, now from that file
  // and in its order.
  EXPECT_EQ(readIndex(), (std::vector<std::string>{"/m/one", "/u/two"}));
  // One element of the wrong type voids the whole list: the "a" in front of the null is not kept.
  for (const char* bad : {"{}", "[1]", "[\"a\", null]", "nope"}) { EXPECT_TRUE(parseIndex(bad).empty()) << bad; }
}

TEST_F(IndexTest, InstalledSkipsFoldersWithoutAValidRecord) {
  TempDir good, gone;
  ASSERT_TRUE(saveSched(validRecord(good.path())));
  // This folder exists but holds no record. It is remembered before the good one, so installed()
  // has to carry on past it and not stop there.
  ASSERT_TRUE(rememberStore(gone.path()));
  ASSERT_TRUE(rememberStore(good.path()));
  auto all = installed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].store, good.path());
}

TEST(SystemPrograms, FoundInTheTrustedFoldersOnly) {
  TempDir d;
  fs::create_directories(d.path("a/crontab"));  // a folder
  d.write("b/crontab", "#!/bin/sh\n");          // no execute bit
  d.write("c/crontab", "#!/bin/sh\necho listed; echo complaint >&2; exit 3\n");
  chmod(d.path("c/crontab").c_str(), 0755);
  // The folders are searched in order, and the first two each hold a crontab that cannot be run: a
  // directory, and a file with no execute bit. Finding the third shows that a matching name alone
  // does not end the search.
  testing::SetTrustedDirs({d.path("a"), d.path("b"), d.path("c")});
  EXPECT_EQ(*systemCmd("crontab"), d.path("c/crontab"));
  // A name given as a full path is returned as it is, without a search and without a check that it
  // exists.
  EXPECT_EQ(*systemCmd("/no/such/prog"), "/no/such/prog");
  EXPECT_EQ(systemCmd("launchctl").error().what(), "this machine has no launchctl in the folders ravo runs one from");
  CmdResult both = runCmd("crontab", {});
  // By default the error stream is joined to the output, and the final line feed is cut off. With
  // keepErrorsApart set, as below, the two streams come back in separate fields.
  EXPECT_EQ(both.output, "listed\ncomplaint");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error->what(), "exit status 3");
  RunOptions apart;
  apart.keepErrorsApart = true;
  CmdResult split = runCmd("crontab", {}, apart);
  EXPECT_EQ(split.output, "listed");
  EXPECT_EQ(split.errors, "complaint");
  if (geteuid() == 0) {
    // As root a program another account could replace is passed over.
    chmod(d.path("c/crontab").c_str(), 0757);
    EXPECT_FALSE(systemCmd("crontab"));
  }
  // Drops the override, so that later tests do not look for programs in folders that are deleted
  // when this test ends.
  testing::SetTrustedDirs({});

  // Text made up of white space yields a stand-by phrase, so a message built from it is not left
  // without a reason. Otherwise leading blank lines and indents are skipped.
  EXPECT_EQ(firstLine(" \n\t "), "no reason given");
  EXPECT_EQ(firstLine("\n  first\nsecond\n"), "first");
  RunOptions fed;
  fed.input = std::string(300000, 'x');  // more than a pipe holds
  // wc prints its count after reading to the end of its input, so 300000 shows that all the bytes
  // arrived and that the input was then closed. RunProgram keeps the final line feed that runCmd
  // cuts off.
  RunResult r = RunProgram("/usr/bin/wc", {"-c"}, fed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "300000\n");
}

// Starts from a state where the answer is yes, then spoils one condition at a time and restores it
// before the next. Each refusal can then be put down to the condition just changed.
TEST(SystemPrograms, StartedBySchedulerNeedsAllFour) {
  TempDir d;
  Sched s = validRecord(d.path());
  ASSERT_TRUE(saveSched(s));
  d.write("scheduled-run.sh", "#!/bin/sh\n");
  struct Row {
    const char* env;
    // The variable must be exactly "1". Neither a trailing space, a leading zero nor a word like
    // true counts.
    bool want;
  } rows[] = {{"1", true}, {"true", false}, {"1 ", false}, {"01", false}, {nullptr, false}};
  for (const auto& r : rows) {
    if (r.env) setenv("RAVO_SCHEDULED", r.env, 1);
    else unsetenv("RAVO_SCHEDULED");
    EXPECT_EQ(startedByScheduler(loadSched(d.path())), r.want) << (r.env ? r.env : "unset");
  }
  // The loop ended with the variable unset. It is set again so that the refusal below comes from
  // ownership of the machine and not from the environment.
  setenv("RAVO_SCHEDULED", "1", 1);
  s.system = true;  // machine-wide, and this process does not own the machine
  ASSERT_TRUE(saveSched(s));
  TempDir loose;  // under /tmp, which others can write to
  store::testing::SetMachineDir(loose.path());
  EXPECT_FALSE(store::OwnsMachine());
  EXPECT_FALSE(startedByScheduler(loadSched(d.path())));
  store::testing::SetMachineDir("");
  s.system = false;
  ASSERT_TRUE(saveSched(s));
  fs::remove(d.path("scheduled-run.sh"));
  // A folder takes the place of the runner script, which shows that something existing at that
  // path is not enough.
  fs::create_directory(d.path("scheduled-run.sh"));
  EXPECT_FALSE(startedByScheduler(loadSched(d.path())));
  // The environment belongs to the whole process and is inherited by the programs that other tests
  // start, so the variable must not outlive this test.
  unsetenv("RAVO_SCHEDULED");

  Sched b;
  // The result starts with a space, so it can be joined straight onto a command line, and it is
  // empty when there is no limit. The duration is written out in full: 45m becomes 45m0s.
  for (auto [budget, want] : {std::pair{"none", ""}, {"", ""}, {"1h30m0s", " --budget 1h30m0s"}, {"45m", " --budget 45m0s"}}) {
    b.budget = budget;
    EXPECT_EQ(schedBudgetArg(b), want) << budget;
  }
}

TEST(CronText, FieldsLinesAndUpkeep) {
  // An interval without a pattern of its own falls back to once a day at 03:00, as 7200 shows: it
  // gives the same fields as 86400.
  const std::pair<int64_t, const char*> fields[] = {{900, "*/15 * * * *"}, {1800, "*/30 * * * *"}, {3600, "0 * * * *"},
                                                    {21600, "0 */6 * * *"}, {43200, "0 */12 * * *"}, {86400, "0 3 * * *"},
                                                    {7200, "0 3 * * *"}};
  for (auto [sec, want] : fields) { EXPECT_EQ(cronExpr(sec), want) << sec; }

  // Two readers need two kinds of escape. For the shell, the apostrophe closes the quotes, is
  // written with a backslash, and opens them again. For cron, the percent sign gets a backslash,
  // because a bare one ends the command and turns the rest into its input.
  EXPECT_EQ(*cronCommand("/srv/it's 100%/scheduled-run.sh"), "/bin/sh '/srv/it'\\''s 100\\%/scheduled-run.sh'");
  // A path with a backslash is refused outright and no command is made for it.
  EXPECT_FALSE(cronCommand("/srv/a\\b/scheduled-run.sh"));

  const std::vector<std::string> tab = {"", "  ", "MAILTO=me", "0 * * * * /bin/sh 'a' # ravo 0badf00d", "",
                                        "5 * * * * backup", "1 * * * * /bin/sh 'b' # ravo 0badf00d", " ", ""};
  // Both marked lines go, and so do the blank lines at the two ends of the table. The blank
  // between MAILTO and the backup job stays, so the spacing inside the user's own entries is kept.
  EXPECT_EQ(dropCronLines(tab, "ravo 0badf00d"), (std::vector<std::string>{"MAILTO=me", "", "5 * * * * backup"}));
  // The message crontab gives when the user has no table is read as an empty table. Taken as a
  // line, it would be written back as if it were a job.
  EXPECT_EQ(crontabLines("no crontab for ravotest\n"), std::vector<std::string>{});
  EXPECT_EQ(crontabLines("\n# m h\n0 * * * * x\n\n"), (std::vector<std::string>{"# m h", "0 * * * * x"}));
}

TEST(UnitText, SystemdReadsBackWhatWasMeant) {
  Sched s = validRecord("/srv/r");
  s.target = "/srv/50% off\\";
  s.runner = "/srv/a \"b\" 100%\\ $HOME/scheduled-run.sh";
  s.label = "ravo-0badf00d";
  // Each escape answers a systemd rule: quotes and backslashes get a backslash, a percent sign is
  // doubled because it starts a specifier, and a dollar sign is doubled because it starts a
  // variable.
  EXPECT_EQ(systemdExecStart(s.runner), "/bin/sh \"/srv/a \\\"b\\\" 100%%\\\\ $$HOME/scheduled-run.sh\"");
  const std::string service = systemdServiceUnit(s);
  // The target ends in a backslash, which at the end of a line would join the next line to it, so
  // it is dropped here. In the path unit more words follow it on the same line, and there it is
  // kept.
  EXPECT_NE(service.find("Description=ravo check of /srv/50%% off\nDocumentation=man:ravo\n"), std::string::npos) << service;
  // Folders whose names end in a space or a backslash cannot end a line unharmed, so they are left
  // out, and /srv/t/a /deep goes with its parent. Of the five paths two remain, the last with its
  // percent sign doubled.
  const std::string path = systemdPathUnit(s, {"/srv/t", "/srv/t/a ", "/srv/t/a /deep", "/srv/t/b\\", "/srv/t/c%"});
  EXPECT_EQ(path,
            "[Unit]\nDescription=ravo check of /srv/50%% off\\ when it changes\n\n[Path]\n"
            "PathModified=/srv/t\nPathModified=/srv/t/c%%\nUnit=ravo-0badf00d.service\n\n[Install]\nWantedBy=paths.target\n");
  for (const std::string& text : {service, systemdTimerUnit(s), path}) {
    size_t at = 0;
    // Steps from one line feed to the next, so each unit text has to end in one for the walk to
    // finish.
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      EXPECT_TRUE(line.empty() || (line.back() != '\\' && line.back() != ' ')) << line;
      at = nl + 1;
    }
  }
  // The input is taken as raw text, so an ampersand is escaped even where it already begins an
  // entity: &amp; becomes &amp;amp;. The apostrophe is left as it is.
  EXPECT_EQ(xmlEsc("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d'&amp;amp;");
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
}

TEST(WatchList, BreadthFirstBoundedAndBlindToLinksAndLineBreaks) {
  TempDir d;
  const std::string t = d.path("t");
  fs::create_directories(t + "/b/x");
  fs::create_directories(t + "/a/y/z");
  fs::create_directories(t + "/bad\nname/under");
  fs::create_directories(t + "/rec/inner");
  fs::create_directory_symlink(t + "/a", t + "/link");
  d.write("t/file", "");
  auto w = watchPaths(t, t + "/rec");
  // The order is level by level and by name within a level: the root, then a and b, then a/y and
  // b/x, then a/y/z. The second argument names a folder to leave out along with what lies below
  // it. The link, the plain file and the name with a line break are missing too.
  EXPECT_EQ(w.paths, (std::vector<std::string>{t, t + "/a", t + "/b", t + "/a/y", t + "/b/x", t + "/a/y/z"}));
  EXPECT_FALSE(w.full);
  EXPECT_EQ(watchPaths(t + "/file").paths, std::vector<std::string>{t + "/file"});
  EXPECT_TRUE(watchPaths(t + "\n").paths.empty());

  const auto sum = watchSum(w.paths);
  EXPECT_EQ(sum.size(), 16u);
  auto swapped = w.paths;
  std::swap(swapped[1], swapped[2]);
  // The sum depends on the order of the paths as well as on their names, so it can be compared
  // between runs only because the walk lists folders in a fixed order.
  EXPECT_NE(watchSum(swapped), sum);
  fs::create_directory(t + "/c");
  EXPECT_NE(watchSum(watchPaths(t, t + "/rec").paths), sum);

  const std::string many = d.path("many");
  // Starting at 10000 gives all the names five digits, so their order as text is their order as
  // numbers and the cut-off point can be worked out.
  for (int i = 0; i < 5000; ++i) fs::create_directories(many + "/" + std::to_string(10000 + i) + "/sub");
  auto big = watchPaths(many);
  ASSERT_EQ(big.paths.size(), kMaxWatchPaths);
  EXPECT_TRUE(big.full);
  EXPECT_EQ(big.paths[1], many + "/10000");
  // The root takes index 0 and 10000 takes index 1, so 14094 sits at index 4095 and the list holds
  // 4096 paths. The limit is reached within the first level, so no sub folder gets in.
  EXPECT_EQ(big.paths.back(), many + "/" + std::to_string(10000 + 4094));
}

TEST(Health, OverdueWordsAndWhere) {
  // Ages are cut down to whole units, and the unit changes at two: minutes until 2 hours, hours
  // until 48, then days. 71 hours is therefore 2 days and not 3.
  const std::pair<std::chrono::nanoseconds, const char*> ages[] = {
      {0s, "0 minutes"}, {1min, "1 minutes"}, {119min, "119 minutes"}, {2h, "2 hours"}, {47h, "47 hours"}, {48h, "2 days"}, {71h, "2 days"}};
  for (auto [age, want] : ages) { EXPECT_EQ(overdue(age), want); }
  Sched s;
  s.kind = "cron";
  s.label = "ravo 0badf00d";
  s.runner = "/r/scheduled-run.sh";
  EXPECT_EQ(schedWhere(s), "your crontab, marked '# ravo 0badf00d'");
  s.kind = "schtasks";
  EXPECT_EQ(schedWhere(s), "Task Scheduler, under ravo 0badf00d");
  s.kind = "launchd";
  EXPECT_EQ(schedWhere(s), "/r/scheduled-run.sh");
  // For launchd the job file is named when the record has one, and the runner script stands in
  // when it does not, as in the check above.
  s.unit = "/u";
  EXPECT_EQ(schedWhere(s), "/u");
  EXPECT_EQ(everySays("12h"), "twice a day");
  EXPECT_EQ(everySays("1h"), "every hour");
  EXPECT_EQ(everySays("2h"), "every 2h");
}

TEST(Health, BrokenAndOverdue) {
  TempDir d;
  Sched s = validRecord(d.path());
  s.seconds = 900;
  // The unit paths of the baseline name system files that this test does not create. With them
  // cleared, the runner is the one file that can be missing.
  s.unit = s.timer = "";
  d.write("scheduled-run.sh", "");
  ASSERT_TRUE(saveSched(s));
  auto ago = [](std::chrono::nanoseconds n) { return Time::FromUnixNanos(Time::Now().UnixNanos() - n.count()); };
  // The clock runs from the last answer, but never from before the install:
  // a re-install starts it afresh.
  const struct {
    const char* name;
    std::chrono::nanoseconds installed;
    std::optional<std::chrono::nanoseconds> answered;
    bool alarm;
  } rows[] = {
      {"no answer yet", 168h, std::nullopt, false},
      {"twice the interval is not overdue", 168h, 30min - 5s, false},
      {"overdue", 168h, 31min, true},
      {"re-installed after the last answer", 5min, 31min, false},
      {"not run since a re-install", 31min, 40min, true},
  };
  for (const auto& r : rows) {
    s.installed = ago(r.installed);
    ASSERT_TRUE(saveSched(s));
    // A default Time stands for no answer so far. In the first row that raises no alarm, even for
    // an install a week old.
    auto [broken, note] = scheduleBroken(loadSched(d.path()), r.answered ? ago(*r.answered) : Time{});
    EXPECT_FALSE(broken) << r.name;
    EXPECT_EQ(static_cast<bool>(note), r.alarm) << r.name;
  }
  // With an interval of zero there is nothing to measure lateness against, so an answer 100 hours
  // old raises no note.
  s.seconds = 0;
  ASSERT_TRUE(saveSched(s));
  EXPECT_FALSE(scheduleBroken(loadSched(d.path()), ago(100h)).second);
  fs::remove(d.path("scheduled-run.sh"));
  // The last answer is a minute old and the interval is still zero, so the note here comes from
  // the missing runner and not from lateness.
  auto [gone, switched] = scheduleBroken(loadSched(d.path()), ago(1min));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(switched);
  EXPECT_EQ(missingUnit(s), d.path("scheduled-run.sh"));
}

TEST(Snapshots, MountPointFromDf) {
  // In these rows the mount point is read from the last line, so the header may be there or not. A
  // line with too few columns and empty output both give an empty string, not an error.
  const std::pair<const char*, const char*> rows[] = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 100 50 50 50% /home\n", "/home"},
      {"/dev/sda1 100 50 50 50% /srv\n", "/srv"},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 1 1% /mnt/my disk\n", "/mnt/my"},
      {"Filesystem 1024-blocks\n", ""},
      {"", ""},
  };
  for (auto [text, want] : rows) { EXPECT_EQ(mountFromDf(text), want) << text; }
}

TEST(Runner, TextAndItsLogBound) {
  TempDir d;
  Sched s = validRecord(d.path());
  // This program accepts any arguments, prints nothing and succeeds, so the log sizes checked
  // below come from the runner's own lines alone.
  s.tool = "/bin/true";
  s.target = "/srv/it's";
  s.budget = "1h30m0s";
  s.report = d.path("r.html");
  s.runner = d.path("scheduled-run.sh");
  ASSERT_TRUE(writeRunner(s));
  const std::string text = readFile(s.runner);
  // The whole script is compared, so a change to any line of it has to be made here too. The log
  // is emptied before the line feed is added and the program started, so what this run prints is
  // not lost.
  EXPECT_EQ(text,
            "#!/bin/sh\n"
            "# Written by 'ravo setup'. Remove it with 'ravo setup --remove'.\n"
            "# It runs one check and appends the answer to the log named below.\n"
            "RAVO_SCHEDULED=1\n"
            "export RAVO_SCHEDULED\n"
            "LOG='" + d.path("scheduled.log") + "'\n"
            "if [ -f \"$LOG\" ] && [ \"$(wc -c < \"$LOG\")\" -gt 4194304 ]; then : > \"$LOG\"; fi\n"
            "echo >> \"$LOG\"\n"
            "exec '/bin/true' '/srv/it'\\''s' --budget 1h30m0s --coverage-out '" + d.path("coverage.json") +
            "' --report '" + d.path("r.html") + "' >> \"$LOG\" 2>&1\n");
  struct stat st {};
  ASSERT_EQ(stat(s.runner.c_str(), &st), 0);
  // The scheduler starts this file, so it is executable, but for its owner alone: other accounts
  // can neither read nor change it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The bound is 4194304 bytes and the script tests for more than that. A log of exactly that size
  // is kept and grows by the one line feed to 4194305. One byte more and it is emptied first,
  // which leaves just the line feed, size 1.
  for (auto [size, after] : {std::pair<size_t, size_t>{4194304, 4194305}, {4194305, 1}}) {
    d.write("scheduled.log", std::string(size, 'x'));
    RunResult r = RunProgram("/bin/sh", {s.runner});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(fs::file_size(s.log), after) << size;
  }
}

}  // namespace
}  // namespace ravo::cmd

namespace ravo::cmd {
namespace {

TEST(Snapshots, NoSnapshotProgramStillEndsWell) {
  // The messages checked here are those for a machine without the program. On a Mac the command
  // would list real snapshots, so the test is skipped there.
  if (std::filesystem::exists("/usr/bin/tmutil")) GTEST_SKIP() << "this machine has a snapshot program";
  TempDir d;
  RunOptions o;
  o.keepErrorsApart = true;
  // Without --path the working folder is read; a folder written without
  // --path is refused, not passed over for the working folder.
  RunResult elsewhere = RunProgram(RAVO_BINARY, {"snapshots", "/elsewhere"}, o);
  EXPECT_EQ(elsewhere.exitCode, 2) << elsewhere.output;
  // The shell changes folder in the child, which leaves the working folder of the test process
  // alone. The word sh fills $0, so the folder is $1 and the program $2. exec puts the program in
  // the shell's place, so the exit code is its own.
  RunResult r = RunProgram("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" snapshots", "sh", d.path(), RAVO_BINARY}, o);
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.output.find("  snapshots  " + d.path() + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  local snapshots are a macOS feature, and none exist here.\n"
                          "  no local snapshots are listed for this volume.\n"),
            std::string::npos)
      << r.output;
  // The answer must not name a program that this machine does not have.
  EXPECT_EQ(r.output.find("tmutil"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("    ravo diff --old <a copy you trust> --new " + d.path() + "\n"), std::string::npos) << r.output;
  RunResult bad = RunProgram(RAVO_BINARY, {"snapshots", "--nope"}, o);
  // An unknown flag gives the same exit code, 2, as the stray folder argument above.
  EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
}  // namespace ravo::cmd
