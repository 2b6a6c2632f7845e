/*
 * Carries out the words of the team command: teamCmd picks a handler by the first argument, and
 * the handler parses its options before it touches a key, a token list or a folder. Making tokens,
 * listing them and marking machines all stop with LoadTeam's error when the fleet key cannot be
 * loaded, so init comes first on a manager's machine. Handlers that work on a receipts folder get
 * it from teamDest. A mark then reads that folder and settles which machines are meant, through
 * resolveMachine or findGroup, before ManageAt is called. Nothing is held in memory between
 * commands: state lives in the saved key, the saved tokens and the folder.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>

#include "cmd/console/flags.h"
#include "cmd/console/ui.h"
#include "cmd/fleet/fleetcmd.h"
#include "cmd/fleet/views.h"
#include "cmd/schedule/shquote.h"
#include "fleet/endpoint.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "util/utf8.h"
#include "witness/witness.h"

namespace ravo::cmd {

namespace {

using fleet::trimSpace;

constexpr const char* kFullMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Converts to local time first, so the day is the reader's own. Civil months start at 1, hence the
// month - 1: month 3 gives "3 March 2025" when full and "3 Mar 2025" otherwise.
std::string localDate(const Time& t, bool full) {
  Civil c = ToCivil(t.Local());
  return fmt::format("{} {} {}", c.day, full ? kFullMonths[c.month - 1] : kShortMonths[c.month - 1], c.year);
}

// Texts read from a fleet folder reach the terminal escaped.
std::string safe(std::string_view s) { return screenSafe(s); }

// Compares rune by rune, taking two runes as equal when they are the same or share a lower or an
// upper case form. Each side has its own index because the two cases of a letter can take
// different numbers of bytes in UTF-8, so comparing sizes up front would reject real matches.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n = 0, m = 0;
    auto ra = static_cast<int32_t>(utf8::DecodeRune(a.substr(i), &n));
    auto rb = static_cast<int32_t>(utf8::DecodeRune(b.substr(j), &m));
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) && utf8proc_toupper(ra) != utf8proc_toupper(rb))
      return false;
    i += n;
    j += m;
  }
  // Both sides must be used up, or "web" would equal "web01".
  return i == a.size() && j == b.size();
}

// Safe to run twice: a machine that already holds a key publishes that same key again, and --name
// is then ignored.
Status teamInit(const std::vector<std::string>& args) {
  std::string to, name;
  FlagSet fs("team init");
  fs.Path("to", &to, "", "the folder every machine writes its receipts into");
  fs.String("name", &name, "", "what to call this fleet");
  if (auto p = fs.TryParse(args); !p) return p.error();
  auto dest = teamDest(to);
  if (!dest) return dest.error();
  auto t = fleet::LoadTeam();
  if (t) {
    out(fmt::format("This machine already holds the key for {} ({}).\n", utf8::Quoted(t->name), t->id));
    out("Publishing it to the folder again. Nothing else changed.\n");
    return fleet::PublishTeam(*dest, *t);
  }
  // Only the "no key" error may lead to a new one. Going on after, say, a read failure would save
  // a fresh key over one that still exists.
  if (!Is(t.error(), fleet::ErrNoTeamKey())) return t.error();
  auto made = fleet::NewTeam(name);
  if (!made) return made.error();
  // Saved before it is published, so a folder never announces a key that was not kept. If
  // publishing fails, the next init finds the saved key and takes the branch above.
  if (auto st = fleet::SaveTeam(*made); !st) return st;
  if (auto st = fleet::PublishTeam(*dest, *made); !st) return st;
  auto keyPath = fleet::TeamPath();
  out(fmt::format("Fleet {} is ready.\n\n", utf8::Quoted(made->name)));
  out(fmt::format("  id      {}\n", made->id));
  out(fmt::format("  folder  {}\n", safe(*dest)));
  out(fmt::format("  key     {}\n\n", keyPath ? safe(*keyPath) : std::string()));
  out("That key file is the only secret in this. It never goes on a machine you\n"
      "are watching, because a machine that held it could retire itself and stop\n"
      "being counted as missing. Back it up somewhere only you can read.\n"
      "\n"
      "Next, get the line your machines enrol with:\n\n");
  // A line to paste names the folder: token finds none by itself here.
  out("  ravo team token --to " + safe(quoteIfNeeded(*dest)) + "\n");
  return Ok();
}

Status teamList(const std::vector<std::string>& args) {
  bool asJSON = false;
  FlagSet fs("team list");
  fs.Bool("json", &asJSON, false, "print the tokens as JSON");
  if (auto p = fs.TryParse(args); !p) return p.error();
  auto team = fleet::LoadTeam();
  if (!team) return team.error();
  auto list = fleet::LoadTokens();
  if (!list) return list.error();
  // Answered before the empty check, so a program asking for JSON gets JSON and not the advice
  // sentence when there are no tokens.
  if (asJSON) {
    out(fleet::EncodeTokens(*list, false));  // never the secrets
    return Ok();
  }
  out(fmt::format("{} ({})\n\n", safe(team->name), team->id));
  // The list is an optional inside a Result: no list at all and a list with no entries are treated
  // alike.
  if (!*list || (*list)->empty()) {
    // The line runs as it stands only where token finds a folder itself.
    out(teamDest("") ? "No join tokens issued. Run 'ravo team token' to make one.\n"
                     : "No join tokens issued. Run 'ravo team token --to <the receipts folder>' to make one.\n");
    return Ok();
  }
  const Time now = fleet::fleetNow();
  for (const auto& t : **list) {
    // The comparison is strict, so a token whose expiry equals the present moment still reads as
    // good.
    std::string line = "  " + safe(t.id) + "  " + (t.expires < now ? "expired " : "good until ") +
                       localDate(t.expires, false);
    if (t.once) line += ", one machine";
    if (!t.note.empty()) line += "  " + safe(t.note);
    out(line + "\n");
  }
  return Ok();
}

std::string machineLabel(const fleet::Machine& m) { return m.Name.empty() ? m.ID : m.Name; }

// The run count of the machine with exactly this id, or 0 when the fleet has none.
int64_t runsOf(const fleet::Fleet& f, const std::string& id) {
  for (const auto& m : f.Machines)
    if (m.ID == id) return m.Runs;
  return 0;
}

// Acknowledges each machine in the group that word names, one ManageAt call at a time and with
// that machine's own run count. The first failure ends the loop and is reported under the
// machine's label. Of three machines with the second failing, the first stays acknowledged and the
// third is not tried.
Status ackSame(const std::string& dest, const fleet::Team& team, const fleet::Fleet& f, std::string_view word,
               const std::string& by, const std::string& note) {
  auto g = fleet::findGroup(f, word);
  if (!g) return Error(fmt::format("no change here is called {}. Run 'ravo fleet' for the list", utf8::Quoted(word)));
  for (const fleet::Machine* m : g->Machines) {
    if (auto st = fleet::ManageAt(dest, team, "ack", m->ID, by, note, m->Runs, nullptr); !st)
      return Error::Wrap(safe(machineLabel(*m)), st.error());
  }
  const size_t n = g->Machines.size();
  out(fmt::format("{} {} acknowledged, by {}. Each reads as seen until its next run.\n", n,
                  n == 1 ? "machine is" : "machines are", safe(by)));
  return Ok();
}

// Shared by ack and retire; kind is "ack" or "revoke" and is handed on to ManageAt as it stands.
// All refusals about the wording come before the key is loaded or the folder read.
Status teamMark(std::string_view kind, const std::vector<std::string>& words) {
  std::string by, note, to, same;
  const std::string cmdName = kind == "ack" ? "team ack" : "team retire";
  FlagSet fs(cmdName);
  fs.String("by", &by, "", "who is saying this");
  fs.String("note", &note, "", "why");
  fs.Path("to", &to, "", "the folder every machine writes its receipts into");
  fs.String("same", &same, "", "acknowledge every machine that found this change");
  fs.Words(1, "one machine");
  auto machine = fs.TryParse(words);
  if (!machine) return machine.error();
  const std::string named = machine->empty() ? std::string() : machine->front();
  if (kind == "revoke" && !fleet::isBlank(same)) return Error("--same acknowledges a change. Retire names one machine");
  // A machine and a change are two answers to one question: neither is
  // dropped for the other.
  if (!named.empty() && fs.given("same"))
    return fs.Refuse(fmt::format("team ack takes a machine or --same, and it was given both {} and {}",
                                 utf8::Quoted(named), fs.typed("same")));
  // Blank counts as missing, so a name made of spaces is refused here rather than looked up.
  if (fleet::isBlank(named) && fleet::isBlank(same)) {
    if (kind == "revoke") return Error("ravo team retire <machine>. Run 'ravo fleet' for the list");
    return Error("ravo team ack <machine>, or ack --same <change>. Run 'ravo fleet' for both");
  }
  auto team = fleet::LoadTeam();
  if (!team) return team.error();
  auto dest = teamDest(to);
  if (!dest) return dest.error();
  // A blank --by falls back to the account's name, so who is never empty.
  std::string who = trimSpace(by);
  if (who.empty()) who = whoAmI();
  auto f = fleet::Read(*dest, std::nullopt, fleet::fleetNow());
  if (!f) return f.error();
  if (!fleet::isBlank(same)) return ackSame(*dest, *team, *f, same, who, note);
  auto id = resolveMachine(*f, named);
  if (!id) return id.error();
  // An ack carries the run count seen in this reading, which is why it lasts only until the next
  // run. A retirement is not tied to a run and passes 0.
  const int64_t about = kind == "ack" ? runsOf(*f, *id) : 0;
  if (auto st = fleet::ManageAt(*dest, *team, kind, *id, who, note, about, nullptr); !st) return st;
  if (kind == "revoke") {
    out(fmt::format("{} is retired. The page stops expecting it, and any receipt that\n", safe(named)));
    out("arrives from it after now is flagged rather than counted.\n");
  } else {
    out(fmt::format("{} is acknowledged, by {}. It reads as seen until its next run.\n", safe(named),
                    safe(who)));
  }
  return Ok();
}

}  // namespace

Status teamToken(const std::vector<std::string>& args, TokenAsker asker) {
  int64_t days = 30;
  bool once = false;
  std::string note, to;
  FlagSet fs("team token");
  fs.Int("for", &days, 30, "how many days the token is good for");
  fs.Bool("once", &once, false, "the token enrols one machine and no more");
  fs.String("note", &note, "", "your own word about what it is for");
  fs.Path("to", &to, "", "the folder every machine writes its receipts into");
  if (auto p = fs.TryParse(args); !p) return p.error();
  // Days beyond this would overflow the expiry; nobody means a token for them.
  constexpr int64_t kMaxDays = 100000;
  if (days <= 0) return Error("--for wants a number of days above zero");
  // Clamped before the multiplication below, and without a message: --for 200000 gives a token for
  // 100000 days.
  days = std::min(days, kMaxDays);
  auto team = fleet::LoadTeam();
  if (!team) return team.error();
  auto dest = teamDest(to);
  if (!dest) return dest.error();
  auto tok = fleet::NewToken(days * 24 * fleet::kHour, once, note);
  if (!tok) return tok.error();
  auto list = fleet::LoadTokens();
  if (!list) return list.error();
  // No saved list yet counts as an empty one. SaveTokens gets the old tokens together with the new
  // one, so leaving out this step would drop those issued before.
  std::vector<fleet::Token> tokens = list->value_or(std::vector<fleet::Token>{});
  tokens.push_back(*tok);
  // Saved before it is shown: a token that could not be recorded is not printed.
  if (auto st = fleet::SaveTokens(tokens); !st) return st;
  out(fmt::format("A join token for {}, good until {}.\n\n", utf8::Quoted(team->name), localDate(tok->expires, true)));
  // The token stands on its own line and the enrol line reads it from
  // standard input: a secret in a command's arguments is seen by every
  // account through ps and kept in shell history.
  out(fmt::format("  {}\n\n", tok->String()));
  out("Each machine enrols with this line and reads the token from standard\n"
      "input (paste it, or feed it from a file), so that the token stays out of\n"
      "the process list and the shell history:\n\n");
  out(fmt::format("  ravo enroll --team - --to {}\n\n", safe(quoteIfNeeded(*dest))));
  out("Ship the token with Intune, Jamf, a GPO, or in the image. It is a shared\n"
      "secret, so treat it like one: anybody holding it can add a machine to\n");
  if (once)
    out("this fleet. This one enrols a single machine and then stops working.\n");
  else if (asker == TokenAsker::Session)
    out("this fleet until it expires.\n");
  else
    out("this fleet until it expires. Use --once for a token that enrols one machine.\n");
  return Ok();
}

// Takes the first folder that is set: the word given, then the endpoint's own dest, then the
// external witness folder. An endpoint that fails to load is passed over, not reported, so the
// search goes on.
Result<std::string> teamDest(std::string_view to) {
  std::string t = trimSpace(to);
  if (!t.empty()) return t;
  if (auto ep = fleet::LoadEndpoint(); ep && !ep->dest.empty()) return ep->dest;
  if (std::string w = witness::ExternalDir(); !w.empty()) return w;
  return Error("no folder to work in. Pass --to");
}

// Accepts a full id, a whole name in either case, or the beginning of an id, and returns the id.
// With ids ab12 and ab34, "ab1" finds the first, while "ab" is refused with both listed.
Result<std::string> resolveMachine(const fleet::Fleet& f, std::string_view word) {
  const std::string w = trimSpace(word);
  std::vector<const fleet::Machine*> candidates;
  for (const auto& m : f.Machines) {
    // An exact id wins at once, even over candidates collected earlier in the loop. That keeps
    // "Use the id" good advice when one id is the beginning of another.
    if (m.ID == w) return m.ID;
    // The empty check matters because an empty word is the beginning of every id.
    if (equalFold(m.Name, w) || (!w.empty() && m.ID.compare(0, w.size(), w) == 0)) candidates.push_back(&m);
  }
  if (candidates.size() == 1) return candidates[0]->ID;
  if (candidates.empty())
    return Error(fmt::format("no machine here called {}. Run 'ravo fleet' for the list", utf8::Quoted(w)));
  std::string list;
  for (const auto* m : candidates) {
    if (!list.empty()) list += ", ";
    list += safe(m->Name) + " (" + safe(m->ID) + ")";
  }
  return Error(fmt::format("{} matches more than one machine: {}. Use the id", utf8::Quoted(w), list));
}

// Takes the first of the three variables that is set and not blank, so an empty USER still lets
// USERNAME answer.
std::string whoAmI() {
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v && !fleet::isBlank(v)) return trimSpace(v);
  }
  return "the manager";
}

// Pulls the first word that is not an option out as the machine and keeps the others in order:
// "--by ann web01 x" gives machine web01 and rest "--by ann x".
BareSplit firstBare(const std::vector<std::string>& words) {
  static const std::string_view kValued[] = {"--by", "--note", "--to", "--same", "-by", "-note", "-to", "-same"};
  BareSplit out;
  bool found = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.empty() && w[0] == '-') {
      out.rest.push_back(w);
      // These options take the next word as their value, so it must travel with them or "ann"
      // would be taken for the machine. The "--by=ann" form is not in the list and stays one word.
      if (std::find(std::begin(kValued), std::end(kValued), w) != std::end(kValued) && i + 1 < words.size())
        out.rest.push_back(words[++i]);
      continue;
    }
    if (!found && !w.empty()) {
      out.machine = w;
      found = true;
      continue;
    }
    out.rest.push_back(w);
  }
  return out;
}

// The first word chooses the handler and is cut off, so handlers see only their own arguments.
Status teamCmd(std::vector<std::string> args) {
  if (args.empty()) return Error("ravo team init | token | retire | ack | review | list");
  const std::string word = args[0];
  if (isHelpWord(word)) return showUsage("team");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "init") return teamInit(rest);
  if (word == "token") return teamToken(rest);
  if (word == "list") return teamList(rest);
  if (word == "ack") return teamMark("ack", rest);
  // What the user calls retire is "revoke" from here on; teamMark tests for that word.
  if (word == "retire") return teamMark("revoke", rest);
  if (word == "review") return teamReview(std::move(rest));
  return Error(
      fmt::format("ravo team has no {}. It has init, token, retire, ack, review and list", utf8::Quoted(word)));
}

}  // namespace ravo::cmd
