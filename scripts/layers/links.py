"""Holds the built libraries to the layers (table.py): reads the static
libraries of a build (libravo_<folder>.a, where cmd/road gives
libravo_cmd_road.a) with nm and lists every symbol a library takes from a
library above it or beside it on its level. The one call allowed upward is
the start-up call ravo::Startup(), declared in util and defined in startup.
A symbol counts as taken when a member of the library refers to it (also
weakly) and no member of the library defines it. It is fine when the library
itself or a lower one defines it (inline functions and template instances
are defined weakly by every library that uses them), and outside our
libraries when none does. libravo_buildinfo.a is generated build
information that only cmd links: it stands outside the layers, like the
system's libraries.
  scripts/check-links [BUILD]     (default: $RAVO_BUILD_DIR, else build/)
Prints each fault as library(member): what; exits 1 with a count on
standard error when there is any, 0 otherwise."""
import glob
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
import table  # noqa: E402

ALLOWED = {"_ZN4ravo7StartupEv"}  # ravo::Startup()
OUTSIDE = {"libravo_buildinfo.a"}
UNDEFINED = {"U", "w", "v"}
# nm -P -A: "lib.a[member.o]: symbol type value size"
LINE = re.compile(r"^(.*)\[(.*)\]: (\S+) (\S)")


class Library:
    def __init__(self, path):
        self.name = os.path.basename(path)
        self.defined = set()
        self.wanted = {}  # symbol -> members that refer to it
        run = subprocess.run(["nm", "-A", "-P", "-g", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, errors="replace")
        if run.returncode != 0:
            sys.exit(f"check-links: nm could not read {path}: {run.stderr.strip()}")
        out = run.stdout
        for line in out.splitlines():
            m = LINE.match(line)
            if not m:
                continue
            member, symbol, kind = m.group(2), m.group(3), m.group(4)
            if kind in UNDEFINED:
                self.wanted.setdefault(symbol, set()).add(member)
            else:
                self.defined.add(symbol)


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n", check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()
    return dict(zip(symbols, out)) if len(out) == len(symbols) else {s: s for s in symbols}


def check_build(build):
    libraries = {}
    faults = []
    by_name = {table.library_of(folder): folder for folder in table.PLACE}
    for path in sorted(glob.glob(os.path.join(build, "libravo_*.a"))):
        name = os.path.basename(path)
        if name in OUTSIDE:
            continue
        if name not in by_name:
            faults.append(f"{name}: the library has no place in the layers")
            continue
        libraries[by_name[name]] = Library(path)
    # symbol -> folders whose library defines it
    definers = {}
    for folder, lib in libraries.items():
        for symbol in lib.defined:
            definers.setdefault(symbol, []).append(folder)
    found = []  # (library, member, symbol, from folder, how)
    for folder, lib in sorted(libraries.items(), key=lambda kv: (table.PLACE[kv[0]], kv[0])):
        for symbol, members in sorted(lib.wanted.items()):
            if symbol in lib.defined or symbol in ALLOWED or symbol not in definers:
                continue
            hows = {other: table.relation(folder, other) for other in definers[symbol]}
            if any(how is None for how in hows.values()):
                continue  # a lower library defines it too
            other = min(hows, key=lambda f: table.PLACE[f])
            for member in sorted(members):
                found.append((lib.name, member, symbol, other, folder, hows[other]))
    names = demangle(sorted({f[2] for f in found}))
    for name, member, symbol, other, folder, how in found:
        where = f"which is above {folder}" if how == "above" else f"beside {folder} on one level"
        faults.append(f"{name}({member}): takes {names.get(symbol, symbol)} "
                      f"from {table.library_of(other)}, {where}")
    return faults, len(libraries)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.environ.get("RAVO_BUILD_DIR") or os.path.join(here, "..", "..", "build")
    build = os.path.normpath(argv[1] if len(argv) > 1 else default)
    faults, count = check_build(build)
    if count == 0 and not faults:
        print(f"check-links: no libravo_*.a in {build}; build first", file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-links: {len(faults)} symbol(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
