// Dependency sources of a package.json.
#include "detect/depsource.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <set>

#include "detect/manifest.h"
#include "detect/markerobf.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

// Read in this order; "devDependencies" and "peerDependencies" are never
// installed from the published package, so they are not read.
constexpr std::array<std::string_view, 6> kDepSections = {"dependencies",       "optionalDependencies",
                                                          "bundledDependencies", "bundleDependencies",
                                                          "overrides",          "resolutions"};

// An override may hold a nested object of further overrides; past this depth
// they are not read (npm's own trees are a few levels deep).
constexpr int kMaxOverrideDepth = 256;

// Built by the start-up step and read-only afterwards.
StartupTable<std::unique_ptr<re2::RE2>> g_depSourceRe;

const re2::RE2& depSourceRe() { return **g_depSourceRe; }

std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

struct Collector {
  std::set<std::string> seen;
  std::vector<std::string> out;
  void add(std::string_view name, std::string_view spec) {
    const std::string_view trimmed = trimSpace(spec);
    if (!isDepSource(trimmed)) return;
    std::string dest = std::string(name) + "@" + redactSpec(trimmed);
    if (seen.insert(dest).second) out.push_back(std::move(dest));
  }
};

// An override section: strings are specs; an object overrides a package
// ("." its own spec) and the packages below it.
void readOverrides(Collector& c, const json::Raw& obj, std::string_view parent, int depth) {
  for (auto& [name, v] : lastMembers(obj)) {
    if (v.isString()) {
      c.add(name == "." && !parent.empty() ? parent : name, v.str());
    } else if (v.isObject() && depth < kMaxOverrideDepth) {
      readOverrides(c, v, name, depth + 1);
    }
  }
}

}  // namespace

// A git host, a git or web address, or a git host's short form (owner/name
// and a "#" ref). A local folder or file (file:, link:, portal:, workspace:,
// or a path such as ../x#y) is no source: nothing is fetched for it, and it
// names no place to reach.
void StartupDepSourcePattern() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(
      R"(^(?:(?:github|gitlab|bitbucket|gist):|(?:git|git\+ssh|git\+https?|ssh)://|(?:https?)://|[\w-][\w.-]*/[\w.-]+#))",
      o);
  if (!re->ok()) stopOnBrokenTable("the dependency-source pattern does not compile: " + re->error());
  g_depSourceRe.set(std::move(re));
  noteStartupBuilt(1, 0, 0);
}

bool isDepSource(std::string_view spec) { return RE2::PartialMatch(spec, depSourceRe()); }

std::string redactSpec(std::string_view spec) {
  std::string s(spec);
  const size_t scheme = s.find("://");
  if (scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t end = s.find_first_of("/?#", host);
    const size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= host) s.erase(host, at + 1 - host);
  }
  // Every query goes, including one written after a '#': npm reads the text
  // after '#' as more of the dependency's source, so a token there is as live
  // as one before it.
  for (size_t q = s.find('?'); q != std::string::npos; q = s.find('?', q)) {
    const size_t frag = s.find('#', q);
    s.erase(q, frag == std::string::npos ? std::string::npos : frag - q);
  }
  return s;
}

std::vector<std::string> depSources(std::string_view path, std::string_view content) {
  if (pathBase(path) != "package.json" || content.empty()) return {};
  auto pj = readPackageJSON(content);
  if (!pj) return {};
  Collector c;
  const auto top = lastMembers(pj->root);
  for (auto section : kDepSections) {
    for (const auto& [key, v] : top) {
      if (key != section) continue;
      if (section == "overrides") {
        readOverrides(c, v, "", 0);
      } else {
        for (const auto& [name, spec] : stringMembers(v)) c.add(name, spec);
      }
    }
  }
  return std::move(c.out);
}

}  // namespace ravo::detect
