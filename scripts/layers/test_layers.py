"""Tests of the two layer checks over scratch trees and small libraries built
with g++ and ar.  python3 -B scripts/layers/test_layers.py"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import includes  # noqa: E402
import links  # noqa: E402

ABOVE = "which is above"
USING = "using namespace in a header; name a lower layer's type with its namespace"


def scratch(test, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path)
    return path


def tree(test, files):
    """A scratch src/ holding the given {path: text}."""
    src = scratch(test, "ravo-layers-")
    for rel, text in files.items():
        path = os.path.join(src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(textwrap.dedent(text))
    return src


class IncludeTest(unittest.TestCase):
    # {path, text, faults}: each file alone in a scratch tree.
    CASES = [
        # Forms that walked around the old guard.
        ("walk/a.cpp", '#include "../walk/walk.h"\n',
         ["walk/a.cpp:1: includes ../walk/walk.h, whose '..' climbs out of the folder it names"]),
        ("detect/a.cpp", '#include "detect/../cmd/look.h"\n',
         ["detect/a.cpp:1: includes detect/../cmd/look.h, whose '..' climbs out of the folder it names"]),
        ("detect/a.cpp", "#include <util/../cmd/look.h>\n",
         ["detect/a.cpp:1: includes <util/../cmd/look.h>, whose '..' climbs out of the folder it names"]),
        ("detect/a.cpp", "#include <walk/walk.h>\n",
         ["detect/a.cpp:1: includes <walk/walk.h> in angle brackets; ours are quoted"]),
        ("detect/a.cpp", "#include <util/text.h>\n",
         ["detect/a.cpp:1: includes <util/text.h> in angle brackets; ours are quoted"]),
        ("detect/a.hpp", '#include "walk/walk.h"\n',
         [f"detect/a.hpp:1: includes walk/walk.h, {ABOVE} detect"]),
        ("util/table", '#include "inv/entry.h"\n',
         [f"util/table:1: includes inv/entry.h, {ABOVE} util"]),
        ("cmd/a.cpp", '#include "look.h"\n#include "nosuch/x.h"\n#include "road/x.h"\n', [
            "cmd/a.cpp:1: includes look.h, which names no folder of ours",
            "cmd/a.cpp:2: includes nosuch/x.h, which names no folder of ours",
            "cmd/a.cpp:3: includes road/x.h, which names no folder of ours"]),
        ("cmd/a.cpp", '#include "cmd"\n#include "/abs/src/util/x.h"\n', [
            "cmd/a.cpp:1: includes cmd, which names no folder of ours",
            "cmd/a.cpp:2: includes /abs/src/util/x.h, which names no folder of ours"]),
        ("util/a.h", "#define H <walk/walk.h>\n#include H\n",
         ["util/a.h:2: includes through H, a form this check cannot follow"]),
        # Outside headers, including the standard <compare>.
        ("inv/a.h", "#include <compare>\n#include <fmt/core.h>\n#include <string>\n", []),
        # The order, the levels and the cmd folders.
        ("util/a.cpp", '#include "util/x.h"\n#include "util/deep/y.h"\n', []),
        ("store/a.cpp", '#include "util/x.h"\n#include "compare/x.h"\n', []),
        ("witness/a.cpp", '#include "fleet/x.h"\n',
         ["witness/a.cpp:1: includes fleet/x.h, beside witness on one level"]),
        ("cmd/console/a.cpp", '#include "cmd/road/x.h"\n#include "cmd/x.h"\n#include "startup/x.h"\n', [
            f"cmd/console/a.cpp:1: includes cmd/road/x.h, {ABOVE} cmd/console",
            f"cmd/console/a.cpp:2: includes cmd/x.h, {ABOVE} cmd/console"]),
        ("cmd/road/a.cpp", '#include "cmd//console/x.h"\n#include "cmd/./road/x.h"\n#include "cmd/./x.h"\n',
         [f"cmd/road/a.cpp:3: includes cmd/./x.h, {ABOVE} cmd/road"]),
        ("cmd/hook/a.cpp", '#include "cmd/fleet/x.h"\n#include "cmd/road/x.h"\n',
         ["cmd/hook/a.cpp:1: includes cmd/fleet/x.h, beside cmd/hook on one level"]),
        ("cmd/setup/a.cpp", '#include "cmd/hook/x.h"\n#include "cmd/other/x.h"\n',
         [f"cmd/setup/a.cpp:2: includes cmd/other/x.h, {ABOVE} cmd/setup"]),
        # A folder that is not listed belongs to the listed one that holds it.
        ("cmd/other/a.cpp", '#include "cmd/x.h"\n#include "cmd/setup/x.h"\n', []),
        ("startup/a.cpp", '#include "cmd/fleet/x.h"\n',
         [f"startup/a.cpp:1: includes cmd/fleet/x.h, {ABOVE} startup"]),
        ("a.h", "", ["a.h: the folder (top) has no place in the layers"]),
        ("gen/a.h", "", ["gen/a.h: the folder gen has no place in the layers"]),
        # Spellings the compiler accepts, and what it does not read.
        ("util/a.inc", """\
            \t #  include "walk/a.h"
            # include"walk/b.h"
            %:include "walk/c.h"
            #/* why */include "walk/d.h"
            #include_next "walk/e.h"
            #import "walk/f.h"
            #inc\\
            lude \\
              "walk/g.h"
            #include "walk/h.h" // a comment
            #include \\\t
            "walk/i.h"
            """, [f"util/a.inc:{n}: includes walk/{c}.h, {ABOVE} util" for n, c in
                  [(1, "a"), (2, "b"), (3, "c"), (4, "d"), (5, "e"), (6, "f"), (7, "g"), (10, "h"), (11, "i")]]),
        ("util/a.cpp", """\
            // #include "walk/a.h"
            /* a comment
            #include "walk/b.h"
            */
            const char* page = R"x(
            #include "walk/c.h"
            )x";
            int n = 1'000; const char q = '"';
            #include "walk/d.h"
            #if 0
            #endif
            """, [f"util/a.cpp:9: includes walk/d.h, {ABOVE} util"]),
        # using namespace: any scope in a header, never in a source.
        ("detect/a.h", """\
            // using namespace in a comment
            const char* s = "using namespace std;";
            namespace ravo::detect {
            using namespace ravo::inv;
            inline void f() {
              using
                namespace std::literals;
            }
            }
            """, [f"detect/a.h:4: {USING}", f"detect/a.h:6: {USING}"]),
        ("detect/a.hpp", "using namespace std;\n", [f"detect/a.hpp:1: {USING}"]),
        ("detect/a.cpp", "using namespace ravo::inv;\n", []),
    ]

    def test_cases(self):
        for rel, text, want in self.CASES:
            with self.subTest(rel=rel, text=text):
                self.assertEqual(includes.check_tree(tree(self, {rel: text})), want)

    def test_forms_the_compiler_reads(self):
        """Each row includes a header above util in a form g++ reads as an
        include (its -M list names the header); the guard refuses each."""
        link = "a symbolic link; an include through it would be placed by the folder it is named in, " \
               "not by the one it points at"
        rows = [
            # A lone CR ends the line comment before the include.
            ({"util/a.cpp": '// note\r#include "walk/a.h"\n'}, {}, ["walk/a.h"],
             [f"util/a.cpp:2: includes walk/a.h, {ABOVE} util"]),
            # A byte order mark before the first directive.
            ({"util/a.cpp": '\ufeff#include "walk/a.h"\n'}, {}, ["walk/a.h"],
             [f"util/a.cpp:1: includes walk/a.h, {ABOVE} util"]),
            # Links in a lower folder to an upper one: a folder and a file.
            ({"cmd/road/x.h": "int x;\n", "cmd/y.h": "int y;\n",
              "util/a.cpp": '#include "util/up/road/x.h"\n#include "util/y.h"\n'},
             {"util/up": "../cmd", "util/y.h": "../cmd/y.h"}, ["util/up/road/x.h", "util/y.h"],
             [f"util/up: {link}", f"util/y.h: {link}"]),
        ]
        for files, links, headers, want in rows:
            with self.subTest(files=files, links=links):
                src = tree(self, files)
                for rel, to in links.items():
                    os.symlink(to, os.path.join(src, rel))
                r = subprocess.run(["g++", "-std=c++20", "-M", "-MG", "-I", src,
                                    os.path.join(src, "util/a.cpp")], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                named = r.stdout.replace("\\\n", " ").split()
                for header in headers:
                    self.assertTrue(any(n in (header, os.path.join(src, header)) for n in named), r.stdout)
                self.assertEqual(includes.check_tree(src), want)

    def test_command(self):
        clean = tree(self, {"util/a.h": '#include "util/b.h"\n', "cmd/a.cpp": '#include "walk/x.h"\n'})
        bad = tree(self, {"util/a.h": '#include "walk/x.h"\n#include <walk/y.h>\n'})
        script = os.path.join(HERE, "..", "check-layers")
        for run in ([script], ["bash", script]):
            r = subprocess.run(run + [clean], capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
            r = subprocess.run(run + [bad], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout.splitlines(), [
                f"util/a.h:1: includes walk/x.h, {ABOVE} util",
                "util/a.h:2: includes <walk/y.h> in angle brackets; ours are quoted"])
            self.assertEqual(r.stderr, "check-layers: 2 fault(s) against the layers\n")


class LinkTest(unittest.TestCase):
    """Libraries made of one-function objects: {library: {member: code}}."""

    def build(self, libs):
        build = scratch(self, "ravo-links-")
        jobs = []
        for members in libs.values():
            for member, code in members.items():
                source = os.path.join(build, member + ".cpp")
                with open(source, "w") as f:
                    f.write(code)
                jobs.append(subprocess.Popen(["g++", "-std=c++20", "-O1", "-c", source,
                                              "-o", os.path.join(build, member + ".o")]))
        self.assertTrue(all(job.wait() == 0 for job in jobs))
        for lib, members in libs.items():
            objects = [os.path.join(build, member + ".o") for member in members]
            subprocess.run(["ar", "rcs", os.path.join(build, f"libravo_{lib}.a")] + objects, check=True)
        return build

    def faults(self, libs):
        return links.check_build(self.build(libs))[0]

    def test_upward_and_beside(self):
        got = self.faults({
            "util": {"u": "namespace ravo::store { int Save(int); }\n"
                          "int u(int x) { return ravo::store::Save(x); }\n"},
            "store": {"s": "namespace ravo::store { int Save(int x) { return x + 1; } }\n"},
            "witness": {"w": "namespace ravo { int Peer(); }\nint w() { return ravo::Peer(); }\n"},
            "fleet": {"f": "namespace ravo { int Peer() { return 2; } }\n"},
        })
        self.assertEqual(got, [
            "libravo_util.a(u.o): takes ravo::store::Save(int) from libravo_store.a, which is above util",
            "libravo_witness.a(w.o): takes ravo::Peer() from libravo_fleet.a, beside witness on one level"])

    def test_allowed(self):
        got = self.faults({
            # The start-up call, and a symbol from the build information.
            "util": {"u": "namespace ravo { void Startup(); int Version(); }\n"
                          "int u() { ravo::Startup(); return ravo::Version(); }\n"
                          "[[gnu::weak]] int Shared() { return 1; }\n"},
            "startup": {"st": "namespace ravo { void Startup() {} }\n"},
            "buildinfo": {"b": "namespace ravo { int Version() { return 3; } }\n"},
            # Downward, and a weak symbol a lower library defines too.
            "store": {"s": "int Shared(); int u(int);\nint s() { return Shared() + u(1); }\n"
                           "[[gnu::weak]] int Shared() { return 2; }\n",
                      "t": "int Shared();\nint t() { return Shared(); }\n"},
            "cmd": {"c": "int Road(); int Shared();\nint c() { return Road() + Shared(); }\n"
                         "[[gnu::weak]] int Shared() { return 3; }\n"},
            "cmd_road": {"r": "int Road() { return 4; }\n"},
        })
        self.assertEqual(got, [])

    def test_weak_and_cmd_folders(self):
        got = self.faults({
            # A weak definition only above, and a weak reference.
            "util": {"u": "int High(); [[gnu::weak]] int Hook();\n"
                          "int u() { return High() + (Hook ? Hook() : 0); }\n"},
            "inv": {"i": "[[gnu::weak]] int High() { return 1; }\nint Hook() { return 2; }\n"},
            "cmd_console": {"c": "int Road();\nint c() { return Road(); }\n"},
            "cmd_road": {"r": "int Road() { return 4; }\n"},
            "extra": {"e": "int e() { return 5; }\n"},
        })
        self.assertEqual(got, [
            "libravo_extra.a: the library has no place in the layers",
            "libravo_util.a(u.o): takes High() from libravo_inv.a, which is above util",
            "libravo_util.a(u.o): takes Hook() from libravo_inv.a, which is above util",
            "libravo_cmd_console.a(c.o): takes Road() from libravo_cmd_road.a, which is above cmd/console"])

    def test_command(self):
        build = self.build({"util": {"u": "int S();\nint u() { return S(); }\n"},
                            "store": {"s": "int S() { return 1; }\n"}})
        script = os.path.join(HERE, "..", "check-links")
        r = subprocess.run([script, build], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "check-links: 1 symbol(s) against the layers\n")
        os.remove(os.path.join(build, "libravo_util.a"))
        r = subprocess.run(["bash", script], capture_output=True, text=True,
                           env=dict(os.environ, RAVO_BUILD_DIR=build))
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
