#include "cmd/pipeline.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmd/dispatch.h"
#include "cmd/flags.h"
#include "cmd/owner.h"
#include "cmd/ui.h"
#include "inv/inventory.h"
#include "inv/walk.h"

namespace ravo::cmd {

Status record(std::vector<std::string> args) {
  std::string step, dir, outPath;
  bool unpack = false;
  StringList exclude;
  FlagSet fs("record");
  fs.String("step", &step, "", "name of the lifecycle step, for example source");
  fs.String("dir", &dir, "", "directory or file to walk");
  fs.String("out", &outPath, "-", "where to write the inventory, - for stdout");
  fs.Bool("unpack", &unpack, false, "hash the members of zip and tar archives too");
  fs.List("exclude", &exclude, "skip paths containing this fragment, repeatable");
  fs.Parse(args);
  if (step.empty() || dir.empty()) return Error("record needs --step and --dir");
  inv::Options opts;
  opts.Exclude = exclude.values;
  opts.Unpack = unpack;
  opts.Budget = walkBudget();
  auto walked = inv::Walk(step, dir, opts);
  if (!walked) return walked.error();
  if (walked->Entries.empty()) return Error(dir + " holds no files, check the path");
  if (auto st = walked->Write(outPath); !st) return st.error();
  if (outPath != "-") {
    std::fflush(stdout);
    std::fprintf(stderr, "recorded %zu files from %s\n", walked->Entries.size(), screenSafe(walked->Root).c_str());
  }
  return Ok();
}

Status check(std::vector<std::string> args) {
  (void)args;
  return Error("check is not built yet");
}

std::string sharedPrefix(const std::string& a, const std::string& b) {
  size_t i = 0, lastEnd = 0;
  // Walk both component by component.
  std::string out;
  size_t ia = 0, ib = 0;
  bool first = true;
  while (ia <= a.size() && ib <= b.size()) {
    size_t ea = a.find('/', ia), eb = b.find('/', ib);
    if (ea == std::string::npos) ea = a.size();
    if (eb == std::string::npos) eb = b.size();
    if (a.compare(ia, ea - ia, b, ib, eb - ib) != 0) break;
    if (!first) out += "/";
    out.append(a, ia, ea - ia);
    first = false;
    ia = ea + 1;
    ib = eb + 1;
  }
  (void)i;
  (void)lastEnd;
  return out;
}

}  // namespace ravo::cmd
