// The end every package check's JSON record shares: its verdict, exit code
// and findings, null when there are none.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace ravo::cmd::packages {

struct FindingRow {
  std::string_view path;
  std::optional<std::string_view> package;  // none: the key is left out
  std::string_view reason;
};

// Writes "verdict", "exit_code" and "findings" into the open object; rowOf
// gives each finding's row.
template <class T, class RowOf>
void writeVerdictTail(json::Writer& w, const std::vector<T>& findings, RowOf rowOf) {
  w.Key("verdict");
  w.String(findings.empty() ? "OK" : "HEADS UP");
  w.Key("exit_code");
  w.Int(findings.empty() ? 0 : 1);
  w.Key("findings");
  if (findings.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& f : findings) {
    const FindingRow row = rowOf(f);
    w.BeginObject();
    w.Key("path");
    w.String(row.path);
    if (row.package) {
      w.Key("package");
      w.String(*row.package);
    }
    w.Key("reason");
    w.String(row.reason);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace ravo::cmd::packages
