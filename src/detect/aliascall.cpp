// Aliased fetching.
#include "detect/aliascall.h"

#include <memory>

#include "detect/assembled.h"
#include "detect/markerobf.h"
#include "detect/textgate.h"
#include "detect/threadre.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

struct AliasTables {
  std::unique_ptr<ThreadRe> re;
  int gate = -1;
};

StartupTable<AliasTables> g_alias;

const AliasTables& aliasTables() { return *g_alias; }

}  // namespace

const std::string& aliasCallPattern() {
  static const std::string pattern = [] {
    std::string p;
    for (auto& g : storedTable("assembledPatterns"))
      if (g.label == "aliascall")
        for (const auto& alt : g.items) p += (p.empty() ? "(?:" : "|(?:") + alt + ")";
    if (p.empty()) stopOnBrokenTable("the stored alias-call pattern is missing");
    return p;
  }();
  return pattern;
}

std::string aliasCallStandIn() {
  // A declaration head ("const f = fetch", "let c = axios.get"): its words
  // stand everywhere in scripts and in prose, the call after it is rarer.
  // A form without its head matches wherever the form does, as the tail of
  // a match is a match of the tail (every edge is read in the same text).
  static constexpr std::string_view kHead = R"(\b(?:const|let|var)\s+[A-Za-z_$][\w$]*\s*=\s*)";
  std::string out;
  bool cut = false;
  for (auto& g : storedTable("assembledPatterns"))
    if (g.label == "aliascall")
      for (std::string_view alt : g.items) {
        if (alt.size() > kHead.size() && alt.substr(0, kHead.size()) == kHead &&
            std::string_view("*+?{").find(alt[kHead.size()]) == std::string_view::npos) {
          alt.remove_prefix(kHead.size());
          cut = true;
        }
        out += out.empty() ? "(?:" : "|(?:";
        out += alt;
        out += ')';
      }
  return cut ? out : std::string();
}

void StartupAliasCallPattern() {
  AliasTables a;
  a.re = std::make_unique<ThreadRe>(aliasCallPattern());
  a.gate = ChainGateIndex(GateGroup::AliasCall, aliasCallPattern());
  g_alias.set(std::move(a));
  noteStartupBuilt(0, 1, 0);
}

std::vector<std::string> aliasCaps(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return {};
  const AliasTables& t = aliasTables();
  if (!TextGateScope(text).May(t.gate)) return {};
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), t.re->get())) return {};
  return {"fetch"};
}

}  // namespace ravo::detect
