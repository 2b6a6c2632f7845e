/*
 * Turns an image's configuration into line-based texts and compares two such texts in plain words.
 * settingsText and environmentText write one "key value" line per setting; eachSetting is the one
 * parser that reads them back, for both settingMap and settingOrder. settingLines joins these: the
 * order comes from settingOrder, the values from two maps, the wording from describe. That wording
 * lives in a table StartupSettingDescriptions sets, so that step has to run before settingLines.
 */
#include "containers/imagesettings.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "util/startup.h"

namespace ravo::containers {
namespace {

std::string joinSpaces(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits text at line feeds and calls fn(key, value) for each non-empty line.
template <class Fn>
void eachSetting(const std::string& text, Fn fn) {
  size_t start = 0;
  // "<=" gives empty text, or text ending in a line feed, one last empty line, which is skipped;
  // start then passes size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = trimSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      // Only the first space splits, so "then -c echo hi" gives key "then" and value "-c echo hi".
      // "runs " was trimmed to "runs" and gives an empty value.
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) {
        fn(std::string(line), std::string());
      } else {
        fn(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
      }
    }
    start = end + 1;
  }
}

std::vector<std::string> settingOrder(const std::string& oldText, const std::string& newText) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  auto add = [&](const std::string& k, const std::string&) {
    if (seen.insert(k).second) order.push_back(k);
  };
  eachSetting(oldText, add);
  eachSetting(newText, add);
  return order;
}

StartupTable<std::map<std::string, std::string>> g_settingDescriptions;

const std::map<std::string, std::string>& settingDescriptions() { return *g_settingDescriptions; }

}  // namespace

void StartupSettingDescriptions() {
  g_settingDescriptions.set({
      {"runs", "what it runs on start-up"},
      {"then", "the arguments it runs with"},
      {"as", "the account it runs as"},
      {"in", "the folder it starts in"},
      {"on", "the system it is built for"},
      {"env", "an environment value"},
      {"port", "a port it opens"},
      {"volume", "a folder it asks for"},
  });
}

namespace {

std::string describe(const std::string& key) {
  const auto& t = settingDescriptions();
  auto it = t.find(key);
  // An unknown key stands for itself, such as the first word of a line split off a value by a line
  // feed.
  return it == t.end() ? key : it->second;
}

}  // namespace

std::string settingsText(const ImageConfig& c) {
  std::string out;
  out += "runs " + joinSpaces(c.Entrypoint) + "\n";
  out += "then " + joinSpaces(c.Cmd) + "\n";
  // An unset user and an explicit "root" give the same line, so switching between them shows no
  // change.
  out += "as " + (c.User.empty() ? std::string("root") : c.User) + "\n";
  out += "in " + c.WorkingDir + "\n";
  out += "on " + c.OS + " " + c.Architecture + "\n";
  return out;
}

std::string environmentText(const ImageConfig& c) {
  std::string out;
  // Sorting keeps a mere reordering in the configuration from changing the text.
  for (const auto& s : sortedCopy(c.Env)) out += "env " + s + "\n";
  for (const auto& s : sortedCopy(c.ExposedPorts)) out += "port " + s + "\n";
  for (const auto& s : sortedCopy(c.Volumes)) out += "volume " + s + "\n";
  return out;
}

std::map<std::string, std::string> settingMap(const std::string& text) {
  std::map<std::string, std::string> m;
  eachSetting(text, [&](const std::string& k, const std::string& v) {
    // try_emplace leaves an existing value alone, so "env A=1" then "env B=2" ends as "A=1, B=2"
    // under "env".
    auto [it, fresh] = m.try_emplace(k, v);
    if (!fresh) it->second += ", " + v;
  });
  return m;
}

std::string quoteEmpty(const std::string& value) {
  return trimSpace(value).empty() ? std::string("nothing") : value;
}

std::vector<std::string> settingLines(const std::string& oldText, const std::string& newText) {
  auto oldMap = settingMap(oldText);
  auto newMap = settingMap(newText);
  std::vector<std::string> lines;
  for (const auto& key : settingOrder(oldText, newText)) {
    auto o = oldMap.find(key);
    auto n = newMap.find(key);
    const std::string ov = o == oldMap.end() ? std::string() : o->second;
    const std::string nv = n == newMap.end() ? std::string() : n->second;
    // A missing key compares as empty, so a key without a value on one side and absent on the
    // other gives no line.
    if (ov == nv) continue;
    const std::string what = describe(key);
    if (o == oldMap.end()) {
      lines.push_back(what + " is now " + quoteEmpty(nv) + ", and there was none before");
    } else if (n == newMap.end()) {
      lines.push_back(what + " was " + quoteEmpty(ov) + ", and there is none now");
    } else {
      // From "then /bin/sh" to "then " reads "the arguments it runs with changed from /bin/sh to
      // nothing".
      lines.push_back(what + " changed from " + quoteEmpty(ov) + " to " + quoteEmpty(nv));
    }
  }
  return lines;
}

}  // namespace ravo::containers
