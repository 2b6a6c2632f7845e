// `hook npm`: the preinstall and postinstall scripts of a project's
// package.json, added after the project's own steps and taken back out.
// package.json is read as npm reads it (JSON.parse: the last of a repeated
// name, any depth) and written whole, re-encoded.
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/hook/hook.h"
#include "cmd/schedule/shquote.h"
#include "cmd/schedule/toolpath.h"
#include "util/file.h"
#include "util/json.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// A package.json larger than this is no project manifest.
constexpr int64_t kMaxPackageJSON = int64_t{32} << 20;
// Arrays and objects nested deeper than this are refused, as Go's and most
// JSON readers do: reading level by level costs the depth times the size.
constexpr size_t kMaxDepth = 10000;

const std::string_view kBudget = " --budget ";
const std::string_view kRecord = " --record";
const std::string_view kTrue = " || true";
const std::string_view kAnd = " && ";

bool startsAt(std::string_view s, size_t at, std::string_view part) {
  return at <= s.size() && s.substr(at).substr(0, part.size()) == part;
}

// A JSON number as JavaScript reads it: a double; one beyond the double
// range is refused rather than turned into a value JSON cannot write.
Result<double> readNumber(std::string_view text) {
  std::string t(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return Error("number " + t + " does not read");
  if (std::isinf(d)) return Error("number " + t + " is out of range");
  return d;
}

// The shortest text that reads back as d: plain digits from 1e-6 up to 1e21
// (the shortest digits, padded with zeros), else an exponent ("1e+21",
// "1e-7").
std::string numberText(double d) {
  char buf[64];
  const double a = std::fabs(d);
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // "-1.2345e+03": sign, digits without the point, exponent.
  std::string sign = s[0] == '-' ? "-" : "";
  if (!sign.empty()) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);
  if (exp >= 0) {
    const size_t whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

struct Frame {
  bool object = false;
  std::vector<std::pair<std::string, json::Raw>> members;
  std::vector<json::Raw> items;
  size_t next = 0;
};

std::vector<std::pair<std::string, json::Raw>> sortedMembers(const json::Raw& r) {
  std::map<std::string, json::Raw> m;
  for (auto& [k, v] : r.members()) m[utf8::Sanitize(k)] = v;
  return {m.begin(), m.end()};
}

// Writes one value and everything inside it, with an explicit stack.
Status encodeValue(json::Writer& w, const json::Raw& root) {
  std::vector<Frame> stack;
  auto open = [&](const json::Raw& r) -> Status {
    switch (r.kind()) {
      case json::Raw::Kind::Null: w.Null(); break;
      case json::Raw::Kind::Bool: w.Bool(r.text() == "true"); break;
      case json::Raw::Kind::Number: {
        auto d = readNumber(r.text());
        if (!d) return d.error();
        w.Raw(numberText(*d));
        break;
      }
      // As npm reads it, a byte that is not UTF-8 is U+FFFD: written as that
      // character, the text reads back to itself.
      case json::Raw::Kind::String: w.String(utf8::Sanitize(r.str())); break;
      case json::Raw::Kind::Array: {
        w.BeginArray();
        Frame f;
        f.items = r.items();
        stack.push_back(std::move(f));
        break;
      }
      case json::Raw::Kind::Object: {
        w.BeginObject();
        Frame f;
        f.object = true;
        f.members = sortedMembers(r);
        stack.push_back(std::move(f));
        break;
      }
    }
    return Ok();
  };
  if (Status st = open(root); !st) return st;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t size = f.object ? f.members.size() : f.items.size();
    if (f.next >= size) {
      if (f.object) w.EndObject();
      else w.EndArray();
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    json::Raw child;
    if (f.object) {
      w.Key(f.members[i].first);
      child = f.members[i].second;
    } else {
      child = f.items[i];
    }
    if (Status st = open(child); !st) return st;  // f may be gone: nothing reads it after this
  }
  return Ok();
}

// The deepest nesting of arrays and objects in a text that reads as JSON.
size_t nestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<json::Raw> readObject(std::string_view text) {
  auto doc = json::Raw::Read(text);
  if (!doc) return doc.error();
  if (nestingDepth(text) > kMaxDepth) return Error("it nests deeper than 10000 levels");
  if (!doc->isObject()) return Error("the top level is not an object");
  return *doc;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& olderNpmHooks() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"preinstall", "ravo hook snapshot"},
      {"postinstall", "ravo hook check"},
  };
  return table;
}

std::vector<npmScript> npmScriptsFor(const std::string& tool, const std::string& budget) {
  const std::string q = shQuote(tool);
  return {
      {"preinstall", q + " hook snapshot --budget " + budget + std::string(kTrue)},
      {"postinstall", q + " hook check --budget " + budget + std::string(kRecord) + std::string(kTrue)},
  };
}

Result<std::vector<npmScript>> npmScripts() {
  auto tool = toolPath();
  if (!tool) return Error::Wrap("cannot find where this program lives", tool.error());
  return npmScriptsFor(*tool, budgetWords(walkBudget()));
}

std::string stripNpmHook(std::string_view script, std::string_view command) {
  std::string s(script);
  if (command.empty()) return s;
  size_t pos = 0;
  for (;;) {
    const size_t i = s.find(command, pos);
    if (i == std::string::npos) return s;
    pos = i + 1;
    // Where the step starts: the command itself, or the "{ " that opens our
    // braced form; either at the start of the text or right after " && ".
    size_t start = i;
    bool braced = false;
    if (i >= 2 && s.compare(i - 2, 2, "{ ") == 0 && (i == 2 || (i >= 6 && s.compare(i - 6, 4, kAnd) == 0))) {
      start = i - 2;
      braced = true;
    } else if (i != 0 && !(i >= 4 && s.compare(i - 4, 4, kAnd) == 0)) {
      continue;
    }
    size_t j = i + command.size();
    if (startsAt(s, j, kBudget)) {
      const size_t v = j + kBudget.size();
      size_t e = s.find(' ', v);
      if (e == std::string::npos) e = s.size();
      if (!parseBudget(std::string_view(s).substr(v, e - v))) continue;
      j = e;
    }
    if (startsAt(s, j, kRecord)) j += kRecord.size();
    if (startsAt(s, j, kTrue)) j += kTrue.size();
    if (braced) {
      if (!startsAt(s, j, "; }")) continue;
      j += 3;
    }
    if (j != s.size() && !startsAt(s, j, kAnd)) continue;
    if (j != s.size()) {
      s.erase(start, j + kAnd.size() - start);
    } else if (start != 0) {
      s.erase(start - kAnd.size(), j - (start - kAnd.size()));
    } else {
      s.clear();
    }
    pos = 0;
  }
}

std::string joinNpmHook(std::string_view rest, std::string_view step) {
  if (rest.empty()) return std::string(step);
  // "a && b || true" would also swallow the failure of a: ours goes in braces.
  return std::string(rest) + std::string(kAnd) + "{ " + std::string(step) + "; }";
}

Result<std::string> encodePackageJSON(std::string_view text, const npmScriptMap* scripts) {
  auto doc = readObject(text);
  if (!doc) return doc.error();
  std::map<std::string, std::optional<json::Raw>> top;
  for (auto& [k, v] : sortedMembers(*doc)) top[k] = v;
  if (scripts) top["scripts"] = std::nullopt;
  json::Writer w(2);
  w.BeginObject();
  for (auto& [k, v] : top) {
    w.Key(k);
    if (v) {
      if (Status st = encodeValue(w, *v); !st) return st.error();
      continue;
    }
    w.BeginObject();
    for (auto& [name, value] : *scripts) {
      w.Key(name);
      if (const auto* s = std::get_if<std::string>(&value)) {
        w.String(*s);
      } else if (Status st = encodeValue(w, std::get<json::Raw>(value)); !st) {
        return st.error();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return w.take() + "\n";
}

Status hookNpm(bool remove) {
  auto scripts = npmScripts();
  if (!scripts) return scripts.error();
  if (!remove) {
    // Every machine that installs from this package.json runs this path.
    auto tool = toolPath();
    if (tool) {
      if (auto why = unstableTool(*tool))
        return Error(*why + ", and every npm install of this project would run it from there. "
                            "Put ravo somewhere that lasts, such as /usr/local/bin, and run this again");
    }
  }
  return hookNpmWith(remove, *scripts);
}

Status hookNpmWith(bool remove, const std::vector<npmScript>& scripts) {
  const std::string file = "package.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error("package.json here is a symbolic link, and writing it whole would put a file in the link's "
                 "place, so it was left alone");
  auto text = ReadFileNoFollow(file, kMaxPackageJSON);
  if (!text) return Error::Wrap("no package.json here", text.error());
  auto doc = readObject(*text);
  if (!doc) return Error::Wrap("package.json is not valid JSON", doc.error());
  // JSON.parse takes every number, but a number beyond a double cannot be
  // written back: refuse before anything changes.
  if (auto check = encodePackageJSON(*text, nullptr); !check)
    return Error::Wrap("package.json is not valid JSON", check.error());

  npmScriptMap map;
  const json::Raw scriptsRaw = doc->get("scripts");
  if (scriptsRaw.isObject()) {
    for (auto& [k, v] : scriptsRaw.members()) map[utf8::Sanitize(k)] = v;
  }
  bool changed = false;
  for (const npmScript& sc : scripts) {
    auto it = map.find(sc.Name);
    const json::Raw* raw = it == map.end() ? nullptr : std::get_if<json::Raw>(&it->second);
    const bool isString = raw && raw->isString();
    if (remove && raw && !isString) continue;  // not ours to touch
    const std::string current = isString ? utf8::Sanitize(raw->str()) : std::string();
    std::string result = stripNpmHook(current, std::string_view(sc.Body).substr(0, sc.Body.find(kBudget)));
    for (const auto& [name, older] : olderNpmHooks()) {
      if (name == sc.Name) result = stripNpmHook(result, older);
    }
    if (!remove) result = joinNpmHook(result, sc.Body);
    const bool same = it == map.end() ? result.empty() : (isString && result == current);
    if (same) continue;
    if (result.empty()) {
      map.erase(sc.Name);
    } else {
      map[sc.Name] = result;
    }
    changed = true;
  }
  if (!changed) {
    out(remove ? "no ravo hook scripts to remove\n" : "the ravo hook scripts are already in package.json\n");
    return Ok();
  }
  auto encoded = encodePackageJSON(*text, &map);
  if (!encoded) return Error::Wrap("package.json is not valid JSON", encoded.error());
  WriteOptions wo;
  wo.mode = 0644;
  wo.keepExistingMode = true;
  if (Status w = WriteFileAtomic(file, *encoded, wo); !w) return w.error();
  if (remove) {
    out("removed the ravo hook scripts from package.json\n");
    return Ok();
  }
  std::string msg = "added two scripts to package.json:\n";
  for (const npmScript& sc : scripts) {
    std::string name = sc.Name;
    if (name.size() < 12) name.resize(12, ' ');
    msg += "  " + name + " " + screenSafe(sc.Body) + "\n";
  }
  msg +=
      "\n"
      "every npm install or npm ci in this project now compares node_modules\n"
      "with what the last one left. It runs after the packages' own install\n"
      "scripts, so it reports and never stops or fails the install.\n"
      "Remove it any time with 'ravo hook npm --remove'.\n";
  out(msg);
  return Ok();
}

}  // namespace ravo::cmd
