// Member recording: one member's stream into one entry of its container.
#include "inv/member.h"

#include <algorithm>
#include <memory>

#include "inv/analysis.h"
#include "inv/detect/capscan.h"
#include "inv/detect/detectors.h"
#include "inv/detect/hosts.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace ravo::inv {

namespace {

// ---- Places of later producers ----------------------------------------------
// Each answers nothing until the reader it stands for plugs in here.

// The executable readers over a member's bytes in memory.
BinaryFacts readExecutableBytes(std::string_view) { return {}; }
bool hiddenCodeInBytes(std::string_view) { return false; }
// The binary property list reader; no content when it was not kept.
void readPlistMember(Entry&, const std::string*) {}

}  // namespace

MemberRead hashMember(Inventory& inv, Stream& s, const std::string& name, const std::string& label,
                      uint32_t mode) {
  MemberRead out;
  Hasher sha;
  auto scanner = std::make_unique<CapScanner>();
  std::string head;
  std::string content;
  bool keep = true;
  std::unique_ptr<char[]> piece(new char[kMemberPiece]);

  // 1-2. One pass into the hash and the scanner. While the bytes are kept the
  // scanner reads them in place at the end; once they pass the keep limit it
  // takes what was kept and then every piece as it comes.
  while (out.read < kMemberReadLimit) {
    auto r = s.Read(piece.get(), kMemberPiece);
    if (!r) {
      out.failed = true;
      break;
    }
    if (*r == 0) break;
    const size_t n = *r;
    const std::string_view bytes(piece.get(), n);
    sha.Update(bytes);
    if (head.size() < kHeadSize) head.append(bytes.substr(0, kHeadSize - head.size()));
    if (keep && static_cast<int64_t>(content.size() + n) <= kMemberKeepLimit) {
      content.append(bytes);
    } else {
      if (keep) {
        keep = false;
        scanner->Write(content);
        std::string().swap(content);
      }
      scanner->Write(bytes);
    }
    out.read += static_cast<int64_t>(n);
  }
  if (keep) {
    scanner->WriteLast(content);
  } else {
    scanner->Flush();
  }
  // 3. Cut at the read limit.
  out.cut = !out.failed && out.read >= kMemberReadLimit;

  Entry e;
  e.Path = utf8::Sanitize(name);
  e.Archive = utf8::Sanitize(label);
  e.SHA256 = sha.HexFinal();
  e.Size = out.read;
  e.Mode = mode;

  // 4. Manifest narrowing, on the kept bytes.
  std::optional<std::string> narrowed;
  if (keep) {
    narrowed = manifestExecBytes(name, content);
    if (narrowed) {
      auto second = std::make_unique<CapScanner>();
      second->WriteLast(*narrowed);
      second->adoptWholeFileEvidence(*scanner);
      scanner = std::move(second);
    }
  }
  CapScanner& sc = *scanner;

  // 5-6. Text flag, powers and destinations.
  e.Text = IsText(head);
  e.Caps = gateDocAutorun(sc.caps(), head);
  e.Dests = sortedHosts(sc.hosts);
  e.Counts = keptCounts(sc, e.Text);

  // 7. Hidden text.
  if (e.Text && hasHidden(sc, name)) addCaps(e, {"hidden-text"});

  // 8. Text rules, bounded by the kept (and possibly narrowed) bytes.
  if (e.Text && keep) {
    const std::string& text = narrowed ? *narrowed : content;
    if (!text.empty() && static_cast<int64_t>(text.size()) <= kWholeFileLimit) {
      runTextRules(e, name, &content, narrowed ? &*narrowed : nullptr);
    }
  }

  // 9. Executables, in memory.
  if (keep) {
    applyBinaryFacts(e, readExecutableBytes(content), inv.Cov);
    if (hiddenCodeInBytes(content)) addCaps(e, {"code-hidden"});
  }

  // 10. Coverage.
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

  // 11. Evidence for the final powers; a cut member gets no bands.
  e.Triggers = keptTriggers(sc, e.Caps);
  if (!out.cut) e.Bands = keptBands(sc, e.Caps, out.read);

  // 12. Binary property lists.
  if (head.size() >= 8 && head.compare(0, 8, "bplist00") == 0) readPlistMember(e, keep ? &content : nullptr);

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
