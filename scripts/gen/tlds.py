#!/usr/bin/env python3
"""The known top-level domains.

  tlds.py extract PUBLIC_SUFFIX_LIST > data/tlds.txt
      Run once by hand (the result is checked in): takes the last label of
      every rule in the ICANN section of the public suffix list (Debian's
      publicsuffix package, /usr/share/publicsuffix/public_suffix_list.dat),
      writes internationalised labels in their "xn--" form, and prints them
      sorted, one per line, after a comment saying how the file was made.

  tlds.py table data/tlds.txt OUT.cpp
      Run by the build: turns the checked-in list into a sorted C++ array.
      Fails when a name is repeated, out of order, or not a lower-case label.
"""
import re
import sys

LABEL = re.compile(r"^(xn--[a-z0-9-]+|[a-z]+)$")


def fail(msg):
    sys.stderr.write("tlds: " + msg + "\n")
    sys.exit(1)


def to_ascii(label):
    if label.isascii():
        return label.lower()
    return "xn--" + label.encode("punycode").decode("ascii")


def extract(path):
    names = set()
    in_icann = False
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("// ===BEGIN ICANN DOMAINS==="):
                in_icann = True
                continue
            if line.startswith("// ===END ICANN DOMAINS==="):
                break
            if not in_icann or not line or line.startswith("//"):
                continue
            rule = line.split()[0].lstrip("!")
            names.add(to_ascii(rule.rsplit(".", 1)[-1]))
    for n in names:
        if not LABEL.match(n):
            fail("unexpected label %r" % n)
    print("# Top-level domains: the last label of every rule in the ICANN section of the")
    print("# public suffix list, internationalised names in their xn-- form. Made with")
    print("#   python3 scripts/gen/tlds.py extract /usr/share/publicsuffix/public_suffix_list.dat > data/tlds.txt")
    print("# from Debian's publicsuffix package (%s names)." % len(names))
    for n in sorted(names):
        print(n)


def table(src, out):
    names = []
    with open(src, encoding="ascii") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if not LABEL.match(line):
                fail("%s:%d: not a lower-case label: %r" % (src, lineno, line))
            if names and line <= names[-1]:
                fail("%s:%d: %r repeated or out of order" % (src, lineno, line))
            names.append(line)
    if not names:
        fail("%s holds no names" % src)
    with open(out, "w", encoding="ascii") as f:
        f.write("// Generated from data/tlds.txt by scripts/gen/tlds.py; do not edit.\n")
        f.write("#include <span>\n#include <string_view>\n\n")
        f.write("namespace ravo::detect {\n\n")
        f.write("namespace {\nconstexpr std::string_view kNames[] = {\n")
        for n in names:
            f.write('    "%s",\n' % n)
        f.write("};\n}  // namespace\n\n")
        f.write("std::span<const std::string_view> publishedTLDs();\n")
        f.write("std::span<const std::string_view> publishedTLDs() { return kNames; }\n\n")
        f.write("}  // namespace ravo::detect\n")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "extract":
        extract(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3])
    else:
        fail("usage: tlds.py extract PSL | tlds.py table LIST OUT.cpp")


if __name__ == "__main__":
    main()
