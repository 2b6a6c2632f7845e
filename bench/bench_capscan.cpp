// Throughput of the capability scanner alone, one core, on files held in
// memory: bench_capscan DIR... [--markers-only] [benchmark flags]. Each file is scanned by a
// fresh scanner in one write, as the per-file analysis writes a file it holds
// in memory, and counted (as a text of at most 2 MiB is). --markers-only
// leaves out the detectors, hosts and hidden-character figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inv/detect/capscan.h"
#include "util/file.h"

namespace {

constexpr int64_t kMaxLoad = int64_t{768} << 20;  // bytes kept in memory per set

std::vector<std::string> load(const std::string& dir) {
  std::vector<std::string> out;
  int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto r = ravo::ReadFileNoFollow(it->path().string(), 64 << 20);
    if (!r) continue;
    total += static_cast<int64_t>(r->size());
    out.push_back(std::move(*r));
    if (total >= kMaxLoad) break;
  }
  return out;
}

void scanAll(benchmark::State& state, const std::vector<std::string>& files) {
  int64_t bytes = 0;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      ravo::inv::CapScanner s;
      s.WriteLast(f);
      found += s.caps().size();
      benchmark::DoNotOptimize(s.counts());
      bytes += static_cast<int64_t>(f.size());
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["powers"] = static_cast<double>(found);
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> dirs;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markers-only") == 0) {
      ravo::inv::capscan_testing::SetMarkersOnly(true);
    } else if (argv[i][0] != '-') {
      dirs.push_back(argv[i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dirs.empty()) {
    std::fprintf(stderr, "usage: bench_capscan DIR... [--markers-only] [benchmark flags]\n");
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  std::vector<std::vector<std::string>> sets;
  sets.reserve(dirs.size());
  for (const auto& d : dirs) sets.push_back(load(d));
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto* files = &sets[i];
    benchmark::RegisterBenchmark(("Scan " + dirs[i]).c_str(),
                                 [files](benchmark::State& s) { scanAll(s, *files); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
