// Hyperscan databases compiled when the program is built.
//
// Compiling the capability scanner's literal databases and the text gate's
// prefilter databases is most of what a short run waits for. So the build runs
// a small generator (tools/gen_hsprebuilt.cpp), linked with this same library
// code, that compiles every such database exactly as first use would, and
// stores each one serialised, scrambled with the marker tables' key (the
// databases hold the markers), under the digest of exactly what was compiled.
//
// Stored blob, after the generator (all integers little-endian):
//   "RAVOHS2\n"                     magic, 8 bytes
//   u32 count                       records, at most 64
//   per record:
//     32 bytes  input digest        HsInputDigest of what was compiled
//     32 bytes  content digest      SHA-256 of the serialised database
//     u64 size                      of the serialised database, at most 64 MiB
//     u64 stored                    bytes that follow: the serialised database
//                                   as raw deflate (a tenth of its size: it is
//                                   mostly zeros), scrambled: byte i combined
//                                   by exclusive-or with key byte i % 26
//
// HsDatabase finds the record whose input digest is that of the compile asked
// for, descrambles it, checks its content digest and deserialises it. When
// none matches, or the record is damaged, or the database was built for
// another processor, or anything else fails, it compiles at run time exactly
// as without the store: a stale or foreign blob costs time, never an answer.
#pragma once

#include <hs/hs.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

namespace gen {
// The stored blob. The program, the tests and the fuzz targets link the
// generated definition; the generator one that returns nothing.
std::string_view HsPrebuiltBlob();
}  // namespace gen

// Exactly what one compile is given: hs_compile_lit_multi's literals (each
// with its length) when literal, else hs_compile_multi's expressions.
struct HsCompileInput {
  bool literal = false;
  std::vector<std::string> exprs;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  unsigned mode = HS_MODE_BLOCK;
};

// SHA-256 over the input (every expression, flag and id, in order, and the
// mode), the library's version and the processor the library compiles for:
// two inputs compile to the same database when their digests are equal.
std::string HsInputDigest(const HsCompileInput& in);

// Compiles in (or loads it from the store, see above) into *db. On a compile
// failure returns the library's error with *err set, which the caller frees
// with hs_free_compile_error, as hs_compile_multi does.
hs_error_t HsDatabase(const HsCompileInput& in, hs_database_t** db, hs_compile_error_t** err);

namespace hsprebuilt_detail {
// While set, every database HsDatabase compiles (not loads) is handed to the
// recorder with its input digest; the generator stores them. Compiles may run
// on several threads; calls are serialised.
using Recorder = std::function<void(const std::string& digest, const hs_database_t* db)>;
void SetRecorder(Recorder r);

// Writes records in the stored form (see above); key is the 26-byte key.
std::string EncodeBlob(const std::vector<std::pair<std::string, std::string>>& digestAndBytes,
                       const unsigned char* key);
}  // namespace hsprebuilt_detail

namespace hsprebuilt_testing {
// Replaces the stored blob for later calls (std::nullopt restores it).
void SetBlob(std::optional<std::string_view> blob);
// With force set, HsDatabase always compiles.
void ForceCompile(bool force);
// Databases loaded from the store and compiled, since the process started.
size_t Loaded();
size_t Compiled();
}  // namespace hsprebuilt_testing

}  // namespace ravo::detect
