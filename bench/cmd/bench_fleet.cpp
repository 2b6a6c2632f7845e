// Times the manager's view of a large fleet: 10,000 machine logs, each an
// enrolment and three runs with two gained findings, signed with fixed-seed
// keys. Read (verify every line), bands, and the terminal view written to
// /dev/null, each alone and all three together as `ravo fleet F` runs them.
//
//   bench_fleet [benchmark flags]
//
// Ed25519 verification is the floor of a read: after the benchmarks the
// program measures OpenSSL's own verify rate over the same lines on one
// thread, multiplies it by the threads the reader uses, and prints the
// reader's rate of verified lines beside it with their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cmd/console/ui.h"
#include "cmd/fleet/views.h"
#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/read.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "util/hash.h"
#include "util/parallel.h"

namespace {

using namespace ravo;

constexpr int kMachines = 10000;
constexpr int kRuns = 3;
constexpr int64_t kHourNs = 3600LL * 1000000000LL;

struct Folder {
  std::string receipts;
  Time at;
  int64_t lines = 0;
  // Every line's key and signed bytes, for the reference verify rate.
  std::vector<std::string> keys, messages, sigs;
};

const Folder& folder() {
  static Folder f = [] {
    Folder out;
    char tmpl[] = "/tmp/ravo-bench-fleet-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    out.receipts = tmpl;
    const Time start = *ParseRFC3339("2026-03-01T00:00:00Z");
    out.at = Time::FromUnixNanos(start.UnixNanos() + 10 * kHourNs);
    fleet::Team team = *fleet::TeamFromSeed(std::string(32, '\x01'), "Bench", start);
    if (!fleet::PublishTeam(out.receipts, team)) std::abort();
    std::vector<std::vector<std::string>> keys(kMachines), msgs(kMachines), sigs(kMachines);
    ForRanges(kMachines, 64, [&](size_t, size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const std::string seed = Sha256Hex(fmt::format("bench machine {}", i)).substr(0, 32);
        fleet::KeyPair kp = *fleet::KeyFromSeed(seed);
        fleet::Endpoint ep;
        ep.team = team.id;
        ep.id = fmt::format("m{:05d}", i);
        ep.name = fmt::format("host-{:05d}", i);
        ep.pub = fleet::B64Std(kp.pub);
        ep.priv = fleet::B64Std(kp.priv);
        ep.dest = out.receipts;
        ep.every = fleet::Duration{24 * kHourNs};
        fleet::Line l;
        l.kind = "enroll";
        l.name = ep.name;
        l.when = start;
        l.key = ep.pub;
        l.join = "a1b2c3d4e5f6:proof";
        l.every = ep.every;
        auto note = [&](const fleet::Line& x) {
          keys[i].push_back(kp.pub);
          msgs[i].push_back(x.signable());
          sigs[i].push_back(*fleet::UnB64Std(x.sig));
        };
        if (!fleet::appendSigned(ep, l)) std::abort();
        note(l);
        for (int r = 0; r < kRuns; ++r) {
          fleet::Line run;
          run.kind = "run";
          run.when = Time::FromUnixNanos(start.UnixNanos() + (r + 1) * kHourNs);
          fleet::RunBody body;
          body.coverage = fleet::ScanCoverage{"", true, 0, 0, 0};
          body.watched = "/srv/app";
          body.verdict = "gained";
          body.files = 1200;
          body.tool = "0123456789abcdef";
          for (int k = 0; k < 2; ++k) {
            fleet::Finding f;
            f.path = fmt::format("/srv/app/bin/tool-{}-{}", i % 50, k);
            f.sha256 = Sha256Hex(f.path);
            f.powers = std::vector<std::string>{"exec", "fetch"};
            body.gained.push_back(f);
          }
          body.exit = 1;
          run.run = body;
          if (!fleet::appendSigned(ep, run)) std::abort();
          note(run);
        }
      }
    });
    for (int i = 0; i < kMachines; ++i)
      for (size_t k = 0; k < keys[i].size(); ++k) {
        out.keys.push_back(keys[i][k]);
        out.messages.push_back(msgs[i][k]);
        out.sigs.push_back(sigs[i][k]);
      }
    out.lines = static_cast<int64_t>(out.keys.size());
    return out;
  }();
  return f;
}

// Standard output to /dev/null while alive.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_Read(benchmark::State& state) {
  const Folder& f = folder();
  for (auto _ : state) {
    auto read = fleet::Read(f.receipts, std::nullopt, f.at);
    if (!read || read->Machines.size() != kMachines) state.SkipWithError("the fleet did not read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(f.lines), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bands(benchmark::State& state) {
  const Folder& f = folder();
  auto read = fleet::Read(f.receipts, std::nullopt, f.at);
  for (auto _ : state) benchmark::DoNotOptimize(fleet::bands(*read));
}

void BM_ReadBandsView(benchmark::State& state) {
  const Folder& f = folder();
  cmd::testing::SetColour(false);
  for (auto _ : state) {
    Quiet q;
    if (!cmd::fleetSignedAt(f.receipts, "", "", state.range(0) != 0, f.at)) state.SkipWithError("the view failed");
  }
}

BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Bands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBandsView)->Arg(0)->Arg(1)->ArgName("all")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of this thread, and of the whole process (every thread).
double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double processCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)folder();
  benchmark::RunSpecifiedBenchmarks();

  // The floor: OpenSSL verifying the same lines on one thread.
  const Folder& f = folder();
  const size_t n = std::min<size_t>(f.keys.size(), 20000);
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = threadCPU();
  size_t good = 0;
  for (size_t i = 0; i < n; ++i) good += fleet::Verify(f.keys[i], f.messages[i], f.sigs[i]) ? 1 : 0;
  const double oneThread = static_cast<double>(n) / seconds(std::chrono::steady_clock::now() - t0);
  const double perCPU = static_cast<double>(n) / (threadCPU() - c0);
  // OpenSSL at its strongest: each machine's key parsed once, a context per
  // line (Ed25519 takes no reuse of one across messages).
  const double c1 = threadCPU();
  size_t goodRaw = 0;
  for (size_t i = 0; i < n;) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(f.keys[i].data()), 32);
    const size_t end = std::min(n, i + 1 + kRuns);
    for (; i < end; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
          EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.sigs[i].data()), f.sigs[i].size(),
                           reinterpret_cast<const unsigned char*>(f.messages[i].data()), f.messages[i].size()) == 1)
        ++goodRaw;
      EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(k);
  }
  const double rawPerCPU = static_cast<double>(n) / (threadCPU() - c1);
  if (goodRaw != n) std::fprintf(stderr, "bench_fleet: %zu of %zu raw signatures failed\n", n - goodRaw, n);
  if (good != n) std::fprintf(stderr, "bench_fleet: %zu of %zu reference signatures failed\n", n - good, n);

  const int threads = Processors();
  double best = 1e9, bestCPU = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto s = std::chrono::steady_clock::now();
    const double c = processCPU();
    auto read = fleet::Read(f.receipts, std::nullopt, f.at);
    best = std::min(best, seconds(std::chrono::steady_clock::now() - s));
    bestCPU = std::min(bestCPU, processCPU() - c);
  }
  double whole = 1e9;
  cmd::testing::SetColour(false);
  for (int i = 0; i < 3; ++i) {
    auto s = std::chrono::steady_clock::now();
    {
      Quiet q;
      (void)cmd::fleetSignedAt(f.receipts, "", "", false, f.at);
    }
    whole = std::min(whole, seconds(std::chrono::steady_clock::now() - s));
  }
  const double reader = static_cast<double>(f.lines) / best;
  std::printf("\n%d machine logs, %lld signed lines, %d threads\n", kMachines, static_cast<long long>(f.lines), threads);
  std::printf("OpenSSL Ed25519 verify: %.0f/s on one thread, x%d = %.0f/s\n", oneThread, threads, oneThread * threads);
  std::printf("Read: %.3f s, %.0f lines/s = %.2f of OpenSSL x threads\n", best, reader, reader / (oneThread * threads));
  // On a busy machine wall times say more about the others; CPU seconds
  // compare the reader's work per line with OpenSSL's alone.
  std::printf("per CPU second: OpenSSL %.0f verifies (%.0f with each key parsed once), Read %.0f lines = %.2f (%.2f)\n",
              perCPU, rawPerCPU, static_cast<double>(f.lines) / bestCPU, static_cast<double>(f.lines) / bestCPU / perCPU,
              static_cast<double>(f.lines) / bestCPU / rawPerCPU);
  std::printf("Read + bands + terminal view to /dev/null: %.3f s wall\n", whole);
  std::error_code ec;
  std::filesystem::remove_all(f.receipts, ec);
  return 0;
}
