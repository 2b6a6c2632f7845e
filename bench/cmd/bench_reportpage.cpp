// Times the HTML report page of large comparisons, built and written whole
// as `--report` writes it: 100,000 changed files of which 1,000 are loud (the
// lists keep their 500-item cap), 100,000 loud files (the table has no cap),
// and an empty comparison. The counter MB_page is the page's size.
//
//   bench_reportpage [benchmark flags]
//
// The tree lies under a root that does not exist, so the owner lookups each
// row makes find nothing on disk. The page goes to a temporary folder, or,
// when RAVO_BENCH_PAGE_DIR names a folder, stays there as empty.html,
// loud-1000.html and loud-100000.html (scripts/bench-report-page opens them).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "cmd/decide/decide.h"
#include "cmd/report/reportpage.h"

namespace {

using ravo::cmd::Decision;
using ravo::inv::Entry;
using ravo::inv::Inventory;

constexpr int64_t kChanged = 100000;

// kChanged changed files, the first `loud` of them gaining exec and fetch.
const Decision& decision(int64_t loud) {
  static std::map<int64_t, Decision> made;
  auto it = made.find(loud);
  if (it != made.end()) return it->second;
  Inventory cur, prev;
  cur.Root = prev.Root = "/nonexistent-bench-root";
  for (int64_t i = 0; i < kChanged; ++i) {
    Entry e;
    e.Path = fmt::format("src/module-{:03d}/a-rather-long-file-name-to-look-like-a-real-tree-{:06d}.js", i / 1000, i);
    e.SHA256 = fmt::format("{:064x}", i);
    e.Size = 1000 + i;
    e.Text = true;
    prev.Entries.push_back(e);
    e.SHA256 = fmt::format("{:064x}", i + kChanged);
    if (i < loud) {
      e.Caps = {"exec", "fetch"};
      e.Dests = {fmt::format("host{}.example", i % 5000)};
    }
    cur.Entries.push_back(std::move(e));
  }
  return made.emplace(loud, ravo::cmd::decide(cur, prev)).first->second;
}

void BM_ReportPage(benchmark::State& state) {
  const int64_t loud = state.range(0);
  const Decision empty;
  const Decision& d = loud < 0 ? empty : decision(loud);
  char tmpl[] = "/tmp/ravo-bench-page-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string page = dir + "/page.html";
  for (auto _ : state) {
    auto st = ravo::cmd::writeReportHTML(page, d, "/srv/app", "app", ravo::Time::NowLocal(), "0123456789abcdef",
                                         "0.2.0");
    if (!st) state.SkipWithError(st.error().what().c_str());
  }
  struct stat sb {};
  ::stat(page.c_str(), &sb);
  state.counters["rows"] = static_cast<double>(d.LookHere.size() + d.GoneLoud.size());
  state.counters["MB_page"] = static_cast<double>(sb.st_size) / 1e6;
  if (const char* keep = std::getenv("RAVO_BENCH_PAGE_DIR")) {
    const std::string name = loud < 0 ? "empty" : fmt::format("loud-{}", loud);
    std::filesystem::copy_file(page, std::string(keep) + "/" + name + ".html",
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove_all(dir);
}
// -1: the empty comparison.
BENCHMARK(BM_ReportPage)->Arg(-1)->Arg(1000)->Arg(kChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
