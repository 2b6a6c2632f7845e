// The CSV export of a signed fleet: a header and one row per machine, 17
// fields each, every record ended by a line feed. A field is quoted when it
// holds a comma, a double quote, CR or LF, begins with white space or is
// exactly "\."; a double quote inside is doubled. A field that begins with
// "=", "+", "-", "@", a tab or CR also gets a leading "'" (and quotes), so a
// machine name or path from the folder never runs as a spreadsheet formula.
//
// The file is created or emptied in place and written through a 4,096-byte
// buffer, so a failed write leaves the rows written before it.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "cmd/fleet/views.h"
#include "fleet/state.h"
#include "util/file.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

using fleet::Finding;
using fleet::Machine;

constexpr size_t kBuffer = 4096;

constexpr std::array<std::string_view, 17> kHeader = {
    "machine",  "id",       "covered",  "state",        "state_key",       "change",   "last_seen",
    "checks_every", "quiet_for", "watching", "receipts", "invited", "acknowledged", "acknowledged_by",
    "software", "findings", "notes"};

bool spaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes through a fixed buffer; keeps the first write error and writes
// nothing after it.
class BufferedFile {
 public:
  BufferedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kBuffer); }
  void write(std::string_view s) {
    while (!s.empty() && err_.ok()) {
      size_t room = kBuffer - buf_.size();
      size_t take = std::min(room, s.size());
      buf_.append(s.substr(0, take));
      s.remove_prefix(take);
      if (buf_.size() == kBuffer) (void)flush();
    }
  }
  Status flush() {
    if (err_.ok() && !buf_.empty()) err_ = WriteAll(fd_, buf_, path_);
    buf_.clear();
    return err_;
  }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  Status err_;
};

void writeRecord(BufferedFile& w, const std::array<std::string, 17>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += csvCell(fields[i]);
  }
  line += '\n';
  w.write(line);
}

std::string joinedList(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

std::array<std::string, 17> machineRecord(const Machine& m, const std::string& change) {
  const fleet::state& st = fleet::stateOf(m);
  std::vector<const Finding*> listed;
  for (const auto& f : m.Denied) listed.push_back(&f);
  for (const auto& f : m.Gained) listed.push_back(&f);
  if (listed.empty())
    for (const auto& f : m.Setup) listed.push_back(&f);
  std::vector<std::string> software, findings;
  for (const Finding* f : listed) {
    if (!f->app.empty()) software.push_back(f->app);
    findings.push_back(f->path + " (" + joinedList(f->powers.value_or(std::vector<std::string>{}), " ") + ") " +
                       findingReviewText(*f));
  }
  std::array<std::string, 17> r;
  r[0] = m.Name;
  r[1] = m.ID;
  r[2] = m.Retired ? "retired" : (st.Covered ? "yes" : "no");
  r[3] = std::string(st.Label);
  r[4] = std::string(st.Key);
  r[5] = change;
  r[6] = m.LastSeen.IsZero() ? std::string() : FormatRFC3339(m.LastSeen.UTC());
  r[7] = fleet::Duration{m.Every}.String();
  r[8] = m.Silent > 0 ? fleet::roughly(m.Silent) : std::string();
  r[9] = m.Watched;
  r[10] = std::to_string(m.Runs);
  r[11] = m.InviteKnown ? (m.Invited ? "yes" : "no") : "unknown";
  r[12] = m.Acked ? "yes" : "no";
  r[13] = m.AckedBy;
  r[14] = joinedList(software, "; ");
  r[15] = joinedList(findings, "; ");
  r[16] = joinedList(m.Broken, "; ");
  return r;
}

}  // namespace

std::string csvCell(std::string_view text) {
  if (text.empty()) return {};
  const char c0 = text.front();
  const bool formula = c0 == '=' || c0 == '+' || c0 == '-' || c0 == '@' || c0 == '\t' || c0 == '\r';
  size_t n = 0;
  const bool quote = formula || text == "\\." || text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     spaceRune(utf8::DecodeRune(text, &n));
  if (!quote) return std::string(text);
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Status writeFleetCSV(const std::string& path, const fleet::Fleet& f) {
  // Created or emptied in place; a link at the path is refused rather than
  // followed to a file somebody else chose.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Sys(errno, "open", path);
  BufferedFile w(fd, path);
  std::array<std::string, 17> header;
  for (size_t i = 0; i < kHeader.size(); ++i) header[i] = std::string(kHeader[i]);
  writeRecord(w, header);
  std::map<const Machine*, std::string> change;
  for (const auto& g : fleet::groupChanges(f.Machines))
    for (const Machine* m : g.Machines) change[m] = g.ID;
  for (const auto& m : f.Machines) writeRecord(w, machineRecord(m, change[&m]));
  Status st = w.flush();
  ::close(fd);
  return st;
}

}  // namespace ravo::cmd
