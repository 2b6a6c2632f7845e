/*
 * Puts this machine into a fleet, shows its membership or takes it out again. enrollCmd parses the
 * flags and hands status and removal to their own helpers before it asks for a token or folder.
 * Joining validates the input, stores the identity through fleet::Enroll, prints it, and can then
 * start watching a folder at a matching cadence. Names, ids and paths are escaped before they
 * reach the terminal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "cmd/setup/enroll.h"

#include "cmd/console/flags.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/installed.h"
#include "cmd/schedule/shquote.h"
#include "cmd/setup/watch.h"
#include "fleet/endpoint.h"
#include "fleet/state.h"
#include "fleet/team.h"
#include "util/duration.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// Indexed with month - 1, as months count from 1.
constexpr const char* kFullMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// A join token on standard input ("--team -"): the first line, so the secret
// stays off the command line that others can see.
constexpr size_t kMaxTokenLine = 4096;
// Reads up to the first newline, which is dropped, or to the end of input. A line of 4096 bytes
// passes and one more byte is refused. Empty input gives an empty token, which enrollCmd then
// rejects as blank.
Result<std::string> tokenFromStdin() {
  std::string line;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    if (line.size() >= kMaxTokenLine) return Error("the join token on standard input is too long");
    line.push_back(static_cast<char>(c));
  }
  return line;
}

std::string notEnrolledLine() { return "This machine is not in a fleet.\n"; }

Status enrollStatus() {
  auto ep = fleet::LoadEndpoint();
  if (!ep) {
    // Not being enrolled is a valid answer and returns Ok; any other load failure is an error.
    if (Is(ep.error(), fleet::ErrNotEnrolled())) {
      out(notEnrolledLine());
      return Ok();
    }
    return ep.error();
  }
  Civil c = ToCivil(ep->joined.Local());
  out(fmt::format("{} is in fleet {}.\n\n", screenSafe(ep->name), screenSafe(ep->team)));
  out(fmt::format("  id       {}\n", screenSafe(ep->id)));
  out(fmt::format("  writes   {}\n", screenSafe(ep->dest)));
  out(fmt::format("  every    {}\n", ep->every.String()));
  out(fmt::format("  joined   {} {} {}\n", c.day, kFullMonths[c.month - 1], c.year));
  out(fmt::format("  receipts {}\n", ep->seq));
  return Ok();
}

// Deletes the local identity files and prints the command that retires the machine on the
// manager's side. The receipts already written are left alone.
Status enrollRemove() {
  // The identity is loaded before anything is deleted, because the name, id and folder in the
  // messages come from it.
  auto ep = fleet::LoadEndpoint();
  if (!ep) {
    if (Is(ep.error(), fleet::ErrNotEnrolled())) {
      out(notEnrolledLine());
      return Ok();
    }
    return ep.error();
  }
  bool removed = false;
  // Every known place is tried, and a path that cannot be removed does not stop the others. The
  // error below appears only when none was removed.
  for (const auto& p : fleet::EndpointPaths())
    if (::unlink(p.c_str()) == 0) removed = true;
  if (!removed) return Error("could not remove this machine's fleet identity");
  out(fmt::format("{} stopped writing receipts.\n\n", screenSafe(ep->name)));
  out("It is still on the fleet page and will read as missing, which is correct:\n"
      "an agent that went quiet looks the same whether somebody meant it or not.\n");
  // The manager's command finds no folder by itself: the line names this
  // machine's one.
  out(fmt::format("On the machine you manage from, run:\n\n  ravo team retire {} --to {}\n",
                  screenSafe(quoteIfNeeded(ep->id)), screenSafe(quoteIfNeeded(ep->dest))));
  return Ok();
}

}  // namespace

// Rounds up to the next of four steps and stops at a day: exactly 6h stays "6h", 7h gives "12h"
// and 48h gives "24h". The argument uses the same unit as fleet::kHour.
std::string shortEvery(int64_t every) {
  if (every <= fleet::kHour) return "1h";
  if (every <= 6 * fleet::kHour) return "6h";
  if (every <= 12 * fleet::kHour) return "12h";
  return "24h";
}

// Tells the state from the receipt file alone: one with content means "monitoring", while a
// missing or empty file, or a folder that cannot be resolved, means "installed". The content is
// not read.
std::string enrolState(std::string_view receipts, std::string_view id) {
  auto dir = fleet::Dir(receipts, false);
  struct stat st {};
  if (dir && ::stat(joinClean(*dir, fleet::receiptName(id)).c_str(), &st) == 0 && st.st_size > 0)
    return std::string(fleet::stateByKey("monitoring").Label);
  return std::string(fleet::stateByKey("installed").Label);
}

Status enrollCmd(std::vector<std::string> args) {
  std::string team, to, name, everyText, watch, id;
  bool status = false, remove = false;
  FlagSet fs("enroll");
  fs.String("team", &team, "", "the join token from 'ravo team token', or - to read it from standard input");
  fs.Path("to", &to, "", "the local folder this machine writes its receipts into");
  fs.String("name", &name, "", "what to call this machine (default: its hostname)");
  fs.String("every", &everyText, "24h", "how often this machine will check in");
  fs.Path("watch", &watch, "", "a folder to start watching now");
  fs.String("id", &id, "", "name this machine yourself, for a fleet built from one image");
  fs.Bool("status", &status, false, "say whether this machine is enrolled, and stop");
  fs.Bool("remove", &remove, false, "take this machine out of the fleet");
  // Has to be declared before TryParse, which does the parsing.
  fs.Exclusive({"status", "remove"});
  if (auto p = fs.TryParse(args); !p) return p.error();
  if (status) return enrollStatus();
  if (remove) return enrollRemove();
  // This comes before the blank test, so a token from standard input passes the same checks as one
  // given as a flag.
  if (fleet::trimSpace(team) == "-") {
    auto line = tokenFromStdin();
    if (!line) return line.error();
    team = *line;
  }
  if (fleet::isBlank(team))
    return Error("no join token. Run 'ravo team token' on the machine you manage from, and pass what it prints");
  if (fleet::isBlank(to)) return Error("no folder to write receipts into. Pass --to");
  auto every = ParseDuration(everyText);
  // Zero and negative durations parse but are no cadence, so they are refused with the unreadable
  // ones.
  if (!every || *every <= 0)
    return Error(fmt::format("--every wants something like 6h or 24h, not {}", utf8::Quoted(everyText)));
  // A blank id is allowed, since the flag is optional; any other must be valid before Enroll is
  // called.
  if (!fleet::isBlank(id) && !fleet::validMachineID(fleet::trimSpace(id))) return fleet::badMachineID();
  auto ep = fleet::Enroll(team, to, name, fleet::Duration{*every}, id);
  if (!ep) return ep.error();
  out(fmt::format("{} joined the fleet.\n\n", screenSafe(ep->name)));
  out(fmt::format("  id       {}\n", screenSafe(ep->id)));
  out(fmt::format("  writes   {}\n", screenSafe(to)));
  out(fmt::format("  every    {}\n", ep->every.String()));
  out(fmt::format("  state    {}\n\n", enrolState(to, ep->id)));
  // Taken from the stored identity and not from the flag text, then rounded to a step: an identity
  // with 7h leads to "--every=12h".
  const std::string cadence = shortEvery(ep->every.ns);
  if (!fleet::isBlank(watch)) {
    const std::string folder = fleet::trimSpace(watch);
    // The machine has joined by now and a failure here does not undo that, so the wrapped error
    // says both things.
    Status st = watchCmd({folder, "--every=" + cadence, "--yes"});
    if (!st)
      return Error::Wrap(fmt::format("joined the fleet, but could not start watching {}. The machine is enrolled "
                                     "and is watching nothing",
                                     screenSafe(folder)),
                         st.error());
    out(fmt::format("Watching {}, every {}, which is the cadence the fleet page expects.\n", screenSafe(folder),
                    cadence));
    return Ok();
  }
  // The hint is shown only when no check is scheduled here; a machine that already watches
  // something needs none.
  if (installed().empty()) {
    out("Nothing is being watched on this machine yet, so it will read as missing\n"
        "on the fleet page. Point it at something:\n"
        "\n"
        "  ravo setup\n");
    out(fmt::format("  ravo watch /opt/app --every={}\n", cadence));
  }
  return Ok();
}

}  // namespace ravo::cmd
