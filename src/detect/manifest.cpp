// Package manifests and their narrowing.
#include "detect/manifest.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "util/ascii.h"
#include "util/timeup.h"
#include "util/utf8.h"

namespace ravo::detect {

namespace {

// Commands that run another script of the same manifest: only the name after
// them is kept, so "npm run build" does not read as a run of "npm".
constexpr std::array<std::string_view, 6> kRunWords = {"npm run", "yarn run", "pnpm run",
                                                       "run-s",   "run-p",    "npm-run-all"};

// The keys of a package.json whose values run something or pull code in, in
// the order their texts are kept.
constexpr std::array<std::string_view, 11> kNarrowedKeys = {
    "bin",  "gypfile", "binary", "dependencies", "devDependencies", "optionalDependencies", "peerDependencies",
    "bundledDependencies", "bundleDependencies", "overrides", "resolutions"};

constexpr std::array<std::string_view, 5> kRunTablesExact = {
    "project", "build-system", "project.scripts", "project.gui-scripts", "project.optional-dependencies"};
constexpr std::array<std::string_view, 9> kRunTablePrefixes = {
    "project.entry-points",   "tool.poetry.scripts", "tool.poetry.dependencies", "tool.poetry.dev-dependencies",
    "tool.poetry.group.",     "tool.poetry.source",  "tool.hatch.build",         "tool.setuptools.cmdclass",
    "tool.pdm.build"};

bool isBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Not baseName: a Windows "\" ends the folder part too.
std::string_view pathBase(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::optional<PackageJSON> readPackageJSON(std::string_view content) {
  if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.remove_prefix(3);
  PackageJSON pj;
  pj.text = std::make_unique<std::string>(utf8::Valid(content) ? std::string(content) : utf8::Sanitize(content));
  auto root = json::Raw::Read(*pj.text);
  if (!root || !root->isObject()) return std::nullopt;
  pj.root = *root;
  return pj;
}

std::vector<std::pair<std::string, json::Raw>> lastMembers(const json::Raw& obj) {
  auto all = obj.members();
  // Where each key's member stands in the answer, and which member of all
  // gives it (the last with the key): one look-up per member, so a manifest
  // of a million keys costs no more than a million look-ups.
  std::unordered_map<std::string_view, size_t> slotOf;
  slotOf.reserve(all.size());
  std::vector<size_t> from;
  from.reserve(all.size());
  TimeCheck time;
  for (size_t i = 0; i < all.size() && !time.up(); ++i) {
    auto [it, fresh] = slotOf.try_emplace(all[i].first, from.size());
    if (fresh) {
      from.push_back(i);
    } else {
      from[it->second] = i;
    }
  }
  slotOf.clear();  // its keys view all's, which are moved from below
  std::vector<std::pair<std::string, json::Raw>> out;
  out.reserve(from.size());
  for (size_t i : from) out.push_back(std::move(all[i]));
  return out;
}

std::vector<std::pair<std::string, std::string>> stringMembers(const json::Raw& obj) {
  std::vector<std::pair<std::string, std::string>> out;
  TimeCheck time;
  for (auto& [k, v] : lastMembers(obj)) {
    if (time.up()) break;
    if (v.isString()) out.emplace_back(std::move(k), v.str());
  }
  return out;
}

std::string replaceRunWords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool hit = false;
    for (auto w : kRunWords) {
      if (s.substr(i, w.size()) == w) {
        out.push_back(' ');
        i += w.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(s[i++]);
  }
  return out;
}

std::string packageJSONExec(std::string_view content) {
  auto pj = readPackageJSON(content);
  if (!pj) return std::string(content);
  const auto last = lastMembers(pj->root);
  auto value = [&](std::string_view key) -> const json::Raw* {
    for (const auto& m : last)
      if (m.first == key) return &m.second;
    return nullptr;
  };
  std::vector<std::string> pieces;
  if (const json::Raw* scripts = value("scripts")) {
    if (scripts->isObject()) {
      // Entry by entry: npm drops a script of another shape and runs the rest.
      auto entries = stringMembers(*scripts);
      std::sort(entries.begin(), entries.end());
      TimeCheck time;
      for (const auto& [name, command] : entries) {
        if (time.up()) break;
        pieces.push_back(replaceRunWords(command));
      }
    } else {
      pieces.emplace_back(scripts->text());
    }
  }
  for (auto key : kNarrowedKeys)
    if (const json::Raw* v = value(key)) pieces.emplace_back(v->text());
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out += pieces[i];
  }
  return out;
}

std::string pyprojectTable(std::string_view header) {
  size_t b = 0, e = header.size();
  auto strip = [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\r'; };
  while (b < e && strip(header[b])) ++b;
  while (e > b && strip(header[e - 1])) --e;
  std::string out;
  for (char c : header.substr(b, e - b)) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') continue;
    out.push_back(asciiLower(c));
  }
  return out;
}

bool pyprojectRuns(std::string_view table) {
  for (auto t : kRunTablesExact)
    if (table == t) return true;
  for (auto p : kRunTablePrefixes)
    if (table.substr(0, p.size()) == p) return true;
  return false;
}

std::string pyprojectExec(std::string_view content) {
  std::string out;
  bool open = false, first = true, kept = false;
  size_t pos = 0;
  TimeCheck time;
  while (pos <= content.size() && !time.up()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    const std::string_view line = content.substr(pos, nl - pos);
    const std::string_view trimmed = trimSpace(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      open = pyprojectRuns(pyprojectTable(trimmed));
    } else if (open) {
      if (!first) out.push_back('\n');
      out += line;
      first = false;
      if (!isBlankLine(line)) kept = true;
    }
    pos = nl + 1;
  }
  return kept ? out : std::string(content);
}

bool narrowsManifest(std::string_view path) {
  const std::string_view base = pathBase(path);
  return base == "package.json" || base == "pyproject.toml";
}

std::optional<std::string> manifestExecBytes(std::string_view path, std::string_view content) {
  const std::string_view base = pathBase(path);
  if (base == "package.json") return packageJSONExec(content);
  if (base == "pyproject.toml") return pyprojectExec(content);
  return std::nullopt;
}

}  // namespace ravo::detect
