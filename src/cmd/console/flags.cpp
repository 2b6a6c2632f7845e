#include "cmd/console/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace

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

void FlagSet::add(std::string name, Flag f) { flags_[std::move(name)] = std::move(f); }

void FlagSet::String(std::string name, std::string* dst, std::string def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::String, std::move(help), def.empty() ? "" : utf8::Quoted(def),
                            [dst](const std::string& v) -> Status {
                              *dst = v;
                              return Ok();
                            }});
}

void FlagSet::Bool(std::string name, bool* dst, bool def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::Bool, std::move(help), def ? "true" : "",
                            [dst](const std::string& v) -> Status { return parseBoolText(v, dst); }});
}

void FlagSet::Int(std::string name, int64_t* dst, int64_t def, std::string help) {
  *dst = def;
  add(std::move(name), Flag{Kind::Int, std::move(help), def == 0 ? "" : std::to_string(def),
                            [dst](const std::string& v) -> Status {
                              if (v.empty()) return Error("parse error");
                              char* end = nullptr;
                              errno = 0;
                              long long n = std::strtoll(v.c_str(), &end, 0);
                              if (end == nullptr || *end != '\0') return Error("parse error");
                              if (errno == ERANGE) return Error("value out of range");
                              *dst = n;
                              return Ok();
                            }});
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

bool FlagSet::given(std::string_view name) const { return given_.count(std::string(name)) != 0; }

std::string FlagSet::Usage() const {
  const std::string word = name_.substr(0, name_.find(' '));
  std::string s = commandUsage(word);
  if (flags_.empty()) return s;
  s += word == name_ ? "\nOptions:\n" : "\nOptions of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    s += "  --" + name;
    switch (f.kind) {
      case Kind::String: s += " <text>"; break;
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
  std::vector<std::string> positionals;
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
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *problem = "bad flag syntax: " + a;
      return Error(*problem);
    }
    ++i;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return ErrHelp();
      *problem = "flag provided but not defined: -" + name;
      return Error(*problem);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (auto st = f.set(value); !st) {
        *problem = fmt::format("invalid boolean value {} for -{}: {}", utf8::Quoted(value), name, st.error().what());
        return Error(*problem);
      }
    } else {
      if (!hasValue) {
        if (i >= args.size()) {
          *problem = "flag needs an argument: -" + name;
          return Error(*problem);
        }
        value = args[i++];
      }
      if (auto st = f.set(value); !st) {
        *problem = fmt::format("invalid value {} for flag -{}: {}", utf8::Quoted(value), name, st.error().what());
        return Error(*problem);
      }
    }
    given_[name] = true;
  }
  positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return positionals;
}

Result<std::vector<std::string>> FlagSet::TryParse(const std::vector<std::string>& args) {
  std::string problem;
  auto r = parse(args, &problem);
  if (r) return r;
  const std::string usage = Usage();
  if (problem.empty()) {  // -h: the usage is the answer, on standard output
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return r;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n\n", problem.c_str());
  std::fputs(usage.c_str(), stderr);
  return r;
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  auto r = TryParse(args);
  if (r) return std::move(*r);
  std::fflush(stdout);
  std::exit(Is(r.error(), ErrHelp()) ? 0 : 2);
}

}  // namespace ravo::cmd
