// Every command's options as a user writes them: placed after the paths,
// asked for with -h or --help, and written in the synopses of `ravo help`.
// Each command's options are read from its own -h answer, so the synopses
// are checked against what the parser takes, not against a copy of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One synopsis of the full help: the command word, the sub-command word when
// one follows (team init, hook git, fleet manage), the lines as printed, and
// the synopsis itself without the aligned description.
struct Synopsis {
  std::string word, sub, printed, text;
};

std::vector<Synopsis> synopses(const std::string& help) {
  std::vector<Synopsis> out;
  const size_t from = help.find("\nEVERYDAY\n"), to = help.find("\nrecord   ");
  if (from == std::string::npos || to == std::string::npos) return out;
  static const std::regex bare("[a-z]+");
  for (const std::string& l : lines(help.substr(from, to - from))) {
    if (l.rfind("  ravo ", 0) == 0) {
      Synopsis s;
      s.printed = l + "\n";
      s.text = l.substr(7);
      s.text = s.text.substr(0, s.text.find("  "));  // an aligned description
      std::istringstream words(s.text);
      words >> s.word >> s.sub;
      if (!std::regex_match(s.sub, bare)) s.sub.clear();
      out.push_back(s);
    } else if (!out.empty() && l.size() > 3 && l.rfind("   ", 0) == 0) {
      out.back().printed += l + "\n";
      out.back().text += " " + l.substr(l.find_first_not_of(' '));
    }
  }
  return out;
}

// How an option takes its value: after "=" only, also as the next word, or
// not at all (a yes-or-no option).
enum class Form { Eq, Value, None };

// The options of one usage's option list ("  --name", "  --name <kind>",
// "  --name=<kind>").
std::map<std::string, Form> optionList(const std::string& usage) {
  std::map<std::string, Form> out;
  static const std::regex row("  (--[a-z][a-z-]*)(=| <|$).*");
  bool in = false;
  for (const std::string& l : lines(usage)) {
    if (l.rfind("Options", 0) == 0) in = true;
    std::smatch m;
    if (in && std::regex_match(l, m, row))
      out[m[1]] = m[2] == "=" ? Form::Eq : m[2] == " <" ? Form::Value : Form::None;
  }
  return out;
}

// The options a synopsis names, each with the form it is written in.
std::vector<std::pair<std::string, Form>> namedOptions(const std::string& text) {
  std::vector<std::pair<std::string, Form>> out;
  static const std::regex opt("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), opt); it != std::sregex_iterator(); ++it) {
    const size_t end = static_cast<size_t>(it->position() + it->length());
    Form f = Form::None;
    if (end < text.size() && text[end] == '=') {
      f = Form::Eq;
    } else if (end + 1 < text.size() && text[end] == ' ' && std::string("-[|").find(text[end + 1]) == std::string::npos) {
      f = Form::Value;
    }
    out.emplace_back(it->str(), f);
  }
  return out;
}

// The default run is no option set: what its command line takes.
const std::map<std::string, Form> kDefaultRun = {
    {"--report", Form::Value}, {"--deny", Form::Value},   {"--deny-from", Form::Value},    {"--sarif", Form::None},
    {"--gate", Form::None},    {"--budget", Form::Value}, {"--coverage-out", Form::Value},
};

class Options : public ::testing::Test {
 protected:
  cmdtest::Run at(const std::vector<std::string>& args) { return ravo(args, RunOpts{"", {}, d_.path()}); }
  TempDir d_;
};

TEST_F(Options, EveryCommandAnswersHelpWithItsOwnUsageOnStandardOutput) {
  const cmdtest::Run help = at({"help"});
  ASSERT_EQ(help.code, 0);
  const std::vector<Synopsis> all = synopses(help.out);
  ASSERT_FALSE(all.empty()) << help.out;
  // The usage begins with the word's synopses exactly as `ravo help` prints them.
  std::map<std::string, std::string> block;
  for (const Synopsis& s : all) block[s.word] += s.printed;

  std::vector<std::vector<std::string>> asks;
  for (const cmd::Command& c : cmd::commandTable()) {
    const std::string w(c.word);
    EXPECT_TRUE(block.count(w)) << w << " has no synopsis in the help";
    asks.push_back({w, "-h"});
    asks.push_back({w, "--help"});
  }
  for (const Synopsis& s : all)
    if (!s.sub.empty()) asks.push_back({s.word, s.sub, "-h"});
  // After a path or an option, too; and nothing is opened for it.
  asks.push_back({"profile", "/nonexistent", "--help"});
  asks.push_back({"diff", "--old", "/nonexistent", "-h"});
  asks.push_back({"watch", "/nonexistent", "-help"});
  asks.push_back({"fleet", "/nonexistent", "-h"});
  asks.push_back({"setup", "--yes", "--help"});
  for (const auto& a : asks) {
    const cmdtest::Run r = at(a);
    const std::string label = ::testing::PrintToString(a);
    EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out.rfind("Usage:\n" + block[a[0]], 0), 0u) << label << "\n" << r.out;
  }
  EXPECT_FALSE(fs::exists(d_.path() + "/-h"));
  EXPECT_TRUE(fs::is_empty(d_.path())) << "a help request wrote into the working folder";
}

TEST_F(Options, HelpSynopsesNameOnlyOptionsTheCommandTakesInTheFormItTakes) {
  const std::vector<Synopsis> all = synopses(at({"help"}).out);
  ASSERT_GT(all.size(), 30u);
  for (const Synopsis& s : all) {
    std::map<std::string, Form> takes = kDefaultRun;
    if (s.word != "<path>") {
      std::vector<std::string> ask = {s.word};
      if (!s.sub.empty()) ask.push_back(s.sub);
      ask.push_back("--help");
      const cmdtest::Run r = at(ask);
      ASSERT_EQ(r.code, 0) << s.text << "\n" << r.err;
      takes = optionList(r.out);
    }
    for (const auto& [name, form] : namedOptions(s.text)) {
      auto it = takes.find(name);
      if (it == takes.end()) {
        ADD_FAILURE() << "ravo " << s.text << "\n  names " << name << ", which it does not take";
        continue;
      }
      const bool fits = it->second == form || (it->second == Form::Value && form == Form::Eq);
      EXPECT_TRUE(fits) << "ravo " << s.text << "\n  writes " << name << " otherwise than it is parsed";
    }
  }
  // Every sub-command that a bare `team` or `hook` names has its synopsis.
  for (const auto& [word, list] : std::map<std::string, std::string>{
           {"team", at({"team"}).err.substr(std::string("ravo: ravo team ").size())},
           {"hook", at({"hook"}).err.substr(at({"hook"}).err.find(": ", 6) + 2)}}) {
    static const std::regex sub("[a-z]+");
    size_t seen = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), sub); it != std::sregex_iterator(); ++it) {
      if (it->str() == "or") continue;
      ++seen;
      const bool listed = std::any_of(all.begin(), all.end(),
                                      [&](const Synopsis& s) { return s.word == word && s.sub == it->str(); });
      EXPECT_TRUE(listed) << "ravo " << word << " " << it->str() << " has no synopsis";
    }
    EXPECT_GE(seen, 4u) << list;
  }
}

// An option placed after the path is taken (its effect shows) or refused
// with exit code 2 and named as it was typed; never ignored.
TEST_F(Options, AfterThePathAnOptionIsTakenOrRefusedNeverDropped) {
  d_.write("a/x.txt", "hello\n");
  d_.write("b/x.txt", "hello\n");
  d_.write("b/y.txt", "more\n");
  d_.write("versions/v1/x.txt", "one\n");
  d_.write("versions/v2/x.txt", "two\n");
  const std::string A = d_.path() + "/a", B = d_.path() + "/b", inv = d_.path() + "/a.json",
                    ledger = d_.path() + "/ledger", page = d_.path() + "/page.html", none = d_.path() + "/none";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string says;   // in standard output or error
    std::string made;   // a file the option makes, when not empty
    std::string kept = {};  // a file a refused option would have made
  };
  const std::vector<Row> rows = {
      {{"profile", A, "--deny", "fetch"}, 2, "ravo: unknown option \"--deny\"\n", ""},
      {{"profile", A, "--report", page}, 2, "ravo: unknown option \"--report\"\n", "", page},
      {{"profile", A, "--coverage"}, 0, "\ncoverage: what was read, and what could not be\n", ""},
      {{"timeline", A, B, "--dir", d_.path() + "/versions"}, 0, "walked 4 versions", ""},
      {{"diff", "--old", A, "--new", B, "--json"}, 0, "\"format\": \"ravo-diff\"", ""},
      {{"diff", "--old", A, "--new", B, "-bogus"}, 2, "ravo: unknown option \"-bogus\"\n", ""},
      {{"record", "--step", "s", "--dir", A, "--out", inv}, 0, "recorded 1 files from", inv},
      {{"check", "--target", inv, "--cause", inv}, 0, "OK  all 1 files are explained", ""},
      {{"seal", "--release", "1", "--target", inv, "--cause", inv, "--ledger", ledger}, 0, "first seal in",
       ledger + "/000001-1.json"},
      {{"verify", "--ledger", ledger}, 0, "ok  chain of 1 seals is intact", ""},
      {{"compare", "--seal", ledger + "/000001-1.json", "--previous", ledger + "/000001-1.json"}, 0, "ok  1 to 1",
       ""},
      {{"audit", "--artifact", A}, 1, "no seal shipped with " + A, ""},
      {{"accept", A, "--yes"}, 2, "ravo: unknown option \"--yes\"\n", ""},
      {{"witness", A, "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"watch", A, "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"setup", "--list", "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"status", "--json"}, 2, "given \"--json\"", ""},
      {{"self", "--json"}, 2, "ravo: unknown option \"--json\"\n", ""},
      {{"snapshots", "--path", A}, 0, "  snapshots  " + A + "\n", ""},
      {{"hook", "snapshot", "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"team", "token", "--for", "0"}, 2, "--for wants a number of days above zero", ""},
      {{"team", "ack", "some-machine", "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"enroll", "--status"}, 0, "This machine is not in a fleet.", ""},
      {{"fleet", A, "--report"}, 2, "ravo: option \"--report\" needs a value\n", ""},
      {{"fleet", A, "--bogus"}, 2, "ravo: unknown option \"--bogus\"\n", ""},
      {{"dpkg", "--db", A}, 2, A + " does not look like a dpkg database", ""},
      {{"rpm", "--db", A}, 2, A + " holds no rpm database", ""},
      {{"sbom", "--manifest", none, "--dir", A}, 2, none, ""},
      {{A, "--report", page}, 3, "", page},
  };
  for (const Row& r : rows) {
    const cmdtest::Run run = at(r.args);
    const std::string label = ::testing::PrintToString(r.args);
    EXPECT_EQ(run.code, r.code) << label << "\n" << run.out << run.err;
    EXPECT_TRUE(has(run.out + run.err, r.says)) << label << "\n" << run.out << run.err;
    if (!r.made.empty()) {
      EXPECT_TRUE(fs::exists(r.made)) << label;
    }
    if (!r.kept.empty()) {
      EXPECT_FALSE(fs::exists(r.kept)) << label;
    }
  }
}

// A word a command does not take, a second value of a one-value option, two
// options of one choice, and seal files beside a ledger: each is refused by
// name with exit code 2 and the command's usage, before anything is read.
// A dropped word would be a silent wrong answer ("same", "ok").
TEST_F(Options, WordsAndValuesACommandWouldDropAreRefusedByName) {
  d_.write("a/x.txt", "hello\n");
  d_.write("b/x.txt", "hello\n");
  d_.write("b/y.txt", "more\n");
  const std::string A = d_.path() + "/a", B = d_.path() + "/b", inv = d_.path() + "/a.json",
                    L = d_.path() + "/ledger";
  ASSERT_EQ(at({"record", "--step", "s", "--dir", A, "--out", inv}).code, 0);
  ASSERT_EQ(at({"seal", "--release", "r1", "--target", inv, "--cause", inv, "--ledger", L}).code, 0);
  const std::string sealed = L + "/000001-r1.json", tampered = d_.path() + "/tampered.json";
  std::string text = readFile(sealed);
  const size_t at1 = text.find("\"r1\"");
  ASSERT_NE(at1, std::string::npos) << text;
  d_.write("tampered.json", text.replace(at1, 4, "\"r2\""));
  // The two seals alone: the edit is found.
  const cmdtest::Run alone = at({"verify", sealed, tampered});
  ASSERT_EQ(alone.code, 1) << alone.out << alone.err;
  ASSERT_TRUE(has(alone.out, "someone edited this receipt")) << alone.out;

  struct Row {
    std::vector<std::string> args;
    std::string line;  // after "ravo: "
  };
  const std::string fullHelp(cmd::fullHelp());
  const std::vector<Row> rows = {
      {{"verify", sealed, tampered, "--ledger", L},
       "verify walks --ledger or the seal files given, not both, and it was given \"" + sealed + "\" too"},
      {{"profile", A, B}, "unexpected word \"" + B + "\": ravo profile takes one path"},
      {{"profile", "--artifact", A, B}, "unexpected word \"" + B + "\": ravo profile takes one path, and --artifact gave it"},
      {{"diff", "--old", A, "--new", B, "c"}, "unexpected word \"c\": ravo diff takes only options"},
      {{"diff", "--old", A, "--new", B, "--", "--json"}, "unexpected word \"--json\": ravo diff takes only options"},
      {{"diff", "--old", A, "--old", B, "--new", B}, "option \"--old\" was given twice, with two different values"},
      {{"diff", "--old", A, "--new", B, "--json", "--sarif"}, "options \"--json\" and \"--sarif\" cannot be given together"},
      {{"diff", "--old", A, "--old-inventory", inv, "--new", B},
       "options \"--old\" and \"--old-inventory\" cannot be given together"},
      {{"setup", "--status", "--remove"}, "options \"--status\" and \"--remove\" cannot be given together"},
      {{"setup", "--remove", "--status", "--yes"}, "options \"--status\" and \"--remove\" cannot be given together"},
      {{"setup", "--witness=" + A, "--no-witness"}, "options \"--witness\" and \"--no-witness\" cannot be given together"},
      {{"setup", "--yes", "source"}, "unexpected word \"source\": ravo setup takes only options"},
      {{"fleet", A, "extra"}, "unexpected word \"extra\": ravo fleet takes a folder, or manage and a folder"},
      {{"fleet", "manage", A, "--all"}, "fleet manage takes no --all"},
      {{"watch", "--list", "extra"}, "unexpected word \"extra\": ravo watch --list takes no folder"},
      {{"watch", A, B}, "unexpected word \"" + B + "\": ravo watch takes one folder"},
      {{"snapshots", "extra"}, "unexpected word \"extra\": ravo snapshots takes only options"},
      {{"accept", A, B}, "unexpected word \"" + B + "\": ravo accept takes one folder"},
      {{"witness", A, "--days", "3", B}, "unexpected word \"" + B + "\": ravo witness takes one folder"},
      {{"record", "--step", "s", "--dir", A, "stray"}, "unexpected word \"stray\": ravo record takes only options"},
      {{"hook", "npm", "--remove", "-x"}, "unknown option \"-x\""},
      {{"hook", "git", "extra"}, "unexpected word \"extra\": ravo hook git takes only options"},
      {{"hook", "check", "--json", "--sarif"}, "options \"--json\" and \"--sarif\" cannot be given together"},
      {{"team", "ack", "m1", "--same", "g"}, "team ack takes a machine or --same, and it was given both \"m1\" and --same"},
      {{"team", "ack", "m1", "m2"}, "unexpected word \"m2\": ravo team ack takes one machine"},
      {{"enroll", "--status", "--remove"}, "options \"--status\" and \"--remove\" cannot be given together"},
      {{"enroll", "--status", "extra"}, "unexpected word \"extra\": ravo enroll takes only options"},
      {{"dpkg", "--json", "extra"}, "unexpected word \"extra\": ravo dpkg takes only options"},
      {{"record", "--json"}, "unknown option \"--json\""},
      // The default run parses as the commands do.
      {{A, "--json"}, "unknown option \"--json\""},
      {{A, "--", "--deny", "exec"}, "unexpected word \"exec\": ravo takes a path and an optional name"},
      {{A, "--report", "p1.html", "--report=p2.html"}, "option \"--report\" was given twice, with two different values"},
  };
  for (const Row& r : rows) {
    const cmdtest::Run run = at(r.args);
    const std::string label = ::testing::PrintToString(r.args);
    EXPECT_EQ(run.code, 2) << label << "\n" << run.out << run.err;
    EXPECT_EQ(run.out, "") << label;
    const std::string usage = cmd::commandTable().end() != std::find_if(cmd::commandTable().begin(),
                                                                        cmd::commandTable().end(),
                                                                        [&](const cmd::Command& c) {
                                                                          return c.word == r.args[0];
                                                                        })
                                  ? "Usage:\n  ravo " + r.args[0]
                                  : fullHelp;
    EXPECT_EQ(run.err.rfind("ravo: " + r.line + "\n\n" + usage, 0), 0u) << label << "\n" << run.err;
  }
  EXPECT_FALSE(fs::exists(d_.path() + "/p1.html"));
  EXPECT_FALSE(fs::exists(d_.path() + "/.ravo")) << "a refused line left a record";
}

// A lone "--" ends the options of the default run too: what follows is the
// path, whatever it looks like.
TEST_F(Options, AfterDoubleDashTheDefaultRunReadsAPathThatLooksLikeAnOption) {
  d_.write("-odd/x.txt", "hello\n");
  // The first run lists the folder, the second finds it the same.
  for (const auto& [args, code] : {std::pair{std::vector<std::string>{"--", "-odd"}, 3},
                                   std::pair{std::vector<std::string>{"./-odd"}, 0}}) {
    const cmdtest::Run run = at(args);
    EXPECT_EQ(run.code, code) << ::testing::PrintToString(args) << "\n" << run.out << run.err;
    EXPECT_FALSE(has(run.err, "unknown option")) << run.err;
  }
  // A word after "--" is a path by the user's say, not a mistyped command.
  const cmdtest::Run named = at({"--", "dif"});
  EXPECT_EQ(named.code, 2);
  EXPECT_FALSE(has(named.err, "unknown command")) << named.err;
  EXPECT_TRUE(has(named.err, "dif")) << named.err;
}

}  // namespace
}  // namespace ravo::cmdtest
