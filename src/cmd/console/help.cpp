// The short usage and the full help, constant text built into the program.
#include "cmd/console/help.h"

namespace ravo::cmd {

namespace {

// commandUsage does not read this text, so its layout is free. The commands named here stand in
// the long text too, and a renamed one has to change in both.
constexpr std::string_view kShortUsage =
    "Ravostead - report files that no upstream step explains\n"
    "\n"
    "  ravo <path>            scan a folder or file, compare to last time\n"
    "  ravo diff              compare an update to the version you already run\n"
    "  ravo profile <path>    list what one copy can do\n"
    "  ravo watch <path>      keep watching a folder\n"
    "  ravo setup             install the scheduled checks\n"
    "  ravo status            are the checks alive and quiet\n"
    "\n"
    "Run `ravo help` for every command.\n";

// commandUsage cuts the usage of single commands out of this text, so its layout is a contract.
// The EVERYDAY line opens the synopses, which start with two blanks and "ravo"; their continuation
// lines start with at least three blanks. The paragraph of record comes first, the command word
// opens a paragraph at the start of a line, and further lines are indented by nine blanks. The
// text must end in a line break. The commands listed for --budget and the codes kept under --gate
// repeat what takeScanFlags and gateCode decide, so they change together.
constexpr std::string_view kFullHelp =
    "Ravostead - report files that no upstream step explains\n"
    "\n"
    "  ravo <path> [name]\n"
    "\n"
    "Point it at a folder or a file. It reads every file, hashes it, opens the\n"
    "archives and packages it can, and lists what each file can do: run other\n"
    "programs, download, start itself after a reboot, read saved passwords.\n"
    "The first run lists what is there. Every later run compares with the one\n"
    "before and tells you, once, what changed and what nothing explains.\n"
    "\n"
    "That is the whole tool. To have it keep watch on its own, run:\n"
    "\n"
    "  ravo setup\n"
    "\n"
    "Setup asks which folders to watch and how often, then installs a\n"
    "scheduled check with the job runner this machine has. See what it\n"
    "installed with `ravo setup --status`; take it out with\n"
    "`ravo setup --remove`.\n"
    "\n"
    "A run remembers what it saw beside the target when it can write there,\n"
    "and under your home folder when it cannot. Every run becomes the\n"
    "baseline of the next, so a change is reported once.\n"
    "\n"
    "IN A BUILD, WITH NO HISTORY AT ALL\n"
    "\n"
    "A first run has nothing to compare against, so it gives no verdict. A\n"
    "pipeline does not need history: record each step, then check the output\n"
    "against the steps that can explain it. This answers on the first run:\n"
    "\n"
    "  ravo record --step source --dir ./src --out source.json\n"
    "  ravo record --step output --dir ./dist --out output.json\n"
    "  ravo check --target output.json --cause source.json\n"
    "\n"
    "EVERYDAY\n"
    "\n"
    "  ravo <path> [name]                       check a folder, compare to last time\n"
    "  ravo diff --old <dir> --new <dir> [--json] [--sarif] [--deny <rule>]\n"
    "  ravo <path> --report <file.html>         also write a page to share\n"
    "  ravo <path> --deny <power>[:<glob>]      alarm when a file can do this\n"
    "  ravo <path> --deny <rule> --gate         exit 0 unless a rule is broken\n"
    "  ravo profile <path>                      what one copy can do\n"
    "  ravo timeline <v1> <v2> ... | --dir <d>  when each power first appeared\n"
    "  ravo watch <path> [--every 1h|6h|12h|24h] [--no-sudo] [--yes] [--report <file>]\n"
    "  ravo watch --list\n"
    "  ravo watch <path> --stop\n"
    "  ravo setup [--where=<spot>] [--path=<dir>] [--every=<interval>]\n"
    "             [--schedule=launchd|systemd|cron|schtasks|none] [--yes] [--no-sudo]\n"
    "             [--witness=<dir> | --no-witness]\n"
    "  ravo setup --status | --remove | --list\n"
    "  ravo status                              are the checks alive and quiet\n"
    "  ravo self                                this program's own fingerprint\n"
    "\n"
    "Use --budget 45m for a large tree: a walk that takes longer stops and\n"
    "gives no verdict. --coverage-out coverage.json saves the full lists of\n"
    "what was read and what could not be. Both go with a path, diff, profile,\n"
    "hook snapshot and hook check; --budget also with timeline, watch, setup,\n"
    "accept, record, sbom and the other hook commands.\n"
    "\n"
    "PIPELINE (the full form of the check above)\n"
    "\n"
    "  ravo record --step <name> --dir <path> [--out <file>] [--unpack] [--exclude <frag>]\n"
    "  ravo check --target <inv> --cause <inv> [--cause <inv>] [--watch <file>]\n"
    "             [--previous <inv>] [--opaque]\n"
    "  ravo seal --release <name> --target <inv> --cause <inv> --ledger <dir>\n"
    "            [--into <dir>] [--out <file>]\n"
    "  ravo compare --seal <file> --previous <file>\n"
    "  ravo verify <seal> <seal> ... | --ledger <dir>\n"
    "  ravo audit --artifact <path> [--ledger <dir>]\n"
    "  ravo team init --to <dir> [--name <name>]\n"
    "  ravo team token [--for <days>] [--once] [--note <text>] [--to <dir>]\n"
    "  ravo team list [--json]\n"
    "  ravo team ack <machine> | --same <change> [--by <name>] [--note <text>] [--to <dir>]\n"
    "  ravo team retire <machine> [--by <name>] [--note <text>] [--to <dir>]\n"
    "  ravo team review --same <group> | --coverage <file.json> --file <path>\n"
    "                  --verdict cleared|confirmed --by <name> --note <text> [--to <dir>]\n"
    "  ravo enroll --team <token> --to <dir> [--name <n>] [--every <i>] [--watch <dir>]\n"
    "  ravo enroll --status | --remove\n"
    "  ravo fleet <dir> [--report <file>] [--export <file.csv>] [--all]\n"
    "  ravo fleet manage [<dir>]\n"
    "  ravo witness <path> [--days 14]\n"
    "  ravo accept <path>\n"
    "  ravo snapshots [--path <dir>]\n"
    "  ravo hook npm [--remove]\n"
    "  ravo hook git [--remove] [--into <dir>] [--report <file>]\n"
    "  ravo hook snapshot [--dir <dir>]\n"
    "  ravo hook check [--dir <dir>] [--json | --sarif] [--record] [--report <file>]\n"
    "  ravo sbom --manifest <file> --dir <path> [--json]\n"
    "  ravo dpkg [--db /var/lib/dpkg] [--json]\n"
    "  ravo rpm [--db /var/lib/rpm] [--json]\n"
    "\n"
    "record   Walks one lifecycle step (the fetched source, the dependencies,\n"
    "         the build output, the shipped artifact) and writes its inventory:\n"
    "         every file with its SHA-256 and what it can do. --unpack also\n"
    "         hashes the members of archives.\n"
    "\n"
    "check    Tests one inventory against the inventories that can explain its\n"
    "         files. A file whose exact bytes no cause holds arrived from\n"
    "         nowhere upstream; it is loud when it can act. With --previous it\n"
    "         also reports the build and install entry points that changed or\n"
    "         gained powers. --opaque lists the files that are not readable text.\n"
    "\n"
    "seal     Folds a release into a chained receipt: the digest of its causes,\n"
    "         the digest of its output and the id of the seal before it.\n"
    "\n"
    "compare  Compares two seals: an output that changed while every input\n"
    "         stayed the same is reported.\n"
    "\n"
    "verify   Checks a chain of seals: edited seals, broken links and missing\n"
    "         seals.\n"
    "\n"
    "audit    Checks a download against the seal shipped inside it, and that\n"
    "         seal against a ledger when you keep one.\n"
    "\n"
    "profile  Lists what one copy can do, with no history: compiled files and\n"
    "         scripts that carry powers, files nothing could read, and the\n"
    "         files that stand out.\n"
    "\n"
    "timeline Given versions oldest first, says in which version each file\n"
    "         first gained each power.\n"
    "\n"
    "team     Makes a team key and join tokens for a fleet, retires machines,\n"
    "         acknowledges findings, reviews single files and lists the tokens.\n"
    "\n"
    "enroll   Joins this machine to a fleet with a token: its runs then append\n"
    "         signed receipts to the shared folder. --team - reads the token\n"
    "         from standard input, which keeps it out of ps and shell history.\n"
    "\n"
    "fleet    Reads a fleet folder into a terminal view, an HTML page or a CSV\n"
    "         export; `fleet manage` reviews findings interactively.\n"
    "\n"
    "--deny   Names a power, or power:glob, that must not be present; it can be\n"
    "         repeated and takes comma lists. --deny-from reads rules from a\n"
    "         file. Run 'ravo --deny ?' for the list of capabilities. A broken\n"
    "         rule makes the exit code 5. With --sarif, standard output carries\n"
    "         one SARIF 2.1.0 document and the exit code is unchanged.\n"
    "\n"
    "--gate   Answers only the deny rules: exit 0 unless a rule is broken (5).\n"
    "         A wrong command line still exits 2 and a folder another run held\n"
    "         still exits 4.\n"
    "\n"
    "hook     Installs the check into npm's install scripts or git's hooks, so\n"
    "         it runs at the risky moment; --remove takes it out again.\n"
    "\n"
    "sbom     Checks a folder against an SPDX or CycloneDX bill of materials.\n"
    "\n"
    "dpkg     Checks the files of installed Debian packages against dpkg's own\n"
    "         checksums.\n"
    "\n"
    "rpm      Checks the files of installed RPM packages against the rpm\n"
    "         database.\n"
    "\n"
    "snapshots Lists the local file-system snapshots that can restore a lost\n"
    "         record.\n"
    "\n"
    "self     Prints this program's own fingerprint and whether the file can be\n"
    "         replaced by someone else.\n"
    "\n"
    "setup    Installs the scheduled checks. --status says what is installed,\n"
    "         --remove takes it out, --list lists the spots it can set up;\n"
    "         give one of the three at a time.\n"
    "\n"
    "status   Says whether the scheduled checks are alive and what they last\n"
    "         answered.\n"
    "\n"
    "watch    Adds one more folder to the scheduled checks; --list shows them\n"
    "         and --stop removes one.\n"
    "\n"
    "diff     Compares an update with the version you already run, on folders,\n"
    "         tarballs or saved container images, before you install it.\n"
    "\n"
    "witness  Reads the receipts earlier runs left in the system log, to notice\n"
    "         a record that was deleted or rewritten.\n"
    "\n"
    "accept   After a lost record, walks the folder again and, when you confirm\n"
    "         at a terminal, lays a new baseline.\n"
    "\n"
    "Every command exits 0 when it finds nothing, 1 when it finds something\n"
    "and 2 on a wrong command line or an error. A check of a path also exits\n"
    "3 on its first run (nothing to compare, so no verdict), 4 when another\n"
    "check holds the folder's record, and 5 when one of your --deny rules\n"
    "matched; diff exits 5 for a broken rule too. With --gate only 2, 4 and\n"
    "5 stay, every other code becomes 0.\n";

}  // namespace

// Both texts have static storage, so the returned views stay valid for the whole run.
std::string_view shortUsage() { return kShortUsage; }
std::string_view fullHelp() { return kFullHelp; }

// Builds a command's usage in two scans of the full help: the synopses, for lines that start with
// the command, then the paragraphs, for the one it heads. For self this gives "Usage:", the one
// "ravo self" line, a blank line and the two lines of its paragraph. FlagSet::Usage and showUsage
// append the options to the result and rely on its final line break.
std::string commandUsage(std::string_view word) {
  const std::string_view help = kFullHelp;
  // The synopses stand between the first section of uses and the paragraphs.
  const size_t uses = help.find("\nEVERYDAY\n");
  // Both searches return the position of the line break before the marker, so the first line to
  // read starts one further on. Starting at EVERYDAY keeps out the examples of the build section
  // above it, whose "ravo record" and "ravo check" lines have the same start as real synopses.
  const size_t paragraphs = help.find("\nrecord   ");
  const std::string lead = "  ravo " + std::string(word);
  std::string synopsis, paragraph;
  bool taking = false;
  size_t at = uses;
  // at stands on the line break before the next line to read. paragraphs is such a position too,
  // so stepping from break to break lands on it exactly and the loop ends before the record
  // paragraph.
  while (at < paragraphs) {
    size_t end = help.find('\n', at + 1);
    // Both breaks stay outside the view: with at = 10 and end = 15 the line is the 4 characters
    // from 11 to 14. Two breaks in a row give an empty line.
    std::string_view line = help.substr(at + 1, end - at - 1);
    at = end;
    // The lead must be followed by a blank or the end of the line, so "snap" does not pick up the
    // snapshots line. What comes later does not matter: hook collects its npm, git, snapshot and
    // check lines, and a set named "hook check" shows all four.
    const bool own = line.substr(0, lead.size()) == lead && (line.size() == lead.size() || line[lead.size()] == ' ');
    // A wrapped synopsis goes on in lines with at least three blanks in front, while a new one has
    // the r of "ravo" in third place. Such a line counts if the one before it was taken; otherwise
    // the wrapped lines of setup would end up in the usage of other commands.
    const bool continued = taking && line.size() > 3 && line.substr(0, 3) == "   ";
    // For setup this takes four lines: the first synopsis with its two continuations, then the one
    // with --status. The "ravo status" line after them is neither, so taking ends there.
    taking = own || continued;
    if (taking) synopsis += std::string(line) + "\n";
  }
  taking = false;
  // Starts on the break before "record", so that head is the first line tested.
  at = paragraphs;
  // The help ends in a line break, so after the last line at + 1 equals the size and the loop
  // ends. Without that break find would return npos, at + 1 would wrap to 0 and the scan would
  // start over from the top.
  while (at + 1 < help.size()) {
    size_t end = help.find('\n', at + 1);
    std::string_view line = help.substr(at + 1, end - at - 1);
    at = end;
    if (!taking) {
      // One blank after the word is enough: heads are padded to nine columns, and snapshots, nine
      // letters long, has a single blank behind it. Indented lines do not match a command word
      // because they begin with a blank.
      taking = line.substr(0, word.size()) == word && line.size() > word.size() && line[word.size()] == ' ';
    } else if (line.substr(0, 9) != std::string(9, ' ')) {
      break;
    }
    if (taking) paragraph += std::string(line) + "\n";
  }
  // A word without a synopsis still gets a usage line: help has none in the long text, so its
  // usage is "Usage:" followed by "  ravo help".
  if (synopsis.empty()) synopsis = lead + "\n";
  // The blank line between the parts is added when there is a paragraph. With or without one, the
  // result ends in a line break.
  return "Usage:\n" + synopsis + (paragraph.empty() ? "" : "\n" + paragraph);
}

}  // namespace ravo::cmd
