// Binary property lists.
#include "analysis/bplist.h"

#include <vector>

#include "analysis/analysis.h"
#include "detect/caps.h"
#include "detect/capscan.h"
#include "detect/hosts.h"
#include "util/utf8.h"

namespace ravo::analysis {

using namespace ravo::detect;
using namespace ravo::inv;

namespace {

constexpr std::string_view kMagic = "bplist00";
// The trailer is the last 32 bytes of the content, so its start is also the furthest point the
// offset table may reach.
constexpr size_t kTrailer = 32;

// Open marks an object whose references are still being followed, so meeting it again means a
// cycle. Done marks one already written out, which may be shared by several parents and is not
// written twice.
enum class State : uint8_t { New, Open, Done };

// The caller makes sure that at + n lies within d and that n is at most 8, since a ninth byte
// would push the first one out of v. The bytes 01 02 give 258.
uint64_t beAt(std::string_view d, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(d[at + i]);
  return v;
}

// UTF-16 big-endian code units as UTF-8; a surrogate without its partner
// becomes U+FFFD.
std::string utf16Text(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  // Halving the size drops an odd last byte, so the two-byte reads below stay within b.
  const size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(beAt(b, 2 * i, 2));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const uint32_t lo = static_cast<uint32_t>(beAt(b, 2 * i + 2, 2));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips
        // the low half, which would otherwise be written again as U+FFFD.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    utf8::AppendRune(out, u);
  }
  return out;
}

// Walks the object table depth first and gathers its text. It relies on its maker having checked
// that each offset is at least 8 and below the table, and that the table ends before the trailer.
class Walker {
 public:
  Walker(std::string_view d, std::vector<uint64_t> offsets, uint64_t table, size_t refSize)
      : d_(d), offsets_(std::move(offsets)), state_(offsets_.size(), State::New), table_(table), refSize_(refSize) {}

  Status read(uint64_t r, int depth) {
    // The range test has to come first, because state_[r] is indexed in the same condition. The
    // top object has depth 0, so depth 64 is still read and 65 is refused.
    if (r >= offsets_.size() || depth > kPlistMaxDepth || state_[r] == State::Open)
      return Error("invalid plist reference or cycle");
    if (state_[r] == State::Done) return Ok();
    state_[r] = State::Open;
    const uint64_t at = offsets_[r];  // below table_, checked with the offset table
    const uint8_t marker = static_cast<uint8_t>(d_[at]);
    const unsigned type = marker >> 4, low = marker & 15;
    uint64_t body = at + 1;
    uint64_t count = low;
    if (type == 4 || type == 5 || type == 6 || type == 10 || type == 13) {
      // The bytes 5F 11 01 00 show the long form: low is 15, the next marker 11 announces 2 bytes,
      // count becomes 256 and body moves on by 3.
      if (low == 15) {
        if (body >= table_) return Error("invalid plist length");
        const uint8_t cm = static_cast<uint8_t>(d_[body]);
        if (cm >> 4 != 1 || (cm & 15) > 3) return Error("invalid plist length");
        const uint64_t n = uint64_t{1} << (cm & 15);
        // Since body is below table_ here, the subtraction cannot wrap.
        if (n > table_ - body - 1) return Error("truncated plist length");
        count = beAt(d_, body + 1, n);
        body += 1 + n;
      }
    }
    if (marker >= 224) return Error("unsupported plist object");
    // Every length below is compared with this room instead of being added to body, because a huge
    // count from the content could wrap the sum and pass.
    const uint64_t room = table_ - body;  // body <= table_: the marker lies below it
    switch (type) {
      case 0:
        if (low != 0 && low != 8 && low != 9 && low != 15) return Error("unsupported plist singleton");
        break;
      case 1:
      case 2:
        if (low > 4) return Error("invalid plist scalar");
        if ((uint64_t{1} << low) > room) return Error("truncated plist object");
        break;
      case 3:
        if (low != 3) return Error("invalid plist date");
        if (8 > room) return Error("truncated plist object");
        break;
      case 4:
      case 5:
        if (count > room) return Error("truncated plist object");
        if (auto st = addText(d_.substr(body, count)); !st) return st;
        break;
      case 6:
        // Halving room rather than doubling count matters: a count of 2^63 doubled would wrap to
        // 0.
        if (count > room / 2) return Error("truncated plist UTF-16");
        if (auto st = addText(utf16Text(d_.substr(body, 2 * count))); !st) return st;
        break;
      case 8:
        if (uint64_t{low} + 1 > room) return Error("truncated plist object");
        break;
      case 10:
      case 13: {
        // The count is bounded before it is doubled on the next line, for the same wrap. A
        // dictionary holds one key and one value reference per pair, so 3 pairs need 6 references.
        if (type == 13 && count > kPlistMaxRefs) return Error("plist dictionary too large");
        const uint64_t refs = type == 13 ? 2 * count : count;
        if (refs > kPlistMaxRefs || refs * refSize_ > room) return Error("invalid plist references");
        for (uint64_t i = 0; i < refs; ++i) {
          if (auto st = read(beAt(d_, body + i * refSize_, refSize_), depth + 1); !st) return st;
        }
        break;
      }
      default:
        return Error("unsupported plist object");
    }
    // Set only once all references have been read, so a path leading back here meets Open.
    state_[r] = State::Done;
    return Ok();
  }

  std::string take() { return std::move(text_); }

 private:
  Status addText(std::string_view s) {
    if (s.size() > kPlistMaxText - text_.size()) return Error("plist decoded text exceeds limit");
    text_.append(s);
    // The line feed keeps neighbouring strings from joining into a word that neither holds.
    text_.push_back('\n');
    return Ok();
  }

  std::string_view d_;
  std::vector<uint64_t> offsets_;
  std::vector<State> state_;
  uint64_t table_;
  size_t refSize_;
  std::string text_;
};

}  // namespace

Result<std::string> binaryPlistText(std::string_view d) {
  const Error bad("invalid or unsupported binary plist");
  // The size test guards the trailer arithmetic below: 40 bytes is the header of 8 plus the
  // trailer of 32.
  if (static_cast<int64_t>(d.size()) < kPlistMinSize || static_cast<int64_t>(d.size()) > kPlistMaxSize ||
      d.substr(0, kMagic.size()) != kMagic)
    return bad;
  const size_t t = d.size() - kTrailer;
  const size_t offSize = static_cast<uint8_t>(d[t + 6]), refSize = static_cast<uint8_t>(d[t + 7]);
  const uint64_t count = beAt(d, t + 8, 8), top = beAt(d, t + 16, 8), table = beAt(d, t + 24, 8);
  if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8) return bad;
  if (count < 1 || count > kPlistMaxObjects || top >= count) return bad;
  // The table > t test must precede t - table, which would wrap otherwise. With 100 bytes, t is
  // 68, so 3 offsets of 1 byte allow a table position of at most 65.
  if (table < kMagic.size() || table > t || count * offSize > t - table) return bad;
  std::vector<uint64_t> offsets(count);
  for (uint64_t i = 0; i < count; ++i) {
    offsets[i] = beAt(d, table + i * offSize, offSize);
    // Walker reads the marker at each offset without another check, so one bad offset refuses the
    // whole list, even if its object is never referenced.
    if (offsets[i] < kMagic.size() || offsets[i] >= table) return bad;
  }
  Walker w(d, std::move(offsets), table, refSize);
  if (auto st = w.read(top, 0); !st) return st.error();
  return w.take();
}

void readPlistEntry(Entry& e, std::string_view content) {
  e.Format = "BPLIST";
  auto text = binaryPlistText(content);
  if (!text) {
    e.Sealed = utf8::Sanitize("binary plist could not be read: " + text.error().what());
    e.Inert = false;
    return;
  }
  CapScanner sc;
  sc.WriteLast(*text);
  addCaps(e, gateDocAutorun(sc.caps(), *text));
  addDests(e, sortedHosts(sc.hosts));
  e.Text = true;
  e.Inert = false;
  e.Counts = keptCounts(sc, true);
  // The powers must be merged first, because e.Caps chooses which trigger lists are taken from the
  // scanner.
  for (auto& [power, list] : keptTriggers(sc, e.Caps)) e.Triggers.set(power, list);
  e.Bands.clear();
}

}  // namespace ravo::analysis
