// The option sets of the command words. Every command parses its own options
// the same way:
//   - "-name" and "--name" are the same option;
//   - a value follows after "=" or as the next argument (whatever it is);
//   - a yes-or-no option takes no separate value ("=true"/"=false" allowed);
//   - options stand anywhere before a lone "--" (which is consumed): before
//     the paths or after them; every other word, "-" alone included, and
//     everything after "--" are the positionals, in their order;
//   - a set takes no positional unless Words says how many, an option that
//     keeps one value takes it once (the same value again, however it is
//     spelled, is no second one: 45m and 2700s, a.html and ./a.html), and
//     options named together by Exclusive are one choice.
// Nothing the user typed is dropped: a problem prints "ravo: " and one line
// naming the word as it was typed, a blank line and the command's usage on
// standard error; Parse then ends the process with exit code 2, TryParse
// returns ErrUsage, which the dispatcher ends with 2 without a second line.
// "-h" and "-help" (either dash form), unless defined, print the command's
// usage on standard output: Parse ends with 0, TryParse returns ErrHelp,
// which the dispatcher ends with 0.
//
// The usage: the command's synopsis lines and paragraph as the full help
// gives them, then "Options:" (or "Options of NAME:" for a sub-command's set)
// and every option in byte order of its name: "  --name <kind>", and on the
// next line six blanks and the help text, with " (default ...)" when the
// default is not empty or zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// The value of a repeatable option: each occurrence appends its value as given.
struct StringList {
  std::vector<std::string> values;
  void append(std::string v) { values.push_back(std::move(v)); }
  std::string text() const;  // the values joined by ","
};

// The error TryParse returns after "-h" or "-help": "flag: help requested".
// The usage is already on standard output; the process ends with 0.
const Error& ErrHelp();

// The error TryParse returns after a problem, which it printed with the
// usage: the process ends with 2 and nothing more is said.
const Error& ErrUsage();

// "-h", "-help", "--h" or "--help".
bool isHelpWord(std::string_view word);

// Prints "ravo: " and the problem, a blank line and the usage on standard
// error, and returns ErrUsage: the one shape of every refused command line.
Error refuseLine(std::string_view problem, std::string_view usage);

// The lines of the two problems every option can have: "option %q needs a
// value" and "option %q was given twice, with two different values", the
// option named as it was typed.
std::string needsValueLine(std::string_view typed);
std::string givenTwiceLine(std::string_view typed);

// Whether two values of a path option name the same file or folder: equal
// after lexical normalisation against the working folder, a final "/" aside.
// "-" (standard input or output) and the empty text equal only themselves.
bool samePath(std::string_view a, std::string_view b);

// Prints the usage of the command word (its synopsis and paragraph, then the
// options text when not empty) on standard output and returns ErrHelp.
Error showUsage(std::string_view word, std::string_view options = {});

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* dst, std::string def, std::string help);
  // A text that names a file or folder: given twice, it is one value when
  // both name the same place (samePath).
  void Path(std::string name, std::string* dst, std::string def, std::string help);
  void Bool(std::string name, bool* dst, bool def, std::string help);
  void Int(std::string name, int64_t* dst, int64_t def, std::string help);
  // A duration in nanoseconds, written like 45m or 1h30m.
  void Duration(std::string name, int64_t* dst, int64_t def, std::string help);
  void List(std::string name, StringList* dst, std::string help);
  // Another name of an option already defined (not listed in the usage).
  void Alias(std::string alias, std::string name);
  // At most max positionals; what says what they are ("one path"), for the
  // line that refuses one more. Without it a set takes no positional.
  void Words(size_t max, std::string what);
  // Options of which at most one may be given.
  void Exclusive(std::vector<std::string> names);
  // The usage printed with a problem and for -h, in place of the command's.
  void SetUsage(std::string text) { usage_ = std::move(text); }

  // Parses args (the words after the command word). On a problem prints it
  // and the usage on standard error and ends the process with code 2; after
  // -h/-help prints the usage on standard output and ends with 0. Returns the
  // positional arguments.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // The same, but the problem (already printed with the usage) is returned:
  // its text, or ErrHelp after -h/-help.
  Result<std::vector<std::string>> TryParse(const std::vector<std::string>& args);

  // Whether the option was given on the command line.
  bool given(std::string_view name) const;
  // The option as the user typed it ("--json", "-json"), "--name" when it
  // was not given.
  std::string typed(std::string_view name) const;
  // Whether positional i (of those Parse returned) came after a lone "--".
  bool afterDashes(size_t i) const { return i >= beforeDashes_; }

  // A refusal of the command line that only the command can see (two
  // options that ask for different things): prints it like a parse problem
  // and returns ErrUsage.
  Error Refuse(const std::string& problem) const;

  // The command's usage and the sorted option list.
  std::string Usage() const;

  const std::string& name() const { return name_; }

 private:
  enum class Kind { String, Path, Bool, Int, Duration, List };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;  // shown as the default; empty for none
    std::function<Status(const std::string&)> set;
  };
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args, std::string* problem);
  void add(std::string name, Flag f);
  // Whether two values of an option of this kind mean the same thing.
  static bool sameValue(Kind kind, const std::string& a, const std::string& b);

  struct Given {
    std::string typed;  // up to "=", as on the command line
    std::string value;  // the text of the value taken
  };

  std::string name_;
  std::string usage_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, Given> given_;
  std::vector<std::vector<std::string>> exclusive_;
  size_t maxWords_ = 0;
  std::string words_ = "only options";
  size_t beforeDashes_ = SIZE_MAX;
};

// Parses a duration such as 45m, 1h30m, 1.5s, -2m or 300ms into nanoseconds.
// An empty text or a bare number other than 0 is an error.
Result<int64_t> parseDuration(std::string_view s);

// The standard duration text: 45m0s, 1h30m0s, 1.5s, 300ms, 2µs, 0s.
std::string durationText(int64_t ns);

}  // namespace ravo::cmd
