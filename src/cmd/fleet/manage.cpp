// `fleet manage`: a session at the manager's terminal that reads the fleet
// folder, shows what needs the manager and writes acknowledgements,
// retirements and invitations, reading the folder again after every choice.
#include "cmd/fleet/manage.h"

#include <fmt/format.h>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/fleet/fleetcmd.h"
#include "cmd/fleet/views.h"
#include "fleet/state.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// Names shorter than this are filled with blanks so the state labels line up.
constexpr size_t kNameWidth = 22;

// Texts read from a fleet folder reach the terminal escaped.
std::string safe(std::string_view s) { return screenSafe(s); }

// The id stands in when a machine has no name. The result is raw folder text, so the printing
// callers pass it through safe() first.
std::string displayName(const fleet::Machine& m) { return m.Name.empty() ? m.ID : m.Name; }

// The result points into the fleet's own machine list, so it is good no longer than that fleet
// object. An id that matches no machine gives null, which callers must handle.
const fleet::Machine* machineByID(const fleet::Fleet& f, std::string_view id) {
  for (const auto& m : f.Machines)
    if (m.ID == id) return &m;
  return nullptr;
}

std::string clockText(const Time& t) {
  const Civil c = ToCivil(t.Local());
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

// One machine of the view: the escaped name filled to its width, the state.
std::string machineRow(const fleet::Machine& m) {
  // Escaping comes before measuring, because an escape can lengthen the name. A plain
  // five-character name gets 17 blanks; one of 22 bytes or more gets none and is never cut.
  std::string name = safe(displayName(m));
  if (name.size() < kNameWidth) name.append(kNameWidth - name.size(), ' ');
  return "    " + name + "  " + dim(fleet::stateOf(m).Label) + "\n";
}

// The machine a typed word names, or the error of the lookup; nullopt when
// input closed before anything was typed.
Result<std::optional<std::string>> askMachine(const fleet::Fleet& f) {
  // Two outcomes stay apart for the caller: an empty answer becomes an empty optional, which the
  // actions treat as a quiet return, while a word that resolves to no machine becomes an error the
  // session prints.
  const std::string word = askPathLine("Which machine? (name or id)", "Type a name from the list above.");
  if (word.empty()) return std::optional<std::string>();
  auto id = resolveMachine(f, word);
  if (!id) return id.error();
  return std::optional<std::string>(*id);
}

}  // namespace

void printManageView(const fleet::Fleet& f, const std::string& folder, const std::string& tokensNote) {
  out("\n  " + bold("fleet") + "  " + bold(safe(f.Team.name)) + "\n");
  out("       " + dim(safe(folder)) + "\n");
  out("       " + dim("live session, read " + clockText(f.Read)) + "\n\n");
  // The enrolled and reporting counts are printed even at zero; the two red ones appear when there
  // is something to act on.
  std::string counts = "  " + bold(std::to_string(f.Enrolled)) + " enrolled";
  counts += "   " + green(std::to_string(f.Reporting)) + " reporting";
  if (f.Dark > 0) counts += "   " + red(std::to_string(f.Dark)) + " went dark";
  if (f.Gained > 0) counts += "   " + red(std::to_string(f.Gained)) + " gained a capability";
  out(counts + "\n");
  if (!tokensNote.empty()) out("  " + dim("invitations were not checked: " + safe(tokensNote)) + "\n");
  for (const auto& band : fleet::bands(f)) {
    // Bands not marked loud are left out, so the list holds what needs the manager and may be
    // shorter than the enrolled count.
    if (!band.Loud || band.Machines.empty()) continue;
    out("\n  " + bold(sentence(band.Title)) + "  " + std::to_string(band.Machines.size()) + "\n");
    for (const fleet::Machine* m : band.Machines) out(machineRow(*m));
  }
  out("\n  " + bold("Actions") + "\n");
  // These numbers are tied by hand to the switch in fleetManage and to the upper bound of 6 it
  // gives askChoice; change all three together.
  out("   1. Acknowledge one machine\n"
      "   2. Acknowledge every machine that found the same change\n"
      "   3. Retire a machine\n"
      "   4. Add machines: make an invitation\n"
      "   5. Refresh\n"
      "   6. Close\n");
}

// The summary is printed as it stands, so callers escape every name and note before building it.
// It is the last step before the write, after all questions are answered.
bool confirmWrite(std::string_view summary) {
  out("\n  " + bold("About to write") + "\n");
  out("    " + std::string(summary) + "\n");
  out("    " + dim("signed by your team key, appended to the folder, kept forever") + "\n");
  return confirm("Write it? (y/N)", false);
}

std::string askWho() {
  std::string name = askPathLine("Your name:", "It is written into the record and kept.");
  return name.empty() ? whoAmI() : name;
}

// Asks for machine, name and note, then confirms and writes one record. Each early Ok() sends the
// session on to its next pass without a message.
Status manageAck(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                 const fleet::Fingerprint& expect) {
  auto id = askMachine(f);
  if (!id) return id.error();
  if (!*id) return Ok();
  const std::string who = askWho();
  const std::string note = askPathLine("What did you check?", "A sentence. It is kept with the acknowledgement.");
  const fleet::Machine* m = machineByID(f, **id);
  const std::string name = m ? displayName(*m) : **id;
  // The run count comes from the read the manager was shown, so the acknowledgement is tied to
  // that state of the machine and not to a later one.
  const int64_t runs = m ? m->Runs : 0;
  if (!confirmWrite(fmt::format("{}: seen by {}. {}", safe(name), safe(who), utf8::Quoted(note)))) return Ok();
  if (auto st = fleet::ManageAt(folder, team, "ack", **id, who, note, runs, &expect); !st) return st;
  out(fmt::format("\n  {} {} reads as seen until its next run.\n", green("Written."), safe(name)));
  return Ok();
}

Status manageAckSame(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                     const fleet::Fingerprint& expect) {
  out("\n");
  std::vector<fleet::changeGroup> shared;
  for (auto& g : fleet::groupChanges(f.Machines))
    if (g.Machines.size() > 1) shared.push_back(std::move(g));
  // Shown numbers start at 1 and the vector at 0: answer 2 picks shared[1].
  for (size_t i = 0; i < shared.size(); ++i)
    out(fmt::format("   {}. {}  {}\n", i + 1, shared[i].sameLine(), dim(shared[i].ID)));
  // This must return before the question below, which would otherwise offer a choice from zero
  // entries.
  if (shared.empty()) {
    out("  " + dim("No change here was found by more than one machine.") + "\n");
    return Ok();
  }
  const int choice = askChoice("Which change?", static_cast<int>(shared.size())).first;
  const fleet::changeGroup& g = shared[static_cast<size_t>(choice - 1)];
  const std::string who = askWho();
  const std::string note = askPathLine("What did you check?", "A sentence. It is kept with every acknowledgement.");
  // One yes covers the whole group; the loop below asks nothing more.
  if (!confirmWrite(fmt::format("{} machines: seen by {}. {}", g.Machines.size(), safe(who), utf8::Quoted(note))))
    return Ok();
  // Only the first write is held to the stamp of this pass: the later ones
  // follow the batch's own lines.
  bool first = true;
  for (const fleet::Machine* m : g.Machines) {
    const Status st = fleet::ManageAt(folder, team, "ack", m->ID, who, note, m->Runs, first ? &expect : nullptr);
    // A failure stops the batch where it is. If the third of five machines fails, the first two
    // acknowledgements are already written and the last two are not tried. The name in front of
    // the error shows where it stopped.
    if (!st) return Error::Wrap(displayName(*m), st.error());
    first = false;
  }
  out(fmt::format("\n  {} {} machines read as seen until their next run.\n", green("Written."), g.Machines.size()));
  return Ok();
}

Status manageRetire(const std::string& folder, const fleet::Team& team, const fleet::Fleet& f,
                    const fleet::Fingerprint& expect) {
  auto id = askMachine(f);
  if (!id) return id.error();
  if (!*id) return Ok();
  const std::string who = askWho();
  const std::string why = askPathLine("Why is it going?", "A sentence. It is kept with the retirement.");
  const fleet::Machine* m = machineByID(f, **id);
  const std::string name = m ? displayName(*m) : **id;
  // The consequences are spelled out before the confirmation, while the manager can still decline.
  out("\n  " + dim("The page stops expecting it. Any receipt that arrives from it") + "\n");
  out("  " + dim("after now is flagged rather than counted. Its history stays.") + "\n");
  if (!confirmWrite(fmt::format("{}: retired by {}. {}", safe(name), safe(who), utf8::Quoted(why)))) return Ok();
  // The record's action word is "revoke", though the menu and messages say retire. No run count
  // applies here, so 0 is passed.
  if (auto st = fleet::ManageAt(folder, team, "revoke", **id, who, why, 0, &expect); !st) return st;
  out(fmt::format("\n  {} {} is retired.\n", green("Written."), safe(name)));
  return Ok();
}

Status manageInvite(const std::string& folder) {
  // The order must match the numbers in the prompt: answer 2 reads kDays[1], so teamToken gets
  // "--for 30".
  static constexpr const char* kDays[] = {"7", "30", "90"};
  const int choice = askChoice("How many days should the invitation last? (1) 7  (2) 30  (3) 90", 3).first;
  return teamToken({"--for", kDays[choice - 1], "--to", folder}, TokenAsker::Session);
}

// The team is loaded once, before the loop. A failed stamp or folder read ends the session with
// its error, whereas a failed action is printed and the loop goes on.
Status fleetManage(const std::string& folder) {
  auto team = fleet::LoadTeam();
  if (!team) return Error::Wrap("this is not the computer that manages the fleet", team.error());
  for (;;) {
    // The stamp comes before the read: a write that lands between the two
    // then shows as a change, never as something the manager saw.
    auto expect = fleet::FingerprintOf(folder);
    if (!expect) return expect.error();
    // A token list that cannot be loaded does not stop the pass: the read goes ahead with an empty
    // list, and the view prints the reason.
    fleet::TokenList tokens;
    std::string tokensNote;
    if (auto list = fleet::LoadTokens()) tokens = *list;
    else tokensNote = list.error().what();
    auto f = fleet::Read(folder, tokens, fleet::fleetNow());
    if (!f) return f.error();
    printManageView(*f, folder, tokensNote);

    const auto [choice, answered] = askChoice("What would you like to do?", 6);
    // Closed input has to leave here as well, or the loop would keep asking with nobody to answer.
    if (!answered || choice == 6) {
      out("\n");
      return Ok();
    }
    Status st;
    switch (choice) {
      case 1: st = manageAck(folder, *team, *f, *expect); break;
      case 2: st = manageAckSame(folder, *team, *f, *expect); break;
      case 3: st = manageRetire(folder, *team, *f, *expect); break;
      case 4: st = manageInvite(folder); break;
      default: break;  // 5: refresh
    }
    // Success and refresh both start a new pass, which takes a fresh stamp. Without it, the
    // session's own last write would make the next one look like somebody else's change.
    if (st) continue;
    if (Is(st.error(), fleet::ErrFolderChanged())) {
      out("\n  " + amber("Somebody else wrote to this folder while you were reading.") + "\n");
      out("  " + dim("Nothing was written. The list below is the new one.") + "\n");
    } else {
      // The error text can carry a machine name from the folder, as manageAckSame puts one in
      // front, so it is escaped here.
      out("\n  " + red("Not written:") + " " + safe(st.error().what()) + "\n");
    }
  }
}

}  // namespace ravo::cmd
