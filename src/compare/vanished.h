// Four narrow questions asked when this run is compared with the last one:
// which files gained permission bits (ModeGain), which links point somewhere
// new in a way that matters (LinkChanges), which files use a counted power
// much more than before (CountJumps), and which folders had something come and
// go although every file compares equal (Vanished).
//
// Lookups into the previous inventory go by path key; results are stored
// under the current entry's container label and Path (FileKey), so two
// members of the same name in two containers keep their own answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compare/reconcile.h"
#include "inv/inventory.h"

namespace ravo::compare {

// A file's place in an inventory: {Archive, Path}.
using FileKey = std::pair<std::string, std::string>;

// A link that moved or escapes the tree.
struct LinkNote {
  std::string Target;    // the current link target
  bool New = false;      // no link stood under this path key before
  bool Escapes = false;  // the target leaves the walked tree
  bool operator==(const LinkNote&) const = default;
};

// A folder whose clock moved while every file stayed equal.
struct Churn {
  std::string Dir;       // the folder as the current stamp names it
  int64_t Files = 0;     // current files (not members) directly in it
  bool PutBack = false;  // only its change time moved
  bool operator==(const Churn&) const = default;
};

// Each comparison with two inventories can also take what a PairIndex (or
// RootPair) of the same two made once for several of them.

// Per current entry whose key existed before: the sentences for the setuid,
// setgid and (for an entry that can act) execute bits it gained.
std::map<FileKey, std::vector<std::string>> ModeGain(const inv::Inventory& cur, const inv::Inventory& prev);
std::map<FileKey, std::vector<std::string>> ModeGain(const inv::Inventory& cur, const PairIndex& pair);

// Per current link whose target is new or changed, when it escapes the tree,
// is an entry point or an agent instruction file.
std::map<FileKey, LinkNote> LinkChanges(const inv::Inventory& cur, const inv::Inventory& prev);
std::map<FileKey, LinkNote> LinkChanges(const inv::Inventory& cur, const inv::Inventory& prev,
                                        const std::pair<KeyRoot, KeyRoot>& roots);

// Per current entry: "LABEL went from B to C" for each counted power (in byte
// order) with B != 0, C >= 3*B and C-B >= 3.
std::map<FileKey, std::vector<std::string>> CountJumps(const inv::Inventory& cur, const inv::Inventory& prev);
std::map<FileKey, std::vector<std::string>> CountJumps(const inv::Inventory& cur, const PairIndex& pair);

// The label of a counted power in the CountJumps sentences.
std::string countLabel(std::string_view power);

// Folders whose modification time moved (or only their change time: PutBack)
// while SamePaths holds and none of their files changed; sorted by Dir. Empty
// unless both inventories carry folder stamps. Both clocks are asked only of
// the same folder (stamps that know their inode and birth time agree on
// them), never of a folder the walk enters only for the files it keeps from
// it (".git"); PutBack needs the same owner and group too; a moved
// modification time is explained by a folder made afresh directly inside, or
// by a file in it that is there in both runs now being another file (another
// inode, or birth time), one renamed over it or written again. A folder with
// no file directly in it is passed over, but for a git hooks folder, whose
// samples the walk leaves out.
std::vector<Churn> Vanished(const inv::Inventory& cur, const inv::Inventory& prev);
std::vector<Churn> Vanished(const inv::Inventory& cur, const inv::Inventory& prev,
                            const std::pair<KeyRoot, KeyRoot>& roots);
// The same for a caller that has asked SamePaths under roots (what RootPair
// gave for this pair) and got true.
std::vector<Churn> VanishedSame(const inv::Inventory& cur, const inv::Inventory& prev,
                                const std::pair<KeyRoot, KeyRoot>& roots);

}  // namespace ravo::compare
