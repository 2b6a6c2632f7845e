// Our stream decoders beside the reference libraries on the same buffers in
// memory, one thread: bench_decoders FILE... [benchmark flags]. Each file is
// decoded by the decoder its name ends with (".zst", ".lz4", ".xz", ".lzma",
// ".Z", and ".szlzma" or ".szlzma2" for the 7z reader's coders: an 8-byte
// declared size, the coder's 5 property bytes, then its data), once with ours read out through its stream as the unpack step reads
// it and once with the library's one-call decoder into a buffer of the right
// size (.Z has no library: the script times uncompress beside it). Counters
// give the decoded bytes per second.
//   bench_decoders --rss FILE   decodes FILE once with ours, streamed from the
//                               file in 32 KiB reads, so the process's peak
//                               RSS shows what the decoder holds
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_args.h"
#include "containers/sevenzip.h"
#include "formats/compressz.h"
#include "formats/lz4.h"
#include "formats/lzma.h"
#include "formats/stream.h"
#include "formats/xz.h"
#include "formats/zstd.h"
#include "util/file.h"

namespace {

using Decoder = std::function<ravo::Result<ravo::formats::StreamPtr>(ravo::formats::Stream&)>;
// The library's decoder: src into dst (sized to the output); the bytes made,
// or 0 on failure.
using Peer = std::function<size_t(const std::string& src, std::vector<char>& dst)>;

// One row of the table that formats() builds. ext is compared with the end of the file name. peer
// may be null, and then the file gets no check against a library and no second benchmark. peerName
// names that benchmark and appears in the mismatch message.
struct Format {
  std::string ext;
  Decoder ours;
  std::string peerName;
  Peer peer;
};

size_t zstdPeer(const std::string& src, std::vector<char>& dst) {
  const size_t n = ZSTD_decompress(dst.data(), dst.size(), src.data(), src.size());
  return ZSTD_isError(n) ? 0 : n;
}

// LZ4F_decompress takes the room left in srcLen and dstLen and overwrites both with what it
// consumed and produced, so they are set afresh on each pass and then added to the running
// positions.
size_t lz4Peer(const std::string& src, std::vector<char>& dst) {
  LZ4F_dctx* d = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) return 0;
  size_t in = 0, out = 0;
  for (;;) {
    size_t srcLen = src.size() - in, dstLen = dst.size() - out;
    const size_t hint = LZ4F_decompress(d, dst.data() + out, &dstLen, src.data() + in, &srcLen, nullptr);
    if (LZ4F_isError(hint)) {
      // Leaves the loop instead of returning, so that the context is freed on this path too; the
      // zero tells the caller of the failure.
      out = 0;
      break;
    }
    in += srcLen;
    out += dstLen;
    // The second test ends the loop when a call moves neither position, as when dst is full but
    // input remains; without it the loop would spin forever.
    if (in == src.size() || (srcLen == 0 && dstLen == 0)) break;
  }
  LZ4F_freeDecompressionContext(d);
  return out;
}

size_t xzPeer(const std::string& src, std::vector<char>& dst) {
  uint64_t memlimit = UINT64_MAX;
  size_t in = 0, out = 0;
  const lzma_ret rc = lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(src.data()),
                                                &in, src.size(), reinterpret_cast<uint8_t*>(dst.data()), &out,
                                                dst.size());
  // This one-call decoder reports a complete stream as LZMA_OK, unlike lzma_code in the functions
  // below, which reports the end as LZMA_STREAM_END.
  return rc == LZMA_OK ? out : 0;
}

size_t lzmaAlonePeer(const std::string& src, std::vector<char>& dst) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return 0;
  strm.next_in = reinterpret_cast<const uint8_t*>(src.data());
  strm.avail_in = src.size();
  strm.next_out = reinterpret_cast<uint8_t*>(dst.data());
  strm.avail_out = dst.size();
  const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
  const size_t out = dst.size() - strm.avail_out;
  lzma_end(&strm);
  return rc == LZMA_STREAM_END ? out : 0;
}

// The 7z coder files: size, properties, data.
constexpr size_t kSzHead = 13;

// Reads the declared size, little-endian, from the top byte down: 00 01 followed by six zero bytes
// gives 1 after i = 1 and 256 after i = 0. The cast keeps a byte of 0x80 or more from being
// sign-extended over the higher bits where char is signed.
uint64_t szSize(const char* h) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(h[i]);
  return v;
}

// Takes the 13 header bytes off the stream first, so the coder starts at its data. LZMA2 has a
// single property byte, so only the first of the five is passed on for it.
ravo::Result<ravo::formats::StreamPtr> szOurs(ravo::formats::Stream& in, bool two) {
  char h[kSzHead];
  auto r = ravo::formats::ReadFull(in, h, sizeof h);
  if (!r) return r.error();
  if (*r < sizeof h) return ravo::Error("short 7z coder file");
  const std::string_view props(h + 8, 5);
  return two ? ravo::containers::SzLzma2Reader(in, props.substr(0, 1), szSize(h))
             : ravo::containers::SzLzmaReader(in, props, szSize(h));
}

// Raw decoding has no container header to read settings from, so they are rebuilt from the file's
// property bytes. The preset only gives the options valid starting values before the fields that
// matter are overwritten.
size_t szPeer(const std::string& src, std::vector<char>& dst, bool two) {
  if (src.size() < kSzHead) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(src.data());
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 6)) return 0;
  if (two) {
    opt.dict_size = static_cast<uint32_t>(ravo::formats::lzma2DictSize(p[8]));
  } else {
    // The byte packs (pb * 5 + lp) * 9 + lc. For example 93 gives lc = 93 % 9 = 3, leaves 10, and
    // so lp = 0 and pb = 2. The next four bytes are the dictionary size, little-endian: 00 00 80
    // 00 is 8 MiB.
    unsigned b = p[8];
    opt.lc = b % 9;
    b /= 9;
    opt.lp = b % 5;
    opt.pb = b / 5;
    opt.dict_size = p[9] | (uint32_t{p[10]} << 8) | (uint32_t{p[11]} << 16) | (uint32_t{p[12]} << 24);
  }
  lzma_filter filters[2] = {{two ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return 0;
  strm.next_in = p + kSzHead;
  strm.avail_in = src.size() - kSzHead;
  strm.next_out = reinterpret_cast<uint8_t*>(dst.data());
  // Raw LZMA data may carry no end marker, so the output is capped at the declared size; given the
  // spare byte in dst, the decoder would try to go on past the last real one.
  strm.avail_out = std::min<uint64_t>(dst.size(), szSize(src.data()));
  const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
  const size_t out = static_cast<size_t>(strm.total_out);
  lzma_end(&strm);
  // Without an end marker the decoder stops with LZMA_OK once the output room is used up, which
  // counts as success only if the declared size was reached.
  return rc == LZMA_STREAM_END || (rc == LZMA_OK && out == szSize(src.data())) ? out : 0;
}

// Built on the first call and never changed, so the pointers formatOf returns stay valid until the
// benchmarks that capture them have run.
const std::vector<Format>& formats() {
  static const std::vector<Format> f = {
      {".zst", ravo::formats::zstdDecode, "ZSTD_decompress", zstdPeer},
      {".lz4", ravo::formats::lz4DecodeFrame, "LZ4F_decompress", lz4Peer},
      {".xz", ravo::formats::xzStream, "lzma_stream_buffer_decode", xzPeer},
      {".lzma", ravo::formats::lzmaStream, "lzma_alone_decoder", lzmaAlonePeer},
      {".Z", ravo::formats::dotZStream, "", nullptr},
      {".szlzma", [](ravo::formats::Stream& in) { return szOurs(in, false); }, "lzma_raw_decoder",
       [](const std::string& s, std::vector<char>& d) { return szPeer(s, d, false); }},
      {".szlzma2", [](ravo::formats::Stream& in) { return szOurs(in, true); }, "lzma_raw_decoder",
       [](const std::string& s, std::vector<char>& d) { return szPeer(s, d, true); }},
  };
  return f;
}

// The dot in each extension keeps the endings apart: "a.szlzma" does not match ".lzma", because
// its last five characters are "zlzma". The comparison is case-sensitive, and an unknown ending
// gives nullptr.
const Format* formatOf(const std::string& name) {
  for (const auto& f : formats()) {
    if (name.size() >= f.ext.size() && name.compare(name.size() - f.ext.size(), f.ext.size(), f.ext) == 0) return &f;
  }
  return nullptr;
}

// Decodes src with ours into dst; the bytes made, or -1 on failure.
int64_t decodeOurs(const Format& f, const std::string& src, std::vector<char>& dst, std::string* err) {
  // The decoder takes this stream by reference; being declared before s, it is destroyed after it.
  auto in = ravo::formats::ViewStream(src);
  auto s = f.ours(*in);
  if (!s) {
    *err = s.error().what();
    return -1;
  }
  size_t off = 0;
  for (;;) {
    // Grows before reading, since a read into no room could not be told from the end of the
    // stream. An empty dst becomes 1 MiB, then 3 MiB, then 7 MiB. dst is never shrunk, so the
    // return value, not dst.size(), tells how much of it is output.
    if (off == dst.size()) dst.resize(dst.size() * 2 + (1 << 20));
    auto r = (*s)->Read(dst.data() + off, std::min<size_t>(dst.size() - off, 1 << 20));
    if (!r) {
      *err = r.error().what();
      return -1;
    }
    if (*r == 0) break;
    off += *r;
  }
  return static_cast<int64_t>(off);
}

// Every read overwrites the same buffer and only the count is kept, so the output adds nothing to
// the memory being measured. The decoded size goes to standard output and errors to standard
// error.
int rssRun(const std::string& path) {
  const Format* f = formatOf(path);
  auto file = ravo::File::OpenRead(path);
  if (!f || !file) {
    std::fprintf(stderr, "cannot decode %s\n", path.c_str());
    return 1;
  }
  auto raw = ravo::formats::FileStream(std::make_shared<const ravo::File>(std::move(*file)));
  auto s = f->ours(*raw);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().what().c_str());
    return 1;
  }
  std::vector<char> buf(32 << 10);
  uint64_t total = 0;
  for (;;) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().what().c_str());
      return 1;
    }
    if (*r == 0) break;
    total += *r;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--rss"}, 1, "bench_decoders [--rss] FILE... [benchmark flags]", &args)) {
    return 2;
  }
  if (args.flags.count("--rss")) return rssRun(args.words[0]);
  for (const auto& path : args.words) {
    const Format* f = formatOf(path);
    auto data = ravo::ReadFileNoFollow(path, int64_t{4} << 30);
    if (!f || !data) {
      std::fprintf(stderr, "cannot read or decode %s\n", path.c_str());
      return 1;
    }
    // Shared because the benchmarks run after this loop has ended; each lambda holds its own
    // reference to the input.
    auto src = std::make_shared<const std::string>(std::move(*data));
    // The output size, from our own decoder, checked against the library's.
    std::vector<char> ours, peer;
    std::string err;
    const int64_t n = decodeOurs(*f, *src, ours, &err);
    if (n < 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
      return 1;
    }
    // The spare byte lets a library that produces more than ours show it as a different count,
    // instead of being cut off at n.
    peer.resize(static_cast<size_t>(n) + 1);
    // The contents are compared only when the counts agree, so memcmp stays within both buffers. A
    // mismatch ends the program before any benchmark has run, including those already registered
    // for earlier files.
    if (f->peer &&
        (f->peer(*src, peer) != static_cast<size_t>(n) || std::memcmp(ours.data(), peer.data(), static_cast<size_t>(n)))) {
      std::fprintf(stderr, "%s: ours and %s differ\n", path.c_str(), f->peerName.c_str());
      return 1;
    }
    const std::string name = std::filesystem::path(path).filename().string();
    benchmark::RegisterBenchmark((name + "/ours").c_str(), [f, src, n](benchmark::State& state) {
      // With one byte to spare, decodeOurs still has room when it makes the read that finds the
      // end, so dst is not resized inside the timed loop.
      std::vector<char> dst(static_cast<size_t>(n) + 1);
      std::string e;
      for (auto _ : state) {
        if (decodeOurs(*f, *src, dst, &e) != n) state.SkipWithError(e.c_str());
      }
      state.SetBytesProcessed(state.iterations() * n);
    })->Unit(benchmark::kMillisecond);
    if (!f->peer) continue;
    benchmark::RegisterBenchmark((name + "/" + f->peerName).c_str(), [f, src, n](benchmark::State& state) {
      std::vector<char> dst(static_cast<size_t>(n) + 1);
      for (auto _ : state) {
        if (f->peer(*src, dst) != static_cast<size_t>(n)) state.SkipWithError("the library failed");
      }
      state.SetBytesProcessed(state.iterations() * n);
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
