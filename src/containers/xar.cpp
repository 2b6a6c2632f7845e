// xar archives: header, table of contents, members read from the heap.
#include "containers/xar.h"

#include <expat.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/openerkit.h"
#include "containers/unpack.h"
#include "util/bytereader.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

// The least that is read and the least header size accepted. A header may declare itself longer,
// and the table of contents then starts after that declared size, not at byte 28.
constexpr size_t kHeaderSize = 28;
constexpr size_t kZlibIn = 64 << 10;

// A zlib stream (RFC 1950) decompressed to its end: the decoder of members
// encoded "application/x-gzip" and of the table of contents. Bytes after the
// end of the zlib data are not read.
class ZlibStream final : public Stream {
 public:
  // The zeroed z_stream leaves zalloc, zfree and opaque null, which makes zlib use its own
  // allocator; inflateInit reads these fields.
  explicit ZlibStream(StreamPtr in) : in_(std::move(in)), buf_(new char[kZlibIn]) { std::memset(&z_, 0, sizeof z_); }
  ~ZlibStream() override {
    // inflateEnd may only follow an inflateInit that succeeded, and start() can fail before
    // reaching it.
    if (init_) inflateEnd(&z_);
  }
  // Reads and checks the two header bytes.
  Status start() {
    // Must succeed once before the first Read, which relies on z_ being initialised here.
    auto r = ReadFull(*in_, buf_.get(), 2);
    if (!r) return r.error();
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.get());
    // The low four bits must be 8 (deflate), the high four at most 7 (a 32 KiB window), and the
    // two bytes, read as a big-endian number, a multiple of 31. For example 78 9c passes: 0x789c
    // is 30876, which is 31 * 996.
    if (*r < 2 || (p[0] & 0x0f) != 8 || (p[0] >> 4) > 7 || ((p[0] << 8) | p[1]) % 31 != 0) {
      return Error("zlib: invalid header");
    }
    if (inflateInit(&z_) != Z_OK) return Error("zlib: cannot start the decompressor");
    init_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(buf_.get());
    // The two bytes already taken from in_ are still part of the stream inflate expects, so they
    // become its first input; the first Read uses them before it refills.
    z_.avail_in = 2;
    return Ok();
  }
  // Returns 0 only at the end of the zlib data or when n is 0. Input can be used up without giving
  // output, as the two header bytes are, so the loop goes on until there are bytes to return, the
  // data ends or something fails.
  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return *err_;
    if (done_ || n == 0) return size_t{0};
    for (;;) {
      if (z_.avail_in == 0) {
        auto r = ReadGuarded(*in_, buf_.get(), kZlibIn);
        if (!r) return fail(r.error());
        // The input ran out before inflate reported Z_STREAM_END, so the stream is cut short;
        // returning 0 here would pass it off as complete.
        if (*r == 0) return fail(Error("zlib: unexpected EOF"));
        z_.next_in = reinterpret_cast<Bytef*>(buf_.get());
        z_.avail_in = static_cast<uInt>(*r);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      // avail_out is a uInt, narrower than size_t on 64-bit platforms, so one call is asked for at
      // most 1 GiB and the caller gets a short read.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
      total_ += static_cast<int64_t>(produced);
      // The total runs over the whole stream, so small reads cannot get round the limit. The call
      // that crosses it fails, and the bytes it produced are not reported.
      if (total_ > kDecodedLimit) return fail(ErrDecodedLimit);
      if (rc == Z_STREAM_END) done_ = true;
      // Z_BUF_ERROR only means that this call could make no progress; the loop then fetches more
      // input.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return fail(Error(std::string("zlib: ") + (z_.msg ? z_.msg : "corrupt data")));
      }
      if (produced > 0 || done_) return produced;
    }
  }

 private:
  Result<size_t> fail(const Error& e) {
    // The error is kept so that each later Read gives it again instead of calling inflate on a
    // failed stream.
    err_ = e;
    return e;
  }
  StreamPtr in_;
  std::unique_ptr<char[]> buf_;
  z_stream z_;
  bool init_ = false;
  bool done_ = false;
  int64_t total_ = 0;
  std::optional<Error> err_;
};

Result<StreamPtr> zlibOver(StreamPtr in) {
  auto z = std::make_unique<ZlibStream>(std::move(in));
  // The header is checked before the stream is handed out, so data that is not zlib fails at
  // opening and not at the first read.
  if (Status s = z->start(); !s) return s.error();
  return StreamPtr(std::move(z));
}

// The parts of a table entry that are read.
struct XarData {
  // Counted from the start of the heap, not of the file. length is the number of bytes stored
  // there, while size is what the table gives as the member's size and is only passed on to the
  // listing.
  int64_t offset = 0;
  int64_t size = 0;
  int64_t length = 0;
  std::string style;
};

struct XarFile {
  std::string name;
  std::string type;
  // Empty when the entry has no "data" element; such a file is listed and opens as empty.
  std::optional<XarData> data;
  std::vector<XarFile> files;
};

// Builds the entries of the table from expat's events: the "file" elements
// of the "toc" below the root, with their "name", "type" and "data" children.
class TocParser {
 public:
  TocParser() : p_(XML_ParserCreate(nullptr)) {}
  ~TocParser() {
    if (p_) XML_ParserFree(p_);
  }
  TocParser(const TocParser&) = delete;
  TocParser& operator=(const TocParser&) = delete;

  // Good for one call: the result is moved out of top_, and the expat parser has then taken its
  // final input.
  Result<std::vector<XarFile>> parse(std::string_view text) {
    if (!p_) return Error("out of memory");
    XML_SetUserData(p_, this);
    // No entity is ever expanded: parameter entities are off and a
    // declaration of any entity stops the parse.
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
    // Predefined entities such as &amp; need no declaration, so they do not trigger this handler
    // and still work in names.
    XML_SetEntityDeclHandler(p_, onEntityDecl);
    XML_SetElementHandler(p_, onStart, onEnd);
    XML_SetCharacterDataHandler(p_, onText);
    // XML_Parse takes the length as an int, so a larger size would not survive the cast below.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return Error("the table is too large");
    if (XML_Parse(p_, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
      // After a stop of our own, expat reports only that parsing was aborted, so the recorded
      // reason is returned instead.
      if (stop_) return *stop_;
      return Error(fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(p_)),
                               XML_GetCurrentLineNumber(p_)));
    }
    return std::move(top_);
  }

 private:
  enum class Field { None, Name, Type, Offset, Size, Length };

  void stop(Error e) {
    // The first reason wins. Expat may still deliver some events after XML_StopParser, such as the
    // end of an empty element, which is why onStart and onEnd check stop_.
    if (!stop_) stop_ = std::move(e);
    XML_StopParser(p_, XML_FALSE);
  }

  static void onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<TocParser*>(ud);
    self->stop(Error(fmt::format("the table declares the entity {}, and entities are refused", utf8::Quoted(name))));
  }

  static void onStart(void* ud, const XML_Char* el, const XML_Char** attrs) {
    auto* self = static_cast<TocParser*>(ud);
    if (!self->stop_) self->start(el, attrs);
  }
  static void onEnd(void* ud, const XML_Char*) {
    auto* self = static_cast<TocParser*>(ud);
    if (!self->stop_) self->end();
  }
  static void onText(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<TocParser*>(ud);
    // Expat may deliver one run of text in several pieces, so they are appended; text outside a
    // field is dropped.
    if (self->field_ != Field::None) self->text_.append(s, static_cast<size_t>(len));
  }

  // What each open element is, so its end knows what to finish.
  enum class Kind { Other, Toc, File, Data, Field };

  void start(std::string_view el, const XML_Char** attrs) {
    // Elements of every kind count here, known or not, so the limit also bounds how deep the tree
    // of files can get.
    if (static_cast<int>(kinds_.size()) >= kXarMaxDepth) {
      stop(Error(fmt::format("elements nest deeper than {}", kXarMaxDepth)));
      return;
    }
    const size_t depth = kinds_.size();
    const Kind parent = depth == 0 ? Kind::Other : kinds_.back();
    Kind kind = Kind::Other;
    // The root's own name is not checked; "toc" counts only directly below it.
    if (depth == 1 && el == "toc") {
      kind = Kind::Toc;
    } else if (el == "file" && (parent == Kind::Toc || parent == Kind::File)) {
      kind = Kind::File;
      open_.emplace_back();
    } else if (parent == Kind::File && el == "data") {
      kind = Kind::Data;
      // A second "data" in the same file starts again from defaults and replaces the first.
      open_.back().data.emplace();
    } else if (parent == Kind::File && (el == "name" || el == "type")) {
      kind = Kind::Field;
      field_ = el == "name" ? Field::Name : Field::Type;
    } else if (parent == Kind::Data && (el == "offset" || el == "size" || el == "length")) {
      kind = Kind::Field;
      field_ = el == "offset" ? Field::Offset : el == "size" ? Field::Size : Field::Length;
    } else if (parent == Kind::Data && el == "encoding") {
      // Expat passes attributes as alternating names and values, ended by a null pointer.
      for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
        if (std::string_view(attrs[i]) == "style") open_.back().data->style = attrs[i + 1];
      }
    }
    text_.clear();
    // Pushed for unknown elements too, so that each end event pops the entry of its own start.
    kinds_.push_back(kind);
  }

  void end() {
    if (kinds_.empty()) return;
    const Kind kind = kinds_.back();
    kinds_.pop_back();
    if (kind == Kind::Field) {
      finishField();
      field_ = Field::None;
    } else if (kind == Kind::File) {
      // The finished file is moved out before the pop destroys its slot. After the pop,
      // open_.back() is the enclosing file, which receives it; with none open it goes to the top
      // level.
      XarFile done = std::move(open_.back());
      open_.pop_back();
      (open_.empty() ? top_ : open_.back().files).push_back(std::move(done));
    }
  }

  void finishField() {
    // A field is only opened inside a file, or inside the "data" of one, so open_ is not empty
    // here and f.data is set for the numeric fields.
    XarFile& f = open_.back();
    if (field_ == Field::Name) {
      f.name = text_;
      return;
    }
    if (field_ == Field::Type) {
      f.type = text_;
      return;
    }
    std::string_view t = text_;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r')) {
      t.remove_prefix(1);
    }
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' || t.back() == '\r')) {
      t.remove_suffix(1);
    }
    int64_t v = 0;
    bool neg = false;
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // At most 18 digits, leading zeros included, keeps the value below 10^18, so the sum cannot
    // overflow int64_t. " -42\n" gives -42, while an empty field or "12k" stops the parse.
    bool ok = !digits.empty() && digits.size() <= 18;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      if (ok) v = v * 10 + (c - '0');
    }
    if (!ok) {
      stop(Error(fmt::format("{} is not a number", utf8::Quoted(t))));
      return;
    }
    if (neg) v = -v;
    XarData& d = *f.data;
    (field_ == Field::Offset ? d.offset : field_ == Field::Size ? d.size : d.length) = v;
  }

  XML_Parser p_;
  std::optional<Error> stop_;
  std::vector<Kind> kinds_;
  std::vector<XarFile> open_;  // the file elements open, outermost first
  std::vector<XarFile> top_;
  Field field_ = Field::None;
  std::string text_;
};

// The table of contents, inflated under its limits.
Result<std::string> readToc(const std::shared_ptr<const File>& file, int64_t at, int64_t len) {
  // The limit is len * kXarTocRatio, capped at kXarMaxToc; comparing by division first avoids an
  // overflow in the product. With a cap of 1000 and a ratio of 10, a len of 50 would allow 500
  // bytes and a len of 101 would allow 1000.
  const int64_t limit = len > kXarMaxToc / kXarTocRatio ? kXarMaxToc : len * kXarTocRatio;
  auto z = zlibOver(FileStream(file, at, len));
  if (!z) return Error::Wrap("xar: toc zlib", z.error());
  std::string text;
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto r = ReadGuarded(**z, buf.data(), buf.size());
    if (!r) return Error::Wrap("xar: toc inflate", r.error());
    if (*r == 0) return text;
    // Checked before appending, so text never grows past the limit.
    if (static_cast<int64_t>(text.size() + *r) > limit) return Error("xar: toc inflates past the read budget");
    text.append(buf.data(), *r);
  }
}

size_t countFiles(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("<file"); at != std::string_view::npos; at = text.find("<file", at + 5)) ++n;
  return n;
}

// Returns a function that opens the member when called; nothing is read from the heap before that.
// It holds copies of what it needs and a share of the file, because the parsed table is gone once
// xarOpen returns.
std::function<Result<StreamPtr>()> memberOpen(const std::shared_ptr<const File>& file, const XarData& d,
                                              int64_t heap, const std::string& name) {
  if (d.length <= 0) return [] { return Result<StreamPtr>(MemoryStream("")); };
  // Each test subtracts from INT64_MAX so that it cannot overflow itself, and together they keep
  // heap + offset + length representable. A bad range becomes an error on opening this member, so
  // the rest of the listing survives.
  if (d.offset < 0 || d.offset > INT64_MAX - heap || d.length > INT64_MAX - heap - d.offset) {
    return [e = Error(fmt::format("xar: {} lies outside the archive", utf8::Quoted(name)))]() -> Result<StreamPtr> {
      return e;
    };
  }
  // With the heap at 1000, offset 20 and length 300, the member's stored bytes are 1020 to 1319.
  const int64_t at = heap + d.offset;
  const int64_t len = d.length;
  const std::string style = d.style;
  return [file, at, len, style]() -> Result<StreamPtr> {
    StreamPtr raw = FileStream(file, at, len);
    if (style == "application/x-gzip") return zlibOver(std::move(raw));
    if (style == "application/x-bzip2") {
      // The decoder reads from the raw stream by reference, so both go into one OwningStream that
      // keeps the raw stream alive as long as the decoder.
      std::vector<StreamPtr> below;
      below.push_back(std::move(raw));
      StreamPtr bz = Bzip2Reader(*below.back());
      return StreamPtr(std::make_unique<OwningStream>(std::move(below), std::move(bz)));
    }
    if (style == "application/x-xz" || style == "application/x-lzma") {
      const std::string compression = style == "application/x-xz" ? "xz" : "lzma";
      StreamDecoder decoder;
      if (!decoderFor(compression, &decoder)) return Error(cannotDecompressNote(compression));
      std::vector<StreamPtr> below;
      below.push_back(std::move(raw));
      auto s = safeDecode(decoder, *below.back());
      if (!s) return s.error();
      return StreamPtr(std::make_unique<OwningStream>(std::move(below), std::move(*s)));
    }
    // Any other style, an absent one included, gives the stored bytes as they are.
    return raw;
  };
}

struct Walk {
  std::shared_ptr<const File> file;
  int64_t heap = 0;
  Listing out;

  Status entries(const std::vector<XarFile>& files, const std::string& prefix, int depth) {
    // A second guard for the recursion: the parser's limit on open elements, two of which are the
    // root and "toc", already keeps the files shallower than this.
    if (depth > kXarMaxDepth) return Error("xar: toc xml: entries nest too deep");
    for (const auto& f : files) {
      const std::string path = joinInside(prefix, f.name);
      if (f.type == "file") {
        if (out.Members.size() >= kXarMaxMembers) return Error("xar: too many members");
        Member m;
        m.Name = path;
        if (f.data) {
          m.Size = f.data->size;
          m.Open = memberOpen(file, *f.data, heap, path);
        } else {
          m.Open = [] { return Result<StreamPtr>(MemoryStream("")); };
        }
        out.Members.push_back(std::move(m));
      }
      // Done for entries of every type: a directory is not listed itself, but its path becomes the
      // prefix of its children, so "b" inside "a" is joined under "a".
      Status s = entries(f.files, path, depth + 1);
      if (!s) return s;
    }
    return Ok();
  }
};

}  // namespace

Result<Listing> xarOpen(std::shared_ptr<const File> file) {
  char head[kHeaderSize];
  auto got = file->ReadAt(head, sizeof head, 0);
  if (!got) return Error::Wrap("xar: read header", got.error());
  if (*got != sizeof head) return Error(*got == 0 ? "xar: read header: EOF" : "xar: read header: unexpected EOF");
  if (std::memcmp(head, "xar!", 4) != 0) return Error("xar: bad magic");
  ByteReader h(std::string_view(head, sizeof head));
  h.skip(4);
  // The fields read are big-endian: the header size at bytes 4 and 5, then two bytes skipped, then
  // the table's compressed length at bytes 8 to 15.
  const int64_t headerSize = h.u16be();
  if (headerSize < static_cast<int64_t>(kHeaderSize)) return Error("xar: bad header size");
  h.skip(2);
  const uint64_t tocLen = h.u64be();
  const int64_t size = file->size();
  // The order matters: once headerSize is known to fit, the subtraction cannot go negative, and
  // the unsigned comparison rejects lengths too large for int64_t before the casts below. In a
  // 1000-byte file with a 28-byte header, a length of 972 passes and 973 fails.
  if (tocLen == 0 || headerSize > size || tocLen > static_cast<uint64_t>(size - headerSize)) {
    return Error("xar: toc length runs past the end of the archive");
  }
  auto text = readToc(file, headerSize, static_cast<int64_t>(tocLen));
  if (!text) return text.error();
  if (countFiles(*text) > kXarMaxMembers) return Error("xar: too many members");
  TocParser parser;
  auto files = parser.parse(*text);
  if (!files) return Error::Wrap("xar: toc xml", files.error());
  text->clear();
  Walk w;
  w.file = std::move(file);
  // The heap starts right after the compressed table, so its stored length counts here, not its
  // inflated size.
  w.heap = headerSize + static_cast<int64_t>(tocLen);
  if (Status s = w.entries(*files, "", 1); !s) return s.error();
  return std::move(w.out);
}

}  // namespace ravo::containers
