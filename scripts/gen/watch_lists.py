#!/usr/bin/env python3
"""Turns data/watch/*.txt (one glob per line, in list order) into the C++
arrays of the eleven fixed watch lists. Fails when a list is missing, holds the
wrong number of globs, repeats a glob or has a glob that does not begin with
"**/" (every fixed glob must match at any depth)."""
import sys
from pathlib import Path

# file stem -> (array name, glob count)
LISTS = [
    ("entry_points", "entryPointGlobs", 85),
    ("build_scripts", "buildScriptGlobs", 17),
    ("prose", "proseGlobs", 12),
    ("docs", "docGlobs", 15),
    ("package_sources", "packageSourceGlobs", 27),
    ("agents", "agentGlobs", 18),
    ("runs_by_itself", "runsByItselfGlobs", 29),
    ("integrity", "integrityGlobs", 20),
    ("scheduled_jobs", "scheduledJobGlobs", 8),
    ("install_sources", "installSourceGlobs", 25),
    ("git_hooks", "gitHookGlobs", 2),
]


def fail(msg):
    sys.stderr.write("watch_lists: " + msg + "\n")
    sys.exit(1)


def cstr(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            fail("non-ASCII or control character in glob %r" % s)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) != 3:
        fail("usage: watch_lists.py DATA_DIR OUT.cpp")
    data, out = Path(sys.argv[1]), Path(sys.argv[2])
    known = {stem for stem, _, _ in LISTS}
    for f in data.glob("*.txt"):
        if f.stem not in known:
            fail("%s is no known list" % f)
    parts = [
        "// Generated from data/watch/*.txt by scripts/gen/watch_lists.py; do not edit.",
        '#include "inv/glob.h"',
        "",
        "namespace ravo::inv {",
        "",
    ]
    for stem, name, count in LISTS:
        path = data / (stem + ".txt")
        if not path.exists():
            fail("missing %s" % path)
        globs = [l.strip() for l in path.read_text(encoding="utf-8").split("\n")]
        globs = [g for g in globs if g and not g.startswith("#")]
        if len(globs) != count:
            fail("%s holds %d globs, want %d" % (path, len(globs), count))
        seen = set()
        for g in globs:
            if g in seen:
                fail("%s repeats %s" % (path, g))
            seen.add(g)
            if not g.startswith("**/"):
                fail("%s: %s does not begin with **/" % (path, g))
        parts.append("const std::array<std::string_view, %d> %s = {" % (count, name))
        parts.extend("    %s," % cstr(g) for g in globs)
        parts.append("};")
        parts.append("")
    parts.append("}  // namespace ravo::inv")
    text = "\n".join(parts) + "\n"
    out.parent.mkdir(parents=True, exist_ok=True)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main()
