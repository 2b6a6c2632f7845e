#!/usr/bin/env python3
"""Scrambles the plain-text marker and name tables of data/markers*.txt into a
C++ source file, so the markers never stand in the program's strings.

Input format (UTF-8, one entry a line):
  # comment                      ignored, as are blank lines
  @table NAME                    starts a table
  = LABEL COUNT                  starts a group of the table: LABEL is kept
                                 plain (a power name), COUNT entries must follow
  = COUNT                        a group without a label
  ENTRY<TAB>REASON               one entry; ENTRY may use \\\\, \\t, \\n, \\r and
                                 \\xNN; REASON (why the entry reveals the power)
                                 must not be empty
  ENTRY<TAB>=VALUE<TAB>REASON    an entry with a plain value beside it

Each entry is stored as standard padded base64 of its bytes combined by
exclusive-or with the 26-byte key, restarting the key for every entry.

The generator refuses: an empty entry, a duplicate entry inside one group, a
group whose entry count differs from its declared count, a table declared
twice, and the same power twice in one table.

For the capability rule table it also writes the match-mode sets, taken from
the rule positions the scanner gives them.
"""
import argparse
import base64
import re
import sys

KEY_LEN = 26

# Match-mode sets drawn from rule positions (1-based): set name -> [(rule, pos)].
MODE_SETS = {
    "wordEndMarkers": [("shell-pipe", i) for i in range(1, 7)],
    "atFlagMarkers": [("hijack-loader", 7), ("hijack-loader", 10), ("hijack-loader", 11)],
    "boundaryMarkers": [("exec", i) for i in range(1, 6)] + [("websocket", 1)],
    "boundaryMarkersLate": [("network-shell", 2)],
    "noDotMarkers": [("exec", 3)],
}
COUNTED = {"fetch", "exec", "shell-pipe", "decode-run", "encoded-command", "secrets",
           "user-files", "run-script", "network-shell", "persistence"}
MAX_COUNTED_LEN = 320


class Fail(Exception):
    pass


def unescape(s, where):
    out = bytearray()
    i = 0
    raw = s.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 0x5C:  # backslash
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(raw):
            raise Fail(f"{where}: dangling backslash")
        n = chr(raw[i + 1])
        if n == "\\":
            out.append(0x5C); i += 2
        elif n == "t":
            out.append(9); i += 2
        elif n == "n":
            out.append(10); i += 2
        elif n == "r":
            out.append(13); i += 2
        elif n == "x":
            h = raw[i + 2:i + 4].decode("ascii", "replace")
            if not re.fullmatch(r"[0-9a-fA-F]{2}", h):
                raise Fail(f"{where}: bad \\x escape")
            out.append(int(h, 16)); i += 4
        else:
            raise Fail(f"{where}: unknown escape \\{n}")
    return bytes(out)


def scramble(data, key):
    mixed = bytes(b ^ key[i % KEY_LEN] for i, b in enumerate(data))
    return base64.b64encode(mixed).decode("ascii")


def parse(path, tables):
    table = None
    group = None
    with open(path, encoding="utf-8") as f:
        for no, line in enumerate(f, 1):
            where = f"{path}:{no}"
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line.startswith("@table "):
                name = line[7:].strip()
                if name in tables:
                    raise Fail(f"{where}: table {name} declared twice")
                table = {"name": name, "groups": []}
                tables[name] = table
                group = None
                continue
            if line.startswith("= "):
                if table is None:
                    raise Fail(f"{where}: group outside a table")
                parts = line[2:].split()
                if len(parts) == 1:
                    label, count = "", parts[0]
                elif len(parts) == 2:
                    label, count = parts
                else:
                    raise Fail(f"{where}: a group line is '= [LABEL] COUNT'")
                if not count.isdigit():
                    raise Fail(f"{where}: bad count {count!r}")
                group = {"label": label, "count": int(count), "items": [], "where": where}
                table["groups"].append(group)
                continue
            if group is None:
                raise Fail(f"{where}: entry outside a group")
            fields = line.split("\t")
            if len(fields) == 2:
                entry, value, reason = fields[0], None, fields[1]
            elif len(fields) == 3 and fields[1].startswith("="):
                entry, value, reason = fields[0], fields[1][1:], fields[2]
            else:
                raise Fail(f"{where}: an entry is ENTRY<TAB>[=VALUE<TAB>]REASON")
            data = unescape(entry, where)
            if not data:
                raise Fail(f"{where}: empty entry")
            if not reason.strip():
                raise Fail(f"{where}: entry without a reason")
            if any(d == data for d, _ in group["items"]):
                raise Fail(f"{where}: duplicate entry in group {group['label']!r}")
            group["items"].append((data, value))


def check(tables):
    for t in tables.values():
        seen = set()
        for g in t["groups"]:
            if len(g["items"]) != g["count"]:
                raise Fail(f"{g['where']}: group {g['label']!r} declares {g['count']} entries "
                           f"and holds {len(g['items'])}")
            if g["label"] and g["label"] in seen and t["name"] != "psCapRows":
                raise Fail(f"{g['where']}: {g['label']!r} twice in table {t['name']}")
            seen.add(g["label"])
    rules = tables.get("capRules")
    if rules is None:
        return
    by_name = {g["label"]: g for g in rules["groups"]}
    for g in rules["groups"]:
        if g["label"] in COUNTED:
            for data, _ in g["items"]:
                if len(data) > MAX_COUNTED_LEN:
                    raise Fail(f"{g['where']}: a counted marker is longer than {MAX_COUNTED_LEN} bytes")
    for set_name, positions in MODE_SETS.items():
        items = []
        for rule, pos in positions:
            g = by_name.get(rule)
            if g is None or pos > len(g["items"]):
                raise Fail(f"capRules: {set_name} needs marker {pos} of {rule}")
            items.append((g["items"][pos - 1][0], None))
        if set_name in tables:
            raise Fail(f"table {set_name} is derived and cannot be declared")
        tables[set_name] = {"name": set_name,
                            "groups": [{"label": "", "count": len(items), "items": items}]}


def cstr(s):
    out = []
    for ch in s.encode("utf-8"):
        if ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7F:
            out.append(chr(ch))
        else:
            out.append("\\%03o" % ch)
    return '"' + "".join(out) + '"'


def emit(tables, key, out):
    lines = [
        "// Generated by scripts/gen/markers.py from data/markers*.txt. Do not edit.",
        '#include "detect/markerobf.h"',
        "",
        "namespace ravo::detect::gen {",
        "",
        "const unsigned char kObfKey[26] = {" + ", ".join(str(b) for b in key) + "};",
        "",
        "namespace {",
    ]
    names = sorted(tables)
    for ti, name in enumerate(names):
        t = tables[name]
        for gi, g in enumerate(t["groups"]):
            lines.append(f"const ObfItem t{ti}g{gi}[] = {{")
            for data, value in g["items"]:
                v = "nullptr" if value is None else cstr(value)
                lines.append(f"  {{{cstr(scramble(data, key))}, {v}}},")
            lines.append("};")
        lines.append(f"const ObfGroup t{ti}[] = {{")
        for gi, g in enumerate(t["groups"]):
            lines.append(f"  {{{cstr(g['label'])}, t{ti}g{gi}, {len(g['items'])}}},")
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("// Sorted by name.")
    lines.append("const ObfTable kObfTables[] = {")
    for ti, name in enumerate(names):
        lines.append(f"  {{{cstr(name)}, t{ti}, {len(tables[name]['groups'])}}},")
    lines.append("};")
    lines.append(f"const size_t kObfTableCount = {len(names)};")
    lines.append("")
    lines.append("}  // namespace ravo::detect::gen")
    text = "\n".join(lines) + "\n"
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True, help="the 26-byte descrambling key, as text")
    ap.add_argument("--out", required=True)
    ap.add_argument("inputs", nargs="+")
    a = ap.parse_args()
    key = a.key.encode("utf-8")
    if len(key) != KEY_LEN:
        print(f"markers.py: the key must be {KEY_LEN} bytes, not {len(key)}", file=sys.stderr)
        return 1
    tables = {}
    try:
        for p in sorted(a.inputs):
            parse(p, tables)
        check(tables)
    except Fail as e:
        print(f"markers.py: {e}", file=sys.stderr)
        return 1
    emit(tables, key, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
