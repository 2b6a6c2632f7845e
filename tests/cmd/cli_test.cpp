// The built ravo driven as a user would: arguments, standard input and
// environment in; standard output, standard error and exit code checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "cmd/dispatch.h"
#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

// Taken from the same functions the program is built on, so rewording the help does not break
// these tests. What they check is which text appears, on which stream and with which exit code.
const std::string kUsage(cmd::shortUsage());
const std::string kHelp(cmd::fullHelp());

TEST(Cli, UsageHelpAndGlobalOptionRefusals) {
  // A refusal of a global option has the shape of every refusal: the line,
  // a blank line and the usage of the command it went with.
  auto refused = [](const std::string& line, const std::string& word) {
    // An empty word means the refusal belongs to no single command, and the full help then takes
    // the place of a command's usage.
    return "ravo: " + line + "\n\n" + (word.empty() ? kHelp : cmd::commandUsage(word));
  };
  // Both streams are compared whole, so a stray line on either one fails the case.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kHelp, ""},
      {{"--help", "help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"--sarif"}, 2, "", kUsage},
      {{"--budget", "5m"}, 2, "", kUsage},
      {{"status", "--budget", "5m"}, 2, "", refused("--budget does not apply to status", "status")},
      {{"-budget=5m", "status"}, 2, "", refused("-budget does not apply to status", "status")},
      {{"--budget=-5m", "diff"}, 2, "", refused("--budget needs a duration such as 45m, or none", "diff")},
      {{"--budget", "soon", "diff"}, 2, "", refused("--budget needs a duration such as 45m, or none", "diff")},
      {{"./x", "--budget"}, 2, "", refused("option \"--budget\" needs a value", "")},
      {{"hook", "npm", "--coverage-out", "c.json"}, 2, "",
       refused("--coverage-out applies to hook snapshot or hook check", "hook")},
      {{"diff", "--budget", "45m", "--budget", "46m"}, 2, "",
       refused("option \"--budget\" was given twice, with two different values", "diff")},
      {{"team", "--budget", "5m"}, 2, "", "ravo: ravo team init | token | retire | ack | review | list\n"},
      {{"--budget=none", "diff"}, 2, "", "ravo: diff needs --old or --old-inventory, and --new or --new-inventory\n"},
      // One value in two spellings, in either dash form, is taken.
      {{"-budget", "45m", "diff", "--budget=2700s"}, 2, "",
       "ravo: diff needs --old or --old-inventory, and --new or --new-inventory\n"},
      {{"self", "now"}, 2, "",
       "ravo: unexpected word \"now\": ravo self takes no arguments\n\n" + cmd::commandUsage("self")},
      // help with a word: that command's own help, or a refusal.
      {{"help", "dif"}, 2, "", refused("unknown command \"dif\". Did you mean \"diff\"?", "")},
      {{"--help", "extra"}, 2, "", refused("unknown command \"extra\"", "")},
      {{"help", "diff", "now"}, 2, "", refused("unexpected word \"now\": ravo help takes one command", "")},
  };
  for (const auto& c : cases) {
    cmdtest::Run r = ravo(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // The two ways of asking, such as `ravo diff -h` and `ravo help diff`, must print identical
  // text, and the second must print it on standard output with nothing on standard error.
  for (const char* word : {"diff", "self", "team", "setup"}) {
    cmdtest::Run own = ravo({word, "-h"});
    cmdtest::Run asked = ravo({"help", word});
    EXPECT_EQ(asked.code, 0) << word;
    EXPECT_EQ(asked.out, own.out) << word;
    EXPECT_EQ(asked.err, "") << word;
    // rfind with position 0 can match only at index 0, so a result of 0 means "starts with". The
    // same idiom is used for prefixes in the tests below.
    EXPECT_EQ(asked.out.rfind("Usage:\n  ravo " + std::string(word), 0), 0u) << asked.out;
  }
}

// The full help says every exit code the program gives, and the global
// options stand with the everyday uses, not in the section on builds.
TEST(Cli, HelpNamesEveryExitCodeAndPlacesTheGlobalOptions) {
  const size_t build = kHelp.find("IN A BUILD, WITH NO HISTORY AT ALL\n"), everyday = kHelp.find("\nEVERYDAY\n"),
               pipeline = kHelp.find("\nPIPELINE");
  // These two checks guard the substr calls that follow. A missing first or second heading gives
  // npos, which fails one of them before the unsigned subtractions can wrap round.
  ASSERT_LT(build, everyday);
  ASSERT_LT(everyday, pipeline);
  const std::string buildSection = kHelp.substr(build, everyday - build);
  const std::string everydaySection = kHelp.substr(everyday, pipeline - everyday);
  for (const char* opt : {"--budget", "--coverage-out"}) {
    EXPECT_EQ(buildSection.find(opt), std::string::npos) << opt;
    EXPECT_NE(everydaySection.find(opt), std::string::npos) << opt;
  }
  // The exit codes are looked for only in the last paragraph, the text after the final blank line,
  // so digits elsewhere in the help cannot satisfy the check.
  const std::string closing = kHelp.substr(kHelp.rfind("\n\n") + 2);
  // The digit has to stand alone: "1," or "1 " counts, but the 1 in "10" does not, because a blank
  // or comma must follow it.
  for (const char* code : {"0", "1", "2", "3", "4", "5"})
    EXPECT_TRUE(std::regex_search(closing, std::regex(std::string("(^|\\s)") + code + "[\\s,]")))
        << code << "\n" << closing;
}

// Refusals on the road taken when the first word is not a known command. The suggestion is pinned
// too: "hepl" is two letters away from both "seal" and "help", and "seal" is the expected answer,
// while "xyz" gets no suggestion.
TEST(Cli, DefaultRoadRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"dif"}, "unknown command \"dif\". Did you mean \"diff\"?\nRun `ravo help` for the list.\n"},
      {{"hepl"}, "unknown command \"hepl\". Did you mean \"seal\"?\nRun `ravo help` for the list.\n"},
      {{"xyz"}, "unknown command \"xyz\"\nRun `ravo help` for the list.\n"},
      {{"./a", "-x"}, "ravo: unknown option \"-x\"\n\n" + kHelp},
      {{"./a", "--json"}, "ravo: unknown option \"--json\"\n\n" + kHelp},
      {{"./a", "n", "third"}, "ravo: unexpected word \"third\": ravo takes a path and an optional name\n\n" + kHelp},
      // After "--" every word is a path or a name, options included.
      {{"./a", "--", "--deny", "exec"},
       "ravo: unexpected word \"exec\": ravo takes a path and an optional name\n\n" + kHelp},
      {{"./a", "--gate"}, "ravo: --gate needs at least one rule to answer, like --deny shell-pipe\n"},
      {{"./a", "--report"}, "ravo: option \"--report\" needs a value\n\n" + kHelp},
      {{"./a", "--report="}, "ravo: --report needs a file to write, like --report report.html\n\n" + kHelp},
      {{"./a", "--report=x", "--report", "y"},
       "ravo: option \"--report\" was given twice, with two different values\n\n" + kHelp},
  };
  for (const auto& c : cases) {
    cmdtest::Run r = ravo(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // ./dif is a path, not a mistyped command.
  cmdtest::Run r = ravo({"./dif"});
  // The exit code is the same 2 that "dif" gives, so only the message can tell a path from a
  // mistyped command.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.find("unknown command"), std::string::npos);
}

// An unknown option is answered with the usage and option list, while a missing required option
// gets a single line. The long texts are checked by their start and by a few blocks, so adding an
// option need not break them.
TEST(Cli, CommandOptionSets) {
  cmdtest::Run bogus = ravo({"record", "--bogus"});
  EXPECT_EQ(bogus.code, 2);
  EXPECT_EQ(bogus.err.rfind("ravo: unknown option \"--bogus\"\n\nUsage:\n  ravo record --step <name>", 0), 0u)
      << bogus.err;
  // The matched block runs from the heading to --exclude, so it also pins --dir as the first
  // option listed and --exclude as the one right after it.
  EXPECT_NE(bogus.err.find("\nOptions:\n  --dir <text>\n      directory or file to walk\n  --exclude <text>\n"),
            std::string::npos)
      << bogus.err;
  EXPECT_NE(bogus.err.find("  --out <text>\n      where to write the inventory, - for stdout (default \"-\")\n"),
            std::string::npos);
  // Help that was asked for goes to standard output with code 0, whereas the refusal above put its
  // usage on standard error with code 2.
  cmdtest::Run help = ravo({"check", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage:\n  ravo check --target <inv>", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\nOptions:\n  --cause <text>\n"), std::string::npos) << help.out;
  cmdtest::Run missing = ravo({"record", "--dir", "x"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "ravo: record needs --step and --dir\n");
  cmdtest::Run noTarget = ravo({"check", "--cause", "x.json"});
  EXPECT_EQ(noTarget.err, "ravo: check needs --target and at least one --cause\n");
  // With --opaque no cause is required, so this refusal names --target alone, unlike the one
  // before it.
  EXPECT_EQ(ravo({"check", "--opaque"}).err, "ravo: check --opaque needs --target\n");
}

// The path does not exist, so the run ends with code 2, yet the coverage file must still be
// written and must say that it is incomplete. A reader of that file can then tell a failed run
// from a finished one.
TEST(Cli, ErrorsStillWriteTheAskedForCoverageFile) {
  TempDir d;
  cmdtest::Run r = ravo({"--coverage-out", d.path() + "/cov.json", "--budget", "1m", d.path() + "/nothing-here"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("ravo: ", 0), 0u);
  // Only the head of the JSON is compared. The wording of the error that follows is left open.
  EXPECT_EQ(readFile(d.path() + "/cov.json").rfind("{\"complete\":false,\"error\":", 0), 0u);
}

// A source step and a shipped step: the shipped one adds an executable-like
// file with a hostile name (an ELF shared object without section headers, so
// code-hidden) and two harmless text files.
struct Pipeline {
  TempDir d;
  std::string src, dist, srcInv, distInv;
  Pipeline() {
    // These two files are written again under dist with the same names and bytes, so an inventory
    // of src explains them. Of the five files in dist, that leaves the binary and two text files
    // unexplained.
    d.write("src/a.txt", "hello\n");
    d.write("src/b.sh", "echo hi\n");
    d.write("dist/a.txt", "hello\n");
    d.write("dist/b.sh", "echo hi\n");
    // The length 20 is needed because the literal holds zero bytes: built from the pointer alone,
    // the string would stop after 7. The literal is split after \x7f because E is a hex digit and
    // would otherwise be read as part of the escape.
    std::string bin("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0", 20);
    // Brings the file to 220 bytes, longer than the 64-byte header of a 64-bit ELF file, and
    // leaves the header's section table fields at zero.
    bin += std::string(200, '\0');
    d.write("dist/evil\x1b[31mRED\n.bin", bin);
    d.write("dist/x1.txt", "one\n");
    d.write("dist/x2.txt", "two\n");
    src = d.path() + "/src";
    dist = d.path() + "/dist";
    srcInv = d.path() + "/src.json";
    distInv = d.path() + "/dist.json";
  }
};

// Goes from refused recordings to good ones, then checks the inventories they wrote. The order
// matters: the checks read p.srcInv and p.distInv, which exist only after the two recordings with
// --out.
TEST(Cli, RecordThenCheckReportsWhatNoCauseExplains) {
  Pipeline p;
  cmdtest::Run empty = ravo({"record", "--step", "s", "--dir", p.d.path() + "/none"});
  EXPECT_EQ(empty.code, 2);
  // A returned error that names a scanned path reaches the terminal escaped.
  cmdtest::Run hostile = ravo({"record", "--step", "s", "--dir", p.d.path() + "/no\x1b[2Jthere"});
  EXPECT_EQ(hostile.code, 2);
  // The escape byte must appear as the four visible characters \x1b. The next line makes sure the
  // raw byte was not printed as well.
  EXPECT_NE(hostile.err.find("no\\x1b[2Jthere"), std::string::npos) << hostile.err;
  EXPECT_EQ(hostile.err.find('\x1b'), std::string::npos);
  std::filesystem::create_directory(p.d.path() + "/empty");
  cmdtest::Run none = ravo({"record", "--step", "s", "--dir", p.d.path() + "/empty", "--out", p.d.path() + "/e.json"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "ravo: " + p.d.path() + "/empty holds no files, check the path\n");
  // The refusal must leave no inventory behind, or a later step could pick up an empty one.
  EXPECT_FALSE(std::filesystem::exists(p.d.path() + "/e.json"));

  // Without --out the inventory itself goes to standard output. Standard error stays empty here,
  // and the "recorded 2 files" line is expected only when a file is written.
  cmdtest::Run toStdout = ravo({"record", "--step", "source", "--dir", p.src});
  EXPECT_EQ(toStdout.code, 0);
  EXPECT_EQ(toStdout.err, "");
  EXPECT_EQ(toStdout.out.rfind("{\n  \"step\": \"source\",\n", 0), 0u);

  cmdtest::Run rs = ravo({"record", "--step", "source", "--dir", p.src, "--out", p.srcInv});
  EXPECT_EQ(rs.code, 0) << rs.err;
  EXPECT_EQ(rs.err, "recorded 2 files from " + p.src + "\n");
  // A global option is also accepted in front of the command word.
  cmdtest::Run rd = ravo({"--budget", "10m", "record", "--step", "dist", "--dir", p.dist, "--out", p.distInv});
  EXPECT_EQ(rd.code, 0) << rd.err;

  // Of the five files in dist, src explains a.txt and b.sh. The binary can do something and is
  // named first, x1.txt and x2.txt make up the "2 more", and the one alarming file is enough for
  // exit code 1.
  cmdtest::Run c = ravo({"check", "--target", p.distInv, "--cause", p.srcInv});
  EXPECT_EQ(c.code, 1) << c.err;
  EXPECT_EQ(c.out,
            "HEADS UP  1 file can do things nothing upstream explains. 2 more arrived that can do nothing.\n"
            "\n"
            "\nevil\\x1b[31mRED\\x0a.bin\n"
            "           Nothing upstream explains it.\n"
            "           It hides its own code from any reader.\n"
            "  x1.txt\n"
            "  x2.txt\n"
            "\n"
            "note: no --previous given, so entry point changes were not reported\n");
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);

  // An inventory given as its own cause explains all of its files, which is the plain way to reach
  // exit code 0.
  cmdtest::Run self = ravo({"check", "--target", p.srcInv, "--cause", p.srcInv});
  EXPECT_EQ(self.code, 0);
  EXPECT_EQ(self.out.rfind("OK  all 2 files are explained by something upstream.\n", 0), 0u);

  // Needs no cause. The binary is still reported, but the harmless text files are not counted,
  // hence "0 more" where the check above said 2.
  cmdtest::Run opaque = ravo({"check", "--opaque", "--target", p.distInv});
  EXPECT_EQ(opaque.code, 1);
  EXPECT_EQ(opaque.out.rfind("HEADS UP  1 file can do things nothing upstream explains. 0 more arrived", 0), 0u);

  // A cause that cannot be read ends the run with 2 and an empty standard output, so no partial
  // report can be mistaken for a result.
  cmdtest::Run bad = ravo({"check", "--target", p.distInv, "--cause", p.d.path() + "/missing.json"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}

TEST(Cli, CheckAgainstAPreviousReleaseWarnsOfARemoval) {
  TempDir d;
  d.write("cause/a.txt", "a\n");
  for (int i = 0; i < 22; ++i) d.write("prev/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  // The target keeps f0 to f8 and gains new.txt, 10 files against 22 before. The expected 12
  // equals that drop in count, although 13 old names, f9 to f21, are absent from the target.
  for (int i = 0; i < 9; ++i) d.write("target/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  d.write("target/new.txt", "new\n");
  for (std::string step : {"cause", "prev", "target"}) {
    ASSERT_EQ(ravo({"record", "--step", step, "--dir", d.path() + "/" + step, "--out", d.path() + "/" + step + ".json"})
                  .code,
              0);
  }
  // The cause holds only a.txt, whose content is not in the target, so all 10 files are
  // unexplained. They are harmless and the report opens with OK. The exit code of 1 goes with the
  // removal below it.
  cmdtest::Run r = ravo({"check", "--target", d.path() + "/target.json", "--cause", d.path() + "/cause.json",
                         "--previous", d.path() + "/prev.json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "OK  10 files nothing explains, and none of them can do anything new.\n"
            "\n"
            "    (top level)/  10 files\n"
            "\n"
            "HEADS UP  12 of 22 files are gone. This is a removal, not an update.\n"
            "\n  files that run during a build or install: 0 changed, 0 can do something new\n");
  // A watch file that cannot be read ends the run after the report.
  std::filesystem::create_directory(d.path() + "/watchdir");
  // The watch path is a directory, which exists but cannot be read as a file whatever the user's
  // permissions are, so the failure also occurs when the tests run as root.
  cmdtest::Run w = ravo({"check", "--target", d.path() + "/target.json", "--cause", d.path() + "/cause.json",
                         "--previous", d.path() + "/prev.json", "--watch", d.path() + "/watchdir"});
  EXPECT_EQ(w.code, 2);
  EXPECT_NE(w.out.find("This is a removal"), std::string::npos);
  EXPECT_EQ(w.err.rfind("ravo: ", 0), 0u);
}

// Inventory files written by hand: the check reads nothing but them.
std::string inventoryJSON(const std::string& root, const std::vector<std::string>& entries) {
  // The root and entries are pasted in without escaping, so callers must pass text that is already
  // valid inside JSON.
  std::string s = "{\"step\": \"x\", \"root\": \"" + root + "\", \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? ", " : "") + entries[i];
  return s + "]}\n";
}

// The hash is one character repeated 64 times, the length of a SHA-256 in hex, so it should be a
// hex digit, and different characters stand for different contents. caps is a ready-made list with
// its own quotes, such as "exec", "fetch". An empty caps or sectionHash leaves its key out
// altogether.
std::string entryJSON(const std::string& path, char hash, bool text, const std::string& caps,
                      const std::string& sectionHash = "") {
  std::string s = "{\"path\": \"" + path + "\", \"sha256\": \"" + std::string(64, hash) +
                  "\", \"size\": 10, \"text\": " + (text ? "true" : "false");
  if (!caps.empty()) s += ", \"caps\": [" + caps + "]";
  if (!sectionHash.empty()) {
    s += ", \"sections\": [{\"name\": \".text\", \"sha256\": \"" + sectionHash + "\", \"size\": 4}]";
  }
  return s + "}";
}

TEST(Cli, CheckNamesGainsCompiledChangesAndBuildOutput) {
  TempDir d;
  const std::string root = d.path() + "/rel";
  d.write("cause.json", inventoryJSON("/c", {entryJSON("README", 'c', true, "")}));
  d.write("prev.json", inventoryJSON("/p", {entryJSON("pkg-1/bin/tool", '1', false, "\"exec\"", std::string(64, '5'))}));
  d.write("target.json",
          inventoryJSON(root, {entryJSON("pkg-2/bin/tool", '2', false, "\"exec\", \"fetch\"", std::string(64, '6')),
                               entryJSON("pkg-2/dist/js/a.js", 'a', true, ""),
                               entryJSON("pkg-2/dist/js/b.js", 'b', true, ""),
                               entryJSON("pkg-2/dist/js/c.js", 'd', true, "")}));
  cmdtest::Run r = ravo({"check", "--target", d.path() + "/target.json", "--cause", d.path() + "/cause.json",
                         "--previous", d.path() + "/prev.json"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out,
            "HEADS UP  1 file can do things the old version could not. 3 more changed and can do nothing new.\n"
            "\n"
            "\nbin/tool\n"
            "           Nothing upstream explains it.\n"
            "           It runs other programs and downloads from the internet.\n"
            "           The change is in its compiled code, not only its data.\n"
            "\n  3 more that nothing explains, none of which can do anything new:\n"
            "    pkg-2/dist/js/  3 files\n"
            "\n  all 3 sit under pkg-2/dist/js/, which is where a build writes its output.\n"
            "  If you did not record the build step as a cause, that is why nothing explains them.\n"
            "\n"
            "\n  files that run during a build or install: 0 changed, 0 can do something new\n");
}

// ---- a real terminal, through tmux ----

class Tmux {
 public:
  // Covers runs that timed out or were left early, whose servers would otherwise linger. The
  // servers of finished runs are already gone and kill-server fails for them, so the result is
  // ignored.
  ~Tmux() {
    for (int n = 1; n <= runs_; ++n) (void)std::system(("tmux -L " + sock(n) + " kill-server >/dev/null 2>&1").c_str());
  }

  // Runs a shell command line in a fresh pane and returns every byte the pane
  // received; the command starts only once the output is being captured. Each
  // run has its own server: a server whose last session was just killed exits
  // in the background, and a client that reaches it then fails.
  std::string run(const std::string& line) {
    // Numbers start at 1, which the loop in the destructor relies on. The number also goes into
    // the socket, script, go and log names, so a run cannot read what an earlier one left.
    const int n = ++runs_;
    const std::string s = sock(n), go = dir_.path() + "/go" + std::to_string(n),
                      log = dir_.path() + "/log" + std::to_string(n);
    // The exit code is saved first because the next echo would overwrite $?. The bare echo puts
    // the marker on a line of its own even when the command's output lacks a final newline. The
    // closing sleep keeps the pane alive, since its session would end with the script.
    std::string script = dir_.write("run" + std::to_string(n) + ".sh",
                                    "while [ ! -e " + go + " ]; do sleep 0.02; done\n" + line +
                                        "\nrc=$?; echo; echo RAVO-EXIT=$rc\nsleep 30\n",
                                    0755);
    // Skipping the user's tmux configuration and fixing the size at 200 by 50 keeps the terminal
    // the same on each machine.
    sh("tmux -L " + s + " -f /dev/null new-session -d -s t -x 200 -y 50 'sh " + script + "'");
    // Has to come before the go file is touched, or the first bytes of the command could be lost.
    sh("tmux -L " + s + " pipe-pane -t t 'cat >> " + log + "'");
    sh("touch " + go);
    // Polls up to 600 times with 100 ms between, so a command gets about a minute before the run
    // counts as failed.
    for (int i = 0; i < 600; ++i) {
      std::string got = readFile(log);
      if (got.find("RAVO-EXIT=") != std::string::npos) {
        sh("tmux -L " + s + " kill-server >/dev/null 2>&1");
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The failure is recorded without stopping the test, so callers go on with an empty string and
    // may report further mismatches.
    ADD_FAILURE() << "the command did not finish in the terminal";
    return {};
  }

 private:
  static void sh(const std::string& c) { EXPECT_EQ(std::system(c.c_str()), 0) << c; }
  // The process id keeps test programs that run at the same time off each other's servers.
  static std::string sock(int n) { return "ravo-test-" + std::to_string(::getpid()) + "-" + std::to_string(n); }
  TempDir dir_;
  int runs_ = 0;
};

TEST(Terminal, ColourOnlyWhereAllowed) {
  Pipeline p;
  ASSERT_EQ(ravo({"record", "--step", "s", "--dir", p.src, "--out", p.srcInv}).code, 0);
  ASSERT_EQ(ravo({"record", "--step", "d", "--dir", p.dist, "--out", p.distInv}).code, 0);
  std::string cmd = std::string(RAVO_BINARY) + " check --target " + p.distInv + " --cause " + p.srcInv;
  Tmux t;
  // An empty NO_COLOR must count as not set, so this run still has colour, while the value 1 below
  // turns it off.
  std::string coloured = t.run("TERM=xterm NO_COLOR= " + cmd);
  EXPECT_NE(coloured.find("\x1b[1m\x1b[31mHEADS UP\x1b[0m"), std::string::npos);
  // The hostile name is escaped even on a terminal.
  EXPECT_NE(coloured.find("evil\\x1b[31mRED\\x0a.bin"), std::string::npos);
  for (std::string env : {"TERM=xterm NO_COLOR=1 ", "TERM=dumb "}) {
    std::string plain = t.run(env + cmd);
    // This match comes first for a reason: an empty capture holds no escapes either and would pass
    // the next check by itself.
    EXPECT_NE(plain.find("HEADS UP  1 file"), std::string::npos) << env;
    EXPECT_EQ(plain.find("\x1b["), std::string::npos) << env;
  }
  // The terminal is still there and TERM still allows colour. Only standard output has moved to a
  // file, and that alone must switch the colour off.
  std::string redirected = t.run("TERM=xterm " + cmd + " > " + p.d.path() + "/out.txt");
  EXPECT_EQ(readFile(p.d.path() + "/out.txt").find('\x1b'), std::string::npos);
}

TEST(Terminal, ProgressLineDrawsAndEndsWithTheExactCount) {
  TempDir d;
  const int files = 300;
  for (int i = 0; i < files; ++i) d.write("t/f" + std::to_string(i) + ".txt", std::string(2000, 'a' + i % 26));
  Tmux t;
  std::string got = t.run("HOME=" + d.path() + " " + std::string(RAVO_BINARY) + " " + d.path() + "/t");
  if (got.find("is not built yet") != std::string::npos) GTEST_SKIP() << "the default run is not built yet";
  EXPECT_NE(got.find("Scanning"), std::string::npos);
  // The line is redrawn in place after a carriage return, and the log keeps each drawing.
  // Searching from the end finds the last one, which must read 300 of 300. Earlier counts are left
  // open, as they depend on timing.
  size_t last = got.rfind("\r  read ");
  ASSERT_NE(last, std::string::npos) << got;
  std::string want = "\r  read " + std::to_string(files) + " of " + std::to_string(files) + " files";
  EXPECT_EQ(got.substr(last, want.size()), want);
  // The line is cleared once the walk is done.
  EXPECT_NE(got.find("\r" + std::string(100, ' ') + "\r", last), std::string::npos);
}

// A run that finds another check holding its folder's lock says so once at a
// terminal, with how long it will wait, and goes on when the other check
// ends; with standard error sent elsewhere, or nobody else holding the lock,
// it says nothing. The lock is held by flock(1) for two seconds, and ravo
// starts once it is held.
TEST(Terminal, AWaitForAnotherCheckIsSaidOnce) {
  TempDir d;
  d.write("t/main.c", "int main(void) { return 0; }\n");
  const std::string target = d.path() + "/t";
  // The first run creates the record and gives code 3. Without it there would be no folder to lock
  // below, and no later run could report "the same as last time".
  ASSERT_EQ(ravo({target}).code, 3);
  std::string lock;
  // Only one target is checked in this directory, so the loop is expected to meet a single record
  // folder and take its lock path.
  for (const auto& e : std::filesystem::directory_iterator(d.path() + "/.ravo")) lock = e.path().string() + "/lock";
  const std::string held = d.path() + "/held", said = "waiting for another check of this folder to finish, for up to 30 seconds";
  const std::string ravoAt = "HOME=" + home() + " " + std::string(RAVO_BINARY) + " ";
  // Builds a shell line that starts cmd while the lock is taken. The marker from an earlier case
  // is removed first, or the wait would end at once. It is touched by the command flock runs, so
  // it appears only after the lock is held, and cmd then starts with most of the two seconds left.
  auto whileHeld = [&](const std::string& cmd) {
    return "rm -f " + held + "; (flock " + lock + " sh -c 'touch " + held + "; sleep 2' &); while [ ! -e " + held +
           " ]; do sleep 0.02; done; " + cmd;
  };
  struct Case {
    std::string cmd, says, exit;
    // How often the notice must show in the pane. It is 0 when standard error goes to a file, even
    // though that run has to wait as well.
    size_t told;
  } cases[] = {
      {whileHeld(ravoAt + target), "Byte for byte the same as last time", "RAVO-EXIT=0", 1},
      {whileHeld(ravoAt + "accept " + target), "already has a record, so there is nothing to accept", "RAVO-EXIT=2", 1},
      {whileHeld(ravoAt + target + " 2>" + d.path() + "/err.txt"), "Byte for byte the same as last time", "RAVO-EXIT=0",
       0},
      {ravoAt + target, "Byte for byte the same as last time", "RAVO-EXIT=0", 0},
  };
  Tmux t;
  for (const Case& c : cases) {
    const std::string got = t.run(c.cmd);
    size_t told = 0;
    // The log holds raw bytes, so a notice redrawn over itself would count twice here although the
    // screen would show it once.
    for (size_t at = got.find(said); at != std::string::npos; at = got.find(said, at + 1)) ++told;
    EXPECT_EQ(told, c.told) << c.cmd << "\n" << got;
    EXPECT_NE(got.find(c.says), std::string::npos) << c.cmd << "\n" << got;
    EXPECT_NE(got.find(c.exit), std::string::npos) << c.cmd << "\n" << got;
  }
  // Completes the redirected case: the notice must be missing from the file too, not merely moved
  // there from the screen.
  EXPECT_EQ(readFile(d.path() + "/err.txt").find(said), std::string::npos);
}

}  // namespace
}  // namespace ravo::cmdtest
