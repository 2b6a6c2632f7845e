// The executable readers: ReadBinary (PE, ELF, Mach-O thin and universal, then
// the managed-code readers), HiddenCode and SignedFromFile over the same bytes;
// ReadExecutable held equal to ReadBinary and CallsAndLookups asked apart,
// over the bytes in memory and as a file read piece by piece, and to
// ExecStream fed the file as it is read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detect/binary.h"
#include "detect/hiddencode.h"
#include "detect/lookups.h"
#include "detect/sign.h"
#include "util/hash.h"
#include "util/readerat.h"

namespace {

// The bytes as a source not held in memory, as a large file is.
class PieceAt final : public ravo::ReaderAt {
 public:
  explicit PieceAt(std::string_view b) : b_(b) {}
  int64_t size() const override { return b_.size(); }
  bool readAt(int64_t off, size_t n, std::string* out) const override { return b_.readAt(off, n, out); }

 private:
  ravo::BytesAt b_;
};

// A file held whole: hashed in one pass with its sections, the file's hash
// is the plain one and the section hashes change no answer.
void sameHashedWhole(std::string_view bytes) {
  using namespace ravo::inv;
  using namespace ravo::detect;
  std::vector<std::optional<SectionHash>> known;
  if (HashWholeFile(bytes, &known) != ravo::Sha256Hex(bytes)) std::abort();
  const ravo::BytesAt r(bytes);
  const auto size = static_cast<int64_t>(bytes.size());
  const ExecFacts got = ReadExecutable(r, size, &known);
  const ExecFacts want = ReadExecutable(r, size);
  if (got.binary.ok != want.binary.ok || got.binary.sections != want.binary.sections ||
      got.binary.powers != want.binary.powers || got.binary.partial != want.binary.partial ||
      got.calls.called.powers != want.calls.called.powers || got.calls.lookedUp != want.calls.lookedUp)
    std::abort();
}

void sameTogether(const ravo::ReaderAt& r, int64_t size) {
  using namespace ravo::inv;
  using namespace ravo::detect;
  const BinaryAnswer bin = ReadBinary(r, size);
  const ExecFacts got = ReadExecutable(r, size);
  if (got.binary.ok != bin.ok || got.binary.sections != bin.sections || got.binary.powers != bin.powers ||
      got.binary.partial != bin.partial)
    std::abort();
  if (!bin.ok) return;
  const ExecCalls apart = CallsAndLookups(r, size);
  if (got.calls.called.powers != apart.called.powers || got.calls.called.ok != apart.called.ok ||
      got.calls.called.partial != apart.called.partial || got.calls.lookedUp != apart.lookedUp)
    std::abort();
}

// ExecStream fed the bytes in pieces of a size the input picks.
void sameStreamed(std::string_view bytes) {
  using namespace ravo::inv;
  using namespace ravo::detect;
  const PieceAt r(bytes);
  auto s = ExecStream::Start(r);
  if (!s) return;
  const size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) * 131;
  for (size_t at = 0; at < bytes.size(); at += piece) s->Feed(at, bytes.substr(at, piece));
  if (s->FileHexFinal() != ravo::Sha256Hex(bytes)) std::abort();
  const ExecFacts got = s->Finish();
  const ExecFacts want = ReadExecutable(r, static_cast<int64_t>(bytes.size()));
  if (got.binary.ok != want.binary.ok || got.binary.sections != want.binary.sections ||
      got.binary.powers != want.binary.powers || got.binary.partial != want.binary.partial ||
      got.calls.called.powers != want.calls.called.powers || got.calls.called.ok != want.calls.called.ok ||
      got.calls.called.partial != want.calls.called.partial || got.calls.lookedUp != want.calls.lookedUp)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesAt src(bytes);
  detect::HiddenCode(src);
  detect::SignedFromFile(src);
  sameTogether(src, static_cast<int64_t>(size));
  sameTogether(PieceAt(bytes), static_cast<int64_t>(size));
  sameStreamed(bytes);
  sameHashedWhole(bytes);
  return 0;
}
