// The pipeline commands that answer on the first run, with no history:
//   record  walks one lifecycle step and writes its inventory file;
//   check   tests a target inventory against the inventories that can explain
//           its files (its causes): a file whose exact bytes no cause holds
//           arrived from nowhere upstream, loud when it can act; with
//           --previous it also reports the build and install entry points
//           that changed or gained powers;
//   check --opaque  lists the entries of one inventory that are not text.
// Neither keeps a history, takes a lock or writes receipts. check ends the
// process with exit code 1 itself when it found something.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status record(std::vector<std::string> args);
Status check(std::vector<std::string> args);

// The longest run of equal leading "/"-separated components of a and b.
std::string sharedPrefix(const std::string& a, const std::string& b);

}  // namespace ravo::cmd
