// Member recording: one member's stream into one entry of its container.
#include "inv/member.h"

#include <algorithm>
#include <memory>

#include "inv/analysis.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace ravo::inv {

MemberRead hashMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode) {
  MemberRead out;
  Hasher sha;
  std::string head;
  std::string content;
  bool keep = true;
  std::unique_ptr<char[]> piece(new char[kMemberPiece]);

  while (out.read < kMemberReadLimit) {
    auto r = s.Read(piece.get(), kMemberPiece);
    if (!r) {
      out.failed = true;
      break;
    }
    if (*r == 0) break;
    const size_t n = *r;
    sha.Update(piece.get(), n);
    if (head.size() < kHeadSize) head.append(piece.get(), std::min(n, kHeadSize - head.size()));
    if (keep) {
      if (static_cast<int64_t>(content.size() + n) <= kMemberKeepLimit) {
        content.append(piece.get(), n);
      } else {
        keep = false;
        std::string().swap(content);
      }
    }
    out.read += static_cast<int64_t>(n);
  }
  out.cut = !out.failed && out.read >= kMemberReadLimit;

  Entry e;
  e.Path = utf8::Sanitize(name);
  e.Archive = utf8::Sanitize(label);
  e.SHA256 = sha.HexFinal();
  e.Size = out.read;
  e.Text = IsText(head);
  e.Mode = mode;

  inv.Cov.scanned(out.read);
  if (out.cut) {
    e.Sealed = kCutNote;
    inv.Cov.partial("member:truncated");
  } else if (out.failed) {
    // Nothing unread is reported as read: the bytes up to the failure are
    // hashed and analysed, and the entry says the rest was not.
    e.Sealed = kMemberFailedNote;
    inv.Cov.partial("member:read-error");
  }
  inv.Entries.push_back(std::move(e));
  return out;
}

int64_t hashStream(Inventory& inv, Stream& s, const std::string& name, const std::string& label) {
  return hashMember(inv, s, name, label, 0).read;
}

void markSealed(Inventory& inv, const std::string& path, const std::string& note) {
  const std::string key = utf8::Sanitize(path);
  for (auto& e : inv.Entries) {
    if (e.Path == key && e.Archive.empty()) {
      if (e.Sealed.empty()) e.Sealed = utf8::Sanitize(note);
      return;
    }
  }
}

void addUnopened(Inventory& inv, const std::string& name, const std::string& label, uint32_t mode,
                 const Error& err) {
  Entry e;
  e.Path = utf8::Sanitize(name);
  e.Archive = utf8::Sanitize(label);
  e.Mode = mode;
  e.Sealed = utf8::Sanitize(std::string(kUnopenedNote) + err.what());
  inv.Cov.memberUnopened();
  inv.Entries.push_back(std::move(e));
}

}  // namespace ravo::inv
