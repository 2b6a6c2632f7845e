// The text rules over a list of files (one path a line on standard input):
//   check_textchain hits     lists, per rule, the files it adds something to
//                            (powers the capability scan did not find, hosts
//                            it did not name; assembled hosts only when the
//                            powers reach, as in the chain), with what it
//                            adds, then per rule the files and the rate per
//                            10,000 text files;
//   check_textchain compare  runs every producer of the chain, and the whole
//                            chain, twice per file: the fast way (the literal
//                            gate, hand-written matchers) and the plain way
//                            (every pattern over the whole text), and lists
//                            every file where an answer differs; exits 1
//                            when any does. The rules that look at a file's
//                            kind see the path as given.
// Only text files of 1 byte to 8 MiB are read, as the analysis reads them.
// Used by scripts/check-source-rules.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/buildrun.h"
#include "detect/capscan.h"
#include "detect/deobfuscate.h"
#include "detect/gaps_rules.h"
#include "detect/hexname.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"

namespace {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::analysis;

// The answers of every rule of the chain for one text.
using Answers = std::map<std::string, std::vector<std::string>>;

Answers runRules(const std::string& path, std::string_view text) {
  Answers a;
  a["hiddenURLHosts"] = hiddenURLHosts(text);
  a["psFoldedCaps"] = psFoldedCaps(path, text);
  const auto view = newAsmView(text);
  a["splitCallCapsIn"] = splitCallCapsIn(text, view);
  a["aliasCaps"] = aliasCaps(text);
  a["hexNameCaps"] = hexNameCaps(text);
  a["unescapedCaps"] = unescapedCaps(text);
  // Before the reach gate of the chain: every host it could add.
  a["assembledHostsIn"] = assembledHostsIn(view);
  return a;
}

// Every producer of the chain, and the chain itself (the entry's powers,
// destinations and minified flag), for the comparison.
Answers allProducers(const std::string& path, const std::string& text) {
  Answers a = runRules(path, text);
  a["maxLineLen"] = {std::to_string(maxLineLen(text)), hasLineLongerThan(text, kMinifiedLine) ? "minified" : ""};
  a["buildRunCaps"] = buildRunCaps(path, text);
  a["gapCaps"] = gapCaps(path, text);
  Entry e;
  runTextRules(e, path, text, std::nullopt);
  auto& chain = a["chain"];
  chain = e.Caps;
  chain.push_back("|");
  chain.insert(chain.end(), e.Dests.begin(), e.Dests.end());
  chain.push_back(e.Minified ? "minified" : "");
  return a;
}

// What each rule adds to an entry beyond the capability scanner: powers the
// scanner did not find, hosts it did not name; the assembled hosts only when
// the powers gathered reach, as in the chain.
Answers addedByRules(const std::string& path, std::string_view text) {
  CapScanner sc;
  sc.WriteLast(text);
  const std::vector<std::string> base = sc.caps();
  Answers a = runRules(path, text);
  std::vector<std::string> powers = base;
  for (auto& [rule, got] : a) {
    if (rule == "hiddenURLHosts" || rule == "assembledHostsIn") {
      std::vector<std::string> keep;
      for (auto& h : got)
        if (!sc.hosts.count(h)) keep.push_back(h);
      got = keep;
      if (rule == "hiddenURLHosts" && !got.empty()) powers.push_back("hidden-url");
      continue;
    }
    std::vector<std::string> keep;
    for (auto& p : got)
      if (std::find(base.begin(), base.end(), p) == base.end()) keep.push_back(p);
    got = keep;
    powers.insert(powers.end(), got.begin(), got.end());
  }
  if (!reachesForAssembly(powers)) a["assembledHostsIn"].clear();
  return a;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

bool readText(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  if (out->empty() || out->size() > static_cast<size_t>(kWholeFileLimit)) return false;
  return IsText(std::string_view(*out).substr(0, kHeadSize));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "hits" && mode != "compare") {
    std::fprintf(stderr, "usage: check_textchain hits|compare < paths\n");
    return 2;
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) paths.push_back(line);

  std::mutex mu;
  std::map<std::string, int64_t> fired;
  std::atomic<int64_t> texts{0}, mismatches{0};
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string text;
    for (size_t i; (i = next++) < paths.size();) {
      if (!readText(paths[i], &text)) continue;
      ++texts;
      textrules_testing::SetPlain(false);
      const Answers fast = mode == "hits" ? addedByRules(paths[i], text) : allProducers(paths[i], text);
      if (mode == "compare") {
        textrules_testing::SetPlain(true);
        const Answers plain = allProducers(paths[i], text);
        textrules_testing::SetPlain(false);
        for (const auto& [rule, got] : fast)
          if (plain.at(rule) != got) {
            ++mismatches;
            std::lock_guard lock(mu);
            std::printf("MISMATCH %s %s fast=[%s] plain=[%s]\n", rule.c_str(), paths[i].c_str(), join(got).c_str(),
                        join(plain.at(rule)).c_str());
          }
        continue;
      }
      std::lock_guard lock(mu);
      for (const auto& [rule, got] : fast) {
        if (got.empty()) continue;
        ++fired[rule];
        std::printf("%s\t%s\t%s\n", rule.c_str(), paths[i].c_str(), join(got).c_str());
      }
    }
  };
  std::vector<std::thread> pool;
  const unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned k = 0; k < n; ++k) pool.emplace_back(work);
  for (auto& t : pool) t.join();

  if (mode == "compare") {
    std::printf("%lld text files compared, %lld differences\n", static_cast<long long>(texts.load()),
                static_cast<long long>(mismatches.load()));
    return mismatches > 0 ? 1 : 0;
  }
  std::printf("# %lld text files\n", static_cast<long long>(texts.load()));
  for (const char* rule : {"hiddenURLHosts", "psFoldedCaps", "splitCallCapsIn", "aliasCaps", "hexNameCaps",
                           "unescapedCaps", "assembledHostsIn"}) {
    const int64_t f = fired[rule];
    std::printf("# %-18s %6lld files  %.2f per 10,000\n", rule, static_cast<long long>(f),
                texts ? 1e4 * static_cast<double>(f) / static_cast<double>(texts.load()) : 0.0);
  }
  return 0;
}
