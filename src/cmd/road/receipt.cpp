// The default run's fleet receipt: what one run found, as the signed run line
// of an enrolled machine.
#include <algorithm>

#include "cmd/decide/decide.h"
#include "cmd/road/receipt.h"
#include "cmd/console/self.h"
#include "cmd/console/ui.h"
#include "cmd/decide/owner.h"
#include "cmd/road/look.h"
#include "compare/profile.h"
#include "fleet/endpoint.h"

namespace ravo::cmd {

namespace {

// A member is shown after its container, as the item lines show it.
std::string shownPath(std::string_view archive, std::string_view path) {
  if (archive.empty()) return std::string(path);
  return std::string(archive) + " \u2192 " + std::string(path);
}

}  // namespace

void reportFleet(const fleet::RunBody& body) {
  auto st = fleet::Report(body);
  if (st) return;
  out("\n");
  out("  " + amber("NOT REPORTED") + "  this run did not reach the fleet folder\n");
  out("        " + dim(screenSafe(st.error().what())) + "\n");
  out("        " + dim("this machine is still enrolled, and the manager's page will show it as missing") + "\n");
}

void noteFleet(const std::string& target, const Decision* d) {
  // Not enrolled (or its identity cannot be read): nothing is filed or said,
  // and none of the work below is done.
  if (!fleet::LoadEndpoint()) return;
  fleet::RunBody b;
  b.watched = target;
  if (!d) {
    b.verdict = "first look";
    b.exit = 3;
  } else if (d->Tampered) {
    b.verdict = "record edited";
    b.exit = 0;
  } else if (d->Loud()) {
    b.verdict = "gained";
    b.exit = 1;
  } else {
    b.verdict = "quiet";
    b.exit = 0;
  }
  if (d) {
    for (const auto& [key, powers] : d->gained) {
      fleet::Finding f;
      f.path = shownPath(key.first, key.second);
      f.powers = powers;
      if (auto h = d->hashes.find(key); h != d->hashes.end()) f.sha256 = h->second;
      const std::string abs = underRoot(d->root, key.first.empty() ? key.second : key.first);
      installedThing owner = ownerOf(abs, d->root);
      if (owner.known()) {
        f.app = owner.label();
        f.appPath = owner.Path;
        f.appKind = owner.Kind;
        f.part = owner.Part;
      }
      b.gained.push_back(std::move(f));
    }
    std::sort(b.gained.begin(), b.gained.end(),
              [](const fleet::Finding& x, const fleet::Finding& y) { return x.path < y.path; });
  }
  const inv::Inventory* cur = currentInventory();
  if (cur && cur->Root == target) {
    const compare::Profile p = compare::BuildProfile(*cur);
    b.files = p.Files;
    for (const auto& a : p.Standout) {
      if (a.SHA256.empty() || a.Caps.empty()) continue;
      fleet::Finding f;
      f.path = shownPath(a.Archive, a.Path);
      f.powers = a.Caps;
      f.sha256 = std::string(a.SHA256);
      b.setup.push_back(std::move(f));
    }
    fleet::ScanCoverage c;
    c.complete = true;
    c.opaque = static_cast<int64_t>(p.Opaque.size());
    c.unread = static_cast<int64_t>(p.Unread.size());
    c.partial = static_cast<int64_t>(p.Partial.size());
    if (d) c.basis = d->CoverageBasis;
    b.coverage = c;
  }
  b.tool = shortSelfID();
  reportFleet(b);
}

void noteIncompleteFleet(const std::string& target) {
  if (!fleet::LoadEndpoint()) return;
  fleet::RunBody b;
  b.coverage = fleet::ScanCoverage{};  // present, and not complete
  b.watched = target;
  b.verdict = "incomplete";
  b.files = 0;
  b.tool = shortSelfID();
  b.exit = 2;
  // The run's own error is what the user sees; a receipt that cannot be
  // filed changes nothing about it.
  (void)fleet::Report(b);
}

}  // namespace ravo::cmd
