"""Holds the source tree to its layers (table.py): reads every regular file
under src/, whatever its ending, and lists each include that points up or
across the layers, and each form that would let one walk around them:
  - a ".." element in an include;
  - an angle-bracket include of one of our folders (<walk/walk.h>);
  - a quoted include that names no folder of ours ("look.h"): src/ is on the
    include path, so every include of ours starts with its folder;
  - an include through a macro, whose target cannot be read here;
  - `using namespace` at any scope in a header, which would hand the
    namespace to every file that includes it.
Every file under src/ that is not a compiled source counts as a header.
Files generated at build time (build/gen) are compiled sources that include
our headers; none is included, so no generated name needs a place here.
Comments are read as the compiler reads them: an include inside a comment is
no include, and `# /**/ include`, `%:include` or a line continued with a
backslash still are; a lone carriage return ends a line, as a line feed
does, and a byte order mark at the start of a file is no text.
A symbolic link under src/ is refused: an include through it would be
placed by the folder it is named in, not by the one it points at.
  scripts/check-layers [SRC]      (default: the src/ beside this script)
Prints each fault as path:line: what; exits 1 with a count on standard
error when there is any, 0 otherwise."""
import bisect
import os
import re
import sys

sys.dont_write_bytecode = True
import table  # noqa: E402

SOURCES = (".cpp", ".cc", ".cxx", ".c++", ".c")
DIRECTIVE = re.compile(r"[ \t\f\v]*(?:#|%:)[ \t\f\v]*(include_next|include|import)\b[ \t\f\v]*(.*)")
USING = re.compile(r"\busing\s+namespace\b")
CONTINUED = re.compile(r"\\[ \t]*$")  # g++ also joins when blanks follow the backslash
IDENT = re.compile(r"[A-Za-z0-9_]")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")


def splice(text):
    """Removes backslash-newlines as the compiler's second phase does; returns
    the text and the offsets, in it, where each physical line starts."""
    out = []
    starts = [0]
    length = 0
    lines = text.split("\n")
    for i, line in enumerate(lines):
        last = i == len(lines) - 1
        cut = CONTINUED.search(line)
        if cut and not last:
            out.append(line[:cut.start()])
            length += cut.start()
        else:
            out.append(line if last else line + "\n")
            length += len(out[-1])
        if not last:
            starts.append(length)
    return "".join(out), starts


def blank(s):
    return "".join(c if c == "\n" else " " for c in s)


def strip(text):
    """Two copies of the spliced text with comments turned to spaces: in the
    first, string and character literals are kept; in the second, their
    contents are blanked too. Newlines stay, so offsets match."""
    code, bare = [], []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        two = text[i:i + 2]
        if two == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            code.append(blank(text[i:j]))
            bare.append(code[-1])
            i = j
        elif two == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            # A comment is one space; keep its newlines so lines still count.
            code.append(blank(text[i:j]))
            bare.append(code[-1])
            i = j
        elif c == '"' or (c == "'" and not digit_separator(text, i)):
            j = literal_end(text, i)
            code.append(text[i:j])
            bare.append(c + blank(text[i + 1:j]))
            i = j
        else:
            code.append(c)
            bare.append(c)
            i += 1
    return "".join(code), "".join(bare)


def run_before(text, i):
    j = i
    while j > 0 and IDENT.match(text[j - 1]):
        j -= 1
    return text[j:i]


def digit_separator(text, i):
    # 1'000'000 and 0xFF'FF: the quote sits inside a number.
    run = run_before(text, i)
    return bool(run) and run[0].isdigit()


def literal_end(text, i):
    """The offset just past the literal that opens at text[i]."""
    quote = text[i]
    if quote == '"' and run_before(text, i) in RAW_PREFIXES:
        m = re.compile(r'([^ ()\\\t\v\f\n]{0,16})\(').match(text, i + 1)
        if m:
            end = text.find(")" + m.group(1) + '"', m.end())
            return len(text) if end < 0 else end + len(m.group(1)) + 2
    j = i + 1
    while j < len(text):
        if text[j] == "\\":
            j += 2
        elif text[j] == quote:
            return j + 1
        elif text[j] == "\n":
            return j  # unterminated: it ends with its line
        else:
            j += 1
    return len(text)


def is_header(name):
    return not name.endswith(SOURCES)


def include_fault(own, kind, target):
    """What is wrong with one include of a file in folder `own`, or None."""
    shown = f"<{target}>" if kind == "<" else target
    if ".." in target.split("/"):
        return f"includes {shown}, whose '..' climbs out of the folder it names"
    first = target.split("/", 1)[0]
    if kind == "<":
        # <compare> is the standard header: only a path names our folder.
        if first in table.TOP and "/" in target:
            return f"includes {shown} in angle brackets; ours are quoted"
        return None  # an outside header
    if first not in table.TOP or "/" not in target:
        return f"includes {target}, which names no folder of ours"
    # cmd//road/x.h and cmd/./road/x.h are cmd/road/x.h to the compiler.
    other = table.folder_of("/".join(p for p in target.split("/") if p not in ("", ".")))
    how = table.relation(own, other)
    if how == "above":
        return f"includes {target}, which is above {own}"
    if how == "beside":
        return f"includes {target}, beside {own} on one level"
    return None


def check_file(path, rel):
    """The faults of one file, as path:line: what."""
    own = table.folder_of(rel)
    if own is None:
        top = rel.split("/", 1)[0] if "/" in rel else "(top)"
        return [f"{rel}: the folder {top} has no place in the layers"]
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        text = f.read()
    # g++ drops a leading byte order mark and ends a line at a lone CR too.
    text = text.removeprefix("\ufeff").replace("\r\n", "\n").replace("\r", "\n")
    spliced, starts = splice(text)
    code, bare = strip(spliced)

    def line_at(offset):
        return bisect.bisect_right(starts, offset)

    faults = []
    offset = 0
    # A directive is found where literals are blanked (a raw string may hold
    # a line that looks like one); its target is read from the kept copy.
    for logical, kept in zip(bare.split("\n"), code.split("\n")):
        m = DIRECTIVE.match(logical)
        if m:
            rest = kept[m.start(2):].rstrip()
            q = re.match(r'"([^"]*)"|<([^>]*)>', rest)
            if not q:
                what = f"includes through {rest or 'nothing'}, a form this check cannot follow"
            elif q.group(1) is not None:
                what = include_fault(own, '"', q.group(1))
            else:
                what = include_fault(own, "<", q.group(2))
            if what:
                faults.append(f"{rel}:{line_at(offset)}: {what}")
        offset += len(logical) + 1
    if is_header(rel):
        for m in USING.finditer(bare):
            faults.append(f"{rel}:{line_at(m.start())}: using namespace in a header; "
                          "name a lower layer's type with its namespace")
    return faults


LINK = "a symbolic link; an include through it would be placed by the folder it is named in, " \
       "not by the one it points at"


def check_tree(src):
    faults = []
    for dirpath, dirs, names in os.walk(src):
        dirs.sort()
        # os.walk lists a linked folder but does not enter it.
        for name in sorted(dirs + names):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            if os.path.islink(path):
                faults.append(f"{rel}: {LINK}")
            elif name in names and os.path.isfile(path):
                faults.extend(check_file(path, rel))
    return faults


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print(f"check-layers: {src} is not a folder", file=sys.stderr)
        return 2
    faults = check_tree(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
