// How fast the x86 length decoder walks real code. bench_x86 [ELF...]
// [benchmark flags] loads the .text section of each x86-64 ELF file (by
// default libc and libLLVM) into memory and walks it one instruction at a
// time as the call-site counters do: a window of up to 16 bytes, on to the
// next instruction, or one byte on when the decode fails. Bytes per second
// is the figure (goal: 1 GB/s per core): X86Walk, the walk the counters use,
// with and without its block lengths, and decodeX86 called once per step. Beside it, for scale, the same walk
// through the plain decoder alone (no fast path), and a walk that only adds
// one table lookup per byte it lands on: the floor a chain of dependent loads
// sets on the machine it runs on.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "detect/disasm.h"
#include "detect/lookups.h"
#include "util/file.h"
#include "util/readerat.h"

namespace {

uint64_t le(std::string_view b, size_t off, size_t n) {
  if (off > b.size() || b.size() - off < n) return 0;
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

// The bytes of the section named name in a little-endian ELF64 file; empty
// when there is none.
std::string sectionOf(const std::string& file, std::string_view name) {
  if (file.size() < 64 || file.compare(0, 4, "\x7F" "ELF") != 0 || file[4] != 2 || file[5] != 1) return {};
  const uint64_t shoff = le(file, 0x28, 8);
  const uint64_t shentsize = le(file, 0x3A, 2);
  const uint64_t shnum = le(file, 0x3C, 2);
  const uint64_t shstrndx = le(file, 0x3E, 2);
  if (shentsize < 64 || shstrndx >= shnum || shoff > file.size() || (file.size() - shoff) / shentsize < shnum)
    return {};
  auto sh = [&](uint64_t i, size_t field, size_t n) { return le(file, shoff + i * shentsize + field, n); };
  const uint64_t strOff = sh(shstrndx, 0x18, 8);
  const uint64_t strSize = sh(shstrndx, 0x20, 8);
  if (strOff > file.size() || file.size() - strOff < strSize) return {};
  const std::string_view strtab = std::string_view(file).substr(strOff, strSize);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t nameAt = sh(i, 0, 4);
    if (nameAt >= strtab.size()) continue;
    const std::string_view n = strtab.substr(nameAt, strtab.find('\0', nameAt) - nameAt);
    if (n != name) continue;
    const uint64_t off = sh(i, 0x18, 8);
    const uint64_t size = sh(i, 0x20, 8);
    if (off > file.size() || file.size() - off < size) return {};
    return file.substr(off, size);
  }
  return {};
}

using Decoder = bool (*)(std::string_view, uint64_t, ravo::detect::x86Inst*);

// Walks code, returning the number of instructions decoded.
size_t walk(std::string_view code, Decoder decode) {
  size_t count = 0;
  ravo::detect::x86Inst in;
  for (size_t pos = 0; pos < code.size();) {
    const std::string_view w = code.substr(pos, 16);
    if (decode(w, pos, &in)) {
      pos += static_cast<size_t>(in.len);
      ++count;
    } else {
      pos += 1;
    }
  }
  return count;
}

void BM_Walk(benchmark::State& state, const std::string* code, Decoder decode) {
  size_t insts = 0;
  for (auto _ : state) {
    insts = walk(*code, decode);
    benchmark::DoNotOptimize(insts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code->size()));
  state.counters["insts"] = static_cast<double>(insts);
  state.counters["bytes/inst"] = static_cast<double>(code->size()) / static_cast<double>(insts ? insts : 1);
}

// The walk the call-site counters use: X86Walk, with its block lengths where
// the processor has them. Counts calls so that the records are read.
void BM_X86Walk(benchmark::State& state, const std::string* code, bool blocks) {
  ravo::detect::testing::UseX86Blocks(blocks);
  size_t insts = 0, calls = 0;
  for (auto _ : state) {
    insts = calls = 0;
    ravo::detect::X86Walk walk(*code, 0, 0, code->size());
    walk.ForEach([&](const ravo::detect::X86Step& s) {
      ++insts;
      if (s.opMap == 0 && s.op == 0xE8) calls += s.Imm() != 0;
    });
    benchmark::DoNotOptimize(insts);
    benchmark::DoNotOptimize(calls);
  }
  ravo::detect::testing::UseX86Blocks(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code->size()));
  state.counters["insts"] = static_cast<double>(insts);
  state.counters["calls"] = static_cast<double>(calls);
}

// One dependent table lookup per step: the length of a ModRM byte's form.
void BM_OneLookupWalk(benchmark::State& state, const std::string* code) {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) t[m] = static_cast<uint8_t>(1 + (m >> 6 == 1) + 4 * (m >> 6 == 2));
    return t;
  }();
  size_t steps = 0;
  for (auto _ : state) {
    steps = 0;
    for (size_t pos = 0; pos < code->size(); ++steps) pos += table[static_cast<uint8_t>((*code)[pos])];
    benchmark::DoNotOptimize(steps);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code->size()));
  state.counters["steps"] = static_cast<double>(steps);
}

// What a first look asks of an executable it holds in memory: the readers,
// the call-site counts and the run-time lookups, from one parse.
void BM_ReadExecutable(benchmark::State& state, const std::string* file) {
  size_t powers = 0;
  for (auto _ : state) {
    const ravo::detect::ExecFacts x = ravo::detect::ReadExecutable(ravo::BytesAt(*file), static_cast<int64_t>(file->size()));
    powers = x.calls.called.powers.size();
    benchmark::DoNotOptimize(powers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file->size()));
  state.counters["called"] = static_cast<double>(powers);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {}, 0, "bench_x86 [ELF...] [benchmark flags]", &args)) return 2;
  if (args.words.empty())
    args.words = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1"};
  static std::vector<std::string> codes, files;
  codes.reserve(args.words.size());
  files.reserve(args.words.size());
  for (const auto& path : args.words) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);  // a library is often named through a link
    auto file = ravo::ReadFileNoFollow(ec ? path : real.string(), int64_t{1} << 30);
    std::string text = file ? sectionOf(*file, ".text") : std::string();
    if (text.empty()) {
      std::fprintf(stderr, "bench_x86: no .text section in %s\n", path.c_str());
      continue;
    }
    codes.push_back(std::move(text));
    files.push_back(std::move(*file));
    const std::string* code = &codes.back();
    benchmark::RegisterBenchmark(("X86Walk/" + path).c_str(), BM_X86Walk, code, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("X86Walk-no-blocks/" + path).c_str(), BM_X86Walk, code, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decodeX86/" + path).c_str(), BM_Walk, code, &ravo::detect::decodeX86)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("plain/" + path).c_str(), BM_Walk, code, &ravo::detect::testing::DecodeX86Plain)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("one-lookup/" + path).c_str(), BM_OneLookupWalk, code)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("ReadExecutable/" + path).c_str(), BM_ReadExecutable, &files.back())
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
