// The signed fleet view in the terminal: the folder read and verified now, a
// header with the fleet's counts, every band that needs the manager with its
// machines and same-change groups, the quiet bands folded into one count
// line, then the snapshot page and the CSV export when asked for.
//
// Every text taken from the fleet folder (team and machine names, ids, who
// acknowledged or retired, watched folders, finding labels and powers, review
// texts, broken-record messages) is escaped with screenSafe before it is
// printed; shortening and padding apply to the escaped text.
#include <algorithm>

#include <fmt/format.h>

#include "cmd/console/ui.h"
#include "cmd/fleet/views.h"
#include "cmd/schedule/shquote.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

using fleet::Finding;
using fleet::Machine;

constexpr size_t kNameWidth = 22;
constexpr size_t kLabelMax = 46;
constexpr size_t kWatchedMax = 40;
// Findings shown per machine or group; the page and the export list them all.
constexpr size_t kShownFindings = 3;

constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A text longer than max bytes as "…" and its last max-1 bytes, begun at a
// character boundary so no character is cut in two.
std::string shortened(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t from = s.size() - (max - 1);
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + s.substr(from);
}

std::string joined(const std::optional<std::vector<std::string>>& list, std::string_view sep) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += sep;
    out += (*list)[i];
  }
  return out;
}

std::string findingLabel(const Finding& f) {
  std::string label = f.app.empty() ? f.path : f.app;
  if (!f.app.empty() && !f.part.empty() && f.part != f.app) label += " (" + f.part + ")";
  return shortened(screenSafe(label), kLabelMax);
}

// A machine's findings as the views list them: denied then gained, or its
// setup findings when it has neither.
std::vector<const Finding*> listedFindings(const Machine& m) {
  std::vector<const Finding*> list;
  for (const auto& f : m.Denied) list.push_back(&f);
  for (const auto& f : m.Gained) list.push_back(&f);
  if (list.empty())
    for (const auto& f : m.Setup) list.push_back(&f);
  return list;
}

bool foundChange(const Machine& m) { return !m.Gained.empty() || !m.Denied.empty(); }

std::string dayMonth(const Time& t) {
  Civil c = ToCivil(t.Local());
  return fmt::format("{} {}", c.day, kShortMonths[c.month - 1]);
}

std::string files(size_t n) { return std::string(plural(static_cast<int64_t>(n), "file", "files")); }

}  // namespace

std::string machineLine(const Machine& m) {
  if (m.Retired) return dim("retired by " + screenSafe(m.RetiredBy));
  if (!m.Denied.empty()) return red(fmt::format("{} {} broke a rule", m.Denied.size(), files(m.Denied.size())));
  if (!m.Gained.empty())
    return red(fmt::format("{} {} gained a capability", m.Gained.size(), files(m.Gained.size())));
  if (!m.Broken.empty()) return red("its own record does not add up");
  if (m.Dark && m.Runs == 0) return red("enrolled and never checked in");
  if (m.Dark)
    return red("quiet for " + fleet::roughly(m.Silent) + ", checks in every " + fleet::roughly(m.Every));
  if (!m.Incomplete.empty()) return amber("scan incomplete");
  if (fleet::stateOf(m).Key == "needs_review") return amber("software review");
  if (m.Runs == 0) return amber("waiting for its first check");
  std::string line = green("quiet");
  if (!m.Watched.empty()) line += "  " + dim(shortened(screenSafe(m.Watched), kWatchedMax));
  return line;
}

void showFindings(const Machine& m) {
  const auto list = listedFindings(m);
  for (size_t i = 0; i < list.size() && i < kShownFindings; ++i) {
    const Finding& f = *list[i];
    out(fmt::format("      {}  {}\n", findingLabel(f), dim(screenSafe(joined(f.powers, ", ")))));
    if (std::string review = findingReviewText(f); !review.empty())
      out(fmt::format("      {}\n", dim(screenSafe(review))));
  }
  if (list.size() > kShownFindings)
    out(fmt::format("      {}\n",
                    dim(fmt::format("and {} more, in the page and the export", list.size() - kShownFindings))));
}

void printMachine(const Machine& m) {
  std::string name = screenSafe(m.Name.empty() ? m.ID : m.Name);
  if (name.size() < kNameWidth) name.resize(kNameWidth, ' ');
  out(fmt::format("    {}  {}\n", name, machineLine(m)));
  showFindings(m);
  if (m.Acked) out(fmt::format("      {}\n", dim("seen by " + screenSafe(m.AckedBy) + " on " + dayMonth(m.AckedAt))));
  if (m.InviteKnown && !m.Invited && !m.Retired)
    out(fmt::format("      {}\n", amber(m.TokenReused ? "this machine wrote here with a single-use token that was used twice"
                                                       : "this machine wrote here without a token you issued")));
  if (m.Tools.size() > 1) out(fmt::format("      {}\n", amber("the ravo binary on it changed between runs")));
  for (const auto& b : m.Broken) out(fmt::format("      {}\n", amber(screenSafe(b))));
  if (m.Retired && m.AfterDeath)
    out(fmt::format("      {}\n", red("a receipt arrived from it after it was retired")));
}

void printChange(const fleet::changeGroup& g, const std::string& folder) {
  const Machine& first = *g.Machines.front();
  const bool found = foundChange(first);
  out(fmt::format("    {}  {}\n", found ? red(g.sameLine()) : amber(g.sameLine()), dim(g.ID)));
  showFindings(first);
  out(fmt::format("      {}\n", dim(screenSafe(g.names(3)))));
  size_t dark = 0, incomplete = 0;
  for (const Machine* m : g.Machines) {
    if (m->Dark) ++dark;
    if (!m->Incomplete.empty()) ++incomplete;
  }
  if (dark > 0) out(fmt::format("      {}\n", red(fmt::format("{} of them also went quiet past its own window", dark))));
  if (incomplete > 0)
    out(fmt::format("      {}\n",
                    amber(fmt::format("{} machines also have an incomplete scan; see their scope details", incomplete))));
  // The team commands work on the folder named here, so the line carries it.
  const std::string to = " --to " + screenSafe(quoteIfNeeded(folder));
  if (found)
    out(fmt::format("      {}\n", dim("ravo team ack --same " + g.ID + to)));
  else
    out(fmt::format("      {}\n", dim("Review one file with ravo team review --same " + g.ID + to +
                                      " --file <path> --verdict <cleared-or-confirmed> --by <name> --note <reason>")));
}

void printBand(const fleet::group& band, bool all, const std::string& folder) {
  std::string heading = band.Title;
  if (!heading.empty() && heading[0] >= 'a' && heading[0] <= 'z') heading[0] = static_cast<char>(heading[0] - 32);
  heading += fmt::format("  {}", band.Machines.size());
  out(fmt::format("  {}\n", band.Loud ? bold(heading) : dim(heading)));
  if (!band.Why.empty()) out(fmt::format("  {}\n", dim(band.Why)));
  // Groups are made over copies in band order; the copies live while printed.
  std::vector<Machine> machines;
  machines.reserve(band.Machines.size());
  for (const Machine* m : band.Machines) machines.push_back(*m);
  for (const auto& g : fleet::groupChanges(machines)) {
    if (g.Machines.size() == 1 || all) {
      for (const Machine* m : g.Machines) printMachine(*m);
    } else {
      printChange(g, folder);
    }
  }
  out("\n");
}

Status fleetSignedAt(const std::string& folder, const std::string& page, const std::string& exportFile, bool all,
                     const Time& at) {
  // Invitations are judged only against a token list that read; one that is
  // there but does not read is said, not silently dropped.
  fleet::TokenList tokens;
  std::string tokenProblem;
  if (auto loaded = fleet::LoadTokens(); loaded)
    tokens = *loaded;
  else
    tokenProblem = loaded.error().what();
  auto read = fleet::Read(folder, tokens, at);
  if (!read) return read.error();
  const fleet::Fleet& f = *read;

  out(fmt::format("  {}  {}\n", bold("fleet"), bold(screenSafe(f.Team.name))));
  out(fmt::format("       {}\n\n", dim(screenSafe(folder))));
  std::string counts = fmt::format("  {} enrolled", bold(std::to_string(f.Enrolled)));
  counts += fmt::format("   {} reporting", green(std::to_string(f.Reporting)));
  counts += fmt::format("   {} went dark", f.Dark > 0 ? red(std::to_string(f.Dark)) : dim("0"));
  if (f.Gained > 0) counts += fmt::format("   {} gained a capability", red(std::to_string(f.Gained)));
  out(counts + "\n\n");
  if (!tokenProblem.empty())
    out(fmt::format("  {}\n\n", dim("invitations were not checked: " + screenSafe(tokenProblem))));
  if (f.Enrolled == 0)
    out("  Nothing is enrolled yet. On each machine:\n\n    ravo enroll --team <token> --to " +
        screenSafe(quoteIfNeeded(folder)) + "\n\n");

  const auto bs = fleet::bands(f);
  bool loud = false;
  for (const auto& b : bs) loud = loud || (b.Loud && !b.Machines.empty());
  if (!loud && f.Enrolled > 0)
    out(fmt::format("  {}\n\n", green("Nothing needs you. Every machine checked in inside its own window.")));
  for (const auto& b : bs)
    if (!b.Machines.empty() && (b.Loud || all)) printBand(b, all, folder);
  if (!all) {
    std::string folded;
    for (const auto& b : bs) {
      if (b.Loud || b.Machines.empty()) continue;
      if (!folded.empty()) folded += ", ";
      folded += fmt::format("{} {}", b.Machines.size(), b.Title);
    }
    if (!folded.empty()) out(fmt::format("  {}\n\n", dim(folded + ". Run with --all to list them.")));
  }
  if (f.Dark > 0) {
    out(fmt::format("  {}\n", dim("A machine that went quiet reads the same whether somebody meant it")));
    out(fmt::format("  {}\n\n", dim("or not. Retire the ones you meant: ravo team retire <machine> --to " +
                                      screenSafe(quoteIfNeeded(folder)))));
  }
  if (!page.empty()) {
    if (auto st = writeSignedFleetHTML(page, f, folder); !st) return st;
    out(fmt::format("  {}\n", dim("page written to " + screenSafe(page))));
  }
  if (!exportFile.empty()) {
    if (auto st = writeFleetCSV(exportFile, f); !st) return st;
    out(fmt::format("  {}\n", dim("export written to " + screenSafe(exportFile))));
  }
  return Ok();
}

Status fleetSigned(const std::string& folder, const std::string& page, const std::string& exportFile, bool all) {
  return fleetSignedAt(folder, page, exportFile, all, Time::Now());
}

}  // namespace ravo::cmd
