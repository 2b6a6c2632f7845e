// The built-in unpacking: the containers that no registered opener takes. A
// reader is picked by the file's name, else by its identified format: the zip
// family, plain, gzip and bzip2 tar files, tar files and single files
// compressed with a registered decoder, RPM payloads, and the hand-offs to the
// ar, cpio and saved-image readers. Every member goes through member
// recording; nothing is written to disk and member names are never joined to
// a file-system path.
//
// Tar and zip are read by libarchive (formats only): tar from our own
// decompressed streams, zip in seekable mode from the open file, so members
// come in central-directory order with modes from their external attributes.
// A large zip is read in ranges of members by several readers on the one open
// file (idle hands of the walk, or helper threads of its own), and the
// ranges' records are replayed in order against one budget, so its entries
// and notes are those of a single reader. The data of plain members is taken
// the quick way (zipfast.h) when it gives exactly what libarchive would.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "containers/member.h"
#include "formats/packedspans.h"
#include "formats/stream.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

inline constexpr const char* kStoppedNote =
    "this build stopped part way through it, so the rest was not checked";
inline constexpr const char* kTooDeepNote =
    "it nests deeper than this build reads, so the rest was not checked";
inline constexpr const char* kRpmPayloadNote = "an rpm payload this build cannot decompress";

// "a " + compression + " stream this build cannot decompress", and when the
// decoder refused the stream for a limit of this build, ": " and its reason
// (an unsupported filter, a size past a cap); a stream that ends early is
// "a " + compression + " stream that is truncated, so nothing in it was
// checked: " and the reason, and one refused as damaged (corrupt data, a
// checksum that fails) "a " + compression + " stream that is damaged, so
// nothing in it was checked: " and the reason.
std::string cannotDecompressNote(const std::string& compression, const Error* why = nullptr);

// Unpacks the open file f whose path in the inventory is name (the label of its
// members). Returns only a failure to read the file itself; everything else
// ends quietly with members, a note on the container's entry, or nothing. The
// name's suffix picks the reader where the file's first bytes carry that
// reader's own magic or none; otherwise their magic does (BuiltInMagic), and
// where neither fits, the format identified on name's own entry. A compressed
// tar or stream is decompressed as its magic says, its name only helping
// where it has none.
// A gzip file's content already inflated whole while its raw bytes were
// judged (formats/packedspans.h) is taken from inflated instead of inflating
// it again. With ends, a gzip or bzip2 file read through the decompressor
// notes there where its streams end, decoding past what its reading takes in
// only as far as the budget for finding ends allows, so that the file's raw
// bytes are told from this one decode (an empty note: its reading decoded
// none of it).
Status unpack(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
              formats::InflatedWhole inflated = {}, formats::StreamEnds* ends = nullptr);
// The same opening path (no links followed); its open error is returned.
Status unpack(inv::Inventory& inv, const std::string& path, const std::string& name);

// Whether the built-in reader that name's suffix picks takes the file whose
// first bytes are head by their magic, its format's own (an ar archive named
// .deb): the magic of another format's opener then does not take it away.
bool UnpackTakesByName(const std::string& name, std::string_view head);

Status unpackZip(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name);
Status unpackTar(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name, bool gzip,
                 formats::InflatedWhole inflated = {}, formats::StreamEnds* ends = nullptr);
Status unpackBzip2Tar(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
                      formats::StreamEnds* ends = nullptr);
Status unpackCompressedTar(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
                           const std::string& compression);
Status unpackCompressedStream(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
                              const std::string& compression);
Status unpackRpm(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name);

// Records the regular members of a tar stream under label. Returns the stop
// reason, empty when the archive ended cleanly.
std::string readTarStream(inv::Inventory& inv, formats::Stream& tar, const std::string& label, Budget& budget);

// readTarStream, writing a stop reason on the entry sealOn (first note wins).
void readTar(inv::Inventory& inv, formats::Stream& tar, const std::string& label, const std::string& sealOn,
             Budget& budget);

// Saved container images (image.cpp): whether a plain or gzip tar is
// one, and the readers that record its images (a file without an image
// table is read as an ordinary tar).
bool looksLikeImage(const File& f);
bool gzImageHint(const File& f);
Status unpackImage(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name);
Status unpackGzImage(inv::Inventory& inv, std::shared_ptr<const File> f, const std::string& name);

namespace testing {
// Sets the members per range of a zip read in ranges (0 restores the default),
// so a small zip can be read the way a large one is.
void SetZipRangeMembers(int64_t n);
// Turns the quick way to zip members' data (zipfast.h) on or off; on by
// default. Off, every member is read through libarchive.
void SetZipQuick(bool on);
// Members read the quick way so far, by every thread.
int64_t ZipQuickTaken();
// Zip ranges read so far from a directory of their own entries.
int64_t ZipSlicesTaken();
// Turns the quick way to small gzip files (inflated whole in memory) on or
// off; on by default. Off, every gzip file is streamed.
void SetGzipQuick(bool on);
// Gzip files read the quick way so far, by every thread.
int64_t GzipQuickTaken();
}  // namespace testing

}  // namespace ravo::containers
