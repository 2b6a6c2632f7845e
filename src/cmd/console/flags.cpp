/*
 * Turns a command's argument list into typed values and positionals, and refuses what does not
 * fit. A command first declares its options, and each stores in flags_ a setter that writes to the
 * caller's variable. Parse and TryParse then run the private parse, which resolves aliases, calls
 * the setters and records in given_ what was taken; they print the usage or the problem. given and
 * typed read given_, so they are of use after a parse. given_ is not cleared between parses, so a
 * set serves one command line.
 */
#include "cmd/console/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "cmd/console/help.h"
#include "cmd/console/process.h"
#include "util/duration.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

Status parseBoolText(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (v == y) {
      *out = true;
      return Ok();
    }
  }
  for (const char* n : no) {
    if (v == n) {
      *out = false;
      return Ok();
    }
  }
  return Error("parse error");
}

// A path made absolute against the working folder and lexically normal,
// without a final "/".
std::string normalPath(std::string_view p) {
  std::filesystem::path x{std::string(p)};
  std::error_code ec;
  if (x.is_relative()) {
    auto here = std::filesystem::current_path(ec);
    // If the working folder cannot be read, the path stays relative and is still normalised.
    if (!ec) x = here / x;
  }
  // This step works on the text alone: in /w, "./a.html" and "b/../a.html" both become
  // "/w/a.html", and a symbolic link is not followed.
  std::string s = x.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Status parseIntText(const std::string& v, int64_t* out) {
  // strtoll reads an empty text as 0 with end on the final NUL, so the test below would let it
  // through.
  if (v.empty()) return Error("parse error");
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return Error("parse error");
  if (errno == ERANGE) return Error("value out of range");
  *out = n;
  return Ok();
}

}  // namespace

std::string needsValueLine(std::string_view typed) { return "option " + utf8::Quoted(typed) + " needs a value"; }

std::string givenTwiceLine(std::string_view typed) {
  return "option " + utf8::Quoted(typed) + " was given twice, with two different values";
}

bool samePath(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Without this line the empty text would become the working folder and equal ".", and "-" would
  // equal "./-", a file of that name.
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  return normalPath(a) == normalPath(b);
}

std::string StringList::text() const {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ",";
    s += values[i];
  }
  return s;
}

const Error& ErrHelp() {
  static const Error e = Error::Named("flag: help requested");
  return e;
}

const Error& ErrUsage() {
  static const Error e = Error::Named("the command line was refused");
  return e;
}

bool isHelpWord(std::string_view word) {
  return word == "-h" || word == "-help" || word == "--h" || word == "--help";
}

Error showUsage(std::string_view word, std::string_view options) {
  std::string text = commandUsage(word);
  if (!options.empty()) text += "\n" + std::string(options);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ErrHelp();
}

Result<int64_t> parseDuration(std::string_view s) { return ParseDuration(s); }

std::string durationText(int64_t ns) { return DurationText(ns); }

// The first value has already passed its setter, the second has not. One that does not parse
// counts as different, so an Int option given 5 and then x is refused as given twice, not as an
// invalid value.
bool FlagSet::sameValue(Kind kind, const std::string& a, const std::string& b) {
  if (a == b) return true;
  switch (kind) {
    case Kind::Path: return samePath(a, b);
    case Kind::Bool: {
      bool x = false, y = false;
      return parseBoolText(a, &x) && parseBoolText(b, &y) && x == y;
    }
    case Kind::Int: {
      int64_t x = 0, y = 0;
      return parseIntText(a, &x) && parseIntText(b, &y) && x == y;
    }
    case Kind::Duration: {
      auto x = parseDuration(a), y = parseDuration(b);
      return x && y && *x == *y;
    }
    case Kind::String:
    case Kind::List: return false;
  }
  return false;
}

void FlagSet::add(std::string name, Flag f) { flags_[std::move(name)] = std::move(f); }

// The setter keeps the bare pointer dst, so the variable must live until parsing is over. The
// other declarations rely on the same.
void FlagSet::String(std::string name, std::string* dst, std::string def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::String, std::move(help), def.empty() ? "" : utf8::Quoted(def),
                            [dst](const std::string& v) -> Status {
                              *dst = v;
                              return Ok();
                            }});
}

void FlagSet::Path(std::string name, std::string* dst, std::string def, std::string help) {
  // String gets a copy of name because the next line still needs it. The setter and default stay
  // those of a text; the kind makes sameValue compare with samePath.
  String(name, dst, std::move(def), std::move(help));
  flags_[name].kind = Kind::Path;
}

void FlagSet::Bool(std::string name, bool* dst, bool def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::Bool, std::move(help), def ? "true" : "",
                            [dst](const std::string& v) -> Status { return parseBoolText(v, dst); }});
}

void FlagSet::Int(std::string name, int64_t* dst, int64_t def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::Int, std::move(help), def == 0 ? "" : std::to_string(def),
                            [dst](const std::string& v) -> Status { return parseIntText(v, dst); }});
}

void FlagSet::Duration(std::string name, int64_t* dst, int64_t def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::Duration, std::move(help), def == 0 ? "" : durationText(def),
                            [dst](const std::string& v) -> Status {
                              auto d = parseDuration(v);
                              if (!d) return Error("parse error");
                              *dst = *d;
                              return Ok();
                            }});
}

void FlagSet::List(std::string name, StringList* dst, std::string help) {
  add(std::move(name), Flag{Kind::List, std::move(help), "",
                            [dst](const std::string& v) -> Status {
                              dst->append(v);
                              return Ok();
                            }});
}

// parse follows an alias once, so name must be the defined option and not another alias.
void FlagSet::Alias(std::string alias, std::string name) { aliases_[std::move(alias)] = std::move(name); }

void FlagSet::Words(size_t max, std::string what) {
  maxWords_ = max;
  words_ = std::move(what);
}

// Groups need the defined names: given_ is keyed by the name after alias resolution, so an alias
// in a group would match nothing.
void FlagSet::Exclusive(std::vector<std::string> names) { exclusive_.push_back(std::move(names)); }

// Also true for "--json=false": this tells whether the option was typed, not what its value is.
bool FlagSet::given(std::string_view name) const { return given_.count(std::string(name)) != 0; }

std::string FlagSet::typed(std::string_view name) const {
  auto it = given_.find(std::string(name));
  return it != given_.end() ? it->second.typed : "--" + std::string(name);
}

Error refuseLine(std::string_view problem, std::string_view usage) {
  // Flushed first so that text already written to standard output comes before the refusal when
  // both go to one terminal.
  std::fflush(stdout);
  const std::string text = "ravo: " + std::string(problem) + "\n\n" + std::string(usage);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return ErrUsage();
}

Error FlagSet::Refuse(const std::string& problem) const {
  return refuseLine(problem, usage_.empty() ? Usage() : usage_);
}

std::string FlagSet::Usage() const {
  // For a set named "hook check" word is "hook", and the heading below becomes "Options of hook
  // check:". Without a blank, find gives npos and word is the whole name.
  const std::string word = name_.substr(0, name_.find(' '));
  std::string s = commandUsage(word);
  if (flags_.empty()) return s;
  s += word == name_ ? "\nOptions:\n" : "\nOptions of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    s += "  --" + name;
    switch (f.kind) {
      case Kind::String:
      case Kind::Path: s += " <text>"; break;
      case Kind::Int: s += " <number>"; break;
      case Kind::Duration: s += " <duration>"; break;
      case Kind::List: s += " <text>"; break;
      case Kind::Bool: break;
    }
    s += "\n      " + f.help;
    if (!f.defText.empty()) s += " (default " + f.defText + ")";
    s += "\n";
  }
  return s;
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args,
                                                std::string* problem) {
  // Fills problem on a refusal. It stays empty for -h, which is how TryParse tells the two apart.
  auto refuse = [&](std::string text) -> Error {
    *problem = std::move(text);
    return Error(*problem);
  };
  std::vector<std::string> positionals;
  beforeDashes_ = SIZE_MAX;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {  // a path, or "-" alone: options may follow it
      positionals.push_back(a);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        // Positionals from this index on came after the "--". Without one, SIZE_MAX stays and
        // afterDashes is false.
        beforeDashes_ = positionals.size();
        break;
      }
    }
    std::string name = a.substr(dashes);
    const std::string typedName = a.substr(0, a.find('=', dashes));
    // Catches "---x" and "--=x", which would otherwise be looked up as "-x" and as an empty name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse("unknown option " + utf8::Quoted(typedName));
    ++i;
    std::string value;
    bool hasValue = false;
    // The first "=" splits: "--deny=a=b" gives the value "a=b", and "--out=" an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (auto al = aliases_.find(name); al != aliases_.end()) name = al->second;
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached when the set defines no such option or alias. Words are read in order, so a bad
      // option before -h is refused, while one after it is not seen.
      if (name == "help" || name == "h") return ErrHelp();
      return refuse("unknown option " + utf8::Quoted(typedName));
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // The next argument is left alone: in "--json dist", dist becomes a positional.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return refuse(needsValueLine(typedName));
      value = args[i++];
    }
    // One value per option that keeps one: a second, different one would
    // silently win over the first; the same one spelled another way is the
    // one already taken. The values are not repeated: one may be a secret
    // (a join token).
    if (auto seen = given_.find(name); seen != given_.end() && f.kind != Kind::List) {
      if (!sameValue(f.kind, seen->second.value, value))
        return refuse(givenTwiceLine(typedName));
      // The setter is not called again, so the variable and given_ keep the first spelling.
      continue;
    }
    if (auto st = f.set(value); !st) {
      const char* want = f.kind == Kind::Bool       ? "true or false"
                         : f.kind == Kind::Int      ? "a whole number"
                         : f.kind == Kind::Duration ? "a duration such as 45m"
                                                    : "";
      std::string text = fmt::format("invalid value {} for option {}", utf8::Quoted(value), utf8::Quoted(typedName));
      if (*want != '\0') text += std::string(": it takes ") + want;
      return refuse(text);
    }
    given_[name] = Given{typedName, value};
  }
  // Copies what follows "--" unread. Without one, i is at the end and nothing is added.
  positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  for (const auto& group : exclusive_) {
    std::vector<std::string> had;
    for (const auto& n : group) {
      auto g = given_.find(n);
      bool off = false;  // a yes-or-no option set to false asks for nothing
      // The entries of given_ have defined names and values their setter took, so at finds the
      // option and the text parses. With "--json=false --sarif" one option counts and the pair is
      // accepted.
      if (g == given_.end() || (flags_.at(n).kind == Kind::Bool && parseBoolText(g->second.value, &off) && !off))
        continue;
      had.push_back(g->second.typed);
    }
    if (had.size() > 1)
      return refuse(fmt::format("options {} and {} cannot be given together", utf8::Quoted(had[0]),
                                utf8::Quoted(had[1])));
  }
  // maxWords_ is also the index of the first word too many: after Words(1, ...), the words a and b
  // make the line name b.
  if (positionals.size() > maxWords_)
    return refuse(fmt::format("unexpected word {}: {} takes {}", utf8::Quoted(positionals[maxWords_]),
                              name_ == "ravo" ? "ravo" : "ravo " + name_, words_));
  return positionals;
}

Result<std::vector<std::string>> FlagSet::TryParse(const std::vector<std::string>& args) {
  std::string problem;
  auto r = parse(args, &problem);
  if (r) return r;
  if (problem.empty()) {  // -h: the usage is the answer, on standard output
    const std::string usage = usage_.empty() ? Usage() : usage_;
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return r;
  }
  return Refuse(problem);
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  auto r = TryParse(args);
  if (r) return std::move(*r);
  std::fflush(stdout);
  // std::exit does not unwind the stack, so local objects of the calling functions are not
  // destroyed. TryParse leaves the ending to its caller.
  std::exit(Is(r.error(), ErrHelp()) ? 0 : 2);
}

}  // namespace ravo::cmd
