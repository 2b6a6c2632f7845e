#!/usr/bin/env python3
"""Opens one of ravo's HTML pages in headless Chromium and checks the DOM the
browser built from it: only the elements and attributes the page writer uses
(so nothing came from a name), no src or href, no <link>, a style sheet that
loads nothing, the number of script elements (each of type application/json),
no bidirectional control left in the shown text, the texts expected, and the
data block equal to a given JSON record. Optionally saves screenshots.
With --rendered, the text as the browser renders it (after the style sheet's
text transforms, read through Selenium) must hold each given text.

Exit codes: 0 all checks passed, 1 a check failed, 77 chromium (or, with
--rendered, chromedriver or python3-selenium) is missing.
"""
import argparse
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

ELEMENTS = {
    "html", "head", "meta", "title", "style", "body", "div", "main", "section", "p", "h1", "h2",
    "dl", "dt", "dd", "details", "summary", "ul", "li", "code", "small", "strong", "span", "br",
    "table", "thead", "tbody", "tr", "th", "td", "footer", "script",
}
ATTRIBUTES = {"lang", "charset", "name", "content", "http-equiv", "class", "type", "id"}
BIDI = [chr(c) for c in list(range(0x202A, 0x202F)) + list(range(0x2066, 0x206A)) + [0x200E, 0x200F, 0x061C]]


class Dom(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.problems = []
        self.scripts = []  # (attrs, text)
        self.styles = []
        self.text = []
        self.title = ""
        self._in = []

    def handle_starttag(self, tag, attrs):
        if tag not in ELEMENTS:
            self.problems.append(f"unexpected element <{tag}>")
        for k, v in attrs:
            if k not in ATTRIBUTES:
                self.problems.append(f"unexpected attribute {k}={v!r} on <{tag}>")
        if tag in ("script", "style", "title"):
            self._in.append([tag, dict(attrs), ""])

    def handle_endtag(self, tag):
        if self._in and self._in[-1][0] == tag:
            kind, attrs, text = self._in.pop()
            if kind == "script":
                self.scripts.append((attrs, text))
            elif kind == "style":
                self.styles.append(text)
            else:
                self.title = text

    def handle_data(self, data):
        if self._in:
            self._in[-1][2] += data
        else:
            self.text.append(data)


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser(exe, profile, *args):
    cmd = [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
           "--disable-dev-shm-usage", f"--user-data-dir={profile}", *args]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120, check=False)


def rendered_text(exe, profile, url):
    """The page's text as rendered (innerText), or None without Selenium."""
    drv = shutil.which("chromedriver")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    if not drv:
        return None
    opts = webdriver.ChromeOptions()
    opts.binary_location = exe
    for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
                f"--user-data-dir={profile}/rendered", "--window-size=1280,1800"]:
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(drv), options=opts)
    try:
        driver.get(url)
        return driver.execute_script("return document.body.innerText;")
    finally:
        driver.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page")
    ap.add_argument("--json", help="the record the data block must equal")
    ap.add_argument("--scripts", type=int, default=1, help="how many script elements the page holds")
    ap.add_argument("--expect", action="append", default=[], help="a text the page must show")
    ap.add_argument("--shot", help="save screenshots as SHOT-1280.png and SHOT-600.png")
    ap.add_argument("--rendered", action="append", default=[], help="a text the rendered page must show, case kept")
    a = ap.parse_args()

    exe = chromium()
    if not exe:
        print("chromium is not installed", file=sys.stderr)
        return 77
    url = "file://" + os.path.abspath(a.page)
    problems = []
    with tempfile.TemporaryDirectory() as profile:
        got = browser(exe, profile, "--dump-dom", url)
        dom_text = got.stdout.decode("utf-8", "replace")
        if got.returncode != 0 or "<html" not in dom_text:
            print(f"{a.page}: chromium gave no DOM (exit {got.returncode})", file=sys.stderr)
            return 1
        if a.shot:
            for width, height in ((1280, 3200), (600, 5000)):
                out = f"{a.shot}-{width}.png"
                browser(exe, profile, f"--screenshot={os.path.abspath(out)}", f"--window-size={width},{height}", url)
                if not os.path.exists(out):
                    problems.append(f"no screenshot {out}")
        if a.rendered:
            text = rendered_text(exe, profile, url)
            if text is None:
                print("chromedriver or python3-selenium is not installed", file=sys.stderr)
                return 77
            for want in a.rendered:
                if want not in text:
                    problems.append(f"the rendered page does not show {want!r}:\n{text[:2000]}")

    dom = Dom()
    dom.feed(dom_text)
    dom.close()
    problems += dom.problems
    if len(dom.scripts) != a.scripts:
        problems.append(f"{len(dom.scripts)} script elements, want {a.scripts}")
    for attrs, _ in dom.scripts:
        if attrs.get("type") != "application/json":
            problems.append(f"a script element of type {attrs.get('type')!r}")
    for sheet in dom.styles:
        for bad in ("@import", "url("):
            if bad in sheet:
                problems.append(f"the style sheet holds {bad}")
    shown = dom.title + "".join(dom.text)
    for c in BIDI:
        if c in shown:
            problems.append(f"the shown text holds the control U+{ord(c):04X}")
    for want in a.expect:
        if want not in shown:
            problems.append(f"the page does not show {want!r}")
    if a.json:
        with open(a.json, encoding="utf-8") as f:
            want = json.load(f)
        if not dom.scripts:
            problems.append("no data block")
        else:
            try:
                block = json.loads(dom.scripts[0][1])
                if block != want:
                    problems.append("the data block differs from the record:\n"
                                    + json.dumps(block, indent=1)[:2000] + "\n---\n" + json.dumps(want, indent=1)[:2000])
            except ValueError as e:
                problems.append(f"the data block is not JSON: {e}")
    for p in problems:
        print(f"{a.page}: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
